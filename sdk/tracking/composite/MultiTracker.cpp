/*
 * Runs up to three trackers behind the Tracker interface and lets a selector decide which one is
 * active. Status, option and pose queries go to the active tracker, while resets, sensor events
 * and initial poses go to all that exist. Each frame goes to the active tracker first; its pose is
 * stored in the shared m_state and may be fed to idle trackers, and only then is the selector
 * asked. With several cameras, poses are converted between a tracker's own camera and the rig on
 * the way in and out.
 */
#include "tracking/composite/MultiTracker.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/tracker/SparseTrackerAccess.h"
#include "base/metrics/MetricsRegistry.h"

#include <cstdio>
#include <string>

namespace bv {

// Gives the pose that links a tracker's own camera to the rig. A tracker without
// SparseTrackerAccess is taken to work in rig coordinates already, so identity leaves its poses
// unchanged.
Pose3f trackerCameraExtrinsic(Tracker& tracker, const MultiCameraColorFrame& frames)
{
    auto* sparse = dynamic_cast<SparseTrackerAccess*>(&tracker);
    if (!sparse)
        return Pose3f::identity();
    const int32_t index = sparse->cameraIndex();
    // The index comes from the tracker and the frames from the caller, so it is checked against
    // this frame set and the slot may also be empty.
    if (index < 0 || index >= frames.cameraCount() || !frames.cameraAt(index))
        return Pose3f(); // no such camera: no rig pose can be formed
    return Pose3f::fromExtrinsicsOrNaN(frames.cameraAt(index)->metadata.cameraPose);
}

MultiTracker::MultiTracker(std::unique_ptr<Tracker> reference, std::unique_ptr<Tracker> secondary,
                           Selector selectTracker, bool switchOnce, bool othersTrackIndependently,
                           bool alwaysReference, std::unique_ptr<Tracker> tertiary)
    : Tracker(),
      m_selectTracker(std::move(selectTracker)),
      m_switchOnce(switchOnce),
      m_alwaysReference(alwaysReference),
      m_othersTrackIndependently(othersTrackIndependently),
      m_reference(std::move(reference)),
      m_secondary(std::move(secondary)),
      m_tertiary(std::move(tertiary))
{
    // Must run after the trackers have been moved into the members, since it copies their raw
    // pointers. The reference must not be null: it becomes the active tracker, which the
    // forwarding methods use without a check.
    resetState();
}

MultiTracker::~MultiTracker()
{
    // The selector goes first, so anything it captured is released while the trackers still exist.
    m_selectTracker = nullptr;
    m_tertiary.reset();
    m_secondary.reset();
    m_reference.reset();
}

// Makes the reference active again and clears the frame times and poses. The pointers in m_state
// do not own the trackers; the unique_ptr members do.
void MultiTracker::resetState()
{
    m_state.frameCount = 0;
    m_state.firstFrameTime = 0.0;
    m_state.lastFrameTime = 0.0;
    m_state.previousPose = Pose3f();
    m_state.currentPose = Pose3f();
    m_state.reference = m_reference.get();
    m_state.secondary = m_secondary.get();
    m_state.tertiary = m_tertiary.get();
    m_state.active = m_reference.get();
}

template <typename Call>
void MultiTracker::forEachTracker(Call call)
{
    // The order is fixed as reference, secondary, tertiary, and empty slots are skipped, so
    // callers need no null checks.
    for (Tracker* tracker : {m_reference.get(), m_secondary.get(), m_tertiary.get()})
        if (tracker)
            call(*tracker);
}

// To the active tracker.
bool MultiTracker::trackImpl(DepthFrameData& depth, Pose3f& pose)
{
    return m_state.active->trackImpl(depth, pose);
}
int32_t MultiTracker::lastStatus() { return m_state.active->lastStatus(); }
TrackerStatusDetails MultiTracker::lastStatusDetails() { return m_state.active->lastStatusDetails(); }
bool MultiTracker::wantsRelocalizationKeyframes()
{
    return m_state.active->wantsRelocalizationKeyframes();
}
void MultiTracker::setRelocalizationKeyframes(
    const std::shared_ptr<RelocalizationKeyframeSet>& keyframes)
{
    m_state.active->setRelocalizationKeyframes(keyframes);
}
// Like the other option setters here, this reaches only the tracker that is active at the time of
// the call.
void MultiTracker::setOptionModeA(int32_t mode) { m_state.active->setOptionModeA(mode); }
void MultiTracker::setOptionModeB(int32_t mode) { m_state.active->setOptionModeB(mode); }
int32_t MultiTracker::optionModeB() { return m_state.active->optionModeB(); }
void MultiTracker::setOptionFlagD(bool value) { m_state.active->setOptionFlagD(value); }
void MultiTracker::setOptionFlagE(bool value) { m_state.active->setOptionFlagE(value); }
void MultiTracker::clearStatus() { m_state.active->clearStatus(); }
void MultiTracker::setOptionFlagA(bool value) { m_state.active->setOptionFlagA(value); }
ReferencedPose MultiTracker::initialCameraPose() { return m_state.active->initialCameraPose(); }
bool MultiTracker::isReadyToTrack() { return m_state.active->isReadyToTrack(); }
bool MultiTracker::isImuFilterReady() { return m_state.active->isImuFilterReady(); }
bool MultiTracker::imuStatistics(PoseHistoryStatistics& out)
{
    return m_state.active->imuStatistics(out);
}
bool MultiTracker::stateAtTime(ReferencedPose& state, double time, bool option,
                               PoseQueryStatus* extra)
{
    return m_state.active->stateAtTime(state, time, option, extra);
}
int32_t MultiTracker::poseFrameId() { return m_state.active->poseFrameId(); }
bool MultiTracker::gravityAt(float gravity[3], double time)
{
    return m_state.active->gravityAt(gravity, time);
}
bool MultiTracker::deviceRotationAt(float rotation[9], double time)
{
    return m_state.active->deviceRotationAt(rotation, time);
}
double MultiTracker::lastDeviceMotionTime() { return m_state.active->lastDeviceMotionTime(); }
void MultiTracker::attitudeChange(Pose3f& change) { m_state.active->attitudeChange(change); }
bool MultiTracker::predictedOrientationAt(float quaternion[4], double time)
{
    return m_state.active->predictedOrientationAt(quaternion, time);
}
bool MultiTracker::correctRollingShutter(DepthFrameData& depth, DepthFrameData& target,
                                         float thresholdPixels)
{
    return m_state.active->correctRollingShutter(depth, target, thresholdPixels);
}

// To every tracker.
void MultiTracker::reset()
{
    forEachTracker([](Tracker& t) { t.reset(); });
    // Follows the trackers' own resets, so the next frame counts as the first one and goes to the
    // reference.
    resetState();
}
void MultiTracker::requestReset()
{
    // Passes the request on only. Unlike reset(), it leaves m_state and the choice of the active
    // tracker as they are.
    forEachTracker([](Tracker& t) { t.requestReset(); });
}
void MultiTracker::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    // Idle trackers get the sensor events too, so their motion data is current if the selector
    // picks them later.
    forEachTracker([&](Tracker& t) { t.handleGyroscopeEvent(event); });
}
void MultiTracker::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    forEachTracker([&](Tracker& t) { t.handleAccelerometerEvent(event); });
}
void MultiTracker::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    forEachTracker([&](Tracker& t) { t.handleDeviceMotionEvent(event); });
}
void MultiTracker::setSynchronousImuIntake(bool synchronous)
{
    forEachTracker([&](Tracker& t) { t.setSynchronousImuIntake(synchronous); });
}
void MultiTracker::configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode,
                             bool imuDisabled, bool imuAvailable)
{
    forEachTracker([&](Tracker& t) {
        t.configure(motionPrediction, velocityPrediction, imuMode, imuDisabled, imuAvailable);
    });
}
void MultiTracker::setInitialState(const ReferencedPose& state)
{
    forEachTracker([&](Tracker& t) { t.setInitialState(state); });
}
void MultiTracker::setInitialCameraPose(const Pose3f& pose, int32_t frameId)
{
    forEachTracker([&](Tracker& t) { t.setInitialCameraPose(pose, frameId); });
}
void MultiTracker::applyPoseSample(const ReferencedPose& sample, double time)
{
    forEachTracker([&](Tracker& t) { t.applyPoseSample(sample, time); });
}
void MultiTracker::setPoseAtTime(const Pose3f& pose, double time)
{
    forEachTracker([&](Tracker& t) { t.setPoseAtTime(pose, time); });
}
void MultiTracker::setGroundTruthSource(std::shared_ptr<GroundTruthSource> source)
{
    // The pointer is copied for each tracker, not moved, because a move would leave nothing for
    // the second one.
    forEachTracker([&](Tracker& t) { t.setGroundTruthSource(source); });
}
void MultiTracker::describeCapabilities(PreprocessorConfig& out)
{
    // All trackers write into the same object in turn, so a later one sees and can change what an
    // earlier one set.
    forEachTracker([&](Tracker& t) { t.describeCapabilities(out); });
}

