/*
 * Refines the camera pose, and with inertial terms the velocities and start pose, by repeated
 * damped solves. The loop keeps a trial state and the last accepted state together with the
 * accepted normal equations; each step is solved from the accepted system and applied to the
 * accepted state, so a rejected trial leaves only a larger damping behind. The layout fixes how
 * many variables there are and where each block sits, and the solve, applyPoseStep and
 * isPoseStepConverged must agree on it. Poses are inverted to camera-from-world on entry and stay
 * so in the returned state.
 */
#include "slam/inertial/PoseLevenbergMarquardt.h"

#include "slam/inertial/PoseVisualResiduals.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/QuaternionExpMap.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// The solved rotation step is in radians while its limit is in degrees: 1e-4 degrees is about
// 1.75e-6 radians.
constexpr double kStepDegreesPerRadian = 57.29577951308232;
constexpr int kPoseVariables = 6;

// Offsets of the variable blocks in each layout.
constexpr int kPoseRotationOffset = 0;
constexpr int kPoseTranslationOffset = 3;
// Both orders match the columns differentiated in PoseJacobianCheck.cpp. The start velocity sits
// at 6 in one layout and at 15 in the other, so an offset means nothing without its layout.
constexpr int kVelocityStart12 = 6; // second layout: start velocity, then end velocity
constexpr int kVelocityEnd12 = 9;
constexpr int kVelocityEnd18 = 6; // third layout: end velocity, start pose, start velocity
constexpr int kStartRotation18 = 9;
constexpr int kStartTranslation18 = 12;
constexpr int kVelocityStart18 = 15;

using DampedMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0,
                                   kMaxPoseSolverVariables, kMaxPoseSolverVariables>;
using DampedVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxPoseSolverVariables, 1>;

// The pose with rotation q and translation t.
Pose3d poseFromQuaternion(const Eigen::Quaterniond& q, const Eigen::Vector3d& t)
{
    const Eigen::Matrix3d m = q.toRotationMatrix();
    Pose3d pose;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            pose.r(r, c) = m(r, c);
    // Elements 9 to 11 of m hold the translation; the rotation goes through r(r, c), which leaves
    // its storage order to Pose3d.
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = t[i];
    return pose;
}

// A left increment (w, d) of a pose kept with its quaternion.
void applyPoseIncrement(Pose3d& pose, Eigen::Quaterniond& q, const Eigen::Vector3d& w,
                        const Eigen::Vector3d& d)
{
    Eigen::Quaterniond step;
    quaternionExpMap(step, w);
    const Eigen::Vector3d t(pose.m[9], pose.m[10], pose.m[11]);
    // The quaternion is the leading copy of the rotation: it is updated first and the matrix
    // rebuilt from it, so rounding over many steps cannot shear the matrix. The translation is
    // turned by the increment alone and d is added unrotated.
    q = step * q;
    pose = poseFromQuaternion(q, step.toRotationMatrix() * t + d);
}

double norm3(const PoseNormalVector& delta, int offset) { return delta.segment<3>(offset).norm(); }

} // namespace

PoseSolverState applyPoseStep(const PoseSolverState& accepted, const PoseNormalVector& delta,
                              PoseSolverLayout layout)
{
    // Blocks the layout does not optimise keep their accepted values through this copy.
    PoseSolverState next = accepted;
    applyPoseIncrement(next.pose, next.rotation, delta.segment<3>(kPoseRotationOffset),
                       delta.segment<3>(kPoseTranslationOffset));
    if (layout == PoseSolverLayout::PoseAndVelocities) {
        next.startVelocity += delta.segment<3>(kVelocityStart12);
        next.endVelocity += delta.segment<3>(kVelocityEnd12);
    } else if (layout == PoseSolverLayout::PoseVelocitiesAndStartPose) {
        next.endVelocity += delta.segment<3>(kVelocityEnd18);
        applyPoseIncrement(next.startPose, next.startRotation,
                           delta.segment<3>(kStartRotation18),
                           delta.segment<3>(kStartTranslation18));
        next.startVelocity += delta.segment<3>(kVelocityStart18);
    }
    return next;
}

bool isPoseStepConverged(const PoseNormalVector& delta, PoseSolverLayout layout)
{
    // All blocks of the layout must be strictly below their limits; a NaN norm compares false and
    // so never counts as converged. A rotation step of 1e-6 rad is 5.7e-5 degrees and passes, 2e-6
    // rad is 1.15e-4 and does not.
    bool converged =
        norm3(delta, kPoseRotationOffset) * kStepDegreesPerRadian < kConvergedRotationDegrees &&
        norm3(delta, kPoseTranslationOffset) < kConvergedTranslation;
    if (layout == PoseSolverLayout::PoseAndVelocities)
        converged = converged && norm3(delta, kVelocityStart12) < kConvergedVelocity &&
                    norm3(delta, kVelocityEnd12) < kConvergedVelocity;
    else if (layout == PoseSolverLayout::PoseVelocitiesAndStartPose)
        converged = converged &&
                    norm3(delta, kStartRotation18) * kStepDegreesPerRadian <
                        kConvergedRotationDegrees &&
                    norm3(delta, kStartTranslation18) < kConvergedTranslation &&
                    norm3(delta, kVelocityStart18) < kConvergedVelocity &&
                    norm3(delta, kVelocityEnd18) < kConvergedVelocity;
    return converged;
}

