// The first linear step of the initialisation: gravity and, on request, the map's metric scale
// from the velocity-free rows of every pair of consecutive intervals.

#include "slam/inertial/ImuInitSolvers.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/inertial/ImuInitRows.h"
#include "slam/records/InertialState.h"

#include <Eigen/SVD>

namespace bv {
namespace slam {

namespace initrows {

// Each usable pair states beta · g + lambda · s = gamma, with g free in all three components and s
// in the fourth column. Pairs that do not meet leave zero rows and are not counted.
InitSystem gravityScaleSystem(bool estimateScale, const std::vector<ImuInitInterval>& intervals,
                              const Eigen::Vector3d& gyroBias)
{
    const Eigen::Index pairs = static_cast<Eigen::Index>(intervals.size()) - 1;
    InitSystem system;
    system.a = Eigen::MatrixXd::Zero(3 * pairs, estimateScale ? 4 : 3);
    system.b = Eigen::VectorXd::Zero(3 * pairs);
    for (Eigen::Index k = 0; k < pairs; ++k) {
        const ImuInitInterval& first = intervals[static_cast<size_t>(k)];
        const ImuInitInterval& second = intervals[static_cast<size_t>(k) + 1];
        if (!intervalsMeet(first, second))
            continue;
        const PairTerms t = pairTerms(first, second, gyroBias);
        system.a.block<3, 3>(3 * k, 0) = t.beta * Eigen::Matrix3d::Identity();
        // Without the scale column s is fixed at 1, so lambda is subtracted from the right-hand
        // side instead.
        if (estimateScale) {
            system.a.block<3, 1>(3 * k, 3) = t.lambda;
            system.b.segment<3>(3 * k) = t.gamma;
        } else {
            system.b.segment<3>(3 * k) = t.gamma - t.lambda;
        }
        ++system.usablePairs;
    }
    return system;
}

} // namespace initrows

// Returns false without touching the result. The length of gravity is not constrained here. The
// solution goes to gravityInitial and scaleInitial, while refineGravityAndAccelBias starts from
// result.gravity, which this function does not set.
bool solveGravityAndScale(bool estimateScale, const std::vector<ImuInitInterval>& intervals,
                          InertialState& state)
{
    initrows::firstOf(intervals, "solveGravityAndScale");
    InertialInitResult& result = state.initResult;
    const initrows::InitSystem system = initrows::gravityScaleSystem(
        estimateScale, intervals, initrows::vectorOf(result.gyroBias));
    if (system.usablePairs < kImuInitMinPairs)
        return false;
    // A NaN among the inputs: the decomposition has nothing to work on.
    if (!system.a.allFinite() || !system.b.allFinite())
        return false;

    const Eigen::VectorXd x =
        Eigen::JacobiSVD<Eigen::MatrixXd>(system.a, Eigen::ComputeThinU | Eigen::ComputeThinV)
            .solve(system.b);
    if (!x.allFinite())
        return false;
    initrows::store(x.head<3>(), result.gravityInitial);
    // The solved scale is stored with its sign; 1.0 matches the value assumed when the rows were
    // built without it.
    result.scaleInitial = estimateScale ? x[3] : 1.0;
    return true;
}

} // namespace slam
} // namespace bv
