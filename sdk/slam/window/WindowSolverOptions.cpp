#include "slam/window/WindowSolverOptions.h"

namespace bv {

void useSparseSchur(ceres::Solver::Options& options)
{
    options.linear_solver_type = ceres::SPARSE_SCHUR;
}

} // namespace bv
