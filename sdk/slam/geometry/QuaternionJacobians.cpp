/*
 * Hand-derived derivatives for quaternions, projected points and image lines, with quaternions
 * ordered x, y, z, w. The rotation chain starts from the derivative of the matrix formula, weights
 * it by rows into a quaternion gradient, and can then reduce that to three local rotation
 * components. The pose Jacobians instead use a small motion applied on the left of an already
 * transformed point. Their columns put rotation before translation, the reverse of the Se3Pose
 * tangent.
 */
#include "slam/geometry/QuaternionJacobians.h"

#include "slam/geometry/PoseLogarithm.h"

#include <cmath>
#include <stdexcept>

namespace bv {

namespace {

using Matrix3 = Eigen::Matrix3d;
using Vector3 = Eigen::Vector3d;

// ∂R(q)/∂x, ∂y, ∂z, ∂w of the raw rotation formula.
void rotationDerivatives(const Quaternion4& q, Matrix3 d[4])
{
    // The formula is differentiated as it stands, with a diagonal such as 1 − 2y² − 2z² and no
    // normalisation, so w has no effect on the diagonal.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    d[0] << 0, 2 * y, 2 * z, 2 * y, -4 * x, -2 * w, 2 * z, 2 * w, -4 * x;
    d[1] << -4 * y, 2 * x, 2 * w, 2 * x, 0, 2 * z, -2 * w, 2 * z, -4 * y;
    d[2] << -4 * z, -2 * w, 2 * x, 2 * w, -4 * z, 2 * y, 2 * x, 2 * y, 0;
    d[3] << 0, -2 * z, 2 * y, 2 * z, 0, -2 * x, -2 * y, 2 * x, 0;
}

// Derivative of (fx·X/Z, fy·Y/Z) by the camera-frame point. The principal point is a constant
// offset and drops out; Z must not be zero.
Eigen::Matrix<double, 2, 3> pinholeJacobian(double fx, double fy, const Vector3& x)
{
    const double z = x.z();
    Eigen::Matrix<double, 2, 3> p;
    p << fx / z, 0.0, -fx * x.x() / (z * z), 0.0, fy / z, -fy * x.y() / (z * z);
    return p;
}

// Derivative of v + ω×v + τ by (ω, τ) at zero, which is [−[v]ₓ | I], with v already in the target
// frame.
Eigen::Matrix<double, 3, 6> incrementJacobian(const Vector3& v)
{
    Eigen::Matrix<double, 3, 6> s;
    s << 0.0, v.z(), -v.y(), 1.0, 0.0, 0.0, -v.z(), 0.0, v.x(), 0.0, 1.0, 0.0, v.y(), -v.x(), 0.0,
        0.0, 0.0, 1.0;
    return s;
}

// Whether a point differs from its reference (a NaN coordinate counts as a difference).
bool differs(const Vector3& x, const Vector3& y)
{
    for (int i = 0; i < 3; ++i)
        if (!(x[i] == y[i]))
            return true;
    return false;
}

} // namespace

Quaternion4 quatMultiplyConjugate(const Quaternion4& a, const Quaternion4& b)
{
    const double ax = a[0], ay = a[1], az = a[2], aw = a[3];
    const double bx = b[0], by = b[1], bz = b[2], bw = b[3];
    return {ax * bw - ay * bz + az * by - aw * bx, ay * bw + ax * bz - az * bx - aw * by,
            ay * bx - ax * by + az * bw - aw * bz, ax * bx + ay * by + az * bz + aw * bw};
}

// As computed, the product is conj(b)·a: its vector part is the negative of that of conj(a)·b, and
// the scalar part is the same. With a the identity and b = (1, 0, 0, 0) the result is (−1, 0, 0,
// 0). projectionLocalRotationJacobian depends on this sign.
Quaternion4 quatConjugateMultiply(const Quaternion4& a, const Quaternion4& b)
{
    const double ax = a[0], ay = a[1], az = a[2], aw = a[3];
    const double bx = b[0], by = b[1], bz = b[2], bw = b[3];
    return {ax * bw + ay * bz - az * by - aw * bx, ay * bw - ax * bz + az * bx - aw * by,
            ax * by - ay * bx + az * bw - aw * bz, ax * bx + ay * by + az * bz + aw * bw};
}

// A small rotation φ has the quaternion (φ/2, 1), which is where the factor one half comes from.
Eigen::Vector3d quatHalfVector(const Quaternion4& q) { return 0.5 * q.head<3>(); }

// Differentiates conj(q)/|q|², with rows for the output and columns for the input. The length is
// not assumed to be 1, so at (0, 0, 0, 1) the last entry is 1 − 2 = −1: a longer q has a shorter
// inverse. A zero quaternion divides by zero.
Eigen::Matrix4d quatInverseJacobian(const Quaternion4& q)
{
    const double n = q.squaredNorm();
    const double n2 = n * n;
    Eigen::Matrix4d j;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k)
            j(i, k) = 2.0 * q[i] * q[k] / n2 - (i == k ? 1.0 / n : 0.0);
        j(i, 3) = 2.0 * q[i] * q[3] / n2;
        j(3, i) = -2.0 * q[3] * q[i] / n2;
    }
    j(3, 3) = 1.0 / n - 2.0 * q[3] * q[3] / n2;
    return j;
}