PoseSolverState runPoseLevenbergMarquardt(const Pose3d& initialPose,
                                          const Eigen::Vector3d& startVelocity,
                                          const Eigen::Vector3d& endVelocity,
                                          PointResidualSet& pointSet, LineResidualSet& lineSet,
                                          const PoseInertialTerms* inertial,
                                          PoseSolverTrace* trace)
{
    const PoseSolverLayout layout = inertial ? inertial->layout() : PoseSolverLayout::PoseOnly;
    const int n = variableCount(layout);

    PoseSolverState state;
    state.pose = initialPose.inversed();
    // The first evaluation uses the inverted input pose as it is; from the first step on, the
    // matrix is rebuilt from this orthonormalised quaternion.
    state.rotation = orthonormalQuaternion(state.pose);
    if (layout != PoseSolverLayout::PoseOnly) {
        state.startVelocity = startVelocity;
        state.endVelocity = endVelocity;
    }
    if (layout == PoseSolverLayout::PoseVelocitiesAndStartPose) {
        state.startPose = inertial->initialStartPose();
        state.startRotation = orthonormalQuaternion(state.startPose);
    }

    PoseSolverState accepted = state;
    PoseNormalMatrix acceptedH = PoseNormalMatrix::Zero();
    PoseNormalVector acceptedG = PoseNormalVector::Zero();
    // NaN means that nothing has been accepted yet, which lets the first evaluation through
    // whatever its cost.
    double acceptedCost = std::numeric_limits<double>::quiet_NaN();
    double damping = kInitialDamping;
    int rejections = 0;
    bool stepTaken = true; // false after a step that could not be solved

    for (int i = 0;; ++i) {
        PoseNormalMatrix h = PoseNormalMatrix::Zero();
        PoseNormalVector g = PoseNormalVector::Zero();
        double total = std::numeric_limits<double>::infinity();
        if (stepTaken) {
            Eigen::Matrix<double, 6, 6> visualH;
            Eigen::Matrix<double, 6, 1> visualG;
            PoseCosts costs = {0.0, 0.0, 0.0, 0.0};
            accumulateVisualResiduals(state.pose, pointSet, lineSet,
                                      VisualSystem{&visualH, &visualG, &costs}, true, false);
            if (inertial)
                costs[kInertialCost] = inertial->accumulate(state, h, g);
            // Visual terms depend on the reference camera's pose alone, so they touch only the
            // first six rows and columns; the remaining rows come from the inertial terms.
            h.topLeftCorner<kPoseVariables, kPoseVariables>() += visualH;
            g.head<kPoseVariables>() += visualG;
            total = costs[0] + costs[1] + costs[2] + costs[3];
        }

        PoseSolverIteration record;
        record.cost = total;
        double factor = kDampingIncrease;
        // Equal cost is accepted. Once a cost has been accepted, a NaN total compares false and is
        // rejected.
        if (stepTaken && (std::isnan(acceptedCost) || total <= acceptedCost)) {
            accepted = state;
            acceptedH = h;
            acceptedG = g;
            acceptedCost = total;
            rejections = 0;
            factor = kDampingDecrease;
            record.accepted = true;
        } else {
            ++rejections;
        }
        // The first evaluation is accepted, so the first solve already runs with 1e-5, not 1e-4. A
        // rejection after it brings 1e-4 back, and the next one 1e-3.
        damping *= factor;
        record.damping = std::numeric_limits<double>::quiet_NaN();
        // Tested before the solve, since a step found now would never be evaluated. The limits end
        // the pass at the tenth evaluation or at the fifth rejection in a row.
        if (i + 1 >= kMaxPoseEvaluations || rejections > kMaxConsecutiveRejections) {
            if (trace)
                trace->iterations.push_back(record);
            break;
        }

        DampedMatrix damped = acceptedH.topLeftCorner(n, n);
        // Scaling the diagonal, instead of adding a constant, makes the damping follow the units
        // of each variable: 200 becomes 200.002 at λ = 1e-5. A zero entry stays zero.
        damped.diagonal() *= 1.0 + damping;
        const DampedVector rhs = -acceptedG.head(n);
        // Entries past n stay zero, so the finite test over the whole vector depends only on the
        // solved ones.
        PoseNormalVector delta = PoseNormalVector::Zero();
        delta.head(n) = damped.ldlt().solve(rhs);
        record.damping = damping;

        stepTaken = delta.allFinite();
        // The first step is always tried, however small. A converged step is dropped, not applied,
        // so the state returned is one whose cost was evaluated.
        if (stepTaken && i >= 1 && isPoseStepConverged(delta, layout)) {
            record.converged = true;
            if (trace)
                trace->iterations.push_back(record);
            break;
        }
        if (trace)
            trace->iterations.push_back(record);
        // Starts from the accepted state, not from the trial just rejected. After a step that is
        // not finite the trial is left alone, and the next turn skips evaluation and raises the
        // damping.
        if (stepTaken)
            state = applyPoseStep(accepted, delta, layout);
    }
    return accepted;
}

} // namespace slam
} // namespace bv
