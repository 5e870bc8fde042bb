// The fusion filter's pose queries: a record is carried forward to the query time by integrating
// the buffered samples without noise (and, past the last sample, by holding the last rate and
// acceleration), the answer is moved from the IMU to the camera, and for 22.2 ms after an update
// a blended query mixes in the answer of the record before it.

#include "slam/fusion/ImuFusionFilter.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "slam/fusion/FusionFilterCore.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace bv {
namespace {

// Seven before, the centre and seven after make up the 15 readings of the fit, so this must change
// together with kRateFitReadings.
constexpr int kFusionRateFitHalfWindow = 7; // readings before the centre of the fit window

// NaN marks a quantity that could not be determined; callers test for it instead of reading a
// separate flag.
void fusionFillNaN(double* v, int n) { std::fill(v, v + n, NAN); }

bool fusionHasNaN3(const double v[3]) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

Eigen::Vector3d fusionVec(const double v[3]) { return Eigen::Vector3d(v[0], v[1], v[2]); }

void fusionStore(const Eigen::Vector3d& v, double out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = v(i);
}

// Copying by row and column keeps the conversion independent of how either matrix type stores its
// elements.
Eigen::Matrix3d fusionMatrixOf(const BVMatrix3<double>& r)
{
    Eigen::Matrix3d m;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m(row, col) = r(row, col);
    return m;
}

BVMatrix3<double> fusionBvMatrixOf(const Eigen::Matrix3d& m)
{
    BVMatrix3<double> r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r(row, col) = m(row, col);
    return r;
}

Eigen::Matrix3d fusionRotationOfQuaternion(const double q[4])
{
    return fusionMatrixOf(rotationMatrixFromQuaternion3d(BVVector4<double>{q[0], q[1], q[2], q[3]}));
}

void fusionQuaternionOfEulerVector(const double e[3], double out[4])
{
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{e[0], e[1], e[2]});
    out[0] = q.x;
    out[1] = q.y;
    out[2] = q.z;
    out[3] = q.w;
}

// The vector's direction is the axis of rotation and its length the angle in radians.
void fusionQuaternionOfRotationVector(const Eigen::Vector3d& theta, double out[4])
{
    const BVVector4<double> q = quaternionFromRotationVector3d(BVVector3<double>{theta(0), theta(1), theta(2)});
    out[0] = q.x;
    out[1] = q.y;
    out[2] = q.z;
    out[3] = q.w;
}

Pose3d fusionPoseOf(const double q[4], const Eigen::Vector3d& p)
{
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(BVVector4<double>{q[0], q[1], q[2], q[3]}),
                                              BVVector3<double>{p(0), p(1), p(2)});
}

// Propagation of a record with the non-state record set: zero noise.
template <int N>
FusionState<N> propagateFusionRecord(const TrackerPoseState& s, double te, std::vector<ImuSample>& samples,
                               bool estimateExtrinsics, FusionNonState& nonState)
{
    // The attitude and translation corrections stay zero because the record's own pose is passed
    // as the reference. The result's entries 0-2 and 6-8 are then the motion since s.time. The
    // record is left unchanged, but the sample buffer is not.
    FusionState<N> x = FusionState<N>::Zero();
    for (int i = 0; i < 3; ++i) {
        x(3 + i) = s.gyroBias[i];
        x(9 + i) = s.linearVelocity[i];
        x(12 + i) = s.gravity[i];
        x(15 + i) = s.accelBias[i];
    }
    if constexpr (N == kFusionStateSizeWithExtrinsics) {
        for (int i = 0; i < 3; ++i) {
            x(18 + i) = s.imuTranslation[i];
            x(21 + i) = s.imuRotation[i];
        }
    }
    nonState.integrateAcceleration = true;
    return propagateFusionState<N>(x, FusionNoise::Zero(), s.time, te, s.attitude, samples, estimateExtrinsics,
                                   s.translation, &nonState);
}

} // namespace

