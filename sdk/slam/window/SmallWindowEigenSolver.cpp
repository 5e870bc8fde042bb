/*
 * Compiles the 18 × 18 solver that the header declares extern, so files including it link to this
 * copy.
 */
#include "slam/window/SmallWindowEigenSolver.h"

KV_HOUSEHOLDER_IN_TURN_DEFINITION(bv::slam::SmallWindowSolverMatrix, bv::slam::SmallWindowSolverMatrix,
                                  bv::slam::SmallWindowSolverCoefficients)

template class Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>;
// A member template is not covered by the class instantiation above, so compute is instantiated
// separately.
template Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>&
Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>::compute(
    const Eigen::EigenBase<bv::slam::SmallWindowSolverMatrix>&, int);
