#pragma once

// The dense depth tracker's state snapshot (its motion model's state and, with a pose history,
// the history's state) and the resynchronisation with which the engine brings the tracker up to
// date from another tracker's recorded frames and the IMU samples logged meanwhile.

#include "calibration/imu/ImuSampleQueue.h"
#include "tracking/motion/TrackerMotionModel.h"

#include <functional>
#include <memory>
#include <vector>

class CameraImage;
class DepthFrameData;

namespace bv {

class PoseHistory;

class DenseDepthTrackerSnapshot : public StateSnapshot
{
public:
    std::unique_ptr<MotionModelState> motionState;
    std::unique_ptr<StateSnapshot> historyState; // null without a pose history
};

// A snapshot of the model and (when not null) the history.
std::unique_ptr<DenseDepthTrackerSnapshot> saveDenseDepthTrackerState(
    const TrackerMotionModel& motionModel, PoseHistory* history);
// Restores a DenseDepthTrackerSnapshot; false, changing nothing, for another kind of snapshot.
bool restoreDenseDepthTrackerState(const StateSnapshot& snapshot, TrackerMotionModel& motionModel,
                                   PoseHistory* history);

// One frame another tracker recorded: its frames, the pose and status code it got, and the
// mid-exposure time of its depth.
struct RecordedDepthFrame {
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<CameraImage> intensity;
    Pose3f pose;
    int32_t statusCode = -1;
    double time = NAN;
};

// What resynchronisation calls on the tracker.
struct DepthTrackerResyncHooks {
    std::function<void()> restoreState; // the tracker's restoreState with the snapshot
    std::function<void(const RecordedDepthFrame&)> setFramePose;
    ImuSampleQueue::MotionCallback onDeviceMotion;
    ImuSampleQueue::ImuCallback onGyroscope;
    ImuSampleQueue::ImuCallback onAccelerometer;
};

// The last recorded frame with a status code of 0 or above, or null; null also when its pose
// holds a NaN.
const RecordedDepthFrame* lastUsableRecordedFrame(const std::vector<RecordedDepthFrame>& frames);

// Brings the tracker up to date: restores the snapshot (keeping the model's own state when the
// snapshot's has none), replays the logged IMU samples up to the last usable recorded frame,
// hands that frame with its pose to the tracker and replays the samples after it. Without a
// usable frame nothing changes and false is returned.
bool resynchronizeDenseDepthTracker(const std::vector<RecordedDepthFrame>& frames,
                                    const ImuSampleQueue& imuLog, TrackerMotionModel& motionModel,
                                    const DepthTrackerResyncHooks& hooks);

} // namespace bv
