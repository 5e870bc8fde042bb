#include "slam/inertial/PoseInertialResiduals.h"

#include "slam/inertial/PoseJacobianCheck.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/QuaternionLogMap.h"

#include <ceres/jet.h>

#include <Eigen/Geometry>

namespace bv {
namespace slam {

namespace {

template <typename S>
using Vec3 = Eigen::Matrix<S, 3, 1>;
template <typename S>
using Mat3 = Eigen::Matrix<S, 3, 3>;

constexpr int kRotationRows = 3;
constexpr int kInertialRows = 9;
constexpr int kStartPoseRows = 18;
constexpr int kPoseVariables = 6;
constexpr int kInertialVariables = 12;
constexpr int kStartPoseVariables = 18;
// Variable offsets of the two inertial layouts (PoseInertialPrior.h).
constexpr int kVStart12 = 6;
constexpr int kVEnd12 = 9;
constexpr int kVEnd18 = 6;
constexpr int kStartRotation18 = 9;
constexpr int kStartTranslation18 = 12;
constexpr int kVStart18 = 15;

Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = pose.r(r, c);
    return m;
}

Eigen::Vector3d translationOf(const Pose3d& pose)
{
    return Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

// The IMU position in the world of a camera-from-world pose (q, t): −R_Aᵀ·t_A with
// A = T_IC·(q, t).
template <typename S>
Vec3<S> imuPosition(const Eigen::Quaternion<S>& q, const Vec3<S>& t, const PoseInertialPrior& p)
{
    const Mat3<S> rIC = rotationOf(p.T_IC).cast<S>();
    const Mat3<S> rA = rIC * q.toRotationMatrix();
    const Vec3<S> tA = rIC * t + translationOf(p.T_IC).cast<S>();
    return -(rA.transpose() * tA);
}

template <typename S>
Vec3<S> rotationPrior(const Eigen::Quaternion<S>& q, const PoseInertialPrior& p)
{
    const Eigen::Quaternion<S> e = p.qIC.cast<S>() * q * p.qPred.cast<S>();
    return p.L3.cast<S>() * quaternionLogMap(e);
}

template <typename S>
Eigen::Matrix<S, 9, 1> inertialResidual(const Eigen::Quaternion<S>& q, const Vec3<S>& t,
                                        const Vec3<S>& vStart, const Vec3<S>& vEnd,
                                        const PoseInertialPrior& p)
{
    const Mat3<S> rIW = p.qIWstart.toRotationMatrix().cast<S>();
    const Vec3<S> pEnd = imuPosition(q, t, p);
    Eigen::Matrix<S, 9, 1> e;
    e.template segment<3>(0) = quaternionLogMap(Eigen::Quaternion<S>(p.qIC.cast<S>() * q * p.qPred.cast<S>()));
    e.template segment<3>(3) =
        rIW * (pEnd - p.pPred.cast<S>() - S(p.dt) * vStart) - p.deltaP.cast<S>();
    e.template segment<3>(6) = rIW * (vEnd - vStart - p.gdt.cast<S>()) - p.deltaV.cast<S>();
    return p.L9.cast<S>() * e;
}

template <typename S>
Eigen::Matrix<S, 18, 1> inertialStartResidual(const Eigen::Quaternion<S>& qS, const Vec3<S>& tS,
                                              const Eigen::Quaternion<S>& q, const Vec3<S>& t,
                                              const Vec3<S>& vStart, const Vec3<S>& vEnd,
                                              const PoseInertialPrior& p)
{
    constexpr double kHalf = 0.5;
    const Eigen::Quaternion<S> qIC = p.qIC.cast<S>();
    const Mat3<S> rIWs = rotationOf(p.T_IC).cast<S>() * qS.toRotationMatrix();
    const Vec3<S> g = p.gravity.cast<S>();
    const S dt(p.dt);
    Eigen::Matrix<S, 9, 1> e;
    e.template segment<3>(0) = quaternionLogMap(Eigen::Quaternion<S>(
        qIC * q * qS.conjugate() * qIC.conjugate() * p.deltaR.cast<S>()));
    e.template segment<3>(3) = rIWs * (imuPosition(q, t, p) - imuPosition(qS, tS, p) -
                                       S(kHalf) * g * dt * dt - dt * vStart) -
                               p.deltaP.cast<S>();
    e.template segment<3>(6) = rIWs * (vEnd - vStart - dt * g) - p.deltaV.cast<S>();
    Eigen::Matrix<S, 9, 1> s;
    s.template segment<3>(0) = quaternionLogMap(Eigen::Quaternion<S>(qS * p.qStart.cast<S>()));
    s.template segment<3>(3) = -(qS.toRotationMatrix().transpose() * tS) - p.pStart.cast<S>();
    s.template segment<3>(6) = vStart - p.vStart.cast<S>();
    Eigen::Matrix<S, 18, 1> r;
    r.template head<9>() = p.L9.cast<S>() * e;
    r.template tail<9>() = p.Lstart.cast<S>() * s;
    return r;
}

// A pose (q, t) after the left increment (w, d): Exp(w)·q, R(Exp(w))·t + d.
template <typename S>
void perturbPose(const Eigen::Quaterniond& q, const Eigen::Vector3d& t, const Vec3<S>& w,
                 const Vec3<S>& d, Eigen::Quaternion<S>& qOut, Vec3<S>& tOut)
{
    Eigen::Quaternion<S> step;
    quaternionExpMap(step, w);
    qOut = step * q.cast<S>();
    tOut = step.toRotationMatrix() * t.cast<S>() + d;
}

// Residuals and Jacobian of f over N variables at a zero increment.
template <int R, int N, typename F>
void differentiate(const F& f, Eigen::Matrix<double, R, 1>& r, Eigen::Matrix<double, R, N>& J)
{
    using Jet = ceres::Jet<double, N>;
    Eigen::Matrix<Jet, N, 1> x;
    for (int i = 0; i < N; ++i)
        x[i] = Jet(0.0, i);
    const Eigen::Matrix<Jet, R, 1> y = f(x);
    for (int k = 0; k < R; ++k) {
        r[k] = y[k].a;
        J.row(k) = y[k].v.transpose();
    }
}

template <int N>
void addNormalEquations(const Eigen::Matrix<double, N, N>& jtj, const Eigen::Matrix<double, N, 1>& jtr,
                        double weight, Eigen::Matrix<double, N, N>* H, Eigen::Matrix<double, N, 1>* g)
{
    *H += weight * jtj;
    *g += weight * jtr;
}

} // namespace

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
    H6->topLeftCorner<3, 3>() += prior.weight * J.transpose() * J;
    g6->head<3>() += prior.weight * J.transpose() * r;
    *cost = prior.weight * r.squaredNorm();
    return true;
}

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
            return inertialResidual(qP, tP,
                                    Vec3<S>(vStart.cast<S>() + x.template segment<3>(kVStart12)),
                                    Vec3<S>(vEnd.cast<S>() + x.template segment<3>(kVEnd12)),
                                    prior);
        },
        r, J);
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

PoseInertialPriorTerms::PoseInertialPriorTerms(const PoseInertialPrior& prior, bool checkJacobians)
    : prior_(prior), checkJacobians_(checkJacobians)
{
}

PoseSolverLayout PoseInertialPriorTerms::layout() const
{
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
