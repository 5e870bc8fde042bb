#pragma once

// Trajectory measures of the tests and benchmarks, on Eigen alone.

#include <Eigen/Core>

#include <vector>

namespace scenemath {

// Root-mean-square distance between two lists of positions after the rigid motion (no scale)
// that best aligns `estimated` onto `truth` (Kabsch-Umeyama): the absolute trajectory error, in
// the positions' unit. Throws std::invalid_argument when the lists differ in length or are empty.
double absoluteTrajectoryError(const std::vector<Eigen::Vector3d>& estimated,
                               const std::vector<Eigen::Vector3d>& truth);

} // namespace scenemath
