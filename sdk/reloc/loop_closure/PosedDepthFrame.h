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

    // Drops the decoded depth pixels when the frame's depth kind can decode them again; a frame
    // without a kind keeps them (they are its only copy).
    void releaseDepthPixels();
    // Whether the millimetre image is there, decoding it again when it was released.
    bool ensureDepthPixels();
    bool hasDepthPixels() const;
    // The frame's view relative to the keyframe in its pose kind: the depth camera's pose carried
    // through the depth frame's extrinsics. A frame that records no extrinsics for that sensor has
    // its depth registered to it, so the depth camera's pose stands. NaN without a depth frame or
    // for a kind that names no camera.
    Pose3f viewPose() const;
};