Eigen::Matrix<double, 3, 4> quaternionLogJacobian(const Quaternion4& q)
{
    const Vector3 u = q.head<3>();
    const double w = q[3];
    const double e = u.squaredNorm();
    const double f = std::sqrt(e);
    // With ω = h·u, m is the factor in ∂h/∂u = m·u and l is ∂h/∂w. The branches and threshold
    // mirror quaternionLogAndAngle and must change together with it, or the Jacobian stops
    // matching the value. At the identity h = 2, and the result is [2·I | 0].
    double h, m, l;
    if (f < kLogSeriesThreshold) {
        h = 2.0 / w - 2.0 * e / (w * w * w);
        m = -4.0 / (w * w * w);
        l = 6.0 * e / (w * w * w * w) - 2.0 / (w * w);
    } else if (std::abs(w) >= kLogSeriesThreshold) {
        const double r = 1.0 / (e / (w * w) + 1.0);
        const double angle = std::atan(f / w);
        h = 2.0 * angle / f;
        m = 2.0 * (r / (w * e) - angle / (e * f));
        l = -2.0 * r / (w * w);
    } else if (w > 0.0) {
        h = kLogPi / f;
        m = -kLogPi / (e * f);
        // This branch's h does not contain w, so its derivative by w is zero.
        l = 0.0;
    } else {
        h = -kLogPi / f;
        m = kLogPi / (e * f);
        l = 0.0;
    }
    Eigen::Matrix<double, 3, 4> j;
    j.leftCols<3>() = m * u * u.transpose() + h * Matrix3::Identity();
    j.col(3) = l * u;
    return j;
}

// Entry k is the sum over the selected rows of m.row(i)·∂R/∂q_k.row(i), which chains a derivative
// by R into one by q. Unselected rows of m are ignored, whatever they hold.
Quaternion4 quatRowJacobian(const Eigen::Matrix3d& m, const Quaternion4& q, QuatRows rows)
{
    bool selected[3];
    switch (rows) {
    case QuatRows::All: selected[0] = selected[1] = selected[2] = true; break;
    case QuatRows::Rows12: selected[0] = false, selected[1] = selected[2] = true; break;
    case QuatRows::Rows02: selected[0] = selected[2] = true, selected[1] = false; break;
    case QuatRows::Row0: selected[0] = true, selected[1] = selected[2] = false; break;
    case QuatRows::Row1: selected[1] = true, selected[0] = selected[2] = false; break;
    case QuatRows::Row2: selected[2] = true, selected[0] = selected[1] = false; break;
    default: throw std::out_of_range("quatRowJacobian: unknown row selector");
    }
    Matrix3 d[4];
    rotationDerivatives(q, d);
    Quaternion4 g = Quaternion4::Zero();
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 3; ++i)
            if (selected[i])
                g[k] += m.row(i).dot(d[k].row(i));
    return g;
}

