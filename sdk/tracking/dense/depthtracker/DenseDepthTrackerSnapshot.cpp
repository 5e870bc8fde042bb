/*
 * Saves the motion model's state and the pose history into a snapshot, puts them back, and catches
 * a tracker up from recorded frames and logged IMU samples. Resynchronisation picks its frame
 * first, so a call without one returns before anything is touched. It then restores through the
 * hook, replays the samples up to the frame, hands over the frame and replays the rest.
 */
#include "tracking/dense/depthtracker/DenseDepthTrackerSnapshot.h"

#include "tracking/history/PoseHistory.h"

#include <cfloat>

namespace bv {

namespace {
// A motion state holds a valid state once it has an anchor.
bool holdsValidState(const MotionModelState& state)
{
    return state.anchorTime >= 0.0;
}
} // namespace

std::unique_ptr<DenseDepthTrackerSnapshot> saveDenseDepthTrackerState(
    const TrackerMotionModel& motionModel, PoseHistory* history)
{
    auto snapshot = std::make_unique<DenseDepthTrackerSnapshot>();
    snapshot->motionState = motionModel.getState();
    if (history)
        snapshot->historyState = history->getState();
    return snapshot;
}

bool restoreDenseDepthTrackerState(const StateSnapshot& snapshot, TrackerMotionModel& motionModel,
                                   PoseHistory* history)
{
    const auto* own = dynamic_cast<const DenseDepthTrackerSnapshot*>(&snapshot);
    if (!own)
        return false;
    // A part the snapshot lacks leaves the live one as it is, and the call still succeeds.
    if (own->motionState)
        motionModel.setState(*own->motionState);
    if (history && own->historyState)
        history->setState(*own->historyState);
    return true;
}

const RecordedDepthFrame* lastUsableRecordedFrame(const std::vector<RecordedDepthFrame>& frames)
{
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        // The newest frame with a non-negative status decides alone: for statuses 0, 0, -1 with a
        // NaN in the second pose the result is null, not the first frame.
        if (it->statusCode >= 0)
            return it->pose.hasNaN() ? nullptr : &*it;
    }
    return nullptr;
}

bool resynchronizeDenseDepthTracker(const std::vector<RecordedDepthFrame>& frames,
                                    const ImuSampleQueue& imuLog, TrackerMotionModel& motionModel,
                                    const DepthTrackerResyncHooks& hooks)
{
    const RecordedDepthFrame* frame = lastUsableRecordedFrame(frames);
    if (!frame)
        return false;
    // Taken before the restore hook runs, because that hook may replace an anchored state with one
    // whose anchorTime is negative.
    const std::unique_ptr<MotionModelState> before = motionModel.getState();
    if (hooks.restoreState)
        hooks.restoreState();
    const std::unique_ptr<MotionModelState> after = motionModel.getState();
    if (!holdsValidState(*after) && holdsValidState(*before))
        motionModel.setState(*before);

    ImuReplayCursors cursors;
    imuLog.replayWindow(-DBL_MAX, frame->time, hooks.onDeviceMotion, hooks.onGyroscope,
                        hooks.onAccelerometer, cursors);
    if (hooks.setFramePose)
        hooks.setFramePose(*frame);
    imuLog.replayWindow(frame->time, DBL_MAX, hooks.onDeviceMotion, hooks.onGyroscope,
                        hooks.onAccelerometer, cursors);
    return true;
}

} // namespace bv