bool MultiTracker::stateForQuery(const StateQuery&, StateQueryAnswer&) { return false; }

// Its own.
void MultiTracker::recordFrameTime(double time, bool storeLastOnFirst)
{
    // The first frame after a reset sets firstFrameTime, and lastFrameTime only on request.
    // Without it, frames at 2.0 and 2.5 leave lastFrameTime at 0.0 after the first and at 2.5
    // after the second.
    if (m_state.frameCount == 0) {
        m_state.firstFrameTime = time;
        if (storeLastOnFirst)
            m_state.lastFrameTime = time;
    } else {
        m_state.lastFrameTime = time;
    }
    ++m_state.frameCount;
}

void MultiTracker::switchTo(Tracker* next)
{
    // A null answer from the selector means no change. Returning here also keeps the choice of the
    // current tracker from using up the single switch.
    if (!next || next == m_state.active)
        return;
    // Once this is set, both frame methods return before they feed the other trackers or ask the
    // selector.
    if (m_switchOnce)
        m_state.switchLocked = true;
    m_state.active = next;
}

void MultiTracker::logActiveTracker(const char* label)
{
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() < 2)
        return;
    logger.logValue(std::string("ActiveTracker: ") + label, "ActiveTracker", "Tracker");
}

bool MultiTracker::trackFrames(const DepthFrameData* depthPayload,
                               const std::shared_ptr<ColorFrameData>& colourFrame, Pose3f& pose)
{
    // Stays NAN when neither image gives a time. Depth is preferred, but only with a width and
    // height above zero; otherwise the colour frame supplies the middle of its exposure.
    double time = NAN;
    if (depthPayload && depthPayload->metadata.intrinsics.width > 0 &&
        depthPayload->metadata.intrinsics.height > 0)
        time = depthPayload->metadata.computeExposureTiming().midExposure;
    else if (colourFrame)
        time = computeColorFrameTiming(colourFrame->metadata).midExposure;
    recordFrameTime(time, true);

    const bool result = m_state.active->trackFrames(depthPayload, colourFrame, pose);
    // The old pose is saved before it is overwritten, so the selector sees this frame and the one
    // before it.
    m_state.previousPose = m_state.currentPose;
    m_state.currentPose = pose;
    if (m_state.switchLocked)
        return result;

    // While the reference is active the secondary is fed, otherwise the reference. It gets the
    // pose only if tracking succeeded and it reports capabilityFlagC().
    Tracker* other = m_state.active == m_reference.get() ? m_secondary.get() : m_reference.get();
    if (result && other && other->capabilityFlagC())
        other->feedFramesWithPose(depthPayload, colourFrame, pose);

    // Asked after the feeding, so a tracker chosen now has already been offered this frame. The
    // pose returned still comes from the tracker that was active before.
    if (m_selectTracker)
        switchTo(m_selectTracker(m_state));
    logActiveTracker(m_state.active == m_reference.get() ? "Reference" : "Secondary");
    return result;
}

