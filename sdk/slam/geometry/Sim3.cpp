/*
 * Moves rotations, scales and rigid poses into and out of the seven-value similarity in double
 * precision, and compiles the template for its two scalar types. A pose enters through
 * setFromScaledRotation, which folds the scale into the quaternion's length; toPose3d divides that
 * length out again before it reads the rotation.
 */
#include "slam/geometry/Sim3.h"
#include "slam/geometry/Sim3Jet.h"

#include "base/geometry/PoseHelpers.h"

#include <ceres/jet.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace bv {

namespace {

// Below this |u| the axis length is recomputed with a scaled norm, which neither underflows nor
// overflows.
constexpr double kTinyAxisLength = 2.2e-16;

} // namespace

template <>
void Sim3<double>::setFromScaledRotation(const Eigen::Matrix3d& scaledRotation)
{
    const double s = std::sqrt((scaledRotation * scaledRotation.transpose()).trace() / 3.0);
    const Eigen::Quaterniond q(Eigen::Matrix3d(scaledRotation / s));
    const double root = std::sqrt(s);
    values[0] = q.x() * root;
    values[1] = q.y() * root;
    values[2] = q.z() * root;
    values[3] = q.w() * root;
}

template <>
Sim3<double> Sim3<double>::fromPose3d(const Pose3d& pose)
{
    Sim3<double> out = identity();
    Eigen::Matrix3d r;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            r(row, column) = pose.r(row, column);
    out.setFromScaledRotation(r);
    out.setTranslation(Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]));
    return out;
}

template <>
Sim3<double> Sim3<double>::fromPose(const Pose3d& pose)
{
    return fromPose3d(pose);
}

template <>
Pose3d Sim3<double>::toPose3d() const
{
    // Normalised on a copy, since scaledRotation would otherwise carry the scale into the pose; a
    // zero quaternion stays zero and gives a zero rotation block.
    Sim3<double> unit = *this;
    unit.normalizeQuaternion();
    const Eigen::Matrix3d r = unit.scaledRotation();
    Pose3d pose;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            pose.r(row, column) = r(row, column);
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = values[4 + i];
    return pose;
}

template <>
AngleAxis Sim3<double>::rotationAngle() const
{
    const Eigen::Vector3d u(values[0], values[1], values[2]);
    const double w = values[3];
    double length = u.norm();
    // Components near 1e-170 square to 0, so the plain norm would report no rotation at all.
    if (length < kTinyAxisLength)
        length = u.stableNorm();
    if (length == 0.0)
        return {0.0, Eigen::Vector3d(1.0, 0.0, 0.0)};
    // With u = (0, 0, 1) and w = −1 the angle is π/2 about (0, 0, −1), the same rotation as 3π/2
    // about +z.
    const double sign = w < 0.0 ? -1.0 : 1.0;
    return {2.0 * std::atan2(length, std::abs(w)), u / (sign * length)};
}

void normalizeAndScale4(double* v, double factor)
{
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    const double root = std::sqrt(factor);
    for (int i = 0; i < 4; ++i) {
        if (n > 0.0)
            v[i] /= n;
        v[i] *= root;
    }
}

// The double form and the Jet form of the window's similarity blocks (two blocks of seven).
template struct Sim3<double>;
// Instantiates just the members with a generic definition; the double-only conversions have no Jet
// form.
template struct Sim3<ceres::Jet<double, 14>>;

} // namespace bv
