// The fusion filter's steps: the time update over the buffered IMU samples, the vision-pose update
// and the velocity observation. Each update either applies completely or leaves the filter as it
// was: the active filter's state and covariance are kept aside and the front record is restored
// when the core refuses a step.

#include "slam/fusion/ImuFusionFilter.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "slam/fusion/FusionFilterCore.h"
#include "slam/fusion/FusionFilterSteps.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace {

// One NaN or infinite component is enough to reject the vector, so callers can hand over unfilled
// NaN fields and get a plain refusal.
bool fusionFinite3(const double v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool fusionFinitePose(const Pose3d& p)
{
    // The array holds twelve values, rotation and translation together, so a pose with only its
    // translation missing is refused too.
    return std::all_of(p.m, p.m + 12, [](double v) { return std::isfinite(v); });
}

// The active filter's state and covariance, kept aside across a step that may be refused.
struct FusionFilterSnapshot {
    FusionFilter18::StateVector state18;
    FusionFilter18::StateMatrix covariance18;
    FusionFilter24::StateVector state24;
    FusionFilter24::StateMatrix covariance24;

    // Both filters are copied whichever one is active, so neither the copy nor the restore has to
    // ask for the mode.
    explicit FusionFilterSnapshot(const FusionFilterCore& core)
        : state18(core.filter18.state)
        , covariance18(core.filter18.covariance)
        , state24(core.filter24.state)
        , covariance24(core.filter24.covariance)
    {
    }

    // Only filter values come back here. The caller undoes its own change to the record:
    // addVisionPose drops the record it pushed, addVelocityMeasurement writes the old one back.
    void restore(FusionFilterCore& core) const
    {
        core.filter18.state = state18;
        core.filter18.covariance = covariance18;
        core.filter24.state = state24;
        core.filter24.covariance = covariance24;
    }
};

// The velocity the active filter estimates (its state components 9-11).
Eigen::Vector3d activeFusionVelocity(const FusionFilterCore& core)
{
    // Both branches are turned into a plain vector by value, because segments of an 18- and a
    // 24-value state are different types and could not share one conditional expression.
    return core.estimateExtrinsics ? Eigen::Vector3d(core.filter24.state.segment<3>(9))
                                   : Eigen::Vector3d(core.filter18.state.segment<3>(9));
}

} // namespace

// Chooses the process noise for the step from the record's time to t1 and lets the active filter's
// step do the integration. The time of s is left alone, so each caller sets it once its whole
// update has succeeded.
bool ImuFusionFilter::predict(double t1, TrackerPoseState& s)
{
    const double t0 = s.time;
    const double dt = t1 - t0;
    const int n = static_cast<int>(m_samples.size());
    // The samples must bracket the whole step. With samples from 1.00 to 1.20 s, a step from 1.05
    // to 1.10 is covered; one ending at 1.25 or starting at 0.95 is not, and gets the large
    // variances below instead of the sensor's.
    const bool covered = n >= 2 && findFirstSampleAfter(m_samples, t0) >= 0 && !(m_samples.front().time > t0) &&
                         !(t1 > m_samples.back().time);

    using NoiseMatrix = Eigen::Matrix<double, kFusionNoiseSize, kFusionNoiseSize>;
    NoiseMatrix q = NoiseMatrix::Zero();
    for (int i = 0; i < 3; ++i) {
        // Independent sigmas add as squares: the default extra gyroscope sigma of about 0.04
        // contributes 0.0016, against 25 for an uncovered step, so an uncovered prediction carries
        // little weight against the next measurement.
        q(i, i) = covered ? m_gyroNoiseVariance[i] + m_extraGyroNoise * m_extraGyroNoise : kUncoveredGyroVariance;
        // The walk is scaled by the step length before squaring, so a step of 0.1 s gets a
        // hundredth of the variance of a 1 s step. The gravity and accelerometer bias entries
        // follow the same rule.
        q(3 + i, 3 + i) = (kGyroBiasWalk * dt) * (kGyroBiasWalk * dt);
        q(6 + i, 6 + i) =
            covered ? m_accelNoiseVariance[i] + m_extraAccelNoise * m_extraAccelNoise : kUncoveredAccelVariance;
        q(9 + i, 9 + i) = (kGravityWalk * dt) * (kGravityWalk * dt);
        q(12 + i, 12 + i) = (kAccelBiasWalk * dt) * (kAccelBiasWalk * dt);
    }

    FusionFilterCore& core = *m_core;
    if (core.estimateExtrinsics)
        return FusionFilterSteps<kFusionStateSizeWithExtrinsics>::predict(core.filter24, s, t1, m_samples, q);
    return FusionFilterSteps<kFusionStateSize>::predict(core.filter18, s, t1, m_samples, q);
}