// Keeps one idle tracker up to date, either by handing it the current pose or by letting it track
// the frame itself. The active tracker and an empty slot are skipped.
void MultiTracker::feedInactiveTracker(const MultiCameraColorFrame& frames, const Pose3f& output,
                                       bool good, Tracker* tracker)
{
    if (!tracker || tracker == m_state.active)
        return;
    const bool referenceActive = m_state.active == m_reference.get();
    // While the reference is active, its good pose goes to each capable tracker. While another one
    // is active, that happens only if the others do not track independently.
    const bool reseed =
        tracker->capabilityFlagC() && good && (referenceActive || !m_othersTrackIndependently);
    const bool independent = !referenceActive && m_othersTrackIndependently;
    // With m_alwaysReference the pose is fed whatever the tracker's capability. The caller has
    // already returned for a bad frame in that mode, so the output is good here.
    if (reseed || m_alwaysReference) {
        // Turns the rig pose into one for this tracker's own camera, the reverse of the step in
        // trackMultiCamera().
        tracker->feedMultiCameraWithPose(frames, output * trackerCameraExtrinsic(*tracker, frames));
    } else if (independent) {
        // The tracker's own result is dropped; the call serves to move its internal state forward.
        Pose3f scratch;
        tracker->trackMultiCamera(frames, scratch);
    }
}

