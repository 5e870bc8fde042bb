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
std::vector<ImuInitInterval> exactIntervals(const kvtest::VisualInertialGenerator& g, double t0,
                                           double length, int count, const IntervalRecipe& recipe = {});

inline double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

inline Eigen::Vector3d vectorOf(const std::array<double, 3>& v) { return {v[0], v[1], v[2]}; }

} // namespace imuinit
