#pragma once

// The private record of KV::DenseTracker: the tracker, the scene it tracks against, the pose
// handed to each tracking call, and the half-size depth frame reused between calls.

#include "base/geometry/Pose3.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/tracker/Tracker.h"

#include <KV/DenseTracker.h>

#include <memory>

struct KV::DenseTracker::That
{
    // Sets tracker up as the facade tracks (a dense depth tracker on the scene when null).
    That(std::shared_ptr<Scene> scene, const DenseTrackerOptions& options,
         std::unique_ptr<bv::Tracker> tracker = nullptr);
    ~That();

    std::shared_ptr<Scene> scene;
    std::unique_ptr<bv::Tracker> tracker;
    int trackerType;
    Pose3f cameraPose;
    DepthFrameData halfDepth;
};

namespace bv {

// Widths of the depth the facade tracks, and the colour width from which it halves colour.
constexpr int32_t kTrackedDepthWidth = 320;
constexpr int32_t kHalvedDepthWidth = 640;
constexpr int32_t kHalvedColorWidth = 1280;

// How the facade sets a tracker up: tracking against the model (mode B 1), quality mode 0, no
// motion or velocity prediction, device-motion IMU path, IMU not disabled; imuAvailable false
// unless the caller feeds IMU input (the facade never does), and a reset at the next frame.
void configureFacadeTracker(Tracker& tracker, bool imuAvailable);

// The colour payload at most kHalvedColorWidth − 1 wide: halved (cached in the payload) while
// wider; null for null.
std::shared_ptr<ColorFrameData> trackedColorPayload(std::shared_ptr<ColorFrameData> colour);

// The 320-wide depth the facade tracks: the frame itself at 320, its half (written into half,
// the frame unchanged) at 640; null for any other width.
const DepthFrameData* trackedDepthPayload(DepthFrameData& frame, DepthFrameData& half);

} // namespace bv