bool MultiTracker::trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose)
{
    double time = NAN;
    if (frames.cameraCount() > 0 && frames.currentCameraIndex() >= 0 &&
        frames.currentCameraIndex() < frames.cameraCount() && frames.currentCameraImage())
        time = computeColorFrameTiming(frames.currentCameraImage()->metadata).midExposure;
    recordFrameTime(time, false);

    Pose3f local;
    const bool result = m_state.active->trackMultiCamera(frames, local);
    // A true result is not enough: a negative status also makes the pose unusable.
    const bool good = result && m_state.active->lastStatus() >= 0;
    // Takes the camera offset out of the tracker's pose. With pure shifts along x, a camera at 0.1
    // that reports 1.1 gives a rig at 1.0, and a tracker whose camera sits at -0.1 is then fed
    // 0.9.
    const Pose3f output =
        good ? local * trackerCameraExtrinsic(*m_state.active, frames).inversed() : Pose3f();
    pose = output;
    m_state.previousPose = m_state.currentPose;
    m_state.currentPose = output;
    // In the m_alwaysReference mode a bad frame ends here, so the idle trackers are not fed a
    // default pose.
    if (m_state.switchLocked || (m_alwaysReference && !good))
        return result;

    for (Tracker* tracker : {m_reference.get(), m_secondary.get(), m_tertiary.get()})
        feedInactiveTracker(frames, output, good, tracker);

    if (!m_alwaysReference && m_selectTracker) {
        Tracker* before = m_state.active;
        switchTo(m_selectTracker(m_state));
        // After a switch the output comes from the new tracker's own last pose, provided its
        // status is not negative. Otherwise the pose of the former tracker stands.
        if (m_state.active != before && m_state.active->lastStatus() >= 0) {
            Pose3f last;
            // The qualified name calls the version of the base class and bypasses any override in
            // the tracker.
            m_state.active->Tracker::lastFramePose(last, nullptr);
            const Pose3f rig = last * trackerCameraExtrinsic(*m_state.active, frames).inversed();
            pose = rig;
            // Stored as well, so that lastFrameState() and the next previousPose agree with the
            // pose just returned.
            m_state.currentPose = rig;
        }
    }
    const char* label = m_state.active == m_reference.get()   ? "Reference"
                        : m_state.active == m_secondary.get() ? "Secondary"
                                                              : "Tertiary";
    logActiveTracker(label);
    return result;
}

void MultiTracker::lastFrameState(ReferencedPose& state, double* timestamp)
{
    m_state.active->lastFrameState(state, timestamp);
    // Replaces the tracker's pose with the one put out last, which for several cameras is the rig
    // pose and not that of a single camera.
    state.pose = m_state.currentPose;
}

void MultiTracker::clearMetrics(MetricsRegistry* registry)
{
    m_state.active->clearMetrics(registry);
    for (Tracker* tracker : {m_secondary.get(), m_tertiary.get()}) {
        if (!tracker)
            continue;
        // Each tracker fills a registry of its own, which is merged only if the caller gave one;
        // with null its contents are dropped.
        MetricsRegistry own;
        tracker->clearMetrics(&own);
        if (registry)
            registry->mergeFrom(own);
    }
}

} // namespace bv
