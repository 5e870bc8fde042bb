/*
 * Combines device-motion samples with tracked camera states to give a pose for a requested time.
 * Samples are turned into camera axes and appended by addDeviceMotion; states arrive through
 * updateWithTrackedState or are forced through setStateAtTime, and both trim the history to start
 * at the state's time. A query looks up the sample for its time, then motionPredict turns the last
 * tracked pose by the attitude change since the tracked sample and adds a short velocity step.
 * Without a usable sample the query falls back to the last tracked state, or to the initial one.
 * Helpers ending in Locked rely on the caller holding the lock.
 */
#include "tracking/motion/TrackerMotionModel.h"
#include "tracking/motion/ImuCameraAxes.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/ValueHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/CriticalSection.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/geometry/PoseGeometry.h"
#include "frames/session/DeviceMotionEvent.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// Below this angle (radians) an extrapolation keeps the attitude.
constexpr float kMotionMinimumTurn = 0.00001f;
// Time steps below this (seconds) count as no time at all.
constexpr double kMotionMinimumStep = 0.00001;
constexpr float kStandardGravity = 9.81f;

void motionLerp3(const float a[3], const float b[3], float o, float out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = a[i] + (b[i] - a[i]) * o;
}

void motionCopy3(const float in[3], float out[3])
{
    std::copy(in, in + 3, out);
}

// Cleans up a copy; the pose passed in keeps its rotation as it was.
BVMatrix3<float> orthonormalizedRotation(const Pose3f& pose)
{
    BVMatrix3<float> r = pose.rotation();
    orthonormalizeRotation3f(r);
    return r;
}

// The first nine elements of pose.m are the rotation; elements 9 to 11, the translation, are left
// alone.
void setRotation(Pose3f& pose, const BVMatrix3<float>& r)
{
    std::copy(r.m, r.m + 9, pose.m);
}

// The prediction from state (with its time and velocity) and the samples at the state's time and
// at the target time.
ReferencedPose motionPredict(const ReferencedPose& state, double stateTime, const float velocity[3],
                             bool velocityEnabled, const MotionSample& atState,
                             const MotionSample& atTarget, bool rotationOnly)
{
    // With no sample at the target time there is no attitude change to apply, so the state comes
    // back unchanged, without a velocity step either.
    if (atTarget.empty())
        return state;
    // The change is inverse(attitude at state) times (attitude at target), so the absolute heading
    // of the device attitude cancels out and only the turn between the two samples remains. It is
    // multiplied on the right of the tracked rotation below, which applies it in the camera's own
    // axes.
    float inverse[4], delta[4];
    quaternionInverse3f(atState.attitude, inverse);
    quaternionProduct3f(inverse, atTarget.attitude, delta);
    const float norm = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2] +
                                 delta[3] * delta[3]);
    BVVector4<float> deltaQ{0.0f, 0.0f, 0.0f, 1.0f};
    // A zero attitude carries no rotation information: keep the tracked rotation.
    if (norm > 0.0f)
        deltaQ = {delta[0] / norm, delta[1] / norm, delta[2] / norm, delta[3] / norm};
    ReferencedPose out = state;
    setRotation(out.pose, multiplyMatrix3f(orthonormalizedRotation(state.pose),
                                     rotationMatrixFromQuaternion3f(deltaQ)));
    // Rotation is predicted both forwards and backwards in time, but translation only moves
    // forwards and only within the horizon. At 1 unit/s, a dt of 0.05 s moves 0.05, a dt of 0.08 s
    // is capped at 0.066, and a dt of 0.1 s or more moves nothing, which puts the translation back
    // at the tracked position.
    const double dt = atTarget.timestamp - stateTime;
    if (stateTime >= 0.0 && dt > kMotionMinimumStep && velocityEnabled &&
        dt < TrackerMotionModel::kVelocityHorizon && !rotationOnly) {
        const float step = static_cast<float>(std::min(dt, TrackerMotionModel::kVelocityStep));
        for (int i = 0; i < 3; ++i)
            out.pose.m[9 + i] = state.pose.m[9 + i] + step * velocity[i];
    }
    return out;
}

