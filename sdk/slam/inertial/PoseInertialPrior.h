#pragma once

// The inertial side of the frame pose optimiser: the prior that ties the refined pose to the
// motion the IMU measured since the start frame, and the interface through which the
// Levenberg-Marquardt loop (PoseLevenbergMarquardt.h) adds inertial terms to its normal
// equations. The variable layout of a solve is fixed by the terms: the pose alone (a
// rotation-only prior adds onto the 6 pose variables), the pose and both velocities, or those
// and the start pose.

#include "base/geometry/Pose3.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <limits>

namespace bv {
namespace slam {

// The prior built for one optimisation call; a NaN weight means no inertial prior. Every value
// is NaN until built. Quaternions are Eigen's (stored x, y, z, w).
struct PoseInertialPrior {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    double weight = kNaN; // scalar weight of every inertial residual
    bool rotationOnly = true;
    Eigen::Quaterniond qIC = Eigen::Quaterniond(kNaN, kNaN, kNaN, kNaN); // rotation of T_IC
    // Predicted world-from-IMU rotation at the end: start rotation composed with deltaR.
    Eigen::Quaterniond qPred = Eigen::Quaterniond(kNaN, kNaN, kNaN, kNaN);
    Eigen::Quaterniond deltaR = Eigen::Quaterniond(kNaN, kNaN, kNaN, kNaN); // end IMU into start IMU
    Pose3d T_IC; // IMU-from-camera of the reference camera
    Pose3d T_CI; // its inverse
    Eigen::Vector3d pPred = Eigen::Vector3d::Constant(kNaN); // start IMU position + g dt²/2
    Eigen::Vector3d gdt = Eigen::Vector3d::Constant(kNaN);   // g dt
    Eigen::Quaterniond qIWstart = Eigen::Quaterniond(kNaN, kNaN, kNaN, kNaN);
    Eigen::Vector3d deltaP = Eigen::Vector3d::Constant(kNaN);
    Eigen::Vector3d deltaV = Eigen::Vector3d::Constant(kNaN);
    double dt = kNaN; // seconds
    Eigen::Vector3d gravity = Eigen::Vector3d::Constant(kNaN); // world frame
    Eigen::Matrix3d L3 = Eigen::Matrix3d::Constant(kNaN);      // rotation square-root information
    // Square-root information of the increments, rows and columns rotation, position, velocity.
    Eigen::Matrix<double, 9, 9> L9 = Eigen::Matrix<double, 9, 9>::Constant(kNaN);
    // Start-state prior: world-from-camera rotation and camera position at the start frame, the
    // start velocity and the diagonal weighting 1/σ (rotation ×3, position ×3, velocity ×3).
    Eigen::Quaterniond qStart = Eigen::Quaterniond(kNaN, kNaN, kNaN, kNaN);
    Eigen::Vector3d pStart = Eigen::Vector3d::Constant(kNaN);
    Eigen::Vector3d vStart = Eigen::Vector3d::Constant(kNaN);
    Eigen::Matrix<double, 9, 9> Lstart = Eigen::Matrix<double, 9, 9>::Constant(kNaN);
};

// Variables of one solve, in order:
// - PoseOnly: rotation and translation of the pose (6);
// - PoseAndVelocities: the pose, start velocity, end velocity (12);
// - PoseVelocitiesAndStartPose: the pose, end velocity, start-pose rotation and translation,
//   start velocity (18).
// Rotations and translations are left increments of camera-from-world poses: X' = Exp(w)·X + d.
enum class PoseSolverLayout : int32_t {
    PoseOnly = 6,
    PoseAndVelocities = 12,
    PoseVelocitiesAndStartPose = 18,
};

constexpr int32_t variableCount(PoseSolverLayout layout) { return static_cast<int32_t>(layout); }

constexpr int32_t kMaxPoseSolverVariables = 18;
using PoseNormalMatrix = Eigen::Matrix<double, kMaxPoseSolverVariables, kMaxPoseSolverVariables>;
using PoseNormalVector = Eigen::Matrix<double, kMaxPoseSolverVariables, 1>;

// The state of one solve. Poses are camera-from-world; each rotation is also kept as a unit
// quaternion, which the updates compose. Velocities are world-frame metres per second. The
// start pose and velocities are NaN where the layout has no such variables.
struct PoseSolverState {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    Pose3d pose;
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d startVelocity = Eigen::Vector3d::Constant(kNaN);
    Eigen::Vector3d endVelocity = Eigen::Vector3d::Constant(kNaN);
    Pose3d startPose;
    Eigen::Quaterniond startRotation = Eigen::Quaterniond::Identity();
};

// Inertial terms of a solve. Read-only while the solver runs.
class PoseInertialTerms
{
public:
    virtual ~PoseInertialTerms() = default;
    // The variables the terms need.
    virtual PoseSolverLayout layout() const = 0;
    // The start pose (camera-from-world) the third layout starts from; unread otherwise.
    virtual Pose3d initialStartPose() const = 0;
    // Adds the terms' Gauss-Newton system at `state` into the leading variableCount(layout())
    // rows and columns of h and g (h += JᵀJ, g += Jᵀr with the terms' weights) and returns
    // their cost (the weighted squared residual norm).
    virtual double accumulate(const PoseSolverState& state, PoseNormalMatrix& h,
                              PoseNormalVector& g) const = 0;
};

} // namespace slam
} // namespace bv
