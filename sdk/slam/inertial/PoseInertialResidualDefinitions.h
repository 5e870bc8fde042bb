#pragma once

// The residual definitions of the frame pose optimiser's inertial terms (PoseInertialResiduals.h)
// over any scalar, with the forward-mode differentiation that gives their Jacobians. Included only
// by the three files that accumulate one term each (PoseInertialResiduals.cpp: the rotation
// prior; PoseInertialVelocityResidual.cpp: the 12 variables; PoseInertialStartPoseResidual.cpp:
// the 18 variables): each term's derivative instantiates its own Jet size, and the three compile
// in parallel.

#include "slam/inertial/PoseInertialPrior.h"

#include "base/geometry/Pose3.h"
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/QuaternionLogMap.h"

#include <ceres/jet.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <type_traits>

namespace bv {
namespace slam {

// Internal linkage, as in a source of its own: each including file is compiled alone, outside
// the unity batches.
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
} // namespace slam
} // namespace bv
