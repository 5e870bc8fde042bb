#pragma once

// One optimisation pass of the frame pose optimiser: a small dense Levenberg-Marquardt loop over
// the reference camera's pose and, with inertial terms, the velocities and the start pose.
//
// Each iteration evaluates the visual residuals of the inlier records (PoseVisualResiduals.h)
// and the inertial terms into normal equations, accepts the state when its total cost is not
// above the accepted one (the first evaluation always), and solves the accepted system damped
// as H_kk·(1 + λ) by LDLT. λ starts at 1e-4 and is multiplied by 0.1 after an acceptance and by
// 10 after a rejection, before the solve. The pass stops after 10 evaluations, after more than
// 4 consecutive rejections, or when a step (from the second iteration on) is below the
// convergence limits; it always returns the last accepted state. A damped step that is not
// finite counts as a rejected step.

#include "slam/inertial/PoseInertialPrior.h"
#include "slam/inertial/PoseResidualSets.h"

#include "base/geometry/Pose3.h"

#include <Eigen/Core>

#include <vector>

namespace bv {
namespace slam {

// Limits of one pass.
constexpr double kInitialDamping = 1e-4;
constexpr double kDampingDecrease = 0.1;
constexpr double kDampingIncrease = 10.0;
constexpr int kMaxPoseEvaluations = 10;
constexpr int kMaxConsecutiveRejections = 4;
// Convergence limits of a step: rotation in degrees, translation in metres, velocity in m/s.
constexpr double kConvergedRotationDegrees = 1e-4;
constexpr double kConvergedTranslation = 1e-5;
constexpr double kConvergedVelocity = 3e-4;

// What one iteration did, for inspection.
struct PoseSolverIteration {
    double cost = 0.0;   // total cost of the evaluated state; +inf for a step not taken
    bool accepted = false;
    double damping = 0.0; // λ of the solve that followed; NaN when none followed
    bool converged = false;
};

struct PoseSolverTrace {
    std::vector<PoseSolverIteration> iterations;
};

// Runs one pass from `initialPose` (world-from-camera) and the two velocities (used by layouts
// with velocity variables). `inertial` may be null: then the pose alone is refined. Returns the
// accepted state (poses camera-from-world); `fiveSampleLines` is off in the solver's own
// evaluations. `trace`, when given, receives one entry per iteration.
PoseSolverState runPoseLevenbergMarquardt(const Pose3d& initialPose,
                                          const Eigen::Vector3d& startVelocity,
                                          const Eigen::Vector3d& endVelocity,
                                          PointResidualSet& pointSet, LineResidualSet& lineSet,
                                          const PoseInertialTerms* inertial,
                                          PoseSolverTrace* trace = nullptr);

// The state after a solver step `delta` (layout order, PoseInertialPrior.h) from `accepted`:
// each rotation becomes Exp(w)·q (the rotation vector's half-angle quaternion), each
// translation Exp(w)·t + d, each velocity v + δv.
PoseSolverState applyPoseStep(const PoseSolverState& accepted, const PoseNormalVector& delta,
                              PoseSolverLayout layout);

// Whether a step is below the convergence limits of its layout.
bool isPoseStepConverged(const PoseNormalVector& delta, PoseSolverLayout layout);

} // namespace slam
} // namespace bv
