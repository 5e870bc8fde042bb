#include "slam/window/SmallWindowEigenSolver.h"

template class Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>;
template Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>&
Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>::compute(
    const Eigen::EigenBase<bv::slam::SmallWindowSolverMatrix>&, int);
