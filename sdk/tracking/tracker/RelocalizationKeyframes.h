#pragma once

// The keyframes a scan stored for relocaliser training, as the engine hands them to a tracker
// that asks for them (Tracker::wantsRelocalizationKeyframes): the recorded depth and colour frame
// of each with its two poses.

#include "base/geometry/Pose3.h"

#include <memory>
#include <vector>

class ColorFrameData;
class DepthFrameData;

namespace bv {

struct RelocalizationKeyframe {
    std::shared_ptr<DepthFrameData> depth;   // its millimetre image is computed on demand
    std::shared_ptr<ColorFrameData> colour;  // the texture image and the keyframe's time
    Pose3f pose = Pose3f::identity();        // world from the depth camera
    Pose3f secondPose = Pose3f::identity();  // world from the colour camera
};

struct RelocalizationKeyframeSet {
    std::vector<RelocalizationKeyframe> frames;
};

} // namespace bv
