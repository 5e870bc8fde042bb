#pragma once

// One depth frame fused into a loop-closure keyframe, with its pose relative to the keyframe.

#include "base/geometry/Pose3.h"

#include <cmath>
#include <cstdint>
#include <memory>

class ColorFrameData;
class DepthFrameData;

struct PosedDepthFrame {
    std::shared_ptr<DepthFrameData> depthFrame;
    // Camera pose relative to the keyframe; unset (NaN) until given.
    Pose3f relativePose;
    // Pose kind of the frame's view: 1 colour camera, 2 device frame, 4 colour camera coinciding
    // with the device frame, -2 none.
    int32_t poseKind = -2;
    std::shared_ptr<ColorFrameData> colorFrame;
    // Gravity direction in the camera frame; NaN when not given.
    float gravity[3] = {NAN, NAN, NAN};
    int32_t tag = -1;
};
