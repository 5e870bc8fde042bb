/*
 * Buffers rotated IMU readings, steps a Kalman filter between two camera frames and answers pose
 * queries between steps. Readings of both sensors enter through one append routine, which merges
 * them into the shared sample list that both steps and queries propagate over. A step predicts to
 * the target time, optionally corrects with the measured relative motion, then chains the fused
 * increment onto the caller's reference pose. Queries continue from that stored output pose
 * without moving the filter state. A NaN nominal time marks a filter that has not started, so the
 * next step must bring a start time and an attitude.
 */
#include "slam/fusion/RelativePoseFusionFilter.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "slam/fusion/TrimToNewest.h"

#include <KV/CaptureSessionSample.h>

#include <algorithm>
#include <cmath>

namespace bv {
namespace {

bool finite(const Pose3d& p)
{
    for (double v : p.m)
        if (!std::isfinite(v))
            return false;
    return true;
}

bool finite(const Pose3f& p)
{
    for (float v : p.m)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The unit quaternion of a finite, non-zero attitude; false otherwise.
bool unitAttitude(const double q[4], double out[4])
{
    double n2 = 0.0;
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(q[i]))
            return false;
        n2 += q[i] * q[i];
    }
    // The negated test refuses a zero quaternion before the division. For example, (0, 0, 0, 2)
    // gives n2 = 4 and n = 2, so the result is (0, 0, 0, 1).
    if (!(n2 > 0.0))
        return false;
    const double n = std::sqrt(n2);
    for (int i = 0; i < 4; ++i)
        out[i] = q[i] / n;
    return true;
}

} // namespace

RelativePoseFusionFilter::RelativePoseFusionFilter(const Pose3d& cameraToImu, const double gyroNoiseSigma[3],
                                                   const double accelNoiseSigma[3])
    : m_core(std::make_unique<RelativeFusionCore>())
    , m_cameraToImu(cameraToImu)
{
    // The core state and the nominal record must start from the same values, because later fix-ups
    // copy the one into the other.
    m_core->state = relativeStateFrom(m_nominal);
    m_core->covariance = initialRelativeCovariance();
    for (int i = 0; i < 3; ++i) {
        // The settings give standard deviations while the filter adds variances: a sigma of 0.02
        // is stored as 0.0004.
        m_gyroNoiseVariance[i] = gyroNoiseSigma[i] * gyroNoiseSigma[i];
        m_accelNoiseVariance[i] = accelNoiseSigma[i] * accelNoiseSigma[i];
    }
    m_samples.reserve(static_cast<size_t>(m_maxSamples) + 1);
    // One slot beyond the limit, because a reading is pushed before the buffer is trimmed.
    m_gyroEvents.reserve(kMaxEvents + 1);
    m_accelEvents.reserve(kMaxEvents + 1);
}

RelativePoseFusionFilter::RelativePoseFusionFilter(const InertialSmootherSettings& settings)
    : RelativePoseFusionFilter(settings.cameraToImu, settings.gyroNoise, settings.accelNoise)
{
}

RelativePoseFusionFilter::~RelativePoseFusionFilter() = default;

void RelativePoseFusionFilter::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    const KV::RotationRate r = event.rotationRate();
    const double rate[3] = {r.x, r.y, r.z};
    addGyroscopeReading(event.timestamp(), rate);
}

void RelativePoseFusionFilter::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    const KV::Acceleration a = event.acceleration();
    const double g[3] = {a.x, a.y, a.z};
    addAccelerometerReading(event.timestamp(), g);
}

void RelativePoseFusionFilter::addGyroscopeReading(double time, const double rate[3])
{
    std::lock_guard<std::mutex> hold(m_lock);
    appendReading(m_gyroEvents, time, rate);
}

void RelativePoseFusionFilter::addAccelerometerReading(double time, const double accelerationInG[3])
{
    // Readings are scaled from g to m/s² before they are buffered, so a reading of 1 g is stored
    // as 9.81.
    const double a[3] = {accelerationInG[0] * kStandardGravity, accelerationInG[1] * kStandardGravity,
                         accelerationInG[2] * kStandardGravity};
    std::lock_guard<std::mutex> hold(m_lock);
    appendReading(m_accelEvents, time, a);
}

