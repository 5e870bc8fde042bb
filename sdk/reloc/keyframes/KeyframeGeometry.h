#pragma once

// The small geometry of the keyframe index: where a grey-image pixel falls in a depth image of
// another camera model, the camera point of a depth pixel, the keyframe key of a time and the
// angle of a rotation.

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>

class DepthImage;

namespace bv {

// Fixed-point iterations of the radial undistortion.
constexpr int kRadialUndistortIterations = 10;

// The grey pixel (x, y) mapped into the depth image: undistorted with the grey camera's radial
// k1, k2, normalised, distorted with the depth camera's radial k1, k2 and projected with its
// focal lengths and centre.
std::array<float, 2> mapPixelToDepth(float x, float y, const KV::Intrinsics& grey, const KV::Intrinsics& depth);

// The camera point (metres) of depth pixel (x, y): the pixel truncated to read the millimetres,
// the untruncated pixel undistorted with the depth camera's radial terms. NaN outside the image
// or where there is no depth. Millimetres become metres by division, so 3000 mm is 3 m exactly.
std::array<float, 3> backProjectDepthPixel(const DepthImage& depth, float x, float y);

// The key of a keyframe collected at a time: whole milliseconds, truncated toward zero, as 64
// bits (epoch times overflow 32 bits). NaN and values beyond 64 bits give −1.
int64_t keyframeKeyOfSeconds(double seconds);

// The rotation angle of a pose's rotation in degrees (made orthonormal first); NaN for NaN.
double rotationAngleDegrees(const Pose3f& pose);

} // namespace bv
