/*
 * Builds, converts and prints rigid transforms held as twelve numbers. The factories write all
 * twelve values, since one left NaN would make the whole pose count as unset. Conversion to a
 * quaternion or to text snaps a copy of the rotation to the nearest true one and leaves the pose
 * as it was, whereas the orthonormalize methods change it in place. Both text overloads share one
 * template, which picks the helpers of the pose's own precision.
 */
#include "base/geometry/Pose3.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;
// A rotation block whose determinant is this far from 1 or farther is not printed as a rotation.
constexpr double kDeterminantTolerance = 0.5;

// Expands along the first matrix row, whose elements sit at indices 0, 3 and 6 in column order.
// The products are formed in double for both pose types.
template <typename T>
double determinant(const T* r)
{
    return double(r[0]) * (double(r[4]) * r[8] - double(r[7]) * r[5]) -
           double(r[3]) * (double(r[1]) * r[8] - double(r[7]) * r[2]) +
           double(r[6]) * (double(r[1]) * r[5] - double(r[4]) * r[2]);
}

// T has to be the element type of pose.m; callers name it because it cannot be deduced from the
// arguments.
template <typename Pose, typename T>
std::string poseText(const Pose& pose, bool angleAxis)
{
    // Translation first, then the rotation in storage order.
    for (int i = 9; i < 12; ++i)
        if (std::isnan(pose.m[i]))
            return "NaN";
    for (int i = 0; i < 9; ++i)
        if (std::isnan(pose.m[i]))
            return "NaN";

    const double tx = pose.m[9], ty = pose.m[10], tz = pose.m[11];
    // The negated comparison also catches a NaN determinant, which infinite elements can produce.
    // A reflection has determinant -1 and a uniform scale of 1.2 gives 1.728, so both stop here; a
    // scale of 1.1 gives 1.331 and is still printed as its nearest rotation.
    if (!(std::abs(determinant(pose.m) - 1.0) < kDeterminantTolerance)) {
        char text[256];
        std::snprintf(text, sizeof(text), "R = [NAN, NAN, NAN] T = [%f %f %f]", tx, ty, tz);
        return text;
    }

    BVMatrix3<T> rotation = pose.rotation();
    BVVector4<T> q;
    // The branch not taken is discarded at compile time; with a plain if it would not compile, as
    // each helper accepts one precision.
    if constexpr (std::is_same_v<T, float>) {
        orthonormalizeRotation3f(rotation);
        q = quaternionFromRotationMatrix3f(rotation);
    } else {
        orthonormalizeRotation3d(rotation);
        q = quaternionFromRotationMatrix3d(rotation);
    }
    const BVVector3<T> e = eulerAnglesFromQuaternion(q);
    const double ex = e.x * kRadiansToDegrees;
    const double ey = e.y * kRadiansToDegrees;
    const double ez = e.z * kRadiansToDegrees;

    char text[256];
    if (!angleAxis) {
        std::snprintf(text, sizeof(text), "R = [%.2f %.2f %.2f] T = [%.4f %.4f %.4f]", ex, ey, ez,
                      tx, ty, tz);
        return text;
    }
    // atan2 stays accurate for small angles, where the arc cosine of w loses digits. The
    // quaternion (0, 0, 0.7071, 0.7071) gives 90 degrees, s = 0.7071 and the axis (0, 0, 1). A
    // negative w gives an angle above 180 degrees.
    const double vectorLength = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z);
    const double angle = 2 * std::atan2(vectorLength, double(q.w));
    const double s = std::sin(angle / 2);
    std::snprintf(text, sizeof(text), "R = [%f | %f %f %f](%f %f %f) T = [%f %f %f]",
                  angle * kRadiansToDegrees, q.x / s, q.y / s, q.z / s, ex, ey, ez, tx, ty, tz);
    return text;
}

} // namespace