// The caller must hold m_lock: the merge reads both event buffers and changes m_samples, whichever
// buffer received the reading.
void RelativePoseFusionFilter::appendReading(std::vector<ImuReading>& buffer, double time, const double value[3])
{
    // Strictly increasing times; a NaN time is never later.
    if (!buffer.empty() && !(buffer.back().time < time))
        return;
    if (buffer.empty() && std::isnan(time))
        return;
    // Into the camera's axes by the rotation alone: a translation has no meaning for a rate or an
    // acceleration.
    ImuReading r{time, {0.0, 0.0, 0.0}};
    for (int row = 0; row < 3; ++row)
        r.value[row] = m_cameraToImu.r(row, 0) * value[0] + m_cameraToImu.r(row, 1) * value[1] +
                       m_cameraToImu.r(row, 2) * value[2];
    buffer.push_back(r);
    trimToNewest(buffer, kMaxEvents, kKeptEvents);
    mergeImuReadings(m_gyroEvents, m_accelEvents, m_samples, static_cast<size_t>(m_maxSamples),
                     static_cast<size_t>(m_keepSamples));
}

// Uses the same conditions as the process model without continuation past the last sample, so the
// noise chosen for a step matches the branch the model takes. With samples from 1.00 to 1.05 and a
// nominal time of 1.01, t = 1.05 is covered and t = 1.06 is not.
bool RelativePoseFusionFilter::samplesCover(double t) const
{
    const double t0 = m_nominal.time;
    const int n = static_cast<int>(m_samples.size());
    return n >= 2 && findFirstSampleAfter(m_samples, t0) >= 0 && !(m_samples.front().time > t0) &&
           !(t > m_samples.back().time);
}

