/*
 * Two analytic Ceres costs that compare a camera pose being optimised with what IMU preintegration
 * predicts from a fixed start frame. Both constructors turn the start camera pose into an IMU pose
 * and precompute the terms that do not depend on the parameters; Evaluate then forms the error,
 * multiplies it by a square-root information matrix and fills the requested Jacobians.
 * PoseRotationPriorCost constrains rotation only, while PoseInertialCost adds position and
 * velocity and takes the start and end velocities as further blocks. Both share the quaternion
 * helpers at the top, which differentiate with respect to the four raw quaternion components.
 */
#include "slam/inertial/PoseInertialCosts.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/QuaternionJacobians.h"
#include "slam/geometry/QuaternionLogMap.h"
#include "slam/records/ImuPreintegration.h"

namespace bv {
namespace slam {

namespace {

using PriorJacobian3x7 = Eigen::Matrix<double, 3, 7, Eigen::RowMajor>;
using InertialJacobian9x7 = Eigen::Matrix<double, 9, 7, Eigen::RowMajor>;
using InertialJacobian9x3 = Eigen::Matrix<double, 9, 3, Eigen::RowMajor>;

// Eigen's constructor takes w first, while the blocks store x, y, z, w. Nothing is normalised
// here.
Eigen::Quaterniond inertialQuaternion(const double* xyzw)
{
    return Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
}

Eigen::Quaterniond inertialQuaternion(const Eigen::Vector4d& xyzw)
{
    return inertialQuaternion(xyzw.data());
}

// The unit rotation of a rigid pose (made orthonormal first) and its translation.
Se3Pose<double> unitPoseBlock(const Pose3d& pose)
{
    return toQuaternionTranslation(pose);
}

Eigen::Vector3d blockTranslation(const Se3Pose<double>& pose)
{
    return {pose.values[4], pose.values[5], pose.values[6]};
}

// The world-from-IMU pose at the start frame: startCamera·imuFromCamera⁻¹.
Se3Pose<double> startImuPose(const Pose3d& startCamera, const Pose3d& imuFromCamera)
{
    return unitPoseBlock(startCamera * imuFromCamera.inversed());
}

// Rows of the Log Jacobian at c mapped to the middle factor q of c = a ⊗ q ⊗ b:
// row i = conj(a) ⊗ (row i of ∂Log/∂c) ⊗ conj(b), the exact derivative for unit a and b.
Eigen::Matrix<double, 3, 4> logJacobianByMiddleFactor(const Eigen::Quaterniond& a,
                                                      const Eigen::Quaterniond& c,
                                                      const Eigen::Quaterniond& b)
{
    // The derivative's columns follow the x, y, z, w order of coeffs(), which is also the order of
    // the parameter block.
    const Eigen::Matrix<double, 3, 4> jl = quaternionLogJacobian(Quaternion4(c.coeffs()));
    Eigen::Matrix<double, 3, 4> out;
    const Eigen::Quaterniond aConj = a.conjugate(), bConj = b.conjugate();
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector4d row = jl.row(i).transpose();
        // Multiplying by a quaternion is linear, and its transpose is multiplication by the
        // conjugate. Each row can therefore be pulled back with two quaternion products in place
        // of 4×4 matrices.
        out.row(i) = (aConj * inertialQuaternion(row) * bConj).coeffs().transpose();
    }
    return out;
}

// ∂(R(p)·d)/∂p for the raw components p = (u, w) of the unit-quaternion formula
// R(p)·d = d + 2w·(u × d) + 2·u × (u × d).
Eigen::Matrix<double, 3, 4> rotatedVectorJacobian(const Eigen::Quaterniond& p,
                                                  const Eigen::Vector3d& d)
{
    const Eigen::Vector3d u = p.vec();
    const double w = p.w();
    Eigen::Matrix3d skewD;
    // skewD·x equals d × x, so the derivative of 2w·(u × d) by u is -2w·skewD. The other bracket
    // comes from rewriting u × (u × d) as u·(u·d) - d·(u·u). At the identity, u = 0 and w = 1, the
    // result is -2·skewD and a zero last column.
    skewD << 0.0, -d.z(), d.y(), d.z(), 0.0, -d.x(), -d.y(), d.x(), 0.0;
    Eigen::Matrix<double, 3, 4> out;
    out.leftCols<3>() = -2.0 * w * skewD + 2.0 * (u.dot(d) * Eigen::Matrix3d::Identity() +
                                                  u * d.transpose() - 2.0 * d * u.transpose());
    out.col(3) = 2.0 * u.cross(d);
    return out;
}

} // namespace

PoseRotationPriorCost::PoseRotationPriorCost(const Pose3d& startCamera,
                                             const Pose3d& imuFromCamera,
                                             const ImuPreintegration& preintegration,
                                             double weight)
{
    const Se3Pose<double> start = startImuPose(startCamera, imuFromCamera);
    // The predicted world-from-IMU rotation at the end frame: the start rotation followed by the
    // preintegrated one.
    qPred_ = inertialQuaternion(start.values) *
             inertialQuaternion(preintegration.deltaRotation.data());
    qIC_ = inertialQuaternion(unitPoseBlock(imuFromCamera).values);
    w3_ = weight *
          Eigen::Map<const Eigen::Matrix3d>(preintegration.rotationSqrtInformation1.data());
}

bool PoseRotationPriorCost::Evaluate(const double* const* parameters, double* residuals,
                                     double** jacobians) const
{
    const Eigen::Quaterniond q = inertialQuaternion(parameters[0]);
    // Chains IMU-from-camera, camera-from-world and the predicted world-from-IMU rotation. When
    // the pose agrees with the prediction the product is the identity rotation and the error
    // vanishes.
    const Eigen::Quaterniond c = qIC_ * q * qPred_;
    Eigen::Map<Eigen::Vector3d> r(residuals);
    r = w3_ * quaternionLogMap(c);
    // Ceres passes null for the whole array or for a single block when it needs no derivative. The
    // last three columns stay zero because the translation does not enter this cost.
    if (jacobians && jacobians[0]) {
        PriorJacobian3x7 j = PriorJacobian3x7::Zero();
        j.leftCols<4>() = logJacobianByMiddleFactor(qIC_, c, qPred_);
        Eigen::Map<PriorJacobian3x7> out(jacobians[0]);
        out = w3_ * j;
    }
    return true;
}

// Keeps a pointer to the preintegration record, which must outlive the cost. Evaluate reads the
// deltas and times from it on each call, whereas the weights and gravity terms are fixed here, so
// the record must not change afterwards.
PoseInertialCost::PoseInertialCost(const Pose3d& startCamera, const Pose3d& imuFromCamera,
                                   const Eigen::Vector3d& gravity,
                                   const ImuPreintegration& preintegration, double weight)
    : preintegration_(&preintegration)
{
    const Se3Pose<double> start = startImuPose(startCamera, imuFromCamera);
    qWIs_ = inertialQuaternion(start.values);
    qIWs_ = inertialQuaternion(start.inverse().values);
    const Se3Pose<double> imuCamera = unitPoseBlock(imuFromCamera);
    qIC_ = inertialQuaternion(imuCamera.values);
    // The IMU's origin in camera coordinates, needed to get the IMU position from the camera pose.
    tCI_ = blockTranslation(imuCamera.inverse());
    const double dt = preintegration.endTime - preintegration.startTime;
    // Holds the part of the predicted position that is independent of velocity. For dt = 0.1 and
    // gravity (0, 0, -9.81), the gravity term is -0.04905 along z and gdt_ is -0.981.
    pPred_ = blockTranslation(start) + 0.5 * gravity * dt * dt;
    gdt_ = gravity * dt;
    w9_ = weight * Eigen::Map<const Eigen::Matrix<double, 9, 9>>(
                       preintegration.sqrtInformation1.data());
}

bool PoseInertialCost::Evaluate(const double* const* parameters, double* residuals,
                                double** jacobians) const
{
    const ImuPreintegration& record = *preintegration_;
    const Eigen::Quaterniond q = inertialQuaternion(parameters[0]);
    const Eigen::Vector3d t(parameters[0][4], parameters[0][5], parameters[0][6]);
    const Eigen::Map<const Eigen::Vector3d> vs(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> ve(parameters[2]);

    // q⁻¹ = conj(q)/|q|²; a zero quaternion gives zero, so the position ignores the rotation.
    const double norm2 = q.squaredNorm();
    const Eigen::Quaterniond qInverse =
        norm2 > 0.0 ? Eigen::Quaterniond(q.conjugate().coeffs() / norm2)
                    : Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
    const Eigen::Quaterniond deltaRotation = inertialQuaternion(record.deltaRotation.data());
    const Eigen::Quaterniond predicted = qWIs_ * deltaRotation;
    const Eigen::Quaterniond c = qIC_ * q * predicted;
    const Eigen::Matrix3d rStart = qIWs_.toRotationMatrix();
    // toRotationMatrix does not normalise; it evaluates the same polynomial that
    // rotatedVectorJacobian differentiates, so value and derivative match even away from unit
    // norm.
    const Eigen::Matrix3d rInverse = qInverse.toRotationMatrix();
    const Eigen::Vector3d d = tCI_ - t;
    // Inverts the camera-from-world transform at the IMU origin, giving the IMU's world position
    // at the end frame.
    const Eigen::Vector3d p = rInverse * d;
    const double dt = record.endTime - record.startTime;
    const Eigen::Map<const Eigen::Vector3d> deltaPosition(record.deltaPosition.data());
    const Eigen::Map<const Eigen::Vector3d> deltaVelocity(record.deltaVelocity.data());

    // Rows are rotation, position, velocity, and must keep the order of the 9×9 square-root
    // information. The last two are rotated into the start IMU frame, where the preintegrated
    // deltas live. An IMU at rest with the gravity above and an identity start rotation gives a
    // position term of +0.04905 before deltaPosition is subtracted.
    Eigen::Matrix<double, 9, 1> e;
    e.segment<3>(0) = quaternionLogMap(c);
    e.segment<3>(3) = rStart * (p - pPred_ - dt * vs) - deltaPosition;
    e.segment<3>(6) = rStart * (ve - vs - gdt_) - deltaVelocity;
    Eigen::Map<Eigen::Matrix<double, 9, 1>> r(residuals);
    r = w9_ * e;

    if (!jacobians)
        return true;
    if (jacobians[0]) {
        InertialJacobian9x7 j = InertialJacobian9x7::Zero();
        j.block<3, 4>(0, 0) = logJacobianByMiddleFactor(qIC_, c, predicted);
        // Chain rule through the inverse: the rotated vector by q⁻¹, then q⁻¹ by q. For a zero
        // quaternion the block stays zero, matching the constant rotation used in the residual.
        if (norm2 > 0.0)
            j.block<3, 4>(3, 0) = rStart * rotatedVectorJacobian(qInverse, d) *
                                  quatInverseJacobian(Quaternion4(q.coeffs()));
        // The position depends on t through tCI_ - t, hence the minus sign.
        j.block<3, 3>(3, 4) = -rStart * rInverse;
        Eigen::Map<InertialJacobian9x7> out(jacobians[0]);
        out = w9_ * j;
    }
    if (jacobians[1]) {
        InertialJacobian9x3 j = InertialJacobian9x3::Zero();
        // The start velocity enters both the position error, scaled by dt, and the velocity error.
        // Rotation rows stay zero until the weighting, which can mix rows.
        j.block<3, 3>(3, 0) = -dt * rStart;
        j.block<3, 3>(6, 0) = -rStart;
        Eigen::Map<InertialJacobian9x3> out(jacobians[1]);
        out = w9_ * j;
    }
    if (jacobians[2]) {
        InertialJacobian9x3 j = InertialJacobian9x3::Zero();
        // The end velocity appears in the velocity error alone.
        j.block<3, 3>(6, 0) = rStart;
        Eigen::Map<InertialJacobian9x3> out(jacobians[2]);
        out = w9_ * j;
    }
    return true;
}

} // namespace slam
} // namespace bv
