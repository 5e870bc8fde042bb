#include "slam/window/RelativePoseCosts.h"

#include <Eigen/Core>

#include <cmath>

namespace bv {
namespace slam {

namespace {

// The 3 × 3 matrix of the map x ↦ x + w·s + u × s, s = 2·(u × x), that Se3Pose applies with a
// quaternion (u, w) as stored: I + 2w·[u]× + 2·[u]×², the rotation of q/|q| only when |q| = 1.
Eigen::Matrix3d storedRotationOf(const double* q)
{
    const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
    Eigen::Matrix3d r;
    r << 1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz), 2 * (qx * qz + qw * qy),
        2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx),
        2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy);
    return r;
}

// The rotation of q/|q| from the stored map S of q and n2 = |q|²: S = I + n2·(R − I).
Eigen::Matrix3d unitRotationFromStored(const Eigen::Matrix3d& stored, double n2)
{
    Eigen::Matrix3d r = (stored - Eigen::Matrix3d::Identity()) * (1.0 / n2);
    r.diagonal().array() += 1.0;
    return r;
}

// J_l⁻¹(ω) = I − ½[ω]× + c·[ω]×² with c = 1/θ² − (1 + cos θ)/(2θ sin θ), θ = |ω|, its series
// near the identity. ω is the rotation vector of the quaternion q (quaternionLogMap), so
// (1 + cos θ)/sin θ = cot(θ/2) = |w|/|v| for q = (v, w): no trigonometric call. At a half turn
// the cotangent vanishes and c = 1/θ².
Eigen::Matrix3d inverseLeftJacobianOf(const Eigen::Vector3d& omega, const double* q)
{
    const double theta2 = omega.squaredNorm();
    Eigen::Matrix3d w;
    w << 0.0, -omega.z(), omega.y(), omega.z(), 0.0, -omega.x(), -omega.y(), omega.x(), 0.0;
    double c;
    if (theta2 < 1e-10) {
        c = 1.0 / 12.0 + theta2 / 720.0;
    } else {
        const double theta = std::sqrt(theta2);
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        c = 1.0 / theta2 - std::abs(q[3]) / (2.0 * theta * n);
    }
    Eigen::Matrix3d j = c * (w * w) - 0.5 * w;
    j.diagonal().array() += 1.0;
    return j;
}

// The 6 × 7 ambient Jacobian of one block, sign · (rotation rows M1, translation rows M3 by the
// quaternion through 2·Qᵀ; translation rows M2·Sᵀ by the translation), Q the block's plus
// Jacobian quaternion rows without their factor ½ and S its stored rotation map.
void writeEdgeAmbient(const double* block, const Eigen::Matrix3d& stored, double sign,
                      const Eigen::Matrix3d& byPhiRotation, const Eigen::Matrix3d& byPhiTranslation,
                      const Eigen::Matrix3d& byRhoTranslation, double* jacobian)
{
    const double qx = block[0], qy = block[1], qz = block[2], qw = block[3];
    Eigen::Matrix<double, 3, 4> quaternionColumns; // 2·Qᵀ
    quaternionColumns << qw, qz, -qy, -qx, -qz, qw, qx, -qy, qy, -qx, qw, -qz;
    quaternionColumns *= 2.0 * sign;
    Eigen::Map<Eigen::Matrix<double, 6, 7, Eigen::RowMajor>> out(jacobian);
    out.topLeftCorner<3, 4>().noalias() = byPhiRotation * quaternionColumns;
    out.bottomLeftCorner<3, 4>().noalias() = byPhiTranslation * quaternionColumns;
    out.topRightCorner<3, 3>().setZero();
    out.bottomRightCorner<3, 3>().noalias() = sign * (byRhoTranslation * stored.transpose());
}

} // namespace

// One pass for the residuals and both Jacobians. The rotation residual is the rotation vector
// of q_B·conj(q_A)·q_inv, which quaternionLogMap gives alike for every positive multiple of the
// quaternion: the product is taken unnormalised, where RelativePoseCost renormalises it and
// divides conj(q_A) by |q_A|. The translation residual comes from the blocks' rotation maps,
// formed once: t_E = t_B − S_B·R_Aᵀ·t_A.
bool RelativePoseEdgeCost::Evaluate(double const* const* parameters, double* residuals,
                                    double** jacobians) const
{
    const double* first = parameters[0];
    const double* second = parameters[1];
    const RelativePoseCost& m = m_residuals;

    const double firstNorm2 =
        first[0] * first[0] + first[1] * first[1] + first[2] * first[2] + first[3] * first[3];
    const Eigen::Matrix3d storedA = storedRotationOf(first);
    const Eigen::Matrix3d storedB = storedRotationOf(second);
    const Eigen::Vector3d ta(first[4], first[5], first[6]);
    // R_Aᵀ·t_A = t_A + (S_Aᵀ·t_A − t_A)/|q_A|².
    const Eigen::Vector3d v = ta + (storedA.transpose() * ta - ta) * (1.0 / firstNorm2);
    const Eigen::Vector3d translation = Eigen::Vector3d(second[4], second[5], second[6]) - storedB * v;

    // p = q_B·conj(q_A), then q = p·q_inv.
    const double bx = second[0], by = second[1], bz = second[2], bw = second[3];
    const double ax = -first[0], ay = -first[1], az = -first[2], aw = first[3];
    const double pw = bw * aw - bx * ax - by * ay - bz * az;
    const double px = bw * ax + bx * aw + by * az - bz * ay;
    const double py = bw * ay + by * aw + bz * ax - bx * az;
    const double pz = bw * az + bz * aw + bx * ay - by * ax;
    const double* c = m.inverseRotation;
    const double q[4] = {pw * c[0] + px * c[3] + py * c[2] - pz * c[1],
                         pw * c[1] + py * c[3] + pz * c[0] - px * c[2],
                         pw * c[2] + pz * c[3] + px * c[1] - py * c[0],
                         pw * c[3] - px * c[0] - py * c[1] - pz * c[2]};
    const Eigen::Vector3d omega = quaternionLogMap(q);
    for (int i = 0; i < 3; ++i) {
        residuals[i] = m.rotationWeights[i] * omega[i];
        residuals[3 + i] = m.translationWeights[i] * (translation[i] - m.translation[i]);
    }
    if (!jacobians || (!jacobians[0] && !jacobians[1]))
        return true;

    const double secondNorm2 =
        second[0] * second[0] + second[1] * second[1] + second[2] * second[2] + second[3] * second[3];
    const Eigen::Matrix3d rotationB = unitRotationFromStored(storedB, secondNorm2);
    const Eigen::Vector3d rotationWeights(m.rotationWeights);
    const Eigen::Vector3d translationWeights(m.translationWeights);
    const Eigen::Matrix3d byPhiRotation =
        rotationWeights.asDiagonal() * (inverseLeftJacobianOf(omega, q) * rotationB);
    const Eigen::Matrix3d byRhoTranslation = translationWeights.asDiagonal() * rotationB;
    Eigen::Matrix3d skewV;
    skewV << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    const Eigen::Matrix3d byPhiTranslation = byRhoTranslation * skewV;

    if (jacobians[1])
        writeEdgeAmbient(second, storedB, 1.0, byPhiRotation, byPhiTranslation, byRhoTranslation,
                         jacobians[1]);
    if (jacobians[0])
        writeEdgeAmbient(first, storedA, -1.0, byPhiRotation, byPhiTranslation, byRhoTranslation,
                         jacobians[0]);
    return true;
}

} // namespace slam
} // namespace bv
