#pragma once

// Trajectory measures shared by the reconstruction tests, benchmarks and the demo.

#include <ntk/geometry/pose_3d.h>

#include <Eigen/Core>

#include <vector>

namespace testsupport {

// The camera centre of a toolkit pose (world-to-camera), in world coordinates.
Eigen::Vector3d cameraCentre(const ntk::Pose3D& pose);

// Root-mean-square distance between two lists of positions after the rigid motion (no scale)
// that best aligns `estimated` onto `truth`: the absolute trajectory error, in the positions'
// unit. Throws std::invalid_argument when the lists differ in length or are empty.
double absoluteTrajectoryError(const std::vector<Eigen::Vector3d>& estimated,
                               const std::vector<Eigen::Vector3d>& truth);

} // namespace testsupport
