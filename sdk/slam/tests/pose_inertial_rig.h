#pragma once

// A pose-optimiser scene with a live IMU record made from the exact motion between a start
// pose and the scene's true pose: the increments a noiseless IMU would pre-integrate.

#include "pose_optimizer_scene.h"

#include "slam/inertial/PoseInertialPrior.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/InertialState.h"

#include <Eigen/Geometry>

#include <memory>

namespace pose_scene {

constexpr double kImuInterval = 0.2;          // seconds
constexpr double kRotationSqrtInfo = 1e4;     // 1/rad
constexpr double kIncrementSqrtInfo = 1e4;    // 1/rad, 1/m, s/m

struct InertialScene {
    std::unique_ptr<Scene> scene;
    bv::slam::LiveImuRecord live;
    bv::slam::InertialState state;
    Pose3d startPose; // world-from-camera at the start frame
    Eigen::Vector3d startVelocity = Eigen::Vector3d(0.3, -0.1, 0.2);
    Eigen::Vector3d endVelocity;
    Eigen::Vector3d gravity = Eigen::Vector3d(0.0, 9.81, 0.0);
};

// A few noisy points only: the pose is poorly fixed by the images alone.
std::unique_ptr<InertialScene> makeInertialScene(int imuMode);

} // namespace pose_scene
