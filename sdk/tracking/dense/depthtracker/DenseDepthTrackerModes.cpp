// The dense depth tracker's switches, given poses, snapshots and resynchronisation.

#include "tracking/dense/depthtracker/DenseDepthTracker.h"

#include "base/geometry/Rotations.h"
#include "calibration/imu/ImuSampleQueue.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "frames/session/CaptureSessionSample.h"
#include "frames/session/DeviceMotionEvent.h"
#include "tracking/history/PoseHistory.h"

#include <KV/CaptureSessionSample.h>

namespace bv {

namespace {

// The pose-history kind of a frame with a known pose.
constexpr int32_t kKnownPoseSampleKind = 1;

// A logged device-motion sample as the event the tracker's handler takes: attitude, its rotation
// matrix (rows first), rates, gravity and user acceleration; the rest stays unknown.
DeviceMotionEvent deviceMotionEventOf(const DeviceMotionSample& sample)
{
    // Fields not assigned below keep the defaults of the event type.
    DeviceMotionEvent event;
    event.timestamp = sample.timestamp;
    DeviceMotionRecord& m = event.motion;
    std::copy(sample.attitude, sample.attitude + 4, m.attitudeQuaternion);
    // The matrix is derived from the same attitude that is copied above, so the two agree up to
    // the narrowing to float. The quaternion components are passed on in their stored order.
    const BVMatrix3<float> r = rotationMatrixFromQuaternion3f(
        BVVector4<float>{float(sample.attitude[0]), float(sample.attitude[1]),
                         float(sample.attitude[2]), float(sample.attitude[3])});
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            m.rotationMatrix[row * 3 + column] = r(row, column);
    std::copy(sample.rotationRate, sample.rotationRate + 3, m.rotationRate);
    std::copy(sample.gravity, sample.gravity + 3, m.gravity);
    std::copy(sample.userAcceleration, sample.userAcceleration + 3, m.userAcceleration);
    return event;
}

} // namespace

void DenseDepthTracker::setOptionModeA(int32_t qualityMode)
{
    // Stored even when the mode has no preset; the configuration then stays as it is.
    m_optionModeA = qualityMode;
    // The build jobs read the configuration: wait for them before changing it.
    m_state->builder->scheduler().waitIdle();
    applyQualityPreset(m_config, qualityMode, m_optionModeB);
    // The refinement works from its own copy, which has to be rebuilt once the preset has changed
    // the configuration.
    m_state->refinementConfig = refinementConfigOf(m_config);
}

// The front keeps its frame keyframe and pose; only the model view and the time are replaced. The
// queue is drained first so that no running job still works under the old mode.
void DenseDepthTracker::setOptionModeB(int32_t trackingMode)
{
    DepthReferenceBuilder::Scheduler& scheduler = m_state->builder->scheduler();
    scheduler.waitIdle();
    DepthReferenceSlotOf& front = scheduler.lockFront();
    // An empty keyframe rather than null, so the pointer can still be followed.
    front.modelKeyframe = std::make_shared<DepthKeyframe>();
    front.time = -1.0;
    // Follows the write to the front's time, while the lock is still held; setPoseAtTime keeps the
    // same order.
    scheduler.frontTimeChanged();
    scheduler.unlockFront();
    // Has to be set before the next call, which reads it to choose the preset. That call also
    // waits for the queue, so the front is unlocked by then.
    m_optionModeB = trackingMode;
    setOptionModeA(m_optionModeA);
}

void DenseDepthTracker::setOptionFlagA(bool modelDepthOnly)
{
    // Handed to the builder with every frame.
    m_optionFlagA = modelDepthOnly;
}

void DenseDepthTracker::setOptionFlagD(bool asynchronous)
{
    // Work queued under the old setting finishes before the flag changes, so jobs from before and
    // after the switch do not overlap.
    m_state->builder->scheduler().waitIdle();
    m_optionFlagD = asynchronous;
}

void DenseDepthTracker::setRenderOptionFlag(bool withScene)
{
    m_renderOptionFlag = withScene;
}

bool DenseDepthTracker::enableOptionalFeature(bool historyOnly)
{
    m_historyOnly = historyOnly;
    return true;
}

void DenseDepthTracker::applyPoseSample(const ReferencedPose& sample, double time)
{
    // Converted into a local first, so a rejected sample returns before the front or a pending
    // pose is touched.
    Pose3f pose;
    if (!externalPoseFromSample(sample, pose))
        return;
    DepthReferenceBuilder::Scheduler& scheduler = m_state->builder->scheduler();
    scheduler.waitIdle();
    scheduler.clearFront();
    // A second sample before the next use replaces the first: there is one pending pose, not a
    // queue.
    m_state->externalPosePending = true;
    m_state->externalPose = pose;
    m_state->externalPoseTime = time;
}

void DenseDepthTracker::setPoseAtTime(const Pose3f& pose, double time)
{
    Pose3f tracked;
    // The NaN test runs only if the lookup succeeded. The old pose is read here, before the base
    // class receives the new one at the end.
    const bool known = poseAtTime(tracked, time, nullptr) && !tracked.hasNaN();
    DepthReferenceBuilder::Scheduler& scheduler = m_state->builder->scheduler();
    scheduler.waitIdle();
    DepthReferenceSlotOf& front = scheduler.lockFront();
    if (known && front.frameKeyframe->hasIntensity()) {
        // The correction maps the tracked pose onto the given one and is applied from the left to
        // the reference pose. Without rotation, a tracked x of 1.0 and a given x of 1.2 move a
        // reference at 0.9 to 1.1.
        const Pose3f correction = pose * tracked.inversed();
        front.framePose = correction * front.framePose;
        // The model view belongs to the pose before the correction, so it is dropped.
        front.modelKeyframe = std::make_shared<DepthKeyframe>();
        front.time = time;
        scheduler.frontTimeChanged();
    } else {
        // Without a tracked pose at that time, or without an intensity image in the front, there
        // is nothing to correct, and the given pose serves as the initial one.
        setInitialCameraPose(pose, 0);
    }
    scheduler.unlockFront();
    Tracker::setPoseAtTime(pose, time);
}

void DenseDepthTracker::feedDepthFrameWithPose(const DepthFrameData* depth,
                                               std::shared_ptr<CameraImage> intensity,
                                               const Pose3f& pose)
{
    // Unusable input is ignored silently: status, reference and motion model stay as they were.
    if (pose.hasNaN() || !depth || !intensity)
        return;
    // The payload may be shared: its depth is converted in a copy.
    DepthFrameData frame;
    frame.copyFrom(*depth);
    frame.prepareMillimeters();
    m_trackedFlag = false;
    m_frameCounter = 0;
    m_state->refinement.frameWeight = m_config.frameWeightGood;
    // The middle of the exposure is the frame's time; adoptPoseFromResults computes it the same
    // way, so recorded and directly fed frames share one time base.
    const double time = frame.metadata.computeExposureTiming().midExposure;
    feedObservation(pose, time, frame.metadata, kKnownPoseSampleKind);
    // Gives up this function's hold on the intensity image, which must not be used after this
    // line.
    m_state->builder->resetFromFrame(frame.millimeterImage, std::move(intensity), pose);
    // The frame counts as tracked although no alignment ran, since its pose was given.
    setStatus(kDepthTrackingTracked, TrackerStatusDetails());
    setLastPose(pose);
}

std::unique_ptr<StateSnapshot> DenseDepthTracker::getState()
{
    // The pose history is saved only while the IMU mode is non-zero; setState applies the same
    // test, using the mode in force when it is called.
    return saveDenseDepthTrackerState(m_motionModel,
                                      m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr);
}

void DenseDepthTracker::setState(const StateSnapshot& snapshot)
{
    // Clears first, so state from before the call does not mix with what the snapshot restores.
    resetState();
    restoreDenseDepthTrackerState(snapshot, m_motionModel,
                                  m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr);
}

bool DenseDepthTracker::resynchronize(const std::vector<RecordedDepthFrame>& frames,
                                      const ImuSampleQueue& imuLog, const StateSnapshot* snapshot)
{
    // The hooks hold this tracker and the caller's snapshot as plain pointers, so they must not be
    // kept beyond this call.
    DepthTrackerResyncHooks hooks;
    hooks.restoreState = [this, snapshot] {
        if (snapshot)
            setState(*snapshot);
    };
    hooks.setFramePose = [this](const RecordedDepthFrame& frame) {
        // Takes the same path as a directly fed frame, including its checks: a missing image or a
        // NaN pose leaves the tracker unchanged.
        feedDepthFrameWithPose(frame.depth.get(), frame.intensity, frame.pose);
    };
    hooks.onDeviceMotion = [this](const DeviceMotionSample& sample) {
        // Logged samples go through the handlers for live events, so the tracker's state advances
        // as it would have on arrival.
        handleDeviceMotionEvent(deviceMotionEventOf(sample));
    };
    hooks.onGyroscope = [this](const ImuEventValues& values) {
        handleGyroscopeEvent(KV::makeGyroscopeEvent(values));
    };
    hooks.onAccelerometer = [this](const ImuEventValues& values) {
        handleAccelerometerEvent(KV::makeAccelerometerEvent(values));
    };
    return resynchronizeDenseDepthTracker(frames, imuLog, m_motionModel, hooks);
}

bool DenseDepthTracker::adoptPoseFromResults(const TrackerResultSet& results, int32_t,
                                             TrackerDiagnostics*)
{
    std::vector<RecordedDepthFrame> frames;
    frames.reserve(results.results().size());
    for (const TrackerFrameResult& result : results.results()) {
        RecordedDepthFrame frame;
        // The depth is copied, so the record does not depend on the result set's payload. Without
        // depth, the time keeps its default.
        if (result.depthPayload) {
            frame.depth = std::make_shared<DepthFrameData>();
            frame.depth->copyFrom(*result.depthPayload);
            frame.time = frame.depth->metadata.computeExposureTiming().midExposure;
        }
        // The intensity this tracker tracks on: the undistorted colour frame's image.
        std::shared_ptr<ColorFrameData> colour = result.colourFrame;
        if (colour && colour->hasDistortion())
            colour = colour->undistortedPayload(false);
        // Also covers an undistortion that returned null.
        frame.intensity = colour ? colour->sharedImage() : nullptr;
        frame.pose = result.tracked ? result.pose.poseForSensor(poseFrameId()) : Pose3f();
        // A frame needs a tracked pose, depth and intensity to keep its status; otherwise it gets
        // -1, which rules it out. A tracked frame with status 0 but no colour image becomes -1.
        // Such frames are still added, so the window keeps its order and length.
        frame.statusCode = result.tracked && frame.depth && frame.intensity ? result.status : -1;
        frames.push_back(std::move(frame));
    }
    return resynchronize(frames, ImuSampleQueue(), nullptr);
}

} // namespace bv
