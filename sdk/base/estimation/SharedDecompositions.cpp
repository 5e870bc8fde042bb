#include "base/estimation/SharedDecompositions.h"

template class Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>;
template Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>::compute(
    const Eigen::EigenBase<Eigen::Matrix<double, 6, 6>>&, int);

template class Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>;
