/*
 * Decides whether two cameras form a row-aligned pair and projects one camera's centre into the
 * other's image. The pair test combines the intrinsics, compared through the float helper, with
 * limits on rotation and on offset off the x axis. The projection is separate and ends in the
 * shared lens model.
 */
#include "slam/geometry/CameraPair.h"

#include "slam/geometry/CameraProjection.h"

#include <cmath>

namespace bv {

namespace {

// Degrees of the full rotation angle 2·atan2(|xyz|, w).
constexpr double kHalfAngleToDegrees = 114.59155902616465;

} // namespace

bool floatNearlyEqual(float a, float b, float tolerance)
{
    const float difference = a - b;
    return std::fabs(static_cast<double>(difference)) <= tolerance || (std::isnan(a) && std::isnan(b));
}

bool isRectifiedCameraPair(const Eigen::Vector4d& q, const Eigen::Vector3d& t,
                           const KV::Intrinsics& a, const KV::Intrinsics& b)
{
    // A half turn has |xyz| = 1 and w = 0, so atan2 gives π/2 and the factor turns it into 180
    // degrees.
    const double angle =
        std::atan2(std::sqrt(q.x() * q.x() + q.y() * q.y() + q.z() * q.z()), q.w()) *
        kHalfAngleToDegrees;
    const float parametersA[] = {a.fx, a.fy, a.cx, a.cy, a.k1, a.k2, a.k3, a.p1, a.p2};
    const float parametersB[] = {b.fx, b.fy, b.cx, b.cy, b.k1, b.k2, b.k3, b.p1, b.p2};
    bool sameIntrinsics = a.width == b.width && a.height == b.height;
    for (int i = 0; i < 9; ++i)
        sameIntrinsics = sameIntrinsics &&
                         floatNearlyEqual(parametersA[i], parametersB[i], kPairIntrinsicsTolerance);
    // The x offset is left out on purpose: a baseline along x keeps the rows aligned, whatever its
    // length.
    const double offAxis = std::sqrt(t.y() * t.y() + t.z() * t.z());
    return sameIntrinsics && offAxis < kPairMaxOffAxisOffset && angle < kPairMaxRotationDegrees;
}

Eigen::Vector2d projectCameraCentre(const Pose3d& a, const Pose3d& b, const KV::Intrinsics& in)
{
    // The inverse maps world to B's camera frame, where A's world position becomes a point to
    // project.
    const Pose3d q = b.inversed();
    const BVVector3<double> centre = q * a.translation();
    const double u = in.fx * centre.x / centre.z + in.cx;
    const double v = in.fy * centre.y / centre.z + in.cy;

    const PixelPoint distorted =
        distortPinholePixel({static_cast<float>(u), static_cast<float>(v)}, in);
    return {distorted.x, distorted.y};
}

} // namespace bv
