#pragma once

// The records of one frame on its road through the sparse tracker: what a frame operation hands
// to the road, the camera set-up the road works out for it, and the World's per-frame steps the
// road calls.

#include "base/geometry/Pose3.h"
#include "slam/world/WorldTask.h"
#include "tracking/records/ReferencedPose.h"

#include <cstdint>
#include <functional>
#include <memory>

class ColorFrameData;
class DepthFrameData;

namespace bv {

class MultiCameraColorFrame;

// One frame as the frame operations build it. The colour image is `color`, else `secondImage`;
// `secondDepth` only counts for the has-depth test. `onDone` is called once for every frame that
// reached the World's queue, always with true: the outcome is in the last status.
struct TrackerFrameInput {
    std::shared_ptr<ColorFrameData> color;
    std::shared_ptr<ColorFrameData> secondImage;
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<const DepthFrameData> secondDepth;
    std::shared_ptr<MultiCameraColorFrame> multiCamera;
    Pose3f knownPose; // all NaN when the caller does not know the pose
    int32_t hasKnownPose = 0;
    std::function<void(bool)> onDone;
};

// A camera pose with the camera-configuration code it refers to and the two rig poses (the
// tracker framework's referenced pose: frameId is the code, the transforms the rig poses).
using CameraPoseSample = ReferencedPose;

// The cameras of one frame: the depth-to-camera poses of camera kind 0 (rigA) and of kinds 1 and
// 2 (rigB), the pose used (rigC), all NaN until set, and three facts about the input.
struct FrameCameraSetup {
    Pose3f rigA;
    Pose3f rigB;
    Pose3f rigC;
    bool hasDepth = false;       // a depth frame of positive size (or a second one)
    bool useMultiCamera = false; // two or more cameras, each with an image
    bool trackerModeOne = false; // the configuration's frontEndMode is 1
};

// The World's per-frame steps the road calls. processFrame takes frames that come with a known
// pose, processFrameWithWindowRefinement the others; after the tracker's outcome report one of
// the two finishing steps runs the World's after-frame stages with the frame's start time
// (finishFrameWithMotionPrior when the frame's known pose is complete). An empty step does
// nothing, so a tracker without installed steps runs the least road.
struct SparseFrameSteps {
    using FinishStep = std::function<void(const SparseConfig&, double startTime, slam::World*)>;

    slam::WorldTask processFrame;
    slam::WorldTask processFrameWithWindowRefinement;
    FinishStep finishFrame;
    FinishStep finishFrameWithMotionPrior;
};

} // namespace bv