// Reads just the first three elements of v, so a quaternion can be passed to have its vector part
// turned. The double input is narrowed to float before the products.
void rotate3(const BVMatrix3<float>& r, const double v[3], float scale, float out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = scale * (r(i, 0) * static_cast<float>(v[0]) + r(i, 1) * static_cast<float>(v[1]) +
                          r(i, 2) * static_cast<float>(v[2]));
}

} // namespace

// Device-motion vectors go into camera axes by the inverse of the slot-0 extrinsics' rotation when
// that slot holds a usable record, else by the inverse of the fixed device axes Rz(π/2)·Ry(π).
BVMatrix3<float> imuToCameraRotation()
{
    // The registry is asked on each call, and addDeviceMotion calls once per event, so a changed
    // calibration affects later samples while those already stored keep the axes they were
    // converted with.
    DeviceCalibrationRecord record;
    if (DeviceCalibrationRegistry::instance().extrinsicsForSlot(0, &record) &&
        !record.firstPose.hasNaN())
        return record.firstPose.inversed().rotation();
    BVMatrix3<float> axes = rotationMatrixFromEulerAngles3f({0.0f, 3.1415927f, 1.5707964f});
    Pose3f pose = Pose3f::fromRotationAndTranslation(axes, {0.0f, 0.0f, 0.0f});
    return pose.inversed().rotation();
}

// Until setInitialState is called, queries made before any tracking return this identity pose with
// frame id -2.
MotionModelState::MotionModelState()
{
    initialState.pose = Pose3f::identity();
    initialState.frameId = -2;
}

TrackerMotionModel::TrackerMotionModel()
    : m_lock(createCriticalSection())
    , m_state(std::make_unique<MotionModelState>())
{
}

TrackerMotionModel::~TrackerMotionModel() = default;

// Picks the last listed sample at or before x and the first listed one after it. With both it
// interpolates, with only a later one it returns the first sample as it is, and with only an
// earlier one it extrapolates or returns an empty sample.
MotionSample TrackerMotionModel::sampleAt(const std::vector<MotionSample>& samples, double x,
                                          bool extrapolate)
{
    if (samples.empty())
        return MotionSample();
    const MotionSample* before = nullptr;
    const MotionSample* after = nullptr;
    for (const MotionSample& s : samples) {
        if (s.timestamp <= x)
            before = &s;
        else if (!after)
            after = &s;
    }
    // For a time older than the history the first sample is returned with its own timestamp, not
    // x, so callers get a non-empty result here.
    if (!before)
        return samples.front();
    if (after) {
        const MotionSample& q = *before;
        const MotionSample& r = *after;
        // The divisor is positive because q is at or before x and r is strictly after it, which
        // keeps o from 0 up to 1. For q at 1.00 s, r at 1.01 s and x at 1.004 s, o is 0.4.
        const float o = static_cast<float>((x - q.timestamp) / (r.timestamp - q.timestamp));
        MotionSample out;
        out.timestamp = x;
        quaternionSlerp3f(q.attitude, r.attitude, o, out.attitude);
        motionLerp3(q.rotationRate, r.rotationRate, o, out.rotationRate);
        motionLerp3(q.acceleration, r.acceleration, o, out.acceleration);
        motionLerp3(q.userAcceleration, r.userAcceleration, o, out.userAcceleration);
        motionLerp3(q.spareB, r.spareB, o, out.spareB);
        motionLerp3(q.gravity, r.gravity, o, out.gravity);
        return out;
    }
    const MotionSample& q = *before;
    const double dt = x - q.timestamp;
    // With extrapolation off, even an x equal to the newest sample's time ends here and gives an
    // empty sample, since no later sample exists to interpolate with.
    if (!extrapolate || !(dt <= kExtrapolationLimit))
        return MotionSample();
    // Only the attitude is carried forward; rate, accelerations and gravity keep the newest
    // sample's values.
    MotionSample out = q;
    out.timestamp = x;
    const float v[3] = {static_cast<float>(dt) * q.rotationRate[0],
                        static_cast<float>(dt) * q.rotationRate[1],
                        static_cast<float>(dt) * q.rotationRate[2]};
    // Rate times dt is a rotation vector whose length e is the angle. The quaternion is the axis
    // v/e scaled by sin(e/2), with cos(e/2) as w, hence the division by e that the threshold keeps
    // away from zero. A rate of 2 rad/s about z over 0.01 s gives e = 0.02, z of about 0.01 and w
    // of about 0.99995.
    const float e = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (e > kMotionMinimumTurn) {
        const float s = std::sin(e / 2.0f) / e;
        const float delta[4] = {v[0] * s, v[1] * s, v[2] * s, std::cos(e / 2.0f)};
        quaternionProduct3f(q.attitude, delta, out.attitude);
    }
    return out;
}

