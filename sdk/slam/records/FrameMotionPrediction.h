#pragma once

// The constant-velocity prediction of a frame's pose and velocities that the World makes for the
// live frame before tracking it (from the two latest tracked states), and what it starts the live
// frame from when the prediction succeeded. All NaN until a prediction was written.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameParts.h"

namespace bv {
namespace slam {

struct FrameMotionPrediction {
    double time = kNaN;                     // the frame's timestamp, seconds
    Pose3d pose;                            // predicted world-from-body pose
    Vector3 angularVelocity = kNaNVector3;  // body axes, rad/s
    Vector3 linearVelocity = kNaNVector3;   // world axes, m/s
};
static_assert(sizeof(FrameMotionPrediction) == 152, "the prediction is 152 bytes");

} // namespace slam
} // namespace bv
