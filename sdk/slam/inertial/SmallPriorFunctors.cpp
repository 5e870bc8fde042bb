/*
 * Wraps each small prior in an automatically differentiated Ceres cost function. Every factory
 * copies its argument to the heap and the cost function owns that copy, so the caller's functor
 * may be changed or destroyed afterwards.
 */
#include "slam/inertial/SmallPriorFunctors.h"

#include <ceres/autodiff_cost_function.h>

namespace bv {
namespace slam {

std::shared_ptr<ceres::CostFunction> NormPriorFunctor::makeCostFunction(const NormPriorFunctor& f)
{
    // The first size is the residual count and the rest are block sizes; they must match what the
    // call operator writes and reads.
    return std::make_shared<ceres::AutoDiffCostFunction<NormPriorFunctor, 1, 3>>(
        new NormPriorFunctor(f));
}

std::shared_ptr<ceres::CostFunction>
DiagonalPriorFunctor::makeCostFunction(const DiagonalPriorFunctor& f)
{
    return std::make_shared<ceres::AutoDiffCostFunction<DiagonalPriorFunctor, 3, 3>>(
        new DiagonalPriorFunctor(f));
}

std::shared_ptr<ceres::CostFunction>
Vector3CovariancePriorFunctor::makeCostFunction(const Vector3CovariancePriorFunctor& f)
{
    return std::make_shared<ceres::AutoDiffCostFunction<Vector3CovariancePriorFunctor, 3, 3>>(
        new Vector3CovariancePriorFunctor(f));
}

std::shared_ptr<ceres::CostFunction> DeltaPriorFunctor::makeCostFunction(const DeltaPriorFunctor& f)
{
    // Two blocks of three, x before y: swapping them would flip the sign of the expected change.
    return std::make_shared<ceres::AutoDiffCostFunction<DeltaPriorFunctor, 3, 3, 3>>(
        new DeltaPriorFunctor(f));
}

std::shared_ptr<ceres::CostFunction>
PairCovariancePriorFunctor::makeCostFunction(const PairCovariancePriorFunctor& f)
{
    return std::make_shared<ceres::AutoDiffCostFunction<PairCovariancePriorFunctor, 6, 3, 3>>(
        new PairCovariancePriorFunctor(f));
}

} // namespace slam
} // namespace bv