MotionSample TrackerMotionModel::sampleAtLocked(double time) const
{
    const MotionModelState& s = *m_state;
    // Extrapolation is allowed only while the IMU is both enabled and available; otherwise a time
    // needs a later stored sample, or must precede the whole history, to get a result.
    return sampleAt(s.samples, time, !s.imuDisabled && s.imuAvailable);
}

void TrackerMotionModel::trimToSampleLocked(const MotionSample& sample, double time)
{
    MotionModelState& s = *m_state;
    s.scratch.clear();
    s.scratch.push_back(sample);
    for (const MotionSample& stored : s.samples)
        if (stored.timestamp >= time)
            s.scratch.push_back(stored);
    // Swapping lets the two vectors trade their buffers, so repeated trims can reuse the allocated
    // capacity.
    s.samples.swap(s.scratch);
    s.scratch.clear();
}

void TrackerMotionModel::resetLocked()
{
    MotionModelState& s = *m_state;
    s.samples.clear();
    s.scratch.clear();
    s.lastTrackedSample = MotionSample();
    s.anchorSample = MotionSample();
    s.lastTrackedState = ReferencedPose();
    s.anchorState = ReferencedPose();
    std::fill(s.velocity, s.velocity + 3, 0.0f);
    std::fill(s.anchorVelocity, s.anchorVelocity + 3, 0.0f);
    // Negative times are what mark the tracked state and the anchor as absent. Clearing the anchor
    // time also reopens setInitialState and makes the next tracked update set a new anchor.
    s.lastTrackedTime = -1.0;
    s.anchorTime = -1.0;
    s.deviceMotionCount = 0;
    const float identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    std::copy(identity, identity + 4, s.anchorGravityRotation);
}

void TrackerMotionModel::reset()
{
    CriticalSectionLock lock(*m_lock);
    resetLocked();
}

std::unique_ptr<MotionModelState> TrackerMotionModel::getState() const
{
    CriticalSectionLock lock(*m_lock);
    return std::make_unique<MotionModelState>(*m_state);
}

void TrackerMotionModel::setState(const StateSnapshot& snapshot)
{
    // A snapshot of another type yields null and leaves the model untouched, before the lock is
    // taken.
    const auto* other = dynamic_cast<const MotionModelState*>(&snapshot);
    if (!other)
        return;
    CriticalSectionLock lock(*m_lock);
    if (other != m_state.get())
        *m_state = *other;
}

bool TrackerMotionModel::isReady() const
{
    const MotionModelState& s = *m_state;
    if (s.imuDisabled || !s.imuAvailable)
        return true;
    CriticalSectionLock lock(*m_lock);
    // The count must exceed ten, so the eleventh sample after a reset is the first that can make
    // the model ready.
    return !s.anchorSample.empty() && s.deviceMotionCount > 10;
}

void TrackerMotionModel::setVelocityPrediction(bool enabled)
{
    m_state->velocityPredictionEnabled = enabled;
}

void TrackerMotionModel::setImuDisabled(bool disabled)
{
    m_state->imuDisabled = disabled;
}

