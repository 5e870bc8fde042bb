#pragma once

// The four two-view triangulations of the plane-height matcher's height variance, as thin
// callers of the sparse back end's primitives: a sample pixel in one camera and its match in
// another (pixels, undistorted first when the camera has distortion), world-from-camera poses.

#include "base/geometry/Pose3.h"
#include "reloc/planes/PlaneHeightGeometry.h"
#include "slam/backend/TwoViewTriangulation.h"

#include <KV/Intrinsics.h>

namespace bv {
namespace planes {

enum HeightTriangulation : int32_t {
    kTriangulateLinear = 0,       // direct linear transform of the two projections
    kTriangulateRayMidpoint = 1,  // midpoint of the closest points of the unit rays
    kTriangulateRayLeastSquares = 2, // least-squares intersection of the unit rays
    kTriangulateNormalised = 3,   // midpoint of the rays through the normalised image points
};

// The world point, or NaN components when the method fails or is unknown.
TwoViewPoint triangulateHeightPair(int32_t method, const Pose3d& worldFromCamera1,
                                   const KV::Intrinsics& intrinsics1, PixelPoint pixel1,
                                   const Pose3d& worldFromCamera2, const KV::Intrinsics& intrinsics2,
                                   PixelPoint pixel2);

} // namespace planes
} // namespace bv
