#pragma once

// A gravity-aligned world for a recorded TUM stretch: the rotation that takes the motion-capture
// world to one whose y axis points down, found from the Kinect's accelerometer log and the
// stretch's ground-truth rotations.

#include "base/geometry/Pose3.h"
#include "kvtest/TumStretch.h"

#include <Eigen/Core>


namespace kvtest {

// The rotation of world points (motion-capture world to y-down world). The accelerometer's axes
// are the camera's up to sign flips: the assignment whose world directions agree best over the
// stretch's rotations is taken, and the sign that puts the first frame's depth below the camera.
// False when the stretch has no ground truth, accelerometer log or first depth frame.
bool tumGravityAlignment(const TumStretch& stretch, Eigen::Matrix3d& rotation);

// The rotation block of a pose.
Eigen::Matrix3d poseRotation(const Pose3f& pose);
// rotation · pose: the same camera in the rotated world.
Pose3f rotatedPose(const Eigen::Matrix3d& rotation, const Pose3f& pose);

} // namespace kvtest