void ImuFusionFilter::angularRateFit(double out[6], double tc, double te, const double gyroBias[3]) const
{
    // tc places the window and te is the time the rate is evaluated at. out receives the rate in
    // 0-2 and its slope in 3-5, and stays NaN when tc lies outside the readings. NaN needs its own
    // test because comparisons with it are false. te may lie past the last reading, which
    // extrapolates the line.
    fusionFillNaN(out, 6);
    const int count = static_cast<int>(m_gyroEvents.size());
    if (count == 0 || tc < m_gyroEvents.front().time || tc > m_gyroEvents.back().time || std::isnan(tc))
        return;
    // First reading not earlier than tc.
    const int j = static_cast<int>(
        std::lower_bound(m_gyroEvents.begin(), m_gyroEvents.end(), tc,
                         [](const Reading& r, double t) { return r.time < t; }) -
        m_gyroEvents.begin());
    if (count >= kRateFitReadings) {
        // A line per axis over 15 readings around tc, by least squares (2 x 2 normal equations).
        const int start = std::min(std::max(j - kFusionRateFitHalfWindow, 0), count - kRateFitReadings);
        // Times are taken relative to the first reading of the window, since squares of large
        // absolute timestamps would cost the 2 x 2 system its precision.
        const double ts = m_gyroEvents[start].time;
        Eigen::Matrix2d normal = Eigen::Matrix2d::Zero();
        Eigen::Matrix<double, 2, 3> rhs = Eigen::Matrix<double, 2, 3>::Zero();
        for (int i = start; i < start + kRateFitReadings; ++i) {
            const Reading& r = m_gyroEvents[i];
            const double tau = r.time - ts;
            normal(0, 0) += 1.0;
            normal(0, 1) += tau;
            normal(1, 1) += tau * tau;
            for (int k = 0; k < 3; ++k) {
                const double w = r.value[k] - gyroBias[k];
                rhs(0, k) += w;
                rhs(1, k) += w * tau;
            }
        }
        normal(1, 0) = normal(0, 1);
        const Eigen::Matrix<double, 2, 3> c = normal.ldlt().solve(rhs);
        for (int k = 0; k < 3; ++k) {
            // Intercept plus slope times elapsed time: 0.2 and 2.0 at 0.05 s after ts give 0.3.
            out[k] = c(0, k) + c(1, k) * (te - ts);
            out[3 + k] = c(1, k);
        }
        return;
    }
    // With too few readings for a fit the rate is interpolated at tc, te is ignored and the slope
    // is reported as zero. j is 0 only when tc equals the time of the first reading.
    if (j == 0) {
        for (int k = 0; k < 3; ++k)
            out[k] = m_gyroEvents[0].value[k] - gyroBias[k];
    } else {
        const Reading& a = m_gyroEvents[j - 1];
        const Reading& b = m_gyroEvents[j];
        // lower_bound ensures a.time < tc <= b.time, so the divisor is positive. For readings at
        // 10 and 14 ms and tc = 11 ms, a gets weight 0.75.
        const double w = (b.time - tc) / (b.time - a.time);
        for (int k = 0; k < 3; ++k)
            out[k] = w * (a.value[k] - gyroBias[k]) + (1.0 - w) * (b.value[k] - gyroBias[k]);
    }
    for (int k = 0; k < 3; ++k)
        out[3 + k] = 0.0;
}

void ImuFusionFilter::cameraVelocity(const BVMatrix3<double>& rWorldCamera, const double rate[3], const double v[3],
                                     double out[3]) const
{
    // The three values after the nine of the rotation are the translation. Negated, it is the
    // offset from IMU to camera in camera axes, which matches the multiplication by
    // m_cameraToImu.inversed() in stateAtTime.
    const Eigen::Vector3d lever = -fusionVec(m_cameraToImu.m + 9);
    // rate is in camera axes and v in world axes, so the cross product is rotated before the sum.
    // A rate of (0, 0, 2) and a lever of (0.1, 0, 0) add (0, 0.2, 0) before that rotation.
    fusionStore(fusionVec(v) + fusionMatrixOf(rWorldCamera) * fusionVec(rate).cross(lever), out);
}

