#pragma once

// Learned depth: depth frames that a network computed from colour images, added to the live map
// beside (or instead of) sensor depth. The live back end hands a source every colour frame it
// tracked, with the tracked pose, and takes back the depth frames that are finished, each tied
// to a colour frame and a colour-camera pose. A source may answer for a frame at once (a folder
// of stored depth) or some frames later (a multi-view network).
//
// Sources are called on the engine's frame thread, one frame at a time, and hold no lock.

#include "tracking/records/ReferencedPose.h"

#include <cstdint>
#include <memory>
#include <vector>

class ColorFrameData;
class DepthFrameData;

namespace bv {
namespace inference {

// One finished depth frame.
struct LearnedDepthResult {
    // True for every result a source produces.
    bool valid = false;
    // The depth in millimetres (NaN where there is none), with its intrinsics and time.
    std::shared_ptr<DepthFrameData> depth;
    // The colour frame the depth belongs to (the frame itself or its undistorted copy).
    std::shared_ptr<ColorFrameData> colour;
    // The colour frame's timestamp in milliseconds, truncated (epoch times need 64 bits); 0 from
    // sources that answer at once.
    int64_t timestampMs = 0;
    // frameId 0: the colour camera's world-from-camera pose, an identity first transform and the
    // tracked pose's second (device) transform.
    ReferencedPose pose;
};

class LearnedDepthSource
{
public:
    virtual ~LearnedDepthSource() = default;

    // Takes in a tracked colour frame and replaces results with the depth frames finished by
    // this call (empty when there are none).
    virtual void processFrame(const std::shared_ptr<ColorFrameData>& colour,
                              const ReferencedPose& pose, std::vector<LearnedDepthResult>& results) = 0;
};

// The colour camera's pose of a tracked pose (its sensor-1 form).
Pose3f colorCameraPose(const ReferencedPose& pose);

// The pose a result carries for a tracked pose: frameId 0, the colour camera's pose, an identity
// first transform and the tracked pose's second transform.
ReferencedPose learnedDepthResultPose(const ReferencedPose& trackedPose);

} // namespace inference
} // namespace bv
