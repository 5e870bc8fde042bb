#include "base/geometry/Rotations.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace {

constexpr float kDegreesToRadiansF = 0.017453292f;
constexpr double kRadiansToDegrees = 57.29577951308232;
// Angles up to this magnitude count as no rotation when building a quaternion.
constexpr double kNegligibleAngle = 1e-8;
// Below this angle the rotation vector of a quaternion takes its first-order form.
constexpr double kFirstOrderAngle = 1e-5;
// Rotation vectors with a squared length up to this are the identity.
constexpr double kNegligibleSquaredAngle = 1e-16;
// Quaternions with |x·z − y·w| above this share of their squared norm are near pitch ±90 degrees.
constexpr double kGimbalShare = 0.499;
// Below this length the cross product of two unit directions leaves the rotation axis undefined.
constexpr double kParallelCrossLength = 1e-9;

template <typename T>
Eigen::Matrix<T, 3, 3> toEigen(const BVMatrix3<T>& m)
{
    return Eigen::Map<const Eigen::Matrix<T, 3, 3>>(m.m);
}

template <typename T>
BVMatrix3<T> fromEigen(const Eigen::Matrix<T, 3, 3>& e)
{
    BVMatrix3<T> m;
    Eigen::Map<Eigen::Matrix<T, 3, 3>>(m.m) = e;
    return m;
}

template <typename T>
Eigen::Quaternion<T> toEigen(const BVVector4<T>& q)
{
    return Eigen::Quaternion<T>(q.w, q.x, q.y, q.z);
}

template <typename T>
BVVector4<T> angleAxisQuaternion(T angle, const BVVector3<T>& axis)
{
    const T length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    if (!(std::abs(angle) > T(kNegligibleAngle)) || !(length > T(0))) {
        if (angle != angle || length != length) // NaN in, NaN out
            return {angle + length, angle + length, angle + length, angle + length};
        return {T(0), T(0), T(0), T(1)};
    }
    const T s = std::sin(angle / T(2)) / length;
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / T(2))};
}

template <typename T>
BVMatrix3<T> eulerMatrix(const BVVector3<T>& angles)
{
    const auto matrixOf = [](T angle, const BVVector3<T>& axis) {
        return toEigen(quaternionFromAngleAxis(angle, axis)).toRotationMatrix();
    };
    const auto mz = matrixOf(angles.z, {T(0), T(0), T(1)});
    const auto my = matrixOf(angles.y, {T(0), T(1), T(0)});
    const auto mx = matrixOf(angles.x, {T(1), T(0), T(0)});
    return fromEigen<T>(mz * my * mx);
}

// z in the precision of T; the rest in double.
template <typename T>
BVVector3<T> eulerFromMatrix(const BVMatrix3<T>& r)
{
    const T z = std::atan2(r(1, 0), r(0, 0));
    const double c = std::cos(static_cast<double>(z));
    const double s = std::sin(static_cast<double>(z));
    const double y = std::atan2(-static_cast<double>(r(2, 0)), r(0, 0) * c + r(1, 0) * s);
    const double x = std::atan2(r(0, 2) * s - r(1, 2) * c, r(1, 1) * c - r(0, 1) * s);
    return {static_cast<T>(x), static_cast<T>(y), z};
}

template <typename T>
BVVector3<T> eulerFromQuaternion(const BVVector4<T>& q)
{
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double norm = x * x + y * y + z * z + w * w;
    const double gimbal = std::abs(x * z - y * w);
    if (gimbal <= kGimbalShare * norm) {
        return {static_cast<T>(std::atan2(2 * (y * z + x * w), 1 - 2 * (x * x + y * y))),
                static_cast<T>(std::asin(2 * (y * w - x * z))),
                static_cast<T>(std::atan2(2 * (x * y + z * w), 1 - 2 * (y * y + z * z)))};
    }
    BVMatrix3<T> r;
    r(0, 0) = static_cast<T>(1 - 2 * (y * y + z * z));
    r(1, 0) = static_cast<T>(2 * (x * y + z * w));
    r(2, 0) = static_cast<T>(2 * (x * z - y * w));
    r(0, 1) = static_cast<T>(2 * (x * y - z * w));
    r(1, 1) = static_cast<T>(1 - 2 * (x * x + z * z));
    r(2, 1) = static_cast<T>(2 * (y * z + x * w));
    r(0, 2) = static_cast<T>(2 * (x * z + y * w));
    r(1, 2) = static_cast<T>(2 * (y * z - x * w));
    r(2, 2) = static_cast<T>(1 - 2 * (x * x + y * y));
    return eulerFromMatrix(r);
}

