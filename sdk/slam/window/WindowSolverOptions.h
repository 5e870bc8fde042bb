#pragma once

#include <ceres/solver.h>

namespace bv {

// The shared first step of the window solves' options: the sparse Schur linear solver. Callers
// apply their own settings after it.
void useSparseSchur(ceres::Solver::Options& options);

} // namespace bv
