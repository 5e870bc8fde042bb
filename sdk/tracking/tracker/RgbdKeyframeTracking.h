#pragma once

// What the tracker wrapper's inertial-smoother mode asks of the RGB-D dense tracker beyond the
// tracker interface: tracking one frame against the current keyframe. The dense tracker lives
// higher up and implements this; the wrapper finds it with a dynamic cast of its inner tracker.

#include "base/geometry/Pose3.h"

#include <memory>

class CameraImage;
class DepthFrameData;

namespace bv {

class RgbdKeyframeTracking
{
public:
    virtual ~RgbdKeyframeTracking() = default;
    // Tracks the frame against the current keyframe: the camera pose, the pose relative to the
    // keyframe and the keyframe's time (seconds); NaN values when unavailable. depth may be null.
    virtual bool trackWithKeyframe(const DepthFrameData* depth, std::shared_ptr<CameraImage> colour,
                                   Pose3f& pose, Pose3f& keyframeRelativePose,
                                   double& keyframeTime) = 0;
};

} // namespace bv
