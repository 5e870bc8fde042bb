// The pose and state side of the tracker base: pose setting, state and pose queries, the
// IMU-derived queries and the rolling-shutter correction.

#include "tracking/tracker/Tracker.h"

#include "base/geometry/PoseHelpers.h"
#include "base/threads/CriticalSection.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/rolling/RollingShutterCorrection.h"

#include <cmath>

namespace bv {

void Tracker::setInitialState(const ReferencedPose& state) { m_motionModel.setInitialState(state); }

void Tracker::setInitialCameraPose(const Pose3f& pose, int32_t frameId)
{
    ReferencedPose state;
    state.pose = pose;
    state.frameId = frameId;
    m_motionModel.setInitialState(state);
}

ReferencedPose Tracker::initialCameraPose() { return m_motionModel.initialState(); }

// Only the resolved pose is kept; the sample's own frame id is dropped and setPoseAtTime stamps
// poseFrameId() instead.
void Tracker::applyPoseSample(const ReferencedPose& sample, double time)
{
    setPoseAtTime(sample.resolved(), time);
}

void Tracker::applyLoopClosure(double, double, const ReferencedPose&) {}

// Writes the motion model and m_lastPose but not the pose history. The frame id comes from the
// virtual poseFrameId, so a derived tracker's own id is used.
void Tracker::setPoseAtTime(const Pose3f& pose, double time)
{
    ReferencedPose state;
    state.pose = pose;
    state.frameId = poseFrameId();
    // Called before the tracker's locks are taken, since the model has its own lock.
    m_motionModel.setStateAtTime(state, time);
    CriticalSectionLock outer(*m_outerLock);
    CriticalSectionLock inner(*m_innerLock);
    m_lastPose = pose;
}

bool Tracker::stateForQuery(const StateQuery& query, StateQueryAnswer& answer)
{
    // NaN in secondTime means that no second time was given. The base answers only for one instant
    // and refuses a real second time.
    if (!std::isnan(query.secondTime))
        return false;
    return stateAtTime(answer.state, query.time, query.option, &answer.status);
}

// Overriding stateAtTime is enough to change this and poseAtTime, as both end there. The pose is
// written on failure too, with whatever the state holds then.
bool Tracker::poseAtTimeWithOption(Pose3f& pose, double time, bool option, PoseQueryStatus* extra)
{
    ReferencedPose state;
    const bool ok = stateAtTime(state, time, option, extra);
    pose = state.pose;
    return ok;
}

bool Tracker::poseAtTime(Pose3f& pose, double time, PoseQueryStatus* extra)
{
    return poseAtTimeWithOption(pose, time, false, extra);
}

// Mode 0 reads the motion model and leaves extra unwritten, and on failure the state as well. The
// other modes read the pose history and fill extra even when the query fails.
bool Tracker::stateAtTime(ReferencedPose& state, double time, bool, PoseQueryStatus* extra)
{
    if (m_imuMode.load() == 0 || !m_poseHistory) {
        if (!m_motionModel.hasValidState())
            return false;
        m_motionModel.stateAt(state, time, false);
        return true;
    }
    PoseQueryStatus status;
    const PoseSample sample = m_poseHistory->fullSampleAt(time, 2, 5, 3, &status);
    state.pose = sample.pose.toFloat();
    state.frameId = sample.frameId;
    state.frameTransform1 = sample.frameTransform1.toFloat();
    state.frameTransform2 = sample.frameTransform2.toFloat();
    if (extra)
        *extra = status;
    // Both parts must have a quality: translation 0 with rotation 3 is a failure, and the
    // half-known state is replaced by a default one.
    if (status.translationQuality != 0 && status.rotationQuality != 0)
        return true;
    state = ReferencedPose();
    return false;
}

bool Tracker::poseAtTimeExtended(Pose3f& pose, double time, double secondTime, bool option,
                                 PoseQueryStatus* extra)
{
    ReferencedPose state;
    const bool ok = stateAtTimeExtended(state, time, secondTime, option, extra, nullptr);
    pose = state.pose;
    return ok;
}

// Writes none of its outputs, so poseAtTimeExtended hands out the pose of a default ReferencedPose
// along with false.
bool Tracker::stateAtTimeExtended(ReferencedPose&, double, double, bool, PoseQueryStatus*,
                                  StateQueryAnswer*)
{
    return false;
}

void Tracker::lastFramePose(Pose3f& pose, double* timestamp)
{
    ReferencedPose state;
    lastFrameState(state, timestamp);
    pose = state.pose;
}

void Tracker::lastFrameState(ReferencedPose& state, double* timestamp)
{
    m_motionModel.lastState(state, timestamp);
}

int32_t Tracker::poseFrameId() { return 0; }

bool Tracker::gravityAt(float gravity[3], double time)
{
    if (m_motionModel.gravityAt(gravity, time))
        return true;
    // Overwrites anything the failed call may have left, so a caller that ignores the result sees
    // NaN and not an old vector.
    gravity[0] = gravity[1] = gravity[2] = NAN;
    return false;
}

bool Tracker::deviceRotationAt(float rotation[9], double time)
{
    if (m_motionModel.deviceRotationAt(rotation, time))
        return true;
    for (int i = 0; i < 9; ++i)
        rotation[i] = NAN;
    return false;
}

bool Tracker::estimatedGravity(float gravity[3])
{
    gravity[0] = gravity[1] = gravity[2] = NAN;
    return false;
}

// Gives seconds at millisecond resolution, 12345 becoming 12.345; 0 means no usable time since the
// reset.
double Tracker::lastDeviceMotionTime()
{
    return static_cast<double>(m_lastDeviceMotionMillis.load()) * 0.001;
}

// Gives the rotation from the reference to the current attitude: 10 and 25 degrees about one axis
// give 15. After a reset the reference is identity until takeFrameAttitude runs.
void Tracker::attitudeChange(Pose3f& change)
{
    Pose3f reference = Pose3f::identity(), current = Pose3f::identity();
    {
        // Both rotations are copied under one lock so that they belong together; the arithmetic
        // runs after it is released, which keeps sensor events from waiting.
        CriticalSectionLock inner(*m_innerLock);
        std::copy(m_attitudeReferencePose.m, m_attitudeReferencePose.m + 9, reference.m);
        std::copy(m_attitudePose.m, m_attitudePose.m + 9, current.m);
    }
    orthonormalizeRotation3fInPlace(reference.m);
    orthonormalizeRotation3fInPlace(current.m);
    // referenceᵀ · current (the inverse of a rotation is its transpose).
    change = reference.inversed() * current;
    change.m[9] = change.m[10] = change.m[11] = 0.0f;
}

bool Tracker::predictedOrientationAt(float quaternion[4], double time)
{
    return m_motionModel.predictedOrientationAt(quaternion, time);
}

bool Tracker::correctRollingShutter(DepthFrameData& depth, DepthFrameData& target,
                                    float thresholdPixels)
{
    // Only mode 1 uses the history here, while stateAtTime uses it for any nonzero mode.
    if (m_imuMode.load() == 1 && m_poseHistory)
        return correctRollingShutterWithHistory(depth, *m_poseHistory, target, thresholdPixels);
    return correctRollingShutterWithMotionModel(depth, m_motionModel, target, thresholdPixels);
}

bool Tracker::trackAndResolvePose(const DepthFrameData* depthPayload,
                                  const std::shared_ptr<ColorFrameData>& colourFrame,
                                  ReferencedPose& result)
{
    // Cleared first, so that a failed track step leaves the no-pose value and not the caller's old
    // result.
    result = ReferencedPose();
    Pose3f pose;
    if (!trackFrames(depthPayload, colourFrame, pose))
        return false;
    const DepthImageMetadata metadata = depthPayload ? depthPayload->metadata : DepthImageMetadata();
    result = makeReferencedPose(pose, poseFrameId(), metadata);
    return true;
}

// A tracker whose stateAtTime calls this must also override stateForQuery: the base version calls
// stateAtTime again, and the two would recurse without end.
bool stateAtTimeThroughQuery(Tracker& tracker, ReferencedPose& state, double time, bool option,
                             PoseQueryStatus* extra)
{
    // The NaN second time marks a query for a single instant.
    return stateAtTimeExtendedThroughQuery(tracker, state, time, NAN, option, extra, nullptr);
}

bool stateAtTimeExtendedThroughQuery(Tracker& tracker, ReferencedPose& state, double time,
                                     double secondTime, bool option, PoseQueryStatus* extra,
                                     StateQueryAnswer* answer)
{
    StateQuery query;
    query.time = time;
    query.option = option;
    query.secondTime = secondTime;
    // The answer is collected locally and copied out only after success; extra and answer may each
    // be null.
    StateQueryAnswer local;
    if (!tracker.stateForQuery(query, local))
        return false;
    state = local.state;
    if (extra)
        *extra = local.status;
    if (answer)
        *answer = local;
    return true;
}

} // namespace bv
