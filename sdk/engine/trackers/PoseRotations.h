#pragma once

// The rotation arithmetic the tracker set compares poses with: a pose's rotation, orthonormalised,
// and the angle of a rotation quaternion in degrees.

#include "base/geometry/Pose3.h"

#include <Eigen/Geometry>

#include <cmath>

namespace bv {
namespace poserotations {

inline constexpr double kDegreesPerRadian = 57.29577951308232;

inline Eigen::Matrix3d orthonormalRotation(Pose3f pose)
{
    pose.orthonormalize();
    Eigen::Matrix3d r;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            r(row, column) = pose.r(row, column);
    return r;
}

// 2 atan2(|v|, w) in degrees (negative for a negative w).
inline double signedAngleDeg(const Eigen::Quaterniond& q)
{
    return 2.0 * std::atan2(q.vec().norm(), q.w()) * kDegreesPerRadian;
}

} // namespace poserotations
} // namespace bv