void ImuFusionFilter::cameraAcceleration(const BVMatrix3<double>& rWorldCamera, const double rate[3],
                                         const double angularAcceleration[3], const double a[3],
                                         double out[3]) const
{
    const Eigen::Vector3d lever = -fusionVec(m_cameraToImu.m + 9);
    const Eigen::Vector3d w = fusionVec(rate);
    // The first term comes from the change of the rate, the second is centripetal. For a rate of
    // (0, 0, 2) and a lever of (0.1, 0, 0) the second is (-0.4, 0, 0), pointing back along the
    // lever.
    fusionStore(fusionVec(a) + fusionMatrixOf(rWorldCamera) * (fusionVec(angularAcceleration).cross(lever) + w.cross(w.cross(lever))), out);
}

int ImuFusionFilter::propagateState(const TrackerPoseState& s, double t, Pose3d& imuPose, double quaternion[4],
                                    double rate[3], double angularAcceleration[3], double velocity[3],
                                    double acceleration[3])
{
    fusionFillNaN(rate, 3);
    fusionFillNaN(angularAcceleration, 3);
    fusionFillNaN(velocity, 3);
    fusionFillNaN(acceleration, 3);
    const size_t n = m_samples.size();
    // The record must lie within the samples, strictly before the last one, and strictly before t.
    // The negated comparisons also turn away a NaN. On -1 the four vectors are NaN, while imuPose
    // and quaternion are not written.
    if (n < 2 || std::isnan(s.time) || s.time < m_samples.front().time || !(s.time < m_samples.back().time) ||
        !(s.time < t))
        return -1;

    const bool extrinsics = m_core->estimateExtrinsics;
    const double lastSampleTime = m_samples.back().time;
    const double te = std::min(t, lastSampleTime);
    FusionNonState nonState;
    // Without estimated extrinsics the lever and rotation stay zero, which makes qi the identity.
    double xq[3], xp[3], xv[3], lever[3] = {0, 0, 0}, imuRotation[3] = {0, 0, 0};
    if (extrinsics) {
        const FusionState<24> x = propagateFusionRecord<24>(s, te, m_samples, true, nonState);
        fusionStore(x.segment<3>(0), xq);
        fusionStore(x.segment<3>(6), xp);
        fusionStore(x.segment<3>(9), xv);
        fusionStore(x.segment<3>(18), lever);
        fusionStore(x.segment<3>(21), imuRotation);
    } else {
        const FusionState<18> x = propagateFusionRecord<18>(s, te, m_samples, false, nonState);
        fusionStore(x.segment<3>(0), xq);
        fusionStore(x.segment<3>(6), xp);
        fusionStore(x.segment<3>(9), xv);
    }
    double correction[4], q1[4];
    fusionQuaternionOfEulerVector(xq, correction);
    quaternionNormalize3d(quaternionProduct3d(correction, s.attitude, q1));
    const Eigen::Vector3d p1 = fusionVec(s.translation) + fusionVec(xp);
    const Eigen::Vector3d v = fusionVec(xv);
    double qi[4];
    fusionQuaternionOfEulerVector(imuRotation, qi);
    const Eigen::Matrix3d rqi = fusionRotationOfQuaternion(qi);
    const Eigen::Vector3d l = fusionVec(lever);

    double fit[6];
    if (t <= te) {
        // The rate comes from the raw gyroscope readings and not from the propagation, so it is
        // NaN when those readings do not reach te.
        angularRateFit(fit, te, te, s.gyroBias);
        imuPose = fusionPoseOf(q1, p1);
        std::copy(q1, q1 + 4, quaternion);
        if (!extrinsics) {
            std::copy(fit, fit + 3, rate);
            std::copy(fit + 3, fit + 6, angularAcceleration);
            fusionStore(v, velocity);
            std::copy(nonState.linearAcceleration, nonState.linearAcceleration + 3, acceleration);
        } else {
            // In this branch q1 and p1 already describe the camera, so rate and velocity are moved
            // there as well. The angular and linear accelerations remain NaN, which stateAtTime
            // recognises and passes on.
            const Eigen::Vector3d w = rqi * fusionVec(fit);
            fusionStore(w, rate);
            fusionStore(v + fusionRotationOfQuaternion(q1) * w.cross(-l), velocity);
        }
        return 0;
    }

    // Past the last sample: the last rate turns the attitude for the whole gap; the last
    // acceleration acts for at most kMaxAccelerationHold, after which the velocity holds. The
    // position follows that velocity: a·Δa·(Δ − Δa) beyond the accelerating part.
    const double gap = t - te;
    const double held = std::min(gap, kMaxAccelerationHold);
    // The last reading less the bias is held for the full gap, unlike the acceleration. back()
    // relies on m_gyroEvents holding at least one reading.
    const Eigen::Vector3d theta = (fusionVec(m_gyroEvents.back().value) - fusionVec(s.gyroBias)) * gap;
    // The sample stores the acceleration with the opposite sign to the one that drives the motion.
    const Eigen::Vector3d a = -fusionVec(m_samples.back().worldAcceleration);
    // The window stays at te, but the line is followed only as far as the acceleration is held,
    // which limits how far the slope can carry the rate.
    angularRateFit(fit, te, te + held, s.gyroBias);
    // As an illustration, a gap of 0.03 s with 0.01 s held gives v·0.03 + a·0.00005 + a·0.0002.
    const Eigen::Vector3d moved = v * gap + a * (held * held / 2.0) + a * held * (gap - held);
    double turn[4];
    fusionQuaternionOfRotationVector(theta, turn);
    if (!extrinsics) {
        double q[4];
        // The turn is measured in the IMU's own axes, so it multiplies on the right; the
        // corrections in world axes multiply on the left.
        quaternionProduct3d(q1, turn, q);
        imuPose = fusionPoseOf(q, p1 + moved);
        std::copy(q, q + 4, quaternion);
        std::copy(fit, fit + 3, rate);
        std::copy(fit + 3, fit + 6, angularAcceleration);
        fusionStore(v + a * held, velocity);
        fusionStore(a, acceleration);
        return 0;
    }
    // The motion is applied at the IMU: the lever is added with the attitude before the turn, and
    // taken off below with the attitude after it. Using one attitude for both would lose the
    // camera's swing around the IMU.
    const Eigen::Vector3d pi = p1 + fusionRotationOfQuaternion(q1) * l + moved;
    double q1qi[4], qI[4], qiInverse[4], qc[4];
    quaternionProduct3d(q1, qi, q1qi);
    quaternionProduct3d(q1qi, turn, qI);
    // Removing qi on the right turns the IMU attitude back into the camera's, the reverse of the
    // product that formed q1qi.
    quaternionProduct3d(qI, quaternionInverse3d(qi, qiInverse), qc);
    const Eigen::Matrix3d rqc = fusionRotationOfQuaternion(qc);
    imuPose = fusionPoseOf(qc, pi - rqc * l);
    std::copy(qc, qc + 4, quaternion);
    const Eigen::Vector3d w = rqi * fusionVec(fit);
    fusionStore(w, rate);
    fusionStore(v + a * held + rqc * w.cross(-l), velocity);
    return 0;
}