int RelativePoseFusionFilter::predictAndUpdate(const Pose3d& current, const Pose3d& previous, double startTime,
                                               const double initialAttitude[4], double time,
                                               const Eigen::Matrix3d& rotationNoise,
                                               const Eigen::Matrix3d& translationNoise, bool predictOnly,
                                               const Pose3f& reference, Pose3f& output)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Everything is checked before anything changes.
    if (!std::isfinite(time) || !finite(reference))
        return kStepBadInput;
    if (!predictOnly && (!finite(current) || !finite(previous) || !rotationNoise.allFinite() ||
                         !translationNoise.allFinite()))
        return kStepBadInput;
    // Only a first step uses startTime and initialAttitude; later steps continue from the nominal
    // record and ignore both.
    const bool first = std::isnan(m_nominal.time);
    double attitude[4];
    if (first && (!std::isfinite(startTime) || !unitAttitude(initialAttitude, attitude)))
        return kStepBadInput;
    if (!(time > (first ? startTime : m_nominal.time)))
        return kStepEmptyInterval;

    // Saved before a first step writes its start time and attitude, so a refused first step leaves
    // the time NaN and the next attempt counts as first again.
    const RelativePoseState savedNominal = m_nominal;
    const RelativeState savedState = m_core->state;
    const RelativeCovariance savedCovariance = m_core->covariance;
    auto refuse = [&] {
        m_nominal = savedNominal;
        m_core->state = savedState;
        m_core->covariance = savedCovariance;
        return kStepCoreFailed;
    };
    if (first) {
        m_nominal.time = startTime;
        std::copy(attitude, attitude + 4, m_nominal.attitude);
    }

    // Length of the interval, read before the nominal time moves on; it scales the random walks
    // below.
    const double dt = time - m_nominal.time;
    Eigen::Matrix<double, kRelativeNoiseSize, kRelativeNoiseSize> q;
    q.setZero();
    const bool covered = samplesCover(time);
    for (int i = 0; i < 3; ++i) {
        // Without coverage the rotation rate is the noise sample alone, so this variance has to
        // span the whole plausible motion. With coverage it only widens the sensor's own noise: a
        // sigma of 0.01 gives 0.0001 + 0.0016 = 0.0017.
        q(i, i) = covered ? m_gyroNoiseVariance[i] + kExtraGyroVariance : kUncoveredGyroVariance;
        // The walk's standard deviation grows with the interval and is then squared: over 0.1 s it
        // is about 3.33e-6 rad/s, a variance of about 1.11e-11.
        q(3 + i, 3 + i) = (kGyroBiasWalk * dt) * (kGyroBiasWalk * dt);
        q(6 + i, 6 + i) = covered ? m_accelNoiseVariance[i] + kExtraAccelVariance : kUncoveredAccelVariance;
        q(9 + i, 9 + i) = (kAccelBiasWalk * dt) * (kAccelBiasWalk * dt);
    }
    q(12, 12) = (kGravityWalk * dt) * (kGravityWalk * dt);

    RelativePoseState* nominal = &m_nominal;
    std::vector<ImuSample>* samples = &m_samples;
    const RelativeFusionCore::FixUp fixUp = [nominal](RelativeState& x, RelativeCovariance& p) {
        applyRelativeCorrection(x, p, *nominal);
    };
    // The process model reads the nominal state as it was when the step began.
    const RelativePoseState start = m_nominal;
    // Reads the copy in start, since the fix-up changes m_nominal while the filter works. Each
    // call also rewrites the cached values in m_samples, which is covered by the lock held for the
    // whole step.
    const RelativeFusionCore::ProcessModel process = [&start, samples, time](const RelativeState& x,
                                                                             const RelativeNoise& w) {
        return propagateRelativeState(x, w, time, *samples, start, false);
    };
    if (!m_core->predict(process, RelativeCovariance::Zero(), q, fixUp))
        return refuse();
    // The fix-up leaves the time alone, so it is moved here, once the prediction has succeeded.
    m_nominal.time = time;

    if (!predictOnly) {
        // Camera motion expressed in the previous camera's frame. With both rotations identity and
        // positions 1.0 and 1.2 along x, the translation is (0.2, 0, 0).
        const Pose3d motion = previous.inversed() * current;
        BVMatrix3<double> r = motion.rotation();
        orthonormalizeRotation3d(r);
        const BVVector3<double> e = eulerAnglesFromQuaternion(quaternionFromRotationMatrix3d(r));
        RelativeMeasurement z;
        // Rotation first, then translation: the order measureRelativePose returns and the noise
        // blocks below follow.
        z << e.x, e.y, e.z, motion.m[9], motion.m[10], motion.m[11];
        Eigen::Matrix<double, kRelativeMeasurementSize, kRelativeMeasurementSize> noise;
        noise.setZero();
        noise.topLeftCorner<3, 3>() = rotationNoise;
        noise.bottomRightCorner<3, 3>() = translationNoise;
        const RelativeFusionCore::MeasurementModel<kRelativeMeasurementSize> model = measureRelativePose;
        if (!m_core->update<kRelativeMeasurementSize>(z, noise, model, fixUp))
            return refuse();
    }
    // Last point of refusal, also reached by predict-only steps; the stored output pose is written
    // only after it, so a non-finite state never gets into it.
    if (!m_core->state.allFinite() || !m_core->covariance.allFinite())
        return refuse();

    // The reference may be an earlier output handed back by the caller, so its rotation is made
    // orthonormal again to keep rounding errors from building up along the chain.
    BVMatrix3<float> referenceRotation = reference.rotation();
    orthonormalizeRotation3f(referenceRotation);
    const Pose3f orthonormal = Pose3f::fromRotationAndTranslation(referenceRotation, reference.translation());
    // The double-precision pose is kept for later queries; the caller receives a float copy.
    m_outputPose = orthonormal.toPose3d() * relativeIncrementOf(m_core->state);
    output = m_outputPose.toFloat();
    return kStepDone;
}

