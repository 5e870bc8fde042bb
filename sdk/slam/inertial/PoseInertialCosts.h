#pragma once

// The inertial costs of the Ceres pose refinement (FramePoseOptimizer::optimizeWithCeres): they
// tie the refined camera pose to the IMU motion measured since the start frame of the live IMU
// record. The start state (the start frame's pose) is fixed, not a variable. Both costs have
// analytic Jacobians and are added without a loss.
//
// Blocks: the pose is the camera-from-world Se3Pose (quaternion x, y, z, w, then translation);
// velocities are world-frame metres per second. Quaternions multiply by the Hamilton product;
// Log is quaternionLogMap. Residuals are ordered rotation, position, velocity, like the
// pre-integration's square-root informations that weigh them.
//
// Neither cost checks its inputs: NaN in the start pose, the extrinsic, gravity, the
// pre-integration or the blocks reaches the residuals. Evaluation writes only the caller's
// arrays, so one cost may be evaluated concurrently.

#include "base/geometry/Pose3.h"

#include <ceres/sized_cost_function.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace bv {
namespace slam {

struct ImuPreintegration;

// A gyroscope rotation prior: 3 residuals W3·Log(qIC ⊗ q ⊗ qPred) over the pose block, with qPred
// the predicted world-from-IMU rotation at the end of the interval (start rotation ⊗ ΔR) and W3
// the weight times the record's first rotation square-root information. Zero when the pose's
// rotation agrees with the gyroscope. The pose's translation is not read (its Jacobian columns
// are zero).
class PoseRotationPriorCost : public ceres::SizedCostFunction<3, 7> {
public:
    // startCamera: world-from-camera at the start frame; imuFromCamera: IMU-from-camera. The
    // record is read here only.
    PoseRotationPriorCost(const Pose3d& startCamera, const Pose3d& imuFromCamera,
                          const ImuPreintegration& preintegration, double weight);

    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;

private:
    Eigen::Quaterniond qPred_;
    Eigen::Quaterniond qIC_;
    Eigen::Matrix3d w3_;
};

// The full inertial cost: 9 residuals over the pose block, the start velocity vs and the end
// velocity ve:
//   eR = Log(qIC ⊗ q ⊗ qWIs ⊗ ΔR)
//   eP = R(qIWs)·(p − pStart − ½·g·dt² − dt·vs) − Δp, p = R(q⁻¹)·(tCI − t) the IMU position
//   eV = R(qIWs)·(ve − vs − g·dt) − Δv
// weighed by W9 = weight × the record's first square-root information. The record is read at
// every evaluation through a pointer: it must outlive the cost and not change during a solve.
class PoseInertialCost : public ceres::SizedCostFunction<9, 7, 3, 3> {
public:
    PoseInertialCost(const Pose3d& startCamera, const Pose3d& imuFromCamera,
                     const Eigen::Vector3d& gravity, const ImuPreintegration& preintegration,
                     double weight);

    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;

private:
    Eigen::Vector3d tCI_;     // IMU origin in camera coordinates
    Eigen::Quaterniond qIWs_; // start IMU from world
    Eigen::Quaterniond qWIs_; // world from start IMU
    Eigen::Quaterniond qIC_;  // IMU from camera
    Eigen::Vector3d pPred_;   // start IMU position + ½·g·dt²
    Eigen::Vector3d gdt_;     // g·dt
    const ImuPreintegration* preintegration_;
    Eigen::Matrix<double, 9, 9> w9_;
};

} // namespace slam
} // namespace bv
