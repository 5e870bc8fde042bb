#pragma once

// Carries a frame's state across one pre-integrated IMU interval: from the frame's world pose and
// the IMU's world velocity at the start of the interval, the interval's increments and the world
// gravity vector, the frame's pose and the IMU's velocity at its end. The World's motion
// prediction uses it to place a new frame before vision has.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameParts.h"
#include "slam/records/ImuPreintegration.h"

namespace bv {
namespace slam {

// startPose: world from frame (camera) at the interval's start; startVelocity: IMU velocity, world
// coordinates, m/s. imuFromColor maps frame coordinates into IMU coordinates. Only the gravity
// vector of biases is read (world coordinates, m/s²); the increments are used as integrated, with
// no first-order bias correction. Nothing is tested: a record whose integration failed holds NaN
// increments, and the prediction then comes out NaN throughout. Writes only the two outputs.
void predictImuState(const Pose3d& startPose, const Vector3& startVelocity,
                     const ImuPreintegration& preintegration, const Pose3d& imuFromColor,
                     const ImuBiases& biases, Pose3d& endPose, Vector3& endVelocity);

} // namespace slam
} // namespace bv