void TrackerMotionModel::setImuAvailable(bool available)
{
    m_state->imuAvailable = available;
}

void TrackerMotionModel::setInitialState(const ReferencedPose& state)
{
    CriticalSectionLock lock(*m_lock);
    if (m_state->anchorTime < 0.0)
        m_state->initialState = state;
}

void TrackerMotionModel::setStateAtTime(const ReferencedPose& state, double time)
{
    CriticalSectionLock lock(*m_lock);
    setStateAtTimeLocked(state, time);
}

void TrackerMotionModel::addDeviceMotion(const DeviceMotionEvent& event)
{
    if (!std::isfinite(event.timestamp))
        return;
    // Vectors are turned into camera axes; the extrinsics' translation does not apply to
    // directions, rates or accelerations.
    const BVMatrix3<float> e = imuToCameraRotation();
    const DeviceMotionRecord& m = event.motion;
    MotionSample sample;
    sample.timestamp = event.timestamp;
    // Turning a rotation into other axes turns its axis and leaves its angle, so only the vector
    // part goes through e and w is copied as it is.
    rotate3(e, m.attitudeQuaternion, 1.0f, sample.attitude);
    sample.attitude[3] = static_cast<float>(m.attitudeQuaternion[3]);
    rotate3(e, m.rotationRate, 1.0f, sample.rotationRate);
    // Gravity and user acceleration are added in units of g and scaled to m/s² afterwards, while
    // the separate gravity vector below stays in units of g.
    const double total[3] = {m.gravity[0] + m.userAcceleration[0], m.gravity[1] + m.userAcceleration[1],
                             m.gravity[2] + m.userAcceleration[2]};
    rotate3(e, total, kStandardGravity, sample.acceleration);
    rotate3(e, m.userAcceleration, kStandardGravity, sample.userAcceleration);
    rotate3(e, m.gravity, 1.0f, sample.gravity);

    // Everything above works on locals and the event; the lock is needed from here on, where the
    // shared history and anchor sample change.
    CriticalSectionLock lock(*m_lock);
    MotionModelState& s = *m_state;
    s.samples.push_back(sample);
    // At 1001 samples the oldest 901 are erased in one go, so the erase runs once in many events
    // rather than on each one.
    if (s.samples.size() > kMaxSamples)
        s.samples.erase(s.samples.begin(), s.samples.end() - kKeptSamples);
    // Keeps the sample closest to the anchor time; on a tie the earlier arrival stays. With an
    // anchor at 5.00 s, a sample at 4.98 s gives way to one at 5.01 s. Before an anchor exists the
    // time is -1, so among samples with rising, non-negative times the first one stays.
    if (s.anchorSample.empty() || std::fabs(s.anchorSample.timestamp - s.anchorTime) >
                                      std::fabs(sample.timestamp - s.anchorTime))
        s.anchorSample = sample;
    ++s.deviceMotionCount;
}

void TrackerMotionModel::updateAnchorGravityRotationLocked(const float gravity[3])
{
    MotionModelState& s = *m_state;
    const float norm =
        std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2]);
    // Without a gravity direction (a neutral sample) there is nothing to relate: keep the identity.
    if (!(norm > 0.0f) || !std::isfinite(norm)) {
        const float identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        std::copy(identity, identity + 4, s.anchorGravityRotation);
        return;
    }
    Pose3f frame = Pose3f::identity();
    rotationFromDirectionAndUp(frame, {gravity[0] / norm, gravity[1] / norm, gravity[2] / norm},
                               false, {1.0f, 0.0f, 0.0f});
    // The gravity-aligned frame is carried through the anchor rotation, and the transpose, which
    // inverts a rotation, is stored as a quaternion. It therefore depends on the anchor pose and
    // has to be recomputed whenever that pose is moved.
    const BVMatrix3<float> product =
        multiplyMatrix3f(orthonormalizedRotation(s.anchorState.pose), frame.rotation());
    BVMatrix3<float> transposed;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            transposed(r, c) = product(c, r);
    const BVVector4<float> q = quaternionFromRotationMatrix3f(transposed);
    s.anchorGravityRotation[0] = q.x;
    s.anchorGravityRotation[1] = q.y;
    s.anchorGravityRotation[2] = q.z;
    s.anchorGravityRotation[3] = q.w;
}

