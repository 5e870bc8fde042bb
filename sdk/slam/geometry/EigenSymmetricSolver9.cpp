#include "slam/geometry/EigenDecompositions.h"

template class Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>;
template Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>::compute(
    const Eigen::EigenBase<Eigen::Matrix<double, 9, 9>>&, int);
