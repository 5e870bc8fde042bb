// One refinement iteration of the initialisation: the gravity direction at 9.81 m/s², with the
// accelerometer-bias change and the scale on request, from the velocity-free rows linearised at
// the current gravity, and the statistics of the fit.

#include "slam/inertial/ImuInitSolvers.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/inertial/ImuInitRows.h"
#include "slam/inertial/RegressionStatistics.h"
#include "slam/records/InertialState.h"

#include <Eigen/SVD>

#include <cmath>

namespace bv {
namespace slam {

namespace initrows {

// Each pair of consecutive intervals owns three rows, so five intervals give 4 pairs and 12 rows.
// A pair that does not meet keeps its zero rows, which put no constraint on the solution, and is
// left out of usablePairs.
InitSystem refinementSystem(bool estimateScale, bool estimateAccelBias,
                            const std::vector<ImuInitInterval>& intervals,
                            const Eigen::Vector3d& gyroBias, const Eigen::Matrix3d& frame,
                            const Eigen::Vector3d& accelBiasChange)
{
    // Gravity is modelled as gravityModel − frameSkew · (x0, x1, 0). Two unknowns are enough,
    // because a turn about the gravity axis itself does not change gravity; this is why only the
    // left two columns are used below.
    const Eigen::Matrix3d frameSkew = frame * gravitySkew();
    const Eigen::Vector3d gravityModel = frame * Eigen::Vector3d(0.0, 0.0, -kGravity);
    const Eigen::Index biasColumn = 2;
    const Eigen::Index columns = 2 + (estimateAccelBias ? 3 : 0) + (estimateScale ? 1 : 0);
    // The scale takes the last column whenever it is estimated. With both options there are 6
    // columns: turn 0–1, bias 2–4, scale 5; without the bias the scale moves to column 2. When the
    // scale is off, this index belongs to another unknown and must not be used.
    const Eigen::Index scaleColumn = columns - 1;
    const Eigen::Index pairs = static_cast<Eigen::Index>(intervals.size()) - 1;
    InitSystem system;
    system.a = Eigen::MatrixXd::Zero(3 * pairs, columns);
    system.b = Eigen::VectorXd::Zero(3 * pairs);
    for (Eigen::Index k = 0; k < pairs; ++k) {
        const ImuInitInterval& first = intervals[static_cast<size_t>(k)];
        const ImuInitInterval& second = intervals[static_cast<size_t>(k) + 1];
        if (!intervalsMeet(first, second))
            continue;
        const PairTerms t = pairTerms(first, second, gyroBias);
        system.a.block<3, 2>(3 * k, 0) = (-t.beta * frameSkew).leftCols<2>();
        Eigen::Vector3d rhs = t.gamma - t.beta * gravityModel;
        // A quantity that is not estimated moves to the right-hand side at its current value: the
        // known bias change times zeta here, and lambda times a scale of 1 below.
        if (estimateAccelBias)
            system.a.block<3, 3>(3 * k, biasColumn) = t.zeta;
        else
            rhs -= t.zeta * accelBiasChange;
        if (estimateScale)
            system.a.block<3, 1>(3 * k, scaleColumn) = t.lambda;
        else
            rhs -= t.lambda;
        system.b.segment<3>(3 * k) = rhs;
        ++system.usablePairs;
    }
    return system;
}

} // namespace initrows

// Every return of false comes before the first write to the result, so a failed refinement leaves
// the state as it was. On success, the bias and the scale are overwritten only when they were
// requested.
bool refineGravityAndAccelBias(bool estimateScale, bool estimateDirection, bool estimateAccelBias,
                               const std::vector<ImuInitInterval>& intervals,
                               InertialState& state)
{
    const ImuInitInterval& front = initrows::firstOf(intervals, "refineGravityAndAccelBias");
    InertialInitResult& result = state.initResult;
    const Eigen::Vector3d gravity = initrows::vectorOf(result.gravity);
    // The rows are linearised about the current gravity direction: without the direction
    // variables, or without a direction, there is nothing to refine.
    if (!estimateDirection || !gravity.allFinite() || gravity.isZero(0.0))
        return false;
    const Eigen::Vector3d firstAccelBias = initrows::vectorOf(front.preintegration.accelBias);
    const Eigen::Matrix3d frame = initrows::gravityFrame(gravity);
    // The bias enters as a change from the one the first interval was preintegrated with, and that
    // reference is added back when storing: a reference of 0.10 and a solved change of 0.02 give
    // 0.12.
    const initrows::InitSystem system = initrows::refinementSystem(
        estimateScale, estimateAccelBias, intervals, initrows::vectorOf(result.gyroBias), frame,
        initrows::vectorOf(result.accelBias) - firstAccelBias);
    if (system.usablePairs < kImuInitMinPairs)
        return false;
    // A NaN among the inputs: the decomposition has nothing to work on.
    if (!system.a.allFinite() || !system.b.allFinite())
        return false;

    // The decomposition is kept in a variable because its singular values are needed again for the
    // condition number.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(system.a,
                                                Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd x = svd.solve(system.b);
    if (!x.allFinite())
        return false;
    const RegressionStatistics statistics = regressionStatistics(system.a, system.b, x);
    const Eigen::Index biasColumn = 2;
    const Eigen::Index scaleColumn = x.size() - 1;

    result.conditionNumber = initrows::conditionNumberOf(svd.singularValues());
    // The ratios grow with i: the last is the largest.
    result.scaledConditionNumber = statistics.ratios[statistics.ratios.size() - 1];
    result.rSquared = statistics.rSquared;
    // A run of n intervals joins n + 1 frames, so 10 intervals are reported as 11.
    result.frameCount = static_cast<int32_t>(intervals.size()) + 1;
    // The solution is a turn relative to frame, so it has to be applied to the same frame the rows
    // were built with.
    initrows::store(initrows::turnedGravity(frame, x[0], x[1]), result.gravity);
    // Half widths are zeroed first, so a quantity left out of this fit does not keep the width of
    // an earlier one.
    result.accelBiasHalfWidth = {0.0, 0.0, 0.0};
    if (estimateAccelBias) {
        initrows::store(firstAccelBias + x.segment<3>(biasColumn), result.accelBias);
        initrows::store(statistics.halfWidths.segment<3>(biasColumn), result.accelBiasHalfWidth);
    }
    result.scaleHalfWidth = 0.0;
    if (estimateScale) {
        // The linear solve does not constrain the sign, so the magnitude is stored: −0.8 becomes
        // 0.8.
        result.scale = std::fabs(x[scaleColumn]);
        result.scaleHalfWidth = statistics.halfWidths[scaleColumn];
    }
    return true;
}

} // namespace slam
} // namespace bv