template <typename T>
BVVector3<T> rotationVectorFromQuaternion(const BVVector4<T>& q)
{
    // q and −q are the same rotation. Taking the one with w >= 0 keeps the angle in [0, π], which
    // is the wrapped angle of the other, and gives (0, 0, 0, −1) the zero vector instead of 0/0.
    const double sign = q.w < 0 ? -1.0 : 1.0;
    const double x = sign * q.x, y = sign * q.y, z = sign * q.z, w = sign * q.w;
    const double length = std::sqrt(x * x + y * y + z * z);
    const double angle = 2 * std::atan2(length, w);
    if (std::abs(angle) < kFirstOrderAngle)
        return {static_cast<T>(2 * x), static_cast<T>(2 * y), static_cast<T>(2 * z)};
    const double scale = angle / length;
    return {static_cast<T>(x * scale), static_cast<T>(y * scale), static_cast<T>(z * scale)};
}

template <typename T>
BVVector4<T> quaternionFromRotationVector(const BVVector3<T>& v)
{
    const double x = v.x, y = v.y, z = v.z;
    const double squared = x * x + y * y + z * z;
    if (!(squared > kNegligibleSquaredAngle)) {
        if (squared != squared)
            return {v.x, v.y, v.z, static_cast<T>(squared)};
        return {T(0), T(0), T(0), T(1)};
    }
    const double angle = std::sqrt(squared);
    const double s = std::sin(angle / 2) / angle;
    return {static_cast<T>(x * s), static_cast<T>(y * s), static_cast<T>(z * s),
            static_cast<T>(std::cos(angle / 2))};
}

template <typename T>
BVVector4<T> quaternionFromMatrix(const BVMatrix3<T>& r)
{
    const Eigen::Quaternion<T> q(toEigen(r));
    return {q.x(), q.y(), q.z(), q.w()};
}

template <typename T>
BVMatrix3<T> matrixFromQuaternion(const BVVector4<T>& q)
{
    return fromEigen<T>(toEigen(q).toRotationMatrix());
}

} // namespace

BVMatrix3<float> rotationMatrixFromEulerAngles3f(const BVVector3<float>& angles)
{
    return eulerMatrix(angles);
}

BVMatrix3<double> rotationMatrixFromEulerAngles3d(const BVVector3<double>& angles)
{
    return eulerMatrix(angles);
}

BVVector3<float> eulerAnglesFromRotationMatrix3f(const BVMatrix3<float>& rotation)
{
    return eulerFromMatrix(rotation);
}

BVVector3<double> eulerAnglesFromRotationMatrix3d(const BVMatrix3<double>& rotation)
{
    return eulerFromMatrix(rotation);
}

BVMatrix4<float> matrix4FromEulerDegreesAndTranslation(const EulerDegreesAndTranslation& pose)
{
    const BVMatrix3<float> r = rotationMatrixFromEulerAngles3f(
        {pose.angleX * kDegreesToRadiansF, pose.angleY * kDegreesToRadiansF,
         pose.angleZ * kDegreesToRadiansF});
    BVMatrix4<float> m{};
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m(row, c) = r(row, c);
    m(0, 3) = pose.tx;
    m(1, 3) = pose.ty;
    m(2, 3) = pose.tz;
    m(3, 3) = 1.0f;
    return m;
}

EulerDegreesAndTranslation poseToEulerAndTranslation(const BVMatrix4<float>& matrix)
{
    BVMatrix3<float> r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = matrix(row, c);
    const BVVector3<float> angles = eulerAnglesFromRotationMatrix3f(r);
    return {static_cast<float>(angles.x * kRadiansToDegrees),
            static_cast<float>(angles.y * kRadiansToDegrees),
            static_cast<float>(angles.z * kRadiansToDegrees),
            matrix(0, 3),
            matrix(1, 3),
            matrix(2, 3)};
}

