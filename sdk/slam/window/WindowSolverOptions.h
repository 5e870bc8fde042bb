#pragma once

#include <ceres/problem.h>
#include <ceres/solver.h>

namespace bv {

// The shared first step of the window solves' options: the sparse Schur linear solver. Callers
// apply their own settings after it.
void useSparseSchur(ceres::Solver::Options& options);

// Options of a problem over window factors and blocks: cost functions, losses and manifolds stay
// with the caller (the factors share them across problems).
ceres::Problem::Options unownedWindowProblemOptions();

} // namespace bv