// The first pose only anchors the record. Later ones push a copy of it, predict that copy to the
// pose's time and correct it with the measured differences, so the earlier record stays in the
// history unchanged.
int32_t ImuFusionFilter::addVisionPose(const VisionPoseMeasurement& m)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const double t = m.time;
    if (!std::isfinite(t) || !fusionFinitePose(m.pose))
        return -1;

    // The measured pose of the IMU reference frame.
    const Pose3d imuPose = m.pose * m_cameraToImu;
    // The quaternion conversion expects a true rotation, and a composed pose may have drifted
    // slightly from one.
    BVMatrix3<double> rotation = imuPose.rotation();
    orthonormalizeRotation3d(rotation);
    const BVVector4<double> qm4 = quaternionFromRotationMatrix3d(rotation);
    const double qm[4] = {qm4.x, qm4.y, qm4.z, qm4.w};
    const BVVector3<double> tm = imuPose.translation();

    TrackerPoseState& front = m_states.front();
    if (std::isnan(front.time)) {
        // The first pose anchors the record; no filter step.
        std::copy(qm, qm + 4, front.attitude);
        front.translation[0] = tm.x;
        front.translation[1] = tm.y;
        front.translation[2] = tm.z;
        front.time = t;
        return 0;
    }
    // An equal time is refused as well: two records never share a time through this path, and the
    // prediction always has a positive step.
    if (!(t > front.time))
        return -1;

    const FusionFilterSnapshot snapshot(*m_core);
    // The push makes the reference named front point at the second record, so the new one has to
    // be fetched again before it is changed.
    pushState(m_states.front());
    TrackerPoseState& s = m_states.front();
    s.numVisionUpdates += 1;
    // The attitude before the prediction has to be saved here, since predict overwrites it; the
    // velocity update takes it as an extra argument.
    const double qc[4] = {s.attitude[0], s.attitude[1], s.attitude[2], s.attitude[3]};

    // A velocity between the two poses only from a usable earlier pose.
    const bool withVelocity = m.hasPrevious && std::isfinite(m.previousTime) && m.previousTime < t &&
                              fusionFinitePose(m.previousPose) && fusionFinite3(m.velocityVariance);

    bool applied = predict(t, s);
    if (applied) {
        double inverse[4], difference[4];
        // Measured times inverse predicted attitude: the remaining rotation is the identity, and
        // its angles zero, when both agree. It must be formed after predict, as it needs the
        // attitude at time t.
        quaternionProduct3d(qm, quaternionInverse3d(s.attitude, inverse), difference);
        const BVVector3<double> e =
            eulerAnglesFromQuaternion(BVVector4<double>{difference[0], difference[1], difference[2], difference[3]});
        if (withVelocity) {
            const Pose3d previousImu = m.previousPose * m_cameraToImu;
            const BVVector3<double> tp = previousImu.translation();
            const double dt = t - m.previousTime;
            const double d[3] = {tm.x - tp.x, tm.y - tp.y, tm.z - tp.z};
            Eigen::Matrix<double, 10, 1> z, r;
            // Attitude and translation enter as differences from the prediction, gravity as its
            // expected magnitude. The variances in r have to keep exactly this order of rows.
            z << e.x, e.y, e.z, tm.x - s.translation[0], tm.y - s.translation[1], tm.z - s.translation[2],
                kMeasuredGravity, 0.0, 0.0, 0.0;
            // R_pᵀ·d / dt: the velocity in the previous IMU frame.
            for (int i = 0; i < 3; ++i)
                z(7 + i) = (previousImu.r(0, i) * d[0] + previousImu.r(1, i) * d[1] + previousImu.r(2, i) * d[2]) / dt;
            r << m.rotationVariance[0], m.rotationVariance[1], m.rotationVariance[2], m.translationVariance[0],
                m.translationVariance[1], m.translationVariance[2], kGravityMagnitudeVariance,
                m.velocityVariance[0], m.velocityVariance[1], m.velocityVariance[2];
            applied = m_core->estimateExtrinsics
                          ? FusionFilterSteps<kFusionStateSizeWithExtrinsics>::updatePoseAndVelocity(
                                m_core->filter24, z, r, qc, s)
                          : FusionFilterSteps<kFusionStateSize>::updatePoseAndVelocity(m_core->filter18, z, r, qc, s);
        } else {
            Eigen::Matrix<double, 7, 1> z, r;
            z << e.x, e.y, e.z, tm.x - s.translation[0], tm.y - s.translation[1], tm.z - s.translation[2],
                kMeasuredGravity;
            r << m.rotationVariance[0], m.rotationVariance[1], m.rotationVariance[2], m.translationVariance[0],
                m.translationVariance[1], m.translationVariance[2], kGravityMagnitudeVariance;
            applied = m_core->estimateExtrinsics
                          ? FusionFilterSteps<kFusionStateSizeWithExtrinsics>::updatePose(m_core->filter24, z, r, s)
                          : FusionFilterSteps<kFusionStateSize>::updatePose(m_core->filter18, z, r, s);
        }
    }
    if (!applied) {
        // The core refused: the filter and the history stay as they were.
        snapshot.restore(*m_core);
        // Dropping the pushed copy also takes back its raised update count.
        m_states.pop_front();
        return -1;
    }

    s.time = t;
    double rate[3];
    // When the gyroscope readings do not reach t, the record keeps the rate it already held. The
    // locked variant is needed because this thread holds the mutex.
    if (gyroscopeAtLocked(t, rate)) {
        for (int i = 0; i < 3; ++i)
            s.angularVelocityInImu[i] = rate[i] - s.gyroBias[i];
    }
    // Records within the window (plus a margin) of the newest stay, never fewer than two.
    while (m_states.size() > 2 && t - m_states.back().time > m_historyWindow + kHistoryMargin)
        m_states.pop_back();
    return 0;
}

