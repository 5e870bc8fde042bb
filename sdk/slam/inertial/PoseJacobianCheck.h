#pragma once

// Comparison of the pose optimiser's analytic Jacobians with central differences. Each variable
// is perturbed by ∓5e-5: pose variables on the left by the rigid-motion exponential
// (poseFromTwist of (w, d)), velocities by adding the step to one component. Mismatches
// are written to standard output (no lock of its own: concurrent optimisers may interleave).

#include "slam/inertial/PoseInertialPrior.h"
#include "slam/inertial/PoseResidualSets.h"

#include "base/estimation/SharedProducts.h"
#include "base/geometry/Pose3.h"

#include <Eigen/Core>

#include <functional>
#include <string>

namespace bv {
namespace slam {

constexpr double kJacobianCheckStep = 5e-5;
constexpr double kJacobianCheckAbsTolerance = 2e-5;
constexpr double kJacobianCheckRelTolerance = 1e-4;
constexpr double kStartPoseCheckAbsTolerance = 7e-4;
constexpr double kStartPoseCheckRelTolerance = 0.07;

// For every element with |numeric − analytic| > absTolerance and that difference over
// |numeric| > relTolerance (NaN fails both tests), writes "analytic:", the analytic matrix,
// "numeric:", the numeric one, "diffAbs:" and "diffRel:" with their matrices (each title and
// matrix on their own lines, followed by an empty line; Eigen's default format). The block is
// written once per offending element. The matrices have equal sizes.
void printJacobianMismatch(const Eigen::MatrixXd& numeric, const Eigen::MatrixXd& analytic,
                           double absTolerance, double relTolerance);

void checkRotationPriorJacobian(const Eigen::Matrix3d& analytic, const Pose3d& T,
                                const PoseInertialPrior& prior);
void checkInertialJacobian(const Eigen::Matrix<double, 9, 12>& analytic, const Pose3d& T,
                           const Eigen::Vector3d& vStart, const Eigen::Vector3d& vEnd,
                           const PoseInertialPrior& prior);
void checkInertialJacobianWithStartPose(const Eigen::Matrix<double, 18, 18>& analytic,
                                        const Pose3d& Tstart, const Pose3d& T,
                                        const Eigen::Vector3d& vStart,
                                        const Eigen::Vector3d& vEnd,
                                        const PoseInertialPrior& prior);

// The visual rows of a point record (single camera, rectified stereo, two-camera rig, depth) and
// the two endpoint-distance rows of a line record at pose T against central differences of the
// same residuals (PoseVisualResiduals.h), the observing camera's relative pose applied as the
// residual applies it. A residual that cannot be formed at a perturbed pose (the point behind a
// camera) differs as NaN and is reported.
void checkMonoJacobian(const Eigen::Matrix<double, 2, 6>& analytic, const Pose3d& T,
                       const PointResidual& record);
void checkStereoJacobian(const Eigen::Matrix<double, 3, 6>& analytic, const Pose3d& T,
                         const PointResidual& record);
void checkRigJacobian(const Eigen::Matrix<double, 4, 6>& analytic, const Pose3d& T,
                      const PointResidual& record);
void checkDepthJacobian(const Eigen::Matrix<double, 1, 6>& analytic, const Pose3d& T,
                        const PointResidual& record);
void checkLineJacobian(const Eigen::Matrix<double, 2, 6>& analytic, const Pose3d& T,
                       const LineResidual& record);

// A patch pixel's intensity row against central differences of its residual at pose T (the
// residual function evaluates r at a camera-from-world pose).
void checkPatchJacobian(const Eigen::Matrix<double, 1, 6>& analytic, const Pose3d& T,
                        const std::function<double(const Pose3d&)>& residual);

// Test hook: when set, called with the term's name ("rotationPrior", "inertial",
// "inertialStartPose", "mono", "stereo", "rig", "depth", "line", "patch") and its analytic Jacobian before the check and the accumulation, so a
// test can corrupt an entry. Not thread-safe; unset (empty) in normal use.
using PoseJacobianTestHook = std::function<void(const std::string& term, Eigen::Ref<Eigen::MatrixXd>)>;
void setPoseJacobianTestHook(PoseJacobianTestHook hook);
void applyPoseJacobianTestHook(const std::string& term, Eigen::Ref<Eigen::MatrixXd> jacobian);

} // namespace slam
} // namespace bv