// Order matters in here: the velocity needs the previous tracked state before it is overwritten,
// and the sample at time is looked up before the history is trimmed.
void TrackerMotionModel::updateWithTrackedState(const ReferencedPose& state, double time)
{
    {
        bool neutral;
        {
            CriticalSectionLock lock(*m_lock);
            // Without a working IMU no event may ever fill the anchor sample, so one standing
            // still with identity attitude and zero gravity is fed in through the normal path.
            // Once an anchor sample exists this is not repeated until a reset.
            neutral = (m_state->imuDisabled || !m_state->imuAvailable) && m_state->anchorSample.empty();
        }
        if (neutral) {
            DeviceMotionEvent event;
            event.timestamp = time;
            DeviceMotionRecord& m = event.motion;
            const double identityQ[4] = {0.0, 0.0, 0.0, 1.0};
            std::copy(identityQ, identityQ + 4, m.attitudeQuaternion);
            for (int i = 0; i < 9; ++i)
                m.rotationMatrix[i] = (i % 4 == 0) ? 1.0 : 0.0;
            for (int i = 0; i < 3; ++i) {
                m.attitudeAngles[i] = 0.0;
                m.rotationRate[i] = 0.0;
                m.gravity[i] = 0.0;
                m.userAcceleration[i] = 0.0;
            }
            addDeviceMotion(event);
        }
    }
    CriticalSectionLock lock(*m_lock);
    MotionModelState& s = *m_state;
    const MotionSample atTime = sampleAtLocked(time);
    const double dt = time - s.lastTrackedTime;
    float v[3] = {0.0f, 0.0f, 0.0f};
    // The first state after a reset has no predecessor, and two states at nearly the same time
    // would divide by almost nothing; in both cases the velocity stays zero.
    if (s.velocityPredictionEnabled && s.lastTrackedTime >= 0.0 && dt > kMotionMinimumStep) {
        for (int i = 0; i < 3; ++i)
            v[i] = static_cast<float>((state.pose.m[9 + i] - s.lastTrackedState.pose.m[9 + i]) / dt);
        const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Caps the speed at 1 unit per second and keeps the direction. A move of 0.05 units in
        // 0.02 s is 2.5 units per second and is scaled down to 1.
        if (length > 1.0f)
            for (float& c : v)
                c /= length;
    }
    motionCopy3(v, s.velocity);
    s.lastTrackedState = state;
    s.lastTrackedTime = time;
    // An empty sample is stored too: the history is then left untrimmed, and stateAtLocked returns
    // the tracked state as it is until a later update finds a sample.
    s.lastTrackedSample = atTime;
    if (!atTime.empty())
        trimToSampleLocked(atTime, time);
    // Only the first tracked state becomes the anchor. Its velocity is zero unless a pose was
    // forced earlier, in which case it is measured from that pose.
    if (s.anchorTime < 0.0) {
        s.anchorState = s.lastTrackedState;
        motionCopy3(s.velocity, s.anchorVelocity);
        s.anchorTime = time;
        updateAnchorGravityRotationLocked(atTime.gravity);
    }
}