// Corrects the newest record in place, so neither the history nor the vision update count grows. A
// time equal to the record's is accepted and skips the prediction.
int32_t ImuFusionFilter::addVelocityMeasurement(double t, const double velocity[3], double velocityVariance,
                                                const double gyroBias[3], double gyroBiasVariance)
{
    std::lock_guard<std::mutex> hold(m_lock);
    TrackerPoseState& s = m_states.front();
    if (std::isnan(s.time) || !(t >= s.time) || !std::isfinite(t))
        return -1;
    // Only NaN selects damping. An infinite component fails the finite test below and is refused;
    // in the damped case the bias and variance arguments are not read.
    const bool damped = std::isnan(velocity[0]) || std::isnan(velocity[1]) || std::isnan(velocity[2]);
    if (!damped && !(fusionFinite3(velocity) && fusionFinite3(gyroBias) && std::isfinite(velocityVariance) &&
                     std::isfinite(gyroBiasVariance)))
        return -1;

    const TrackerPoseState before = s;
    const FusionFilterSnapshot snapshot(*m_core);
    bool applied = !(t > s.time) || predict(t, s);
    if (applied) {
        Eigen::Matrix<double, 6, 1> z, r;
        if (damped) {
            // Read after the prediction, so it is the velocity at t that is damped: 2 m/s is
            // observed as 1.9 m/s. Repeated calls without a velocity thus pull the estimate
            // towards rest.
            const Eigen::Vector3d v = kVelocityDamping * activeFusionVelocity(*m_core);
            z << v, 0.0, 0.0, 0.0;
            r << kDampedVelocityVariance, kDampedVelocityVariance, kDampedVelocityVariance,
                kLooseGyroBiasVariance, kLooseGyroBiasVariance, kLooseGyroBiasVariance;
        } else {
            z << velocity[0], velocity[1], velocity[2], gyroBias[0], gyroBias[1], gyroBias[2];
            r << velocityVariance, velocityVariance, velocityVariance, gyroBiasVariance, gyroBiasVariance,
                gyroBiasVariance;
        }
        applied = m_core->estimateExtrinsics
                      ? FusionFilterSteps<kFusionStateSizeWithExtrinsics>::updateVelocity(m_core->filter24, z, r, s)
                      : FusionFilterSteps<kFusionStateSize>::updateVelocity(m_core->filter18, z, r, s);
    }
    if (!applied) {
        snapshot.restore(*m_core);
        s = before;
        return -1;
    }
    s.time = t;
    return 0;
}

// The biases live both in the record and in the active filter's state, at 3-5 and 15-17, and both
// must be written or they would disagree at the next step. The covariance is not touched.
void ImuFusionFilter::setImuBiases(const double gyroBias[3], const double accelBias[3])
{
    if (!fusionFinite3(gyroBias) || !fusionFinite3(accelBias))
        return;
    std::lock_guard<std::mutex> hold(m_lock);
    TrackerPoseState& s = m_states.front();
    std::copy(gyroBias, gyroBias + 3, s.gyroBias);
    std::copy(accelBias, accelBias + 3, s.accelBias);
    const Eigen::Vector3d g(gyroBias[0], gyroBias[1], gyroBias[2]);
    const Eigen::Vector3d a(accelBias[0], accelBias[1], accelBias[2]);
    if (m_core->estimateExtrinsics) {
        m_core->filter24.state.segment<3>(3) = g;
        m_core->filter24.state.segment<3>(15) = a;
    } else {
        m_core->filter18.state.segment<3>(3) = g;
        m_core->filter18.state.segment<3>(15) = a;
    }
}

} // namespace bv
