#pragma once

#include "base/geometry/Pose3.h"
#include "slam/geometry/Se3Pose.h"

#include <KV/Intrinsics.h>

#include <Eigen/Geometry>

// Conversions between the library's 3x4 rigid poses and the seven-value blocks of the
// least-squares code, and the pinhole parameters that the residuals read from an intrinsics
// record.

namespace bv {

// The pinhole part of a camera model, in pixels, widened to double. Lens distortion is not part
// of it: the line and window residuals project without distortion.
struct PinholeParameters {
    double fx, fy, cx, cy;
};

// fx, fy, cx, cy of the intrinsics, each widened from float.
PinholeParameters pinholeFromIntrinsics(const KV::Intrinsics& intrinsics);

// The block form of a rigid pose: the unit quaternion (x, y, z, w) of its rotation, made
// orthonormal first (a rotation that drifted gives the quaternion of the nearest rotation), then
// the translation unchanged. Quaternion by the trace method, from the largest diagonal element
// when the trace is not positive.
Se3Pose<double> toQuaternionTranslation(const Pose3d& pose);

// The 3x4 pose of a block: the rotation matrix of its quaternion by the unit-quaternion formula
// applied to the values as stored (nothing normalises them, so a quaternion that is not of unit
// length gives a matrix that is not a rotation), and the same translation.
Pose3d poseFromRotation(const Se3Pose<double>& pose);

// The rigid motion exp(hat(twist)) of a twist (ωx, ωy, ωz, tx, ty, tz), rotation part first:
// the closed-form exponential of Se3Pose. A NaN component gives the unset pose.
Pose3d poseFromTwist(const double twist[6]);

// Eigen views of a rigid pose: its rotation as stored, its translation, and the pose of a
// rotation and translation.
Eigen::Matrix3d rotationOf(const Pose3d& pose);
Eigen::Vector3d translationOf(const Pose3d& pose);
Pose3d poseFrom(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation);

// The unit quaternion of the pose's rotation, made orthonormal first.
Eigen::Quaterniond orthonormalQuaternion(const Pose3d& pose);

} // namespace bv
