#pragma once

#include "base/geometry/Pose3.h"

#include <Eigen/Core>

#include <utility>

// Closed-form derivatives for the analytic costs of the window, the pose optimiser and the
// inertial factors. Quaternions are (x, y, z, w), not necessarily of unit length; R(q) is the
// unit-quaternion rotation formula applied to the raw components (rows (1 − 2y² − 2z²,
// 2xy − 2zw, 2xz + 2yw), (2xy + 2zw, 1 − 2x² − 2z², 2yz − 2xw), (2xz − 2yw, 2yz + 2xw,
// 1 − 2x² − 2y²)). A gradient with respect to q lists x, y, z, w in that order.

namespace bv {

using Quaternion4 = Eigen::Vector4d;

// a ⊗ conj(b).
Quaternion4 quatMultiplyConjugate(const Quaternion4& a, const Quaternion4& b);
// conj(b) ⊗ a.
Quaternion4 quatConjugateMultiply(const Quaternion4& a, const Quaternion4& b);
// (x/2, y/2, z/2).
Eigen::Vector3d quatHalfVector(const Quaternion4& q);

// ∂(conj(q)/|q|²)/∂q; rows the components of the inverse.
Eigen::Matrix4d quatInverseJacobian(const Quaternion4& q);
// ∂ω/∂q of the rotation vector ω = h·u, h = 2·atan(|u|/w)/|u| (the series, half-turn and atan
// branches of the quaternion logarithm, thresholds 1e-10 on |u| and |w|); rows ω_x, ω_y, ω_z.
Eigen::Matrix<double, 3, 4> quaternionLogJacobian(const Quaternion4& q);

// Row selectors of quatRowJacobian.
enum class QuatRows { All = 0, Rows12 = 1, Rows02 = 2, Row0 = 3, Row1 = 4, Row2 = 5 };
// ∂/∂q of Σ M_ij·R(q)_ij over the selected rows i.
Quaternion4 quatRowJacobian(const Eigen::Matrix3d& m, const Quaternion4& q, QuatRows rows);

// For a camera point p and projection coefficients a = ∂u/∂px, c = ∂u/∂pz, b = ∂v/∂py,
// d = ∂v/∂pz: the gradients with respect to q of a·(R p)_0 + c·(R p)_2 and of
// b·(R p)_1 + d·(R p)_2.
std::pair<Quaternion4, Quaternion4> projectionRotationJacobian(const Eigen::Vector3d& p, double a,
                                                               double b, double c, double d,
                                                               const Quaternion4& q);
// The same gradients mapped to a rotation increment δ applied as q ⊗ (δ/2, 1): each becomes the
// halved vector part of conj(q) ⊗ g.
std::pair<Eigen::Vector3d, Eigen::Vector3d> projectionLocalRotationJacobian(
    const Eigen::Vector3d& p, double a, double b, double c, double d, const Quaternion4& q);
// Rows u and v with respect to a pose increment (rotation, then translation) applied to the
// camera point as p + φ × p + ρ: (p × J_u, J_u) with J_u = (a, 0, c), and likewise with
// J_v = (0, b, d).
Eigen::Matrix<double, 2, 6> projectionPoseJacobian(const Eigen::Vector3d& p, double a, double b,
                                                   double c, double d);

// ∂/∂(Ax, Ay, Bx, By) of the signed distance N/|B − A| of p from the line through A and B,
// N = (px − Ax)·Dy − (py − Ay)·Dx with D = B − A.
Eigen::Vector4d pointLineDistanceJacobian(const Eigen::Vector2d& p, const Eigen::Vector2d& a,
                                          const Eigen::Vector2d& b);

// The 4x6 Jacobian of the pixel positions of two points with respect to a pose increment
// (rotation, then translation): P_k the pinhole Jacobians at the camera points X_k, S_k =
// [−[V_k]×, I] with V_k = T·W_k. When X1 differs from its reference Y1 (X1 is then the
// reflection 2·W2 − W1 of the first point through the second), rows 0 and 1 are P1·(2·S2 − S1)
// and rows 2 and 3 P2·S2; otherwise, when X2 differs from Y2, P1·S1 and P2·(2·S1 − S2);
// otherwise P1·S1 and P2·S2. A NaN coordinate counts as a difference.
Eigen::Matrix<double, 4, 6> lineEndpointsProjectionJacobian(
    double fx, double fy, const Eigen::Vector3d& x1, const Eigen::Vector3d& x2,
    const Eigen::Vector3d& y1, const Eigen::Vector3d& y2, const Eigen::Vector3d& w1,
    const Eigen::Vector3d& w2, const Pose3d& pose);

} // namespace bv
