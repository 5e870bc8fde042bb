// The residual evaluations, the rotation prior and the inertial terms of a solve; the 12- and
// 18-variable residuals are PoseInertialVelocityResidual.cpp and PoseInertialStartPoseResidual.cpp.

#include "slam/inertial/PoseInertialResiduals.h"

#include "slam/inertial/PoseInertialResidualDefinitions.h"
#include "slam/inertial/PoseJacobianCheck.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/geometry/PoseConversions.h"

namespace bv {
namespace slam {

// Evaluates the inertial residuals at a given state and turns them into normal equations for the
// pose solver. The evaluators run in plain double the same templates that the accumulators run on
// jets, so values and derivatives share one formula. PoseInertialPriorTerms derives the layout
// from the prior's contents, and accumulate uses it to choose the accumulator for that layout.
RotationPriorVector evaluateRotationPrior(const Pose3d& T, const PoseInertialPrior& prior)
{
    return rotationPrior(orthonormalQuaternion(T), prior);
}

InertialResidualVector evaluateInertialResidual(const Pose3d& T, const Eigen::Vector3d& vStart,
                                                const Eigen::Vector3d& vEnd,
                                                const PoseInertialPrior& prior)
{
    return inertialResidual(orthonormalQuaternion(T), translationOf(T), vStart, vEnd, prior);
}

InertialStartResidualVector evaluateInertialResidualWithStartPose(
    const Pose3d& Tstart, const Pose3d& T, const Eigen::Vector3d& vStart,
    const Eigen::Vector3d& vEnd, const PoseInertialPrior& prior)
{
    return inertialStartResidual(orthonormalQuaternion(Tstart), translationOf(Tstart), orthonormalQuaternion(T),
                                 translationOf(T), vStart, vEnd, prior);
}

bool accumulateRotationPrior(const Pose3d& T, const PoseInertialPrior& prior, bool checkJacobians,
                             Eigen::Matrix<double, 6, 6>* H6, Eigen::Matrix<double, 6, 1>* g6,
                             double* cost)
{
    const Eigen::Quaterniond q = orthonormalQuaternion(T);
    Eigen::Matrix<double, kRotationRows, 1> r;
    Eigen::Matrix<double, kRotationRows, kRotationRows> J;
    // Only the three rotation increments are differentiated, because the prior does not read the
    // translation. At x = 0 the step is the identity in value, so r is the residual at T itself
    // while the derivative parts carry the left increment.
    differentiate<kRotationRows, kRotationRows>(
        [&](const auto& x) {
            using S = typename std::decay_t<decltype(x)>::Scalar;
            Eigen::Quaternion<S> step;
            quaternionExpMap(step, Vec3<S>(x));
            return rotationPrior(Eigen::Quaternion<S>(step * q.cast<S>()), prior);
        },
        r, J);
    if (!H6)
        return true;
    H6->setZero();
    g6->setZero();
    *cost = 0.0;
    Eigen::MatrixXd analytic = J;
    applyPoseJacobianTestHook("rotationPrior", analytic);
    J = analytic;
    if (checkJacobians)
        checkRotationPriorJacobian(J, T, prior);
    // The translation rows and columns stay zero, so this term alone leaves H6 singular. The
    // weight scales the squared residual: with weight 2, J the identity and r = (0.1, 0, 0), the
    // block is 2·I, g6 starts with 0.2 and the cost is 0.02.
    H6->topLeftCorner<3, 3>() += prior.weight * J.transpose() * J;
    g6->head<3>() += prior.weight * J.transpose() * r;
    *cost = prior.weight * r.squaredNorm();
    return true;
}

// Keeps a reference to the prior, not a copy: the prior must outlive this object, and changing its
// rotationOnly or pStart changes the layout that later calls report.
PoseInertialPriorTerms::PoseInertialPriorTerms(const PoseInertialPrior& prior, bool checkJacobians)
    : prior_(prior), checkJacobians_(checkJacobians)
{
}

PoseSolverLayout PoseInertialPriorTerms::layout() const
{
    // Tested first, so a rotation-only prior keeps the 6 variables even when pStart is set. After
    // that, one NaN coordinate in pStart is enough to select the fixed start state. qStart, vStart
    // and Lstart are not looked at, so they must be filled together with pStart.
    if (prior_.rotationOnly)
        return PoseSolverLayout::PoseOnly;
    if (!prior_.pStart.hasNaN())
        return PoseSolverLayout::PoseVelocitiesAndStartPose;
    return PoseSolverLayout::PoseAndVelocities;
}

Pose3d PoseInertialPriorTerms::initialStartPose() const
{
    // The prior holds the start pose world-from-camera; the solver works camera-from-world.
    const Eigen::Matrix3d r = prior_.qStart.normalized().toRotationMatrix();
    Pose3d worldFromCamera;
    for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 3; ++c)
            worldFromCamera.r(row, c) = r(row, c);
        // Elements 9 to 11 hold the translation. With qStart the identity and pStart = (1, 2, 3),
        // the returned pose has translation (−1, −2, −3).
        worldFromCamera.m[9 + row] = prior_.pStart[row];
    }
    return worldFromCamera.inversed();
}

double PoseInertialPriorTerms::accumulate(const PoseSolverState& state, PoseNormalMatrix& h,
                                          PoseNormalVector& g) const
{
    double cost = 0.0;
    switch (layout()) {
    case PoseSolverLayout::PoseOnly: {
        // The accumulators zero their outputs before filling them, so each case gives them local
        // matrices and adds the result afterwards. Passing h and g directly would erase what the
        // caller has already summed there, which in the 18-variable case the types would not
        // prevent.
        Eigen::Matrix<double, kPoseVariables, kPoseVariables> h6;
        Eigen::Matrix<double, kPoseVariables, 1> g6;
        accumulateRotationPrior(state.pose, prior_, checkJacobians_, &h6, &g6, &cost);
        h.topLeftCorner<kPoseVariables, kPoseVariables>() += h6;
        g.head<kPoseVariables>() += g6;
        break;
    }
    case PoseSolverLayout::PoseAndVelocities: {
        Eigen::Matrix<double, kInertialVariables, kInertialVariables> h12;
        Eigen::Matrix<double, kInertialVariables, 1> g12;
        accumulateInertialResidual(state.pose, state.startVelocity, state.endVelocity, prior_,
                                   checkJacobians_, &h12, &g12, &cost);
        h.topLeftCorner<kInertialVariables, kInertialVariables>() += h12;
        g.head<kInertialVariables>() += g12;
        break;
    }
    case PoseSolverLayout::PoseVelocitiesAndStartPose: {
        Eigen::Matrix<double, kStartPoseVariables, kStartPoseVariables> h18;
        Eigen::Matrix<double, kStartPoseVariables, 1> g18;
        accumulateInertialResidualWithStartPose(state.startPose, state.pose, state.startVelocity,
                                                state.endVelocity, prior_, checkJacobians_, &h18,
                                                &g18, &cost);
        h += h18;
        g += g18;
        break;
    }
    }
    return cost;
}

} // namespace slam
} // namespace bv