namespace {

// One record's answer, moved to the camera.
struct FusionRecordAnswer {
    // The pose and q still belong to the IMU; only the four vectors are moved. stateAtTime applies
    // the camera offset once, after any blending.
    Pose3d imuPose;
    double q[4];
    double rate[3];                // camera frame
    double angularAcceleration[3]; // camera frame
    double velocity[3];            // world
    double acceleration[3];        // world
};

} // namespace

int32_t ImuFusionFilter::stateAtTime(Pose3d* poseOut, double angularRateOut[3], double angularAccelerationOut[3],
                                     double velocityOut[3], double accelerationOut[3], double t,
                                     FusionStatus* status, bool blend, double horizon)
{
    // The lock is held to the end because a query also writes: it changes sample orientations, the
    // history window and the query times of records.
    std::lock_guard<std::mutex> hold(m_lock);
    Pose3d pose = Pose3d::identity();
    double rateC[3], angularC[3], velocityC[3], accelerationC[3];
    fusionFillNaN(rateC, 3);
    fusionFillNaN(angularC, 3);
    fusionFillNaN(velocityC, 3);
    fusionFillNaN(accelerationC, 3);
    // Every exit goes through here, so each output that is not null gets written. On failure the
    // pose is the identity and the vectors are NaN. Codes: 0 integrated, 1 the record's own time,
    // 2 extrapolated at constant velocity, -1 no usable record, -2 t is NaN or precedes the
    // record.
    auto deliver = [&](int32_t code) {
        if (poseOut)
            *poseOut = pose;
        if (angularRateOut)
            std::copy(rateC, rateC + 3, angularRateOut);
        if (angularAccelerationOut)
            std::copy(angularC, angularC + 3, angularAccelerationOut);
        if (velocityOut)
            std::copy(velocityC, velocityC + 3, velocityOut);
        if (accelerationOut)
            std::copy(accelerationC, accelerationC + 3, accelerationOut);
        return code;
    };
    if (status) {
        status->stepKind = 0;
        status->stepKind2 = 0;
    }

    size_t index = 0;
    const bool withHorizon = !std::isnan(horizon);
    if (withHorizon) {
        m_historyWindow = horizon;
        // Moves towards older records until one is at least horizon old, or the last is reached.
        // With ages of 3, 11 and 24 ms and a horizon of 20 ms, index becomes 2. An unset record
        // with NaN time ends the search too, and the query then returns -1.
        while (horizon > t - m_states[index].time && index + 1 < m_states.size())
            ++index;
    }
    TrackerPoseState& s = m_states[index];
    if (std::isnan(s.time))
        return deliver(-1);
    if (s.time > t || std::isnan(t))
        return deliver(-2);
    if (blend)
        (withHorizon ? s.lastLaggedQueryTime : s.lastQueryTime) = t;

    const BVMatrix3<double> rci = m_cameraToImu.rotation();
    const Eigen::Matrix3d rCameraImu = fusionMatrixOf(rci);
    // Carries record r to t and moves its vectors to the camera.
    auto answer = [&](const TrackerPoseState& r, FusionRecordAnswer& out) {
        double rate[3], angular[3], velocity[3], acceleration[3];
        if (propagateState(r, t, out.imuPose, out.q, rate, angular, velocity, acceleration) != 0)
            return false;
        fusionFillNaN(out.angularAcceleration, 3);
        fusionFillNaN(out.acceleration, 3);
        const Eigen::Vector3d w = rCameraImu * fusionVec(rate);
        fusionStore(w, out.rate);
        // World-from-IMU times the transpose of camera-from-IMU gives the camera's attitude in the
        // world.
        const BVMatrix3<double> rwc = fusionBvMatrixOf(fusionMatrixOf(out.imuPose.rotation()) * rCameraImu.transpose());
        cameraVelocity(rwc, out.rate, velocity, out.velocity);
        // The camera's acceleration needs the angular acceleration for its lever term, so without
        // the latter both stay NaN.
        if (!fusionHasNaN3(angular)) {
            fusionStore(rCameraImu * fusionVec(angular), out.angularAcceleration);
            cameraAcceleration(rwc, out.rate, out.angularAcceleration, acceleration, out.acceleration);
        }
        return true;
    };

    const size_t n = m_samples.size();
    int32_t kind;
    // These tests mirror those of propagateState. Outside the samples only the position moves,
    // along the record's velocity; the attitude is kept and the vectors stay NaN, even if t equals
    // s.time.
    if (n < 2 || s.time < m_samples.front().time || !(s.time < m_samples.back().time)) {
        kind = 2;
        const Eigen::Vector3d p = fusionVec(s.translation) + (t - s.time) * fusionVec(s.linearVelocity);
        pose = fusionPoseOf(s.attitude, p);
    } else if (t > s.time) {
        kind = 0;
        FusionRecordAnswer current;
        if (!answer(s, current)) {
            // Not reached: the conditions above are those of the propagation.
            return deliver(-1);
        }
        pose = current.imuPose;
        std::copy(current.rate, current.rate + 3, rateC);
        std::copy(current.angularAcceleration, current.angularAcceleration + 3, angularC);
        std::copy(current.velocity, current.velocity + 3, velocityC);
        std::copy(current.acceleration, current.acceleration + 3, accelerationC);
        if (blend && index + 1 < m_states.size()) {
            const TrackerPoseState& older = m_states[index + 1];
            const double m = withHorizon ? older.lastLaggedQueryTime : older.lastQueryTime;
            FusionRecordAnswer previous;
            // m is the last blended query answered from the older record, so the fade starts where
            // its answers ended. answer comes last in the condition, so the second propagation
            // runs only inside the fade, and previous is read only after it succeeded.
            if (!std::isnan(m) && t - m >= 0.0 && t - m < kBlendDuration && answer(older, previous)) {
                // Weight mix of the newer record's answer; the older one's is 1 − mix.
                const double mix = std::min((t - m) / kBlendDuration, 1.0);
                double q[4];
                quaternionSlerp3d(previous.q, current.q, mix, q);
                const BVVector3<double> pa = previous.imuPose.translation();
                const BVVector3<double> pb = current.imuPose.translation();
                const Eigen::Vector3d p = (1.0 - mix) * Eigen::Vector3d(pa.x, pa.y, pa.z) +
                                          mix * Eigen::Vector3d(pb.x, pb.y, pb.z);
                pose = fusionPoseOf(q, p);
                auto mixInto = [mix](const double older3[3], double out[3]) {
                    for (int i = 0; i < 3; ++i)
                        out[i] = (1.0 - mix) * older3[i] + mix * out[i];
                };
                mixInto(previous.rate, rateC);
                mixInto(previous.velocity, velocityC);
                // If the older record has no accelerations, the newer values stay unmixed, because
                // mixing in NaN would erase them.
                if (!fusionHasNaN3(previous.angularAcceleration)) {
                    mixInto(previous.angularAcceleration, angularC);
                    mixInto(previous.acceleration, accelerationC);
                }
            }
        }
    } else {
        // Here t equals s.time, so the stored pose is the answer and the vectors stay NaN.
        kind = 1;
        pose = fusionPoseOf(s.attitude, fusionVec(s.translation));
    }
    // Applied to each kind of answer alike, after blending, so the mix is made between IMU poses.
    pose = pose * m_cameraToImu.inversed();

    if (status) {
        status->time = t;
        status->reserved = 0.0f;
        // 1 means the pose was carried forward or extrapolated, 2 that it is the record's own.
        status->stepKind = status->stepKind2 = (t > s.time || kind == 2) ? 1 : 2;
        // Ages are relative to the query time, so they are negative when t lies before the newest
        // entry.
        status->gyroscopeAge = m_gyroEvents.empty() ? NAN : t - m_gyroEvents.back().time;
        status->sampleAge = m_samples.empty() ? NAN : t - m_samples.back().time;
        status->stateAge = t - s.time;
        status->valid = status->valid2 = 1;
    }
    return deliver(kind);
}

int32_t ImuFusionFilter::predictedPoseAtTime(const StateQuery& query, FusionQueryState& out)
{
    Pose3d pose;
    // A NaN in secondTime selects the newest record; any other value is the horizon. The pose is
    // written even on failure, as the identity, so callers have to check the code.
    const int32_t code = stateAtTime(&pose, out.angularRate, out.angularAcceleration, out.velocity,
                                     out.acceleration, query.time, &out.status, query.option, query.secondTime);
    out.pose = pose.toFloat();
    return code;
}

} // namespace bv