void TrackerMotionModel::setStateAtTimeLocked(const ReferencedPose& state, double time)
{
    MotionModelState& s = *m_state;
    ReferencedPose predicted;
    // The prediction has to be taken first, because it is built from the last tracked state and
    // samples that the lines below replace.
    stateAtLocked(predicted, time, false);
    const MotionSample atTime = sampleAtLocked(time);
    if (!atTime.empty())
        trimToSampleLocked(atTime, time);
    else
        resetLocked();
    s.lastTrackedSample = atTime;
    s.lastTrackedState = state;
    s.lastTrackedTime = time;
    // A forced pose carries no motion, so no translation is predicted from it until the next
    // tracked update measures a velocity.
    std::fill(s.velocity, s.velocity + 3, 0.0f);
    if (s.anchorTime >= 0.0) {
        // The jump is the transform that takes the predicted pose to the forced one, and the
        // anchor gets the same transform on its left. If x = 1.0 was predicted and x = 1.5 is
        // forced with equal rotation, the anchor moves by 0.5 along x. After a reset above there
        // is no anchor, so this is skipped.
        const Pose3f jump = state.pose * predicted.pose.inversed();
        s.anchorState.pose = jump * s.anchorState.pose;
        updateAnchorGravityRotationLocked(s.anchorSample.gravity);
    }
}

Pose3f TrackerMotionModel::initialPose() const
{
    return initialState().pose;
}

ReferencedPose TrackerMotionModel::initialState() const
{
    CriticalSectionLock lock(*m_lock);
    return m_state->initialState;
}

Pose3f TrackerMotionModel::poseAt(double time, bool rotationOnly) const
{
    ReferencedPose out;
    stateAt(out, time, rotationOnly);
    return out.pose;
}

void TrackerMotionModel::stateAt(ReferencedPose& out, double time, bool rotationOnly) const
{
    CriticalSectionLock lock(*m_lock);
    stateAtLocked(out, time, rotationOnly);
}

void TrackerMotionModel::stateAtLocked(ReferencedPose& out, double time, bool rotationOnly) const
{
    const MotionModelState& s = *m_state;
    // Both ends of the attitude change are needed: a sample belonging to the tracked state and one
    // at the requested time. If either is absent, the last tracked or initial state is handed out
    // without prediction.
    if (!s.samples.empty() && !s.lastTrackedSample.empty()) {
        const MotionSample atTime = sampleAtLocked(time);
        if (!atTime.empty()) {
            out = motionPredict(s.lastTrackedState, s.lastTrackedTime, s.velocity,
                                s.velocityPredictionEnabled, s.lastTrackedSample, atTime,
                                rotationOnly);
            return;
        }
    }
    lastStateLocked(out, nullptr);
}

bool TrackerMotionModel::rotationRateAt(float out[3], double time) const
{
    CriticalSectionLock lock(*m_lock);
    const MotionSample sample = sampleAtLocked(time);
    if (sample.empty()) {
        // NaN makes a value used despite the false result show up in later arithmetic instead of
        // passing for a device at rest.
        std::fill(out, out + 3, NAN);
        return false;
    }
    motionCopy3(sample.rotationRate, out);
    return true;
}

bool TrackerMotionModel::accelerationAt(float out[3], double time) const
{
    CriticalSectionLock lock(*m_lock);
    const MotionSample sample = sampleAtLocked(time);
    if (sample.empty()) {
        std::fill(out, out + 3, NAN);
        return false;
    }
    motionCopy3(sample.acceleration, out);
    return true;
}

Pose3f TrackerMotionModel::lastPose(double* timestamp) const
{
    ReferencedPose out;
    lastState(out, timestamp);
    return out.pose;
}

void TrackerMotionModel::lastState(ReferencedPose& out, double* timestamp) const
{
    CriticalSectionLock lock(*m_lock);
    lastStateLocked(out, timestamp);
}

void TrackerMotionModel::lastStateLocked(ReferencedPose& out, double* timestamp) const
{
    const MotionModelState& s = *m_state;
    if (s.lastTrackedTime >= 0.0) {
        out = s.lastTrackedState;
        if (timestamp)
            *timestamp = s.lastTrackedTime;
    } else {
        out = s.initialState;
        if (timestamp)
            *timestamp = -1.0;
    }
}

