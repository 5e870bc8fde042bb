#pragma once

// The constant-velocity prediction of a frame's pose and velocities that the World makes for the
// live frame before tracking it (from the two latest tracked states): the frame's `inputMotion`.
// All NaN until a prediction was written.

#include "slam/records/FrameParts.h"

namespace bv {
namespace slam {

using FrameMotionPrediction = InputMotion;
static_assert(sizeof(FrameMotionPrediction) == 152, "the prediction is 152 bytes");

} // namespace slam
} // namespace bv