int RelativePoseFusionFilter::poseAtTime(Pose3d& pose, double t, FusionStatus* status)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Set before any check so that no refusal can leave an old pose with the caller.
    pose = Pose3d();
    if (status)
        status->stepKind = status->stepKind2 = 0;
    const double t0 = m_nominal.time;
    if (std::isnan(t0))
        return kQueryNoTime;
    // Written as a negation so that a NaN t is refused as well.
    if (!(t >= t0))
        return kQueryEarlierThanState;
    const int n = static_cast<int>(m_samples.size());
    // Only the nominal time has to lie within the samples; t may be later than the last one,
    // because the propagation below is allowed to continue past it.
    if (n < 2 || t0 < m_samples.front().time || t0 > m_samples.back().time)
        return kQueryNotCovered;

    int code = kQueryOutputPose;
    if (t > t0) {
        // Starts with zero relative motion, so the propagated increment covers exactly t0 to t and
        // can be chained onto the output pose. The result stays local: the nominal record and the
        // core state do not advance.
        const RelativeState x = relativeStateFrom(m_nominal);
        const RelativeState moved = propagateRelativeState(x, RelativeNoise::Zero(), t, m_samples, m_nominal, true);
        pose = m_outputPose * relativeIncrementOf(moved);
        code = kQueryPropagated;
    } else {
        pose = m_outputPose;
    }
    if (status) {
        status->time = t;
        status->reserved = 0.0f;
        // Kind 1 is a propagated pose and 2 the output pose itself, unlike the return codes 0 and
        // 1. Refused queries leave the kind at 0.
        status->stepKind = status->stepKind2 = t > t0 ? 1 : 2;
        // Ages are relative to t, so they are negative when t is earlier than the newest reading.
        status->gyroscopeAge = m_gyroEvents.empty() ? NAN : t - m_gyroEvents.back().time;
        status->sampleAge = t - m_samples.back().time;
        status->stateAge = t - t0;
        status->valid = status->valid2 = 1;
    }
    return code;
}

void RelativePoseFusionFilter::resetFilter()
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Biases (6-11) and gravity (18) are left out on purpose of the zeroed ranges. The buffered
    // readings, the samples and the last output pose also stay.
    RelativeState& x = m_core->state;
    x.segment<3>(3).setZero();
    x.segment<3>(12).setZero();
    x.segment<3>(15).setZero();
    m_core->covariance = initialRelativeCovariance();
    // Makes the next step a first step again; until then queries return kQueryNoTime.
    m_nominal.time = NAN;
}

double RelativePoseFusionFilter::latestTime() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_nominal.time;
}

void RelativePoseFusionFilter::copyNominalState(RelativePoseState& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    out = m_nominal;
}

Pose3d RelativePoseFusionFilter::latestOutputPose() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_outputPose;
}

RelativeState RelativePoseFusionFilter::coreState() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_core->state;
}

RelativeCovariance RelativePoseFusionFilter::coreCovariance() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_core->covariance;
}

std::vector<ImuReading> RelativePoseFusionFilter::gyroscopeReadings() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_gyroEvents;
}

// The readings come back as buffered: in the camera's axes, in m/s², and trimmed to the newest
// ones.
std::vector<ImuReading> RelativePoseFusionFilter::accelerometerReadings() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_accelEvents;
}

void RelativePoseFusionFilter::update(const SmootherUpdate& step, Pose3d& inertialPose)
{
    // The step carries one variance per axis, so the axes are treated as uncorrelated.
    const Eigen::Matrix3d rotationNoise =
        Eigen::Vector3d(step.rotationVariance[0], step.rotationVariance[1], step.rotationVariance[2]).asDiagonal();
    const Eigen::Matrix3d translationNoise =
        Eigen::Vector3d(step.translationVariance[0], step.translationVariance[1], step.translationVariance[2])
            .asDiagonal();
    Pose3f output;
    if (predictAndUpdate(step.measurement, step.keyframeMotion, step.previousTime, step.orientation, step.time,
                         rotationNoise, translationNoise, step.predictOnly, inertialPose.toFloat(), output) ==
        kStepDone)
        inertialPose = output.toPose3d();
}

int RelativePoseFusionFilter::predict(Pose3d& pose, double time, PoseQueryStatus& status)
{
    FusionStatus fusion;
    // poseAtTime takes the lock itself; holding the non-recursive mutex here as well would
    // deadlock.
    const int code = poseAtTime(pose, time, &fusion);
    // Cleared before the code is checked, so a refused query hands back a default status.
    status = PoseQueryStatus();
    if (code < 0)
        return code;
    status.time = fusion.time;
    // A fused pose carries both parts; gravity is known along the filter's own axis.
    status.translationQuality = status.rotationQuality = fusion.stepKind;
    status.gyroAge = fusion.gyroscopeAge;
    // This is the age of the newest merged sample, not of the newest accelerometer reading.
    status.accelAge = fusion.sampleAge;
    status.poseAge = fusion.stateAge;
    status.filterReady = true;
    return code;
}

} // namespace bv
