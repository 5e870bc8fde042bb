#pragma once

#include "slam/records/FrameId.h"

#include <Eigen/Core>

// The window's records of what a solve leaves behind for the next one: the marginal covariance
// of a frame's inertial state and the linearisation point of that state, from which the dense
// priors of later solves are built.

namespace bv {

// A dense matrix of the window (column-major doubles, owned): covariances, the marginalisation
// prior's Am and Bm.
using WindowMatrix = Eigen::MatrixXd;

// The joint covariance, in tangent space, of the inertial states of one or more frames: per
// state pose (6, when includePose), velocity 3, gyroscope bias 3, accelerometer bias 3, gravity
// (3, when includeGravity), state after state. Empty (0 x 0) while nothing was extracted.
struct MarginalCovariance {
    WindowMatrix matrix;
    bool includePose = false;
    bool includeGravity = false;
};

// One frame's linearisation point for the dense priors, copied from its blocks.
struct MarginalStateMean {
    // Quaternion x, y, z, w, then translation: world into the colour camera.
    double pose[7] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    double velocity[3] = {0.0, 0.0, 0.0};  // m/s, world
    double gyroBias[3] = {0.0, 0.0, 0.0};  // rad/s
    double accelBias[3] = {0.0, 0.0, 0.0}; // m/s²
    double gravity[3] = {0.0, 0.0, 0.0};   // m/s², world
    slam::FrameId frame;
};

} // namespace bv
