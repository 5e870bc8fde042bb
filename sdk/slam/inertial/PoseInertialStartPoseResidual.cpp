// The 18-variable inertial residual with the start pose (PoseInertialResiduals.h).

#include "slam/inertial/PoseInertialResiduals.h"

#include "slam/inertial/PoseInertialResidualDefinitions.h"
#include "slam/inertial/PoseJacobianCheck.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/geometry/PoseConversions.h"

namespace bv {
namespace slam {

// Linearises the inertial errors with the start pose free as well, so one system moves both poses
// and both velocities. Each pose is perturbed on the left around its current value, and the jets
// carry all 18 increments through the shared residual in one pass. The nine motion errors alone
// could give H18 rank 9 at most; the nine start-state rows are what allow it to reach 18.
bool accumulateInertialResidualWithStartPose(const Pose3d& Tstart, const Pose3d& T,
                                             const Eigen::Vector3d& vStart,
                                             const Eigen::Vector3d& vEnd,
                                             const PoseInertialPrior& prior, bool checkJacobians,
                                             Eigen::Matrix<double, 18, 18>* H18,
                                             Eigen::Matrix<double, 18, 1>* g18, double* cost)
{
    const Eigen::Quaterniond q = orthonormalQuaternion(T);
    const Eigen::Vector3d t = translationOf(T);
    const Eigen::Quaterniond qS = orthonormalQuaternion(Tstart);
    const Eigen::Vector3d tS = translationOf(Tstart);
    Eigen::Matrix<double, kStartPoseRows, 1> r;
    Eigen::Matrix<double, kStartPoseRows, kStartPoseVariables> J;
    differentiate<kStartPoseRows, kStartPoseVariables>(
        [&](const auto& x) {
            using S = typename std::decay_t<decltype(x)>::Scalar;
            Eigen::Quaternion<S> qP, qSP;
            Vec3<S> tP, tSP;
            perturbPose(q, t, Vec3<S>(x.template segment<3>(0)),
                        Vec3<S>(x.template segment<3>(3)), qP, tP);
            perturbPose(qS, tS, Vec3<S>(x.template segment<3>(kStartRotation18)),
                        Vec3<S>(x.template segment<3>(kStartTranslation18)), qSP, tSP);
            // The argument order differs from the variable order: the residual takes the start
            // state's pose and velocity first, while in x the end velocity (6 to 8) comes before
            // the start pose (9 to 14) and the start velocity (15 to 17). Swapping the two offsets
            // would still compile.
            return inertialStartResidual(
                qSP, tSP, qP, tP, Vec3<S>(vStart.cast<S>() + x.template segment<3>(kVStart18)),
                Vec3<S>(vEnd.cast<S>() + x.template segment<3>(kVEnd18)), prior);
        },
        r, J);
    if (!H18)
        return true;
    H18->setZero();
    g18->setZero();
    *cost = 0.0;
    // The check and the sums below use whatever the hook leaves in this copy, which must stay
    // 18×18 to fit J.
    Eigen::MatrixXd analytic = J;
    applyPoseJacobianTestHook("inertialStartPose", analytic);
    J = analytic;
    if (checkJacobians)
        checkInertialJacobianWithStartPose(J, Tstart, T, vStart, vEnd, prior);
    addNormalEquations<kStartPoseVariables>(J.transpose() * J, J.transpose() * r, prior.weight,
                                            H18, g18);
    *cost = prior.weight * r.squaredNorm();
    return true;
}

} // namespace slam
} // namespace bv