std::vector<MotionSample> TrackerMotionModel::samplesBetween(double t0, double t1,
                                                             double margin) const
{
    CriticalSectionLock lock(*m_lock);
    std::vector<MotionSample> out;
    const MotionSample first = sampleAtLocked(t0);
    if (first.empty())
        return out;
    out.push_back(first);
    for (const MotionSample& s : m_state->samples) {
        // Stopping at the first sample near t1 relies on stored times that rise. The margin keeps
        // stored samples from crowding the two end samples: with t0 = 1.000, t1 = 1.030, a margin
        // of 0.002 and samples at 0.990, 1.001, 1.010, 1.020, 1.029 and 1.040, the result has
        // times 1.000, 1.010, 1.020 and 1.030.
        if (s.timestamp >= t1 - margin)
            break;
        if (s.timestamp > t0 + margin)
            out.push_back(s);
    }
    const MotionSample last = sampleAtLocked(t1);
    if (!last.empty())
        out.push_back(last);
    return out;
}

bool TrackerMotionModel::predictedOrientationAt(float out[4], double time) const
{
    CriticalSectionLock lock(*m_lock);
    const MotionModelState& s = *m_state;
    if (s.anchorTime < 0.0 || s.anchorSample.empty())
        return false;
    // Starts from the anchor instead of the last tracked state, so later tracked rotations do not
    // enter; only forced poses shift it. With no sample at time, motionPredict returns the anchor
    // itself and the result is still true.
    const ReferencedPose predicted =
        motionPredict(s.anchorState, s.anchorTime, s.anchorVelocity, s.velocityPredictionEnabled,
                      s.anchorSample, sampleAtLocked(time), false);
    const BVVector4<float> q = quaternionFromRotationMatrix3f(orthonormalizedRotation(predicted.pose));
    out[0] = q.x;
    out[1] = q.y;
    out[2] = q.z;
    out[3] = q.w;
    return true;
}

bool TrackerMotionModel::hasValidState() const
{
    CriticalSectionLock lock(*m_lock);
    return m_state->anchorTime >= 0.0;
}

bool TrackerMotionModel::anchoredState(Pose3f& pose, float attitude[4], float gravity[3],
                                       double& time) const
{
    // The sensor thread replaces the anchor sample: read it under the lock.
    CriticalSectionLock lock(*m_lock);
    const MotionModelState& s = *m_state;
    // On failure the output arguments are left unwritten.
    if (s.anchorTime < 0.0 || s.anchorSample.empty())
        return false;
    pose = s.anchorState.pose;
    std::copy(s.anchorSample.attitude, s.anchorSample.attitude + 4, attitude);
    motionCopy3(s.anchorSample.gravity, gravity);
    time = s.anchorTime;
    return true;
}

bool TrackerMotionModel::gravityAt(float out[3], double time) const
{
    CriticalSectionLock lock(*m_lock);
    const MotionSample sample = sampleAtLocked(time);
    if (!sample.empty()) {
        motionCopy3(sample.gravity, out);
        return true;
    }
    // The fallback returns false although out holds a usable direction, so a caller that accepts
    // an older gravity has to test out for NaN rather than rely on the result alone.
    if (!m_state->lastTrackedSample.empty()) {
        motionCopy3(m_state->lastTrackedSample.gravity, out);
        return false;
    }
    std::fill(out, out + 3, NAN);
    return false;
}

bool TrackerMotionModel::deviceRotationAt(float out[9], double time) const
{
    // The sensor thread appends samples: read them under the lock.
    CriticalSectionLock lock(*m_lock);
    const MotionSample sample = sampleAtLocked(time);
    // Prefers the sample at time, then the last tracked one. The pointer may refer to the local
    // sample or to shared state, so it is used only within this locked scope, and comparing it at
    // the end tells which of the two was used.
    const MotionSample* source = !sample.empty() ? &sample
                                 : !m_state->lastTrackedSample.empty() ? &m_state->lastTrackedSample
                                                                      : nullptr;
    if (!source) {
        std::fill(out, out + 9, NAN);
        return false;
    }
    const BVMatrix3<float> r = rotationMatrixFromQuaternion3f(
        {source->attitude[0], source->attitude[1], source->attitude[2], source->attitude[3]});
    std::copy(r.m, r.m + 9, out);
    return source == &sample;
}

} // namespace bv
