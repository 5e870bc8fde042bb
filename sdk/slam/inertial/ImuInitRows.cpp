/*
 * Turns two consecutive IMU intervals into the coefficients of equations for scale, gravity and
 * accelerometer bias, and expresses a change of the gravity direction as two small angles. The
 * functions share no state. intervalsMeet tells whether two intervals join, which pairTerms takes
 * for granted when it combines them at a given gyroscope bias. gravityFrame supplies the rotation
 * around which the direction is linearised, and turnedGravity applies the two angles to it.
 */
#include "slam/inertial/ImuInitRows.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/inertial/ImuPreintegrator.h"
#include "slam/inertial/ImuInitSolvers.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {
namespace initrows {

namespace {

Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    // Orthonormalises a local copy, so the pose keeps its own values.
    BVMatrix3<double> m = pose.rotation();
    orthonormalizeRotation3d(m);
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = m(row, c);
    return r;
}

Eigen::Vector3d positionOf(const Pose3d& pose)
{
    return Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

Eigen::Matrix3d toMatrix(const BVMatrix3<double>& m)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = m(row, c);
    return r;
}

} // namespace

Eigen::Vector3d vectorOf(const std::array<double, 3>& values)
{
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

void store(const Eigen::Vector3d& v, std::array<double, 3>& values)
{
    values = {v.x(), v.y(), v.z()};
}

const ImuInitInterval& firstOf(const std::vector<ImuInitInterval>& intervals, const char* solve)
{
    if (intervals.empty())
        throw std::out_of_range(std::string(solve) + ": the interval list is empty");
    return intervals.front();
}

bool intervalsMeet(const ImuInitInterval& a, const ImuInitInterval& b)
{
    // Compares the pre-integration times, not the interval's own. A failed integration can leave
    // them NaN, and a NaN difference compares false, so such an interval joins nothing.
    return std::fabs(a.preintegration.endTime - b.preintegration.startTime) <= kImuInitMaxPairGap;
}

PairTerms pairTerms(const ImuInitInterval& a, const ImuInitInterval& b,
                    const Eigen::Vector3d& gyroBias)
{
    const ImuPreintegration& first = a.preintegration;
    const ImuPreintegration& second = b.preintegration;
    // The increments hold for the bias they were integrated with, so only the change since then
    // goes through the Jacobians; an unchanged bias leaves them as stored.
    const Eigen::Vector3d delta1 = gyroBias - vectorOf(first.gyroBias);
    const Eigen::Vector3d delta2 = gyroBias - vectorOf(second.gyroBias);

    Eigen::Quaterniond correction;
    quaternionExpMap(correction, Eigen::Vector3d(asMatrix(first.jRotationGyroBias) * delta1));
    // Eigen's constructor takes w first, while the record stores x, y, z, w.
    const Eigen::Quaterniond deltaRotation(first.deltaRotation[3], first.deltaRotation[0],
                                           first.deltaRotation[1], first.deltaRotation[2]);

    PairTerms t;
    t.dv12 = vectorOf(first.deltaVelocity) + asMatrix(first.jVelocityGyroBias) * delta1;
    t.dp12 = vectorOf(first.deltaPosition) + asMatrix(first.jPositionGyroBias) * delta1;
    t.dp23 = vectorOf(second.deltaPosition) + asMatrix(second.jPositionGyroBias) * delta2;
    t.r1 = rotationOf(a.startPose);
    t.r2 = t.r1 * (deltaRotation * correction).toRotationMatrix();
    t.dt12 = first.endTime - first.startTime;
    t.dt23 = second.endTime - second.startTime;
    t.f1 = positionOf(a.startPose);
    t.f2 = positionOf(a.endPose);
    t.f3 = positionOf(b.endPose);
    // With both lengths 0.5 s, beta is 0.125. A free fall from rest at scale 1 has f2 − f1 =
    // 0.125·g and f3 − f2 = 0.375·g, so lambda is −0.125·g and the row balances with zero
    // increments.
    t.lambda = (t.f2 - t.f1) * t.dt23 - (t.f3 - t.f2) * t.dt12;
    t.beta = 0.5 * (t.dt12 * t.dt12 * t.dt23 + t.dt12 * t.dt23 * t.dt23);
    t.gamma = t.dt23 * t.r1 * t.dp12 - t.dt12 * t.r2 * t.dp23 - t.dt12 * t.dt23 * t.r1 * t.dv12;
    t.zeta = -t.dt23 * t.r1 * asMatrix(first.jPositionAccelBias) +
             t.dt12 * t.r2 * asMatrix(second.jPositionAccelBias) +
             t.dt12 * t.dt23 * t.r1 * asMatrix(first.jVelocityAccelBias);
    return t;
}

Eigen::Matrix3d gravityFrame(const Eigen::Vector3d& gravity)
{
    const Eigen::Vector3d direction = gravity.normalized();
    // g_I × ĝ with g_I = (0, 0, −1).
    const Eigen::Vector3d axis(direction.y(), -direction.x(), 0.0);
    const double axisLength = std::hypot(axis.x(), axis.y());
    if (axisLength == 0.0) {
        if (direction.z() < 0.0)
            return Eigen::Matrix3d::Identity();
        // Straight up: a half turn about x maps (0, 0, −1) onto (0, 0, 1).
        return Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    }
    // The axis length is the sine of the angle and −z its cosine, so atan2 stays accurate near 0
    // and 180 degrees. Gravity along +x gives the axis (0, −1, 0) and 90 degrees, which turns (0,
    // 0, −1) onto (1, 0, 0).
    const double angle = std::atan2(axisLength, -direction.z());
    const Eigen::Vector3d rotationVector = axis * (angle / axisLength);
    const BVVector4<double> q = quaternionFromRotationVector3d(
        BVVector3<double>{rotationVector.x(), rotationVector.y(), rotationVector.z()});
    return toMatrix(rotationMatrixFromQuaternion3d(q));
}

Eigen::Matrix3d gravitySkew()
{
    Eigen::Matrix3d s;
    s << 0.0, kGravity, 0.0, -kGravity, 0.0, 0.0, 0.0, 0.0, 0.0;
    return s;
}

Eigen::Vector3d turnedGravity(const Eigen::Matrix3d& frame, double thetaX, double thetaY)
{
    const Eigen::Vector3d gI(0.0, 0.0, -kGravity);
    // The linear turn lengthens the vector, hence the rescaling below. With an identity frame and
    // thetaX = 0.1 it is (0, 0.981, −9.81), which becomes about (0, 0.976, −9.761).
    const Eigen::Vector3d turned = frame * gI - frame * gravitySkew() * Eigen::Vector3d(thetaX, thetaY, 0.0);
    return kGravity * turned.normalized();
}

double conditionNumberOf(const Eigen::VectorXd& singularValues)
{
    if (singularValues.size() == 0)
        return std::numeric_limits<double>::quiet_NaN();
    // The floor keeps the quotient finite for a singular system: values 4 and 0 give 4e10.
    return singularValues[0] /
           std::max(singularValues[singularValues.size() - 1], kImuInitMinSingularValue);
}

} // namespace initrows
} // namespace slam
} // namespace bv
