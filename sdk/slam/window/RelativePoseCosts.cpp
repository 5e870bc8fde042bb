#include "slam/window/RelativePoseCosts.h"

#include <Eigen/Core>

#include <cmath>

namespace bv {
namespace slam {

namespace {

Eigen::Matrix3d edgeSkew(const Eigen::Vector3d& v)
{
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

// R(q) as the manifold's plus Jacobian writes it (the quaternion as stored).
Eigen::Matrix3d edgeRotationOf(const double* q)
{
    const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
    Eigen::Matrix3d r;
    r << 1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz), 2 * (qx * qz + qw * qy),
        2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx),
        2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy);
    return r;
}

// The rotation of a quaternion normalised first.
Eigen::Matrix3d edgeUnitRotationOf(const double* q)
{
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double unit[4] = {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
    return edgeRotationOf(unit);
}

// J_l⁻¹(ω) = I − ½[ω]× + (1/θ² − (1 + cos θ)/(2θ sin θ))·[ω]×², its series near the identity.
Eigen::Matrix3d edgeInverseLeftJacobian(const Eigen::Vector3d& omega)
{
    const double theta2 = omega.squaredNorm();
    const Eigen::Matrix3d w = edgeSkew(omega);
    double c;
    if (theta2 < 1e-10) {
        c = 1.0 / 12.0 + theta2 / 720.0;
    } else {
        const double theta = std::sqrt(theta2);
        const double s = std::sin(theta);
        c = std::abs(s) < 1e-12 ? 1.0 / theta2
                                : 1.0 / theta2 - (1.0 + std::cos(theta)) / (2.0 * theta * s);
    }
    return Eigen::Matrix3d::Identity() - 0.5 * w + c * w * w;
}

// Writes the 6 × 7 ambient Jacobian of one block from its tangent columns (ρ: 6 × 3, φ: 6 × 3).
void writeEdgeAmbient(const double* block, const Eigen::Matrix<double, 6, 3>& byRho,
                  const Eigen::Matrix<double, 6, 3>& byPhi, double* jacobian)
{
    const double qx = block[0], qy = block[1], qz = block[2], qw = block[3];
    // The quaternion rows of the plus Jacobian (4 × 3) and the pseudo-inverse factor 4 of their
    // orthogonal halves.
    Eigen::Matrix<double, 4, 3> quaternionRows;
    quaternionRows << qw, -qz, qy, qz, qw, -qx, -qy, qx, qw, -qx, -qy, -qz;
    quaternionRows *= 0.5;
    const Eigen::Matrix<double, 6, 4> byQuaternion = 4.0 * byPhi * quaternionRows.transpose();
    const Eigen::Matrix<double, 6, 3> byTranslation = byRho * edgeRotationOf(block).transpose();
    Eigen::Map<Eigen::Matrix<double, 6, 7, Eigen::RowMajor>> out(jacobian);
    out.leftCols<4>() = byQuaternion;
    out.rightCols<3>() = byTranslation;
}

} // namespace

bool RelativePoseEdgeCost::Evaluate(double const* const* parameters, double* residuals,
                                    double** jacobians) const
{
    const double* first = parameters[0];
    const double* second = parameters[1];
    const Eigen::Vector3d omega = m_residuals.residualsOf(first, second, residuals);
    if (!jacobians || (!jacobians[0] && !jacobians[1]))
        return true;

    const Eigen::Vector3d rotationWeights(m_residuals.rotationWeights);
    const Eigen::Vector3d translationWeights(m_residuals.translationWeights);

    const Eigen::Matrix3d rotationB = edgeUnitRotationOf(second);
    const Eigen::Matrix3d rotationA = edgeUnitRotationOf(first);
    const Eigen::Vector3d v = rotationA.transpose() * Eigen::Vector3d(first[4], first[5], first[6]);
    const Eigen::Matrix3d rotationByPhi = rotationWeights.asDiagonal() * edgeInverseLeftJacobian(omega) * rotationB;
    const Eigen::Matrix3d translationByRho = translationWeights.asDiagonal() * rotationB;
    const Eigen::Matrix3d translationByPhi = translationByRho * edgeSkew(v);

    Eigen::Matrix<double, 6, 3> byRho = Eigen::Matrix<double, 6, 3>::Zero();
    Eigen::Matrix<double, 6, 3> byPhi;
    if (jacobians[1]) {
        byRho.bottomRows<3>() = translationByRho;
        byPhi.topRows<3>() = rotationByPhi;
        byPhi.bottomRows<3>() = translationByPhi;
        writeEdgeAmbient(second, byRho, byPhi, jacobians[1]);
    }
    if (jacobians[0]) {
        byRho.bottomRows<3>() = -translationByRho;
        byPhi.topRows<3>() = -rotationByPhi;
        byPhi.bottomRows<3>() = -translationByPhi;
        writeEdgeAmbient(first, byRho, byPhi, jacobians[0]);
    }
    return true;
}

} // namespace slam
} // namespace bv