BVVector4<float> quaternionFromAngleAxis(float angle, const BVVector3<float>& axis)
{
    return angleAxisQuaternion(angle, axis);
}

BVVector4<double> quaternionFromAngleAxis(double angle, const BVVector3<double>& axis)
{
    return angleAxisQuaternion(angle, axis);
}

BVVector4<double> quaternionFromEulerAngles(const BVVector3<double>& angles)
{
    const double cx = std::cos(angles.x / 2), sx = std::sin(angles.x / 2);
    const double cy = std::cos(angles.y / 2), sy = std::sin(angles.y / 2);
    const double cz = std::cos(angles.z / 2), sz = std::sin(angles.z / 2);
    return {sx * cy * cz - cx * sy * sz, sx * cy * sz + cx * sy * cz, cx * cy * sz - sx * sy * cz,
            cx * cy * cz + sx * sy * sz};
}

BVVector3<float> eulerAnglesFromQuaternion(const BVVector4<float>& quaternion)
{
    return eulerFromQuaternion(quaternion);
}

BVVector3<double> eulerAnglesFromQuaternion(const BVVector4<double>& quaternion)
{
    return eulerFromQuaternion(quaternion);
}

BVVector3<float> rotationVectorFromQuaternion3f(const BVVector4<float>& quaternion)
{
    return rotationVectorFromQuaternion(quaternion);
}

BVVector3<double> rotationVectorFromQuaternion3d(const BVVector4<double>& quaternion)
{
    return rotationVectorFromQuaternion(quaternion);
}

BVVector4<float> quaternionFromRotationVector3f(const BVVector3<float>& rotationVector)
{
    return quaternionFromRotationVector(rotationVector);
}

BVVector4<double> quaternionFromRotationVector3d(const BVVector3<double>& rotationVector)
{
    return quaternionFromRotationVector(rotationVector);
}

BVVector4<float> quaternionFromTwoVectors(const BVVector3<float>& a, const BVVector3<float>& b)
{
    Eigen::Vector3d u(a.x, a.y, a.z);
    Eigen::Vector3d v(b.x, b.y, b.z);
    if (!u.allFinite() || !v.allFinite()) {
        const float nan = a.x + a.y + a.z + b.x + b.y + b.z;
        return {nan, nan, nan, nan};
    }
    const double lengthU = u.norm();
    const double lengthV = v.norm();
    if (lengthU == 0 || lengthV == 0)
        return {0.0f, 0.0f, 0.0f, 1.0f};
    u /= lengthU;
    v /= lengthV;
    const double angle = std::acos(std::clamp(u.dot(v), -1.0, 1.0));
    if (!(std::abs(angle) > kNegligibleAngle))
        return {0.0f, 0.0f, 0.0f, 1.0f};
    Eigen::Vector3d axis = u.cross(v);
    const double crossLength = axis.norm();
    if (crossLength > kParallelCrossLength) {
        axis /= crossLength;
    } else {
        // Opposite directions: any axis perpendicular to a turns it onto b by half a turn. Take
        // the one perpendicular to a and to the coordinate axis least aligned with a.
        Eigen::Vector3d::Index least = 0;
        u.cwiseAbs().minCoeff(&least);
        axis = u.cross(Eigen::Vector3d::Unit(least)).normalized();
    }
    const double s = std::sin(angle / 2);
    return {static_cast<float>(axis.x() * s), static_cast<float>(axis.y() * s),
            static_cast<float>(axis.z() * s), static_cast<float>(std::cos(angle / 2))};
}

BVVector4<float> quaternionFromRotationMatrix3f(const BVMatrix3<float>& rotation)
{
    return quaternionFromMatrix(rotation);
}

BVVector4<double> quaternionFromRotationMatrix3d(const BVMatrix3<double>& rotation)
{
    return quaternionFromMatrix(rotation);
}

BVMatrix3<float> rotationMatrixFromQuaternion3f(const BVVector4<float>& quaternion)
{
    return matrixFromQuaternion(quaternion);
}

BVMatrix3<double> rotationMatrixFromQuaternion3d(const BVVector4<double>& quaternion)
{
    return matrixFromQuaternion(quaternion);
}
