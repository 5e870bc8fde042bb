/*
 * Converts between pixels, depth readings, times and rotations with stateless functions that
 * report unusable input by value (NaN, or −1 for a key) and not by throwing. Keyframe insertion
 * chains the first two: a grey pixel goes through mapPixelToDepth, and the result through
 * backProjectDepthPixel, whose z then decides whether the feature is kept.
 */
#include "reloc/keyframes/KeyframeGeometry.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/DepthImage.h"

#include <cmath>
#include <limits>

namespace bv {

std::array<float, 2> mapPixelToDepth(float x, float y, const KV::Intrinsics& grey, const KV::Intrinsics& depth)
{
    const float greyRadial[2] = {grey.k1, grey.k2};
    float ux = x, uy = y;
    Intrinsics::undistortPixelRadial2(x, y, grey.fx, grey.fy, grey.cx, grey.cy, greyRadial, ux, uy,
                          kRadialUndistortIterations);
    const float nx = (ux - grey.cx) / grey.fx;
    const float ny = (uy - grey.cy) / grey.fy;
    const float r2 = nx * nx + ny * ny;
    // The distortion factor is a polynomial in the squared radius: with nx = 0.5, ny = 0, k1 = 0.1
    // and k2 = 0 it is 1.025, so fx = 200 and cx = 160 give 262.5.
    const float f = 1.0f + depth.k1 * r2 + depth.k2 * r2 * r2;
    return {f * nx * depth.fx + depth.cx, f * ny * depth.fy + depth.cy};
}

std::array<float, 3> backProjectDepthPixel(const DepthImage& depth, float x, float y)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Tested before truncation, because −0.5 would truncate to column 0 and read a real pixel. The
    // negated form also catches NaN.
    if (!(x >= 0.0f) || !(y >= 0.0f))
        return {kNaN, kNaN, kNaN};
    const int32_t column = static_cast<int32_t>(x);
    const int32_t row = static_cast<int32_t>(y);
    if (column >= depth.width || row >= depth.height || depth.stride < int64_t(depth.width * sizeof(float)) ||
        uint64_t(depth.stride) * uint64_t(depth.height) > depth.pixels.size())
        return {kNaN, kNaN, kNaN};
    const float millimetres = *depth.pixelAt(column, row);
    if (std::isnan(millimetres))
        return {kNaN, kNaN, kNaN};
    const KV::Intrinsics& k = depth.metadata.intrinsics;
    const float radial[2] = {k.k1, k.k2};
    float u = x, v = y;
    Intrinsics::undistortPixelRadial2(x, y, k.fx, k.fy, k.cx, k.cy, radial, u, v, kRadialUndistortIterations);
    // Divided, not multiplied by 0.001: whole millimetres at the depth limits stay exact.
    const float z = millimetres / 1000.0f;
    // Pinhole model: 100 pixels right of the centre at 2 m with a focal length of 500 is 0.4 m.
    return {(u - k.cx) * z / k.fx, (v - k.cy) * z / k.fy, z};
}

int64_t keyframeKeyOfSeconds(double seconds)
{
    const double milliseconds = std::trunc(seconds * 1000.0);
    // The largest double below 2^63 and the smallest at or above −2^63 fit.
    constexpr double kLimit = 9223372036854775808.0;
    // NaN fails both comparisons. Casting a double outside the int64 range is undefined, so the
    // test must precede the cast; 12.3456 s passes and gives 12345.
    if (!(milliseconds > -kLimit && milliseconds < kLimit))
        return -1;
    return static_cast<int64_t>(milliseconds);
}

double rotationAngleDegrees(const Pose3f& pose)
{
    BVMatrix3<float> rotation = pose.rotation();
    orthonormalizeRotation3f(rotation);
    BVMatrix3<double> wide;
    for (int i = 0; i < 9; ++i)
        wide.m[i] = rotation.m[i];
    const BVVector4<double> q = quaternionFromRotationMatrix3d(wide);
    const double vector = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // Half the angle comes from atan2, which stays accurate near zero where acos of w would not.
    // For a quarter turn both arguments are about 0.707, giving 45° and, doubled, 90°.
    return 2.0 * std::atan2(vector, q.w) * 180.0 / M_PI;
}

} // namespace bv
