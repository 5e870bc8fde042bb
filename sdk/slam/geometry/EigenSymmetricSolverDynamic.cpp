/*
 * Compiles the dynamic-size symmetric eigen solver, with compute named separately because it is a
 * member template.
 */
#include "slam/geometry/EigenDecompositions.h"

template class Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>;
template Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>&
Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>::compute(const Eigen::EigenBase<Eigen::MatrixXd>&,
                                                        int);
