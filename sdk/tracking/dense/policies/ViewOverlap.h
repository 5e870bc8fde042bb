#pragma once

// How much of a camera's view survives a relative motion.

#include "tracking/dense/policies/SparsePolicyContext.h"

#include "base/geometry/Pose3.h"

#include <cstdint>

namespace bv {

// The fraction of image samples, taken every width / 32 pixels in both directions at pixel
// centres, whose ray (placed at `depth` metres and moved by `relative`, or, when the depth is NaN,
// only turned by its rotation) projects back inside the width x height image. 0 for an empty
// image or a pose with NaN.
double viewOverlap(const PolicyIntrinsics& intrinsics, int32_t width, int32_t height,
                   const Pose3f& relative, float depth);

} // namespace bv
