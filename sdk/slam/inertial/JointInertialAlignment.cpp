// The joint solve of the initialisation: for every usable pair of intervals, the position over
// the first interval and over both (which carry the velocity at the pair's first end point) and
// the velocity-free rows, solved together for the gravity direction, the accelerometer bias, the
// scale and the velocities.

#include "slam/inertial/ImuInitSolvers.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/inertial/ImuInitRows.h"
#include "slam/inertial/ImuPreintegrator.h"
#include "slam/inertial/RegressionStatistics.h"
#include "slam/records/InertialState.h"

#include <Eigen/SVD>

#include <cmath>

namespace bv {
namespace slam {

namespace {

// Columns of the shared variables; the velocities follow, three per usable pair.
constexpr Eigen::Index kJointDirectionColumn = 0;
constexpr Eigen::Index kJointBiasColumn = 2;
constexpr Eigen::Index kJointScaleColumn = 5;
constexpr Eigen::Index kJointVelocityColumn = 6;
constexpr Eigen::Index kJointRowsPerPair = 9;

} // namespace

namespace initrows {

InitSystem jointSystem(const std::vector<ImuInitInterval>& intervals,
                       const Eigen::Vector3d& gyroBias, const Eigen::Matrix3d& frame)
{
    const Eigen::Matrix3d frameSkew = frame * gravitySkew();
    const Eigen::Vector3d gravityModel = frame * Eigen::Vector3d(0.0, 0.0, -kGravity);
    const Eigen::Index n = static_cast<Eigen::Index>(intervals.size());
    // Allocated for every pair; the usable pairs are packed at the top.
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(kJointRowsPerPair * (n - 1), 3 * n + 3);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(kJointRowsPerPair * (n - 1));
    Eigen::Index usable = 0;
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
        const ImuInitInterval& first = intervals[static_cast<size_t>(k)];
        const ImuInitInterval& second = intervals[static_cast<size_t>(k) + 1];
        if (!intervalsMeet(first, second))
            continue;
        const PairTerms t = pairTerms(first, second, gyroBias);
        const Eigen::Matrix3d jpa1 = asMatrix(first.preintegration.jPositionAccelBias);
        const Eigen::Matrix3d jpa2 = asMatrix(second.preintegration.jPositionAccelBias);
        const Eigen::Matrix3d jva1 = asMatrix(first.preintegration.jVelocityAccelBias);
        const Eigen::Index r = kJointRowsPerPair * usable;
        const Eigen::Index v = kJointVelocityColumn + 3 * usable;
        const double total = t.dt12 + t.dt23;

        // Position at the middle end point.
        a.block<3, 2>(r, kJointDirectionColumn) = (0.5 * t.dt12 * t.dt12 * frameSkew).leftCols<2>();
        a.block<3, 3>(r, kJointBiasColumn) = -t.r1 * jpa1;
        a.block<3, 1>(r, kJointScaleColumn) = t.f2 - t.f1;
        a.block<3, 3>(r, v) = -t.dt12 * Eigen::Matrix3d::Identity();
        b.segment<3>(r) = t.r1 * t.dp12 + 0.5 * t.dt12 * t.dt12 * gravityModel;

        // Position at the last end point.
        a.block<3, 2>(r + 3, kJointDirectionColumn) =
            (0.5 * total * total * frameSkew).leftCols<2>();
        a.block<3, 3>(r + 3, kJointBiasColumn) = -(t.r1 * jpa1 + t.r2 * jpa2 + t.dt23 * t.r1 * jva1);
        a.block<3, 1>(r + 3, kJointScaleColumn) = t.f3 - t.f1;
        a.block<3, 3>(r + 3, v) = -total * Eigen::Matrix3d::Identity();
        b.segment<3>(r + 3) = t.r1 * t.dp12 + t.r2 * t.dp23 + t.dt23 * t.r1 * t.dv12 +
                              0.5 * total * total * gravityModel;

        // The velocity-free rows.
        a.block<3, 2>(r + 6, kJointDirectionColumn) = (-t.beta * frameSkew).leftCols<2>();
        a.block<3, 3>(r + 6, kJointBiasColumn) = t.zeta;
        a.block<3, 1>(r + 6, kJointScaleColumn) = t.lambda;
        b.segment<3>(r + 6) = t.gamma - t.beta * gravityModel;
        ++usable;
    }
    InitSystem system;
    system.a = a.topLeftCorner(kJointRowsPerPair * usable, 3 * usable + kJointVelocityColumn);
    system.b = b.head(kJointRowsPerPair * usable);
    system.usablePairs = static_cast<int>(usable);
    return system;
}

} // namespace initrows

bool solveJointInertialAlignment(const std::vector<ImuInitInterval>& intervals,
                                 InertialState& state)
{
    const ImuInitInterval& front = initrows::firstOf(intervals, "solveJointInertialAlignment");
    InertialInitResult& result = state.initResult;
    const Eigen::Vector3d gravity = initrows::vectorOf(result.gravity);
    if (!gravity.allFinite() || gravity.isZero(0.0))
        return false;
    const Eigen::Matrix3d frame = initrows::gravityFrame(gravity);
    const initrows::InitSystem system =
        initrows::jointSystem(intervals, initrows::vectorOf(result.gyroBias), frame);
    if (system.usablePairs < kImuInitMinPairs)
        return false;
    // A NaN among the inputs: the decomposition has nothing to work on.
    if (!system.a.allFinite() || !system.b.allFinite())
        return false;

    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(system.a,
                                                Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd x = svd.solve(system.b);
    if (!x.allFinite())
        return false;
    const RegressionStatistics statistics = regressionStatistics(system.a, system.b, x);

    result.conditionNumber = initrows::conditionNumberOf(svd.singularValues());
    // The ratios grow with i: the last is the largest.
    result.scaledConditionNumber = statistics.ratios[statistics.ratios.size() - 1];
    result.rSquared = statistics.rSquared;
    result.frameCount = static_cast<int32_t>(intervals.size()) + 1;
    initrows::store(
        initrows::turnedGravity(frame, x[kJointDirectionColumn], x[kJointDirectionColumn + 1]),
        result.gravity);
    initrows::store(initrows::vectorOf(front.preintegration.accelBias) +
                        x.segment<3>(kJointBiasColumn),
                    result.accelBias);
    initrows::store(statistics.halfWidths.segment<3>(kJointBiasColumn),
                    result.accelBiasHalfWidth);
    result.scale = std::fabs(x[kJointScaleColumn]);
    result.scaleHalfWidth = statistics.halfWidths[kJointScaleColumn];
    return true;
}

} // namespace slam
} // namespace bv
