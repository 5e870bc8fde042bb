#pragma once

// The search for a first-camera point along its epipolar segment in the second image of a stereo
// pair, and the depth of a first-camera point from its second-image match. Both read the pair's
// images, intrinsics and pose (of a frame or of one camera record), never change them, and report
// failure by NaN.

#include "base/geometry/Pose3.h"
#include "slam/geometry/CameraProjection.h"

class CameraImage;

namespace bv {
namespace slam {

// The depths (metres) between which the stereo search looks for a match.
constexpr double kStereoSearchNearDepth = 0.4;
constexpr double kStereoSearchFarDepth = 8.0;
// Half the number of samples of the compared row patches.
constexpr int32_t kStereoPatchHalfWidth = 3;

// The second-image position of the first-image position p: the first image's row patch of seven
// samples around p is compared (mean absolute difference of bilinear samples) with the patches
// along row vn of the second image, from the projection (un, vn) of p's ray at 0.4 m towards that
// (uf, vf) at 8 m, one pixel apart; the best position is refined by a parabola through its two
// neighbours' costs. NaN in both coordinates when a patch would leave its image (every read lies
// in the sampling area of containsSamplePoint), when the best cost lies at either end of the
// search, or when the parabola is flat. The pixel intrinsics are those of the images' headers;
// the transform is secondaryFromPrimary.
PixelPoint searchStereoPoint(const CameraImage& first, const CameraImage& second,
                             const Pose3d& secondFromFirst, PixelPoint p);

// The camera-2-to-camera-1 transform handed to lineEndpointDepth, in single precision: rotation
// column by column, then translation.
struct SecondToFirstTransform {
    float rotation[9];
    float translation[3];
};
// The inverse of the stored secondaryFromPrimary (transposed rotation, −Rᵀt), as floats.
SecondToFirstTransform secondToFirstTransform(const Pose3d& secondFromFirst);

// The depth (metres along the first camera's axis) of first-image position p whose second-image
// match is q: each position is undistorted through its camera's leading metadata intrinsics when
// that camera has distortion, the rotation is orthonormalised, and the closest points of the
// first camera's ray and the second camera's ray (through the transform) are found. NaN when the
// rays are parallel (|b² − a·c| < 1e-10) or pass farther than 1e-4 m from each other.
float lineEndpointDepth(const KV::Intrinsics& firstIntrinsics,
                        const KV::Intrinsics& secondIntrinsics,
                        const SecondToFirstTransform& transform, PixelPoint p, PixelPoint q);

} // namespace slam
} // namespace bv
