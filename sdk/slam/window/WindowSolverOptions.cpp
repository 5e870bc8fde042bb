/*
 * Picks the linear solver and the ownership rules that window solves start from.
 */
#include "slam/window/WindowSolverOptions.h"

namespace bv {

void useSparseSchur(ceres::Solver::Options& options)
{
    options.linear_solver_type = ceres::SPARSE_SCHUR;
}

ceres::Problem::Options unownedWindowProblemOptions()
{
    ceres::Problem::Options o;
    // By default Ceres would delete these objects itself, although the records' shared pointers
    // also free them.
    o.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    o.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    o.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return o;
}

} // namespace bv