std::pair<Quaternion4, Quaternion4> projectionRotationJacobian(const Eigen::Vector3d& p, double a,
                                                               double b, double c, double d,
                                                               const Quaternion4& q)
{
    // Here a = ∂u/∂X, c = ∂u/∂Z, b = ∂v/∂Y and d = ∂v/∂Z. Row i of R affects only coordinate i of
    // R·p, so u needs rows 0 and 2 and v needs rows 1 and 2; the skipped rows are zero.
    Matrix3 mu = Matrix3::Zero(), mv = Matrix3::Zero();
    mu.row(0) = a * p.transpose();
    mu.row(2) = c * p.transpose();
    mv.row(1) = b * p.transpose();
    mv.row(2) = d * p.transpose();
    return {quatRowJacobian(mu, q, QuatRows::Rows02), quatRowJacobian(mv, q, QuatRows::Rows12)};
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> projectionLocalRotationJacobian(
    const Eigen::Vector3d& p, double a, double b, double c, double d, const Quaternion4& q)
{
    // For a step q·(φ/2, 1) the gradient by φ is half the vector part of conj(q)·g, which is what
    // the helper returns for (g, q). The step is on the right, as in LocalParamSo3.
    const auto [gu, gv] = projectionRotationJacobian(p, a, b, c, d, q);
    return {quatHalfVector(quatConjugateMultiply(gu, q)),
            quatHalfVector(quatConjugateMultiply(gv, q))};
}

Eigen::Matrix<double, 2, 6> projectionPoseJacobian(const Eigen::Vector3d& p, double a, double b,
                                                   double c, double d)
{
    Eigen::Matrix<double, 2, 6> j;
    // This is [a 0 c; 0 b d]·[−[p]ₓ | I] multiplied out, so p is the point after the pose has been
    // applied.
    j << c * p.y(), a * p.z() - c * p.x(), -a * p.y(), a, 0.0, c, d * p.y() - b * p.z(),
        -d * p.x(), b * p.x(), 0.0, b, d;
    return j;
}

Eigen::Vector4d pointLineDistanceJacobian(const Eigen::Vector2d& p, const Eigen::Vector2d& a,
                                          const Eigen::Vector2d& b)
{
    const Eigen::Vector2d dd = b - a;
    const double h = dd.norm();
    const double h3 = h * h * h;
    // The distance n/h is signed, and the columns are a.x, a.y, b.x, b.y. For a = (0, 0), b = (2,
    // 0) and p = (1, 1), n = −2 and h = 2 give −1, with gradient (0, 0.5, 0, 0.5): raising both
    // ends by 1 brings it to 0. Coincident a and b divide by zero.
    const double n = (p.x() - a.x()) * dd.y() - (p.y() - a.y()) * dd.x();
    return {(p.y() - b.y()) / h + n * dd.x() / h3, n * dd.y() / h3 - (p.x() - b.x()) / h,
            -n * dd.x() / h3 - (p.y() - a.y()) / h, (p.x() - a.x()) / h - n * dd.y() / h3};
}

Eigen::Matrix<double, 4, 6> lineEndpointsProjectionJacobian(
    double fx, double fy, const Eigen::Vector3d& x1, const Eigen::Vector3d& x2,
    const Eigen::Vector3d& y1, const Eigen::Vector3d& y2, const Eigen::Vector3d& w1,
    const Eigen::Vector3d& w2, const Pose3d& pose)
{
    const auto transform = [&pose](const Vector3& w) {
        const BVVector3<double> v = pose * BVVector3<double>{w.x(), w.y(), w.z()};
        return Vector3(v.x, v.y, v.z);
    };
    const Eigen::Matrix<double, 2, 3> p1 = pinholeJacobian(fx, fy, x1);
    const Eigen::Matrix<double, 2, 3> p2 = pinholeJacobian(fx, fy, x2);
    const Eigen::Matrix<double, 3, 6> s1 = incrementJacobian(transform(w1));
    const Eigen::Matrix<double, 3, 6> s2 = incrementJacobian(transform(w2));
    Eigen::Matrix<double, 4, 6> j;
    // A first endpoint that differs from its reference is treated as 2·v2 − v1, the mirror image
    // of the transformed w1 through the transformed w2, hence 2·s2 − s1. The comparison is exact,
    // so an unchanged endpoint must equal its reference to the last bit. If both differ, only the
    // first is handled as mirrored.
    if (differs(x1, y1)) {
        j.topRows<2>() = p1 * (2.0 * s2 - s1);
        j.bottomRows<2>() = p2 * s2;
    } else if (differs(x2, y2)) {
        j.topRows<2>() = p1 * s1;
        j.bottomRows<2>() = p2 * (2.0 * s1 - s2);
    } else {
        j.topRows<2>() = p1 * s1;
        j.bottomRows<2>() = p2 * s2;
    }
    return j;
}

} // namespace bv
