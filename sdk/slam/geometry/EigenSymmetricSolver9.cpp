/*
 * Compiles the 9x9 symmetric eigen solver that the header declares extern.
 */
#include "slam/geometry/EigenDecompositions.h"

KV_HOUSEHOLDER_IN_TURN_DEFINITION(bv::householder::Matrix9, bv::householder::Matrix9, bv::householder::Coefficients8)

template class Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>;
// compute is a member template, which instantiating the class does not cover.
template Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>::compute(
    const Eigen::EigenBase<Eigen::Matrix<double, 9, 9>>&, int);
