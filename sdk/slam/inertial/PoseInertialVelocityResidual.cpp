// The 12-variable inertial residual of the frame pose optimiser (PoseInertialResiduals.h).

#include "slam/inertial/PoseInertialResiduals.h"

#include "slam/inertial/PoseInertialResidualDefinitions.h"
#include "slam/inertial/PoseJacobianCheck.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/geometry/PoseConversions.h"

namespace bv {
namespace slam {

// Linearises the inertial errors over the end pose and both velocities, while the start rotation
// and position stay fixed inside the prior. Nine residuals over 12 variables give H12 rank 9 at
// most, so the solve needs other terms or damping to fix the remaining directions.
bool accumulateInertialResidual(const Pose3d& T, const Eigen::Vector3d& vStart,
                                const Eigen::Vector3d& vEnd, const PoseInertialPrior& prior,
                                bool checkJacobians, Eigen::Matrix<double, 12, 12>* H12,
                                Eigen::Matrix<double, 12, 1>* g12, double* cost)
{
    const Eigen::Quaterniond q = orthonormalQuaternion(T);
    const Eigen::Vector3d t = translationOf(T);
    Eigen::Matrix<double, kInertialRows, 1> r;
    Eigen::Matrix<double, kInertialRows, kInertialVariables> J;
    differentiate<kInertialRows, kInertialVariables>(
        [&](const auto& x) {
            using S = typename std::decay_t<decltype(x)>::Scalar;
            Eigen::Quaternion<S> qP;
            Vec3<S> tP;
            perturbPose(q, t, Vec3<S>(x.template segment<3>(0)),
                        Vec3<S>(x.template segment<3>(3)), qP, tP);
            // The start velocity enters the position and velocity errors, the end velocity only
            // the latter. Before L9 is applied, with dt = 0.1 the derivative by vStart is −0.1·R
            // in the position rows and −R in the velocity rows, R being the start IMU-from-world
            // rotation.
            return inertialResidual(qP, tP,
                                    Vec3<S>(vStart.cast<S>() + x.template segment<3>(kVStart12)),
                                    Vec3<S>(vEnd.cast<S>() + x.template segment<3>(kVEnd12)),
                                    prior);
        },
        r, J);
    // g12 and cost are untouched on this path and may be null too; with H12 set, both must be
    // valid.
    if (!H12)
        return true;
    H12->setZero();
    g12->setZero();
    *cost = 0.0;
    Eigen::MatrixXd analytic = J;
    applyPoseJacobianTestHook("inertial", analytic);
    J = analytic;
    if (checkJacobians)
        checkInertialJacobian(J, T, vStart, vEnd, prior);
    addNormalEquations<kInertialVariables>(J.transpose() * J, J.transpose() * r, prior.weight,
                                           H12, g12);
    *cost = prior.weight * r.squaredNorm();
    return true;
}

} // namespace slam
} // namespace bv