Pose3f Pose3f::identity()
{
    Pose3f pose;
    const float values[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(pose.m, values, sizeof(values));
    return pose;
}

Pose3f Pose3f::fromTranslation(float x, float y, float z)
{
    Pose3f pose = identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

Pose3f Pose3f::fromRotationAndTranslation(const BVMatrix3<float>& rotation,
                                          const BVVector3<float>& translation)
{
    Pose3f pose;
    std::memcpy(pose.m, rotation.m, sizeof(rotation.m));
    pose.m[9] = translation.x;
    pose.m[10] = translation.y;
    pose.m[11] = translation.z;
    return pose;
}

Pose3f Pose3f::fromTranslationAndQuaternion(const BVVector3<float>& translation,
                                            const BVVector4<float>& quaternion)
{
    const Pose3f pose =
        fromRotationAndTranslation(rotationMatrixFromQuaternion3f(quaternion), translation);
    // A NaN in one input might spoil just some of the twelve values, so the result is replaced by
    // a pose that is NaN throughout.
    return pose.hasNaN() ? Pose3f() : pose;
}

Pose3f Pose3f::fromExtrinsicsOrNaN(const float e[7])
{
    // One sum tests all seven values: a NaN or an infinity survives the additions, and opposite
    // infinities add up to NaN.
    const float sum = e[0] + e[1] + e[2] + e[3] + e[4] + e[5] + e[6];
    if (!std::isfinite(sum))
        return Pose3f();
    const double qx = e[3], qy = e[4], qz = e[5], qw = e[6];
    // This constructor skips the NaN fill, so every element must be assigned before the return.
    Pose3f pose(kUninitialised);
    // Listed column by column: (0, 0, 0.7071, 0.7071) gives the first column (0, 1, 0), x turned
    // onto y. Other than zero, the quaternion should have unit length; (0, 0, 1, 1) would give
    // (-1, 2, 0), which is no unit column.
    const double r[9] = {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy + qz * qw),
                         2 * (qx * qz - qy * qw),     2 * (qx * qy - qz * qw),
                         1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz + qx * qw),
                         2 * (qx * qz + qy * qw),     2 * (qy * qz - qx * qw),
                         1 - 2 * (qx * qx + qy * qy)};
    for (int i = 0; i < 9; ++i)
        pose.m[i] = float(r[i]);
    pose.m[9] = e[0];
    pose.m[10] = e[1];
    pose.m[11] = e[2];
    return pose;
}

void Pose3f::toTranslationAndQuaternion(float values[7]) const
{
    if (hasNaN()) {
        for (int i = 0; i < 7; ++i)
            values[i] = bv::unsetFloat();
        return;
    }
    // Drift is removed from this copy alone, so the method can be const and m keeps its values.
    BVMatrix3<float> r = rotation();
    orthonormalizeRotation3f(r);
    const BVVector4<float> q = quaternionFromRotationMatrix3f(r);
    values[0] = m[9];
    values[1] = m[10];
    values[2] = m[11];
    values[3] = q.x;
    values[4] = q.y;
    values[5] = q.z;
    values[6] = q.w;
}

BVMatrix3<float> Pose3f::rotation() const
{
    BVMatrix3<float> r;
    std::memcpy(r.m, m, sizeof(r.m));
    return r;
}

void Pose3f::setNaN()
{
    const float nan = bv::unsetFloat();
    for (float& value : m)
        value = nan;
}

void Pose3f::orthonormalize() { orthonormalizeRotation3fInPlace(m); }

Pose3d Pose3f::toPose3d() const
{
    Pose3d pose;
    // Widening is exact, so toFloat on the result gives the same numbers back, and NaN stays NaN.
    for (int i = 0; i < 12; ++i)
        pose.m[i] = m[i];
    return pose;
}

Pose3d Pose3d::identity()
{
    Pose3d pose;
    const double values[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::memcpy(pose.m, values, sizeof(values));
    return pose;
}

Pose3d Pose3d::fromRotationAndTranslation(const BVMatrix3<double>& rotation,
                                          const BVVector3<double>& translation)
{
    Pose3d pose;
    std::memcpy(pose.m, rotation.m, sizeof(rotation.m));
    pose.m[9] = translation.x;
    pose.m[10] = translation.y;
    pose.m[11] = translation.z;
    return pose;
}

BVMatrix3<double> Pose3d::rotation() const
{
    BVMatrix3<double> r;
    std::memcpy(r.m, m, sizeof(r.m));
    return r;
}

void Pose3d::setNaN()
{
    const double nan = bv::unsetDouble();
    for (double& value : m)
        value = nan;
}

void Pose3d::orthonormalize() { orthonormalizeRotation3dInPlace(m); }

Pose3f Pose3d::toFloat() const
{
    Pose3f pose;
    for (int i = 0; i < 12; ++i)
        pose.m[i] = static_cast<float>(m[i]);
    return pose;
}

std::string poseToString(const Pose3f& pose, bool angleAxis)
{
    return poseText<Pose3f, float>(pose, angleAxis);
}

std::string poseToString(const Pose3d& pose, bool angleAxis)
{
    return poseText<Pose3d, double>(pose, angleAxis);
}
