#pragma once

// The inertial residuals of the frame pose optimiser and their Gauss-Newton accumulation.
//
// - Rotation prior (3 residuals, the 6 pose variables): L3·Log(qIC·q(T)·qPred).
// - Inertial residual (9 residuals, 12 variables: pose, start velocity, end velocity) against a
//   fixed start state: L9·(rotation, position, velocity errors of the IMU motion).
// - Inertial residual with start pose (18 residuals, 18 variables: pose, end velocity, start
//   pose, start velocity): the nine errors between the start and end poses plus a prior on the
//   start state weighted by Lstart.
//
// Poses are camera-from-world; pose variables are left increments X' = Exp(w)·X + d, velocities
// add. The Jacobians are exact derivatives of the residuals (forward-mode differentiation of
// the one residual definition). Each accumulator, with H null, only evaluates; otherwise it
// zeroes H, g and cost first and writes H = w·JᵀJ, g = w·Jᵀr, cost = w·|r|². With
// checkJacobians the rows are first compared with central differences (PoseJacobianCheck.h).

#include "slam/inertial/PoseInertialPrior.h"

#include "base/geometry/Pose3.h"

#include <Eigen/Core>

namespace bv {
namespace slam {

using RotationPriorVector = Eigen::Matrix<double, 3, 1>;
using InertialResidualVector = Eigen::Matrix<double, 9, 1>;
using InertialStartResidualVector = Eigen::Matrix<double, 18, 1>;

// The weighted residuals at the given state (no weight w applied).
RotationPriorVector evaluateRotationPrior(const Pose3d& T, const PoseInertialPrior& prior);
InertialResidualVector evaluateInertialResidual(const Pose3d& T, const Eigen::Vector3d& vStart,
                                                const Eigen::Vector3d& vEnd,
                                                const PoseInertialPrior& prior);
InertialStartResidualVector evaluateInertialResidualWithStartPose(
    const Pose3d& Tstart, const Pose3d& T, const Eigen::Vector3d& vStart,
    const Eigen::Vector3d& vEnd, const PoseInertialPrior& prior);

bool accumulateRotationPrior(const Pose3d& T, const PoseInertialPrior& prior, bool checkJacobians,
                             Eigen::Matrix<double, 6, 6>* H6, Eigen::Matrix<double, 6, 1>* g6,
                             double* cost);
bool accumulateInertialResidual(const Pose3d& T, const Eigen::Vector3d& vStart,
                                const Eigen::Vector3d& vEnd, const PoseInertialPrior& prior,
                                bool checkJacobians, Eigen::Matrix<double, 12, 12>* H12,
                                Eigen::Matrix<double, 12, 1>* g12, double* cost);
bool accumulateInertialResidualWithStartPose(const Pose3d& Tstart, const Pose3d& T,
                                             const Eigen::Vector3d& vStart,
                                             const Eigen::Vector3d& vEnd,
                                             const PoseInertialPrior& prior, bool checkJacobians,
                                             Eigen::Matrix<double, 18, 18>* H18,
                                             Eigen::Matrix<double, 18, 1>* g18, double* cost);

// The inertial terms of one optimisation call over a built prior (weight not NaN): the
// rotation prior on the pose alone, the 12-variable residual, or, when the prior's pStart is
// set, the 18-variable one.
class PoseInertialPriorTerms : public PoseInertialTerms
{
public:
    PoseInertialPriorTerms(const PoseInertialPrior& prior, bool checkJacobians);
    PoseSolverLayout layout() const override;
    Pose3d initialStartPose() const override;
    double accumulate(const PoseSolverState& state, PoseNormalMatrix& h,
                      PoseNormalVector& g) const override;

private:
    const PoseInertialPrior& prior_;
    bool checkJacobians_;
};

} // namespace slam
} // namespace bv
