#pragma once

// Initialisation intervals for the tests of the initialisation solves: exact ones made from the
// visual-inertial generator's analytic increments (optionally stored as if integrated at other
// biases, with the bias Jacobians that undo it exactly), and the generator's samples.

#include "slam/inertial/ImuInitIntervals.h"
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/inertial/ImuPreintegrator.h"

#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>

#include <vector>

namespace imuinit {

using bv::slam::ImuInitInterval;

inline Pose3d poseOf(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            pose.r(row, c) = r(row, c);
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = t[i];
    return pose;
}

inline bv::slam::Vector3 valuesOf(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

inline void storeMatrix(const Eigen::Matrix3d& m, bv::slam::Matrix3Values& values)
{
    bv::slam::asMatrix(values) = m;
}

// How the exact increments are stored.
struct IntervalRecipe {
    double mapScale = 1.0;                    // map units per metre (negative mirrors the map)
    Eigen::Vector3d gyroBiasOffset = Eigen::Vector3d::Zero(); // state bias − integration bias
    Eigen::Vector3d integrationGyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelBias = Eigen::Vector3d::Zero(); // true bias; integrated at zero
    bool randomJacobians = false;
};

// Intervals [t0 + k·length, t0 + (k + 1)·length], k = 0 … count − 1, whose bias-corrected
// increments equal the truth exactly.
inline std::vector<ImuInitInterval> exactIntervals(const kvtest::VisualInertialGenerator& g,
                                                   double t0, double length, int count,
                                                   const IntervalRecipe& recipe = {})
{
    std::vector<ImuInitInterval> out;
    Eigen::Matrix3d jr = Eigen::Matrix3d::Zero(), jv = jr, jp = jr, jva = jr, jpa = jr;
    for (int k = 0; k < count; ++k) {
        const double ta = t0 + k * length;
        const double tb = ta + length;
        if (recipe.randomJacobians || !recipe.gyroBiasOffset.isZero()) {
            jr = 0.1 * Eigen::Matrix3d::Random();
            jv = 0.1 * Eigen::Matrix3d::Random();
            jp = 0.1 * Eigen::Matrix3d::Random();
        }
        jva = -length * Eigen::Matrix3d::Identity() + 0.01 * Eigen::Matrix3d::Random();
        jpa = -0.5 * length * length * Eigen::Matrix3d::Identity() + 0.001 * Eigen::Matrix3d::Random();
        Eigen::Matrix3d dr;
        Eigen::Vector3d dv, dp;
        g.truthIncrement(ta, tb, dr, dv, dp);
        const Eigen::Vector3d& d = recipe.gyroBiasOffset;
        Eigen::Quaterniond correction;
        bv::quaternionExpMap(correction, Eigen::Vector3d(jr * d));
        const Eigen::Quaterniond stored = Eigen::Quaterniond(dr) * correction.inverse();
        // The stored increments lack the accelerometer bias's effect and the gyroscope offset's.
        dv -= jv * d + jva * recipe.accelBias;
        dp -= jp * d + jpa * recipe.accelBias;

        ImuInitInterval interval;
        bv::slam::ImuPreintegration& p = interval.preintegration;
        p.deltaRotation = {stored.x(), stored.y(), stored.z(), stored.w()};
        p.deltaVelocity = valuesOf(dv);
        p.deltaPosition = valuesOf(dp);
        p.startTime = ta;
        p.endTime = tb;
        p.valid = 1;
        storeMatrix(jr, p.jRotationGyroBias);
        storeMatrix(jv, p.jVelocityGyroBias);
        storeMatrix(jp, p.jPositionGyroBias);
        storeMatrix(jva, p.jVelocityAccelBias);
        storeMatrix(jpa, p.jPositionAccelBias);
        p.gyroBias = valuesOf(recipe.integrationGyroBias);
        p.accelBias = {0.0, 0.0, 0.0};
        interval.startPose = poseOf(g.imuRotationAt(ta), recipe.mapScale * g.imuPositionAt(ta));
        interval.endPose = poseOf(g.imuRotationAt(tb), recipe.mapScale * g.imuPositionAt(tb));
        interval.startTime = ta;
        interval.endTime = tb;
        out.push_back(interval);
    }
    return out;
}

inline double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

inline Eigen::Vector3d vectorOf(const std::array<double, 3>& v) { return {v[0], v[1], v[2]}; }

} // namespace imuinit
