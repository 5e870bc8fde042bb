/*
 * Moves rigid poses between the 3×4 form, the seven-value quaternion and translation block, and
 * Eigen types. Going to a quaternion, the rotation is made orthonormal on a local copy, so the
 * input pose keeps its drift. Coming back from a block, the values are used as stored. Twists pass
 * through the block form: they are reordered, exponentiated and then expanded to a matrix.
 */
#include "slam/geometry/PoseConversions.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <cmath>

namespace bv {

PinholeParameters pinholeFromIntrinsics(const KV::Intrinsics& intrinsics)
{
    return {double(intrinsics.fx), double(intrinsics.fy), double(intrinsics.cx),
            double(intrinsics.cy)};
}

Se3Pose<double> toQuaternionTranslation(const Pose3d& pose)
{
    BVMatrix3<double> rotation = pose.rotation();
    orthonormalizeRotation3d(rotation);
    const BVVector4<double> q = quaternionFromRotationMatrix3d(rotation);
    // Elements 9 to 11 of m hold the translation, after the nine rotation values.
    return {{q.x, q.y, q.z, q.w, pose.m[9], pose.m[10], pose.m[11]}};
}

Pose3d poseFromRotation(const Se3Pose<double>& pose)
{
    const double x = pose.values[0], y = pose.values[1], z = pose.values[2], w = pose.values[3];
    Pose3d out;
    // A quarter turn about z has z = w = √½, so r(0, 0) = 1 − 1 = 0, r(0, 1) = −1 and r(1, 0) = 1.
    // The diagonal form 1 − 2(…) equals the w² form only for a unit quaternion.
    out.r(0, 0) = 1.0 - (2.0 * y * y + 2.0 * z * z);
    out.r(0, 1) = 2.0 * x * y - 2.0 * w * z;
    out.r(0, 2) = 2.0 * x * z + 2.0 * w * y;
    out.r(1, 0) = 2.0 * x * y + 2.0 * w * z;
    out.r(1, 1) = 1.0 - (2.0 * z * z + 2.0 * x * x);
    out.r(1, 2) = 2.0 * y * z - 2.0 * w * x;
    out.r(2, 0) = 2.0 * x * z - 2.0 * w * y;
    out.r(2, 1) = 2.0 * y * z + 2.0 * w * x;
    out.r(2, 2) = 1.0 - (2.0 * y * y + 2.0 * x * x);
    for (int i = 0; i < 3; ++i)
        out.m[9 + i] = pose.values[Se3Pose<double>::kTranslation + i];
    return out;
}

Pose3d poseFromTwist(const double twist[6])
{
    // Tested before the exponential, so one NaN component yields the unset pose and not a partly
    // valid one.
    for (int i = 0; i < 6; ++i)
        if (std::isnan(twist[i]))
            return Pose3d();
    // Se3Pose's tangent puts the translation part first.
    const double tangent[6] = {twist[3], twist[4], twist[5], twist[0], twist[1], twist[2]};
    return poseFromRotation(Se3Pose<double>::exp(tangent));
}

Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = pose.r(row, c);
    return r;
}

Eigen::Vector3d translationOf(const Pose3d& pose) { return {pose.m[9], pose.m[10], pose.m[11]}; }

Pose3d poseFrom(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
    Pose3d pose = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = rotation(r, c);
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = translation[i];
    return pose;
}

Eigen::Quaterniond orthonormalQuaternion(const Pose3d& pose)
{
    BVMatrix3<double> rotation = pose.rotation();
    orthonormalizeRotation3d(rotation);
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = rotation(r, c);
    // The conversion from a matrix leaves rounding in the length, which the final normalisation
    // removes.
    return Eigen::Quaterniond(m).normalized();
}

} // namespace bv
