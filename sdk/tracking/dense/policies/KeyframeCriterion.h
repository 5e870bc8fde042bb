#pragma once

// The per-camera keyframe criterion behind the criteria keyframe policy: whether the live frame,
// seen through one of its cameras, should become a keyframe.

#include "tracking/dense/policies/SparsePolicyContext.h"

#include <cstdint>

namespace bv {

// The counts one criterion test weighs, with the section of thresholds it uses.
struct KeyframeCriterionRecord {
    KeyframeCriterionSection section;
    int32_t keyframeCount = 0;
    bool depthCamera = false;
    int32_t featureCount = 0;
    int32_t floor = -1;  // -1 for points; the configured line floor for lines
    bool countGate = false;
    int32_t matches = 0;
    float ratio = 0.0f;
    int32_t wellObserved = 0;
    int32_t tracked = 0;

    // Few matches fail unless the count gate lets a well-featured frame through; then the frame
    // qualifies when its tracked ratio falls below the (match-count dependent) ratio threshold or
    // when too few of its matches are well observed.
    bool mainTest() const;
    // For depth cameras: enough matches, yet few of them tracked.
    bool depthCameraTest() const;
};

// Angle of the rotation of `pose` in degrees, 2 atan2(|q_xyz|, q_w) of the orthonormalised
// rotation's quaternion.
double rotationAngleDegrees(const Pose3d& pose);

// The keyframe criterion on camera `cameraIndex` of the live frame; with -1 (a frame without
// camera records) the frame is tested as a whole, as a colour camera without keypoint depths.
// False without a live frame.
bool keyframeCriterion(const SparsePolicyContext& context, int32_t cameraIndex);

} // namespace bv
