#pragma once

#include "base/geometry/Pose3.h"
#include "slam/geometry/PoseLogarithm.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

// The library's 3-D similarity: seven values, a quaternion (x, y, z, w) that is not normalised
// followed by the translation. The squared norm of the quaternion is the scale s and q/|q| the
// rotation R, so a point v maps to s·R·v + t; the identity is (0, 0, 0, 1, 0, 0, 0) and a zero
// quaternion is the degenerate similarity of scale 0. Serves double and ceres::Jet scalars (the
// window's similarity blocks); every branch compares value parts only. The similarity tangent is
// (u, ω, σ): translational part, rotation vector, natural logarithm of the scale.

namespace bv {

// The scale of a product never falls below this.
constexpr double kSim3MinimumScale = 1e-10;
// Threshold of the series forms of the exponential and of the two Jacobians.
constexpr double kSim3SeriesThreshold = 1e-10;

struct AngleAxis;

template <typename Scalar>
struct Sim3 {
    static constexpr int kSize = 7;
    static constexpr int kTangentSize = 7;
    using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;
    using Vector3 = Eigen::Matrix<Scalar, 3, 1>;

    Scalar values[kSize];

    // The similarity of seven values in block order.
    static Sim3 fromValuesOf(const Scalar* seven)
    {
        Sim3 out;
        for (int i = 0; i < kSize; ++i)
            out.values[i] = seven[i];
        return out;
    }
    static Sim3 identity()
    {
        const Scalar zero(0.0);
        return {{zero, zero, zero, Scalar(1.0), zero, zero, zero}};
    }

    Scalar scale() const
    {
        return values[0] * values[0] + values[1] * values[1] + values[2] * values[2] +
               values[3] * values[3];
    }

    // s·R·v without the translation: |q|²·v + w·τ + u × τ with τ = 2·(u × v) (q·v·conj(q)).
    Vector3 rotatePoint(const Vector3& v) const
    {
        const Vector3 u(values[0], values[1], values[2]);
        const Scalar& w = values[3];
        const Vector3 tau = Scalar(2.0) * u.cross(v);
        return scale() * v + w * tau + u.cross(tau);
    }

    Vector3 translation() const { return Vector3(values[4], values[5], values[6]); }
    void setTranslation(const Vector3& t)
    {
        for (int i = 0; i < 3; ++i)
            values[4 + i] = t[i];
    }

    // this = this·b (b applied first): t = t_a + q_a·t_b, q = q_a ⊗ q_b; a product whose squared
    // norm is below 1e-10 is normalised and scaled to √1e-10 (its scale floored at 1e-10).
    Sim3& operator*=(const Sim3& b);
    Sim3 operator*(const Sim3& b) const
    {
        Sim3 c = *this;
        c *= b;
        return c;
    }
    static Sim3 compose(const Sim3& a, const Sim3& b) { return a * b; }

    // q' = conj(q)/|q|² (zero for a zero quaternion) and t' = q'·(−t): scale 1/s, R' = Rᵀ.
    Sim3 inverse() const;

    // Scale 1, rotation and translation kept (nothing happens to a zero quaternion).
    void normalizeQuaternion();

    Scalar translationNorm() const { return translation().norm(); }

    // s·R from the raw quaternion: rows (x² − y² − z² + w², 2xy − 2zw, 2xz + 2yw), ...
    Matrix3 scaledRotation() const;
    // s·R in the upper-left block, t in the last column, (0, 0, 0, 1) the last row.
    Eigen::Matrix<Scalar, 4, 4> toMatrix4() const;

    // V = A·I + B·W + C·W² of the exponential, s = e^σ; the branches on |σ| and |θ| < 1e-10.
    static Matrix3 leftJacobian(const Matrix3& w, const Scalar& theta, const Scalar& sigma);

    // Vinv = A·I + B·W + C·W² of the logarithm, for the scale s and σ = ln s; σ and θ count as
    // small when their squares are below 1e-10.
    static Matrix3 inverseLeftJacobian(const Matrix3& w, const Scalar& theta, const Scalar& sigma,
                                       const Scalar& s);

    // The similarity of a tangent (u, ω, σ): q = √(e^σ)·(a·ω, b) with a = sin(θ/2)/θ and
    // b = cos(θ/2) (series below θ = 1e-10), t = leftJacobian(W, θ, σ)·u.
    static Sim3 exp(const Scalar* tangent);

    // ω and θ of the normalised quaternion (quaternionLogAndAngle) and σ = ln |q|².
    void logRotationAndScale(Scalar* omega, Scalar& sigma, Scalar& theta) const;

    // (u, ω, σ) with u = inverseLeftJacobian(W, θ, σ, |q|²)·t.
    void log(Scalar* tangent) const;

    // Conversions and queries on doubles (below).
    void setFromScaledRotation(const Matrix3& scaledRotation);
    static Sim3 fromPose3d(const Pose3d& pose);
    static Sim3 fromPose(const Pose3d& pose);
    Pose3d toPose3d() const;
    AngleAxis rotationAngle() const;
};

// The members above that are not defined in the class: defined here rather than inside it, so
// that they are not inline and a file that sees the extern declaration of a scalar type
// (Sim3Jet.h) uses the copy compiled in Sim3.cpp instead of compiling its own.

template <typename Scalar>
Sim3<Scalar>& Sim3<Scalar>::operator*=(const Sim3& b)
{
    using std::sqrt;
    setTranslation(translation() + rotatePoint(b.translation()));
    const Scalar ax = values[0], ay = values[1], az = values[2], aw = values[3];
    const Scalar bx = b.values[0], by = b.values[1], bz = b.values[2], bw = b.values[3];
    values[0] = aw * bx + ax * bw + ay * bz - az * by;
    values[1] = aw * by + ay * bw + az * bx - ax * bz;
    values[2] = aw * bz + az * bw + ax * by - ay * bx;
    values[3] = aw * bw - ax * bx - ay * by - az * bz;
    const Scalar n2 = scale();
    if (n2 < Scalar(kSim3MinimumScale)) {
        const Scalar n = sqrt(n2);
        if (n > Scalar(0.0)) {
            const Scalar factor = Scalar(std::sqrt(kSim3MinimumScale)) / n;
            for (int i = 0; i < 4; ++i)
                values[i] = values[i] * factor;
        }
    }
    return *this;
}

template <typename Scalar>
Sim3<Scalar> Sim3<Scalar>::inverse() const
{
    const Scalar n2 = scale();
    Sim3 out;
    const Scalar zero(0.0);
    if (n2 > zero) {
        out.values[0] = -values[0] / n2;
        out.values[1] = -values[1] / n2;
        out.values[2] = -values[2] / n2;
        out.values[3] = values[3] / n2;
    } else {
        out.values[0] = out.values[1] = out.values[2] = out.values[3] = zero;
    }
    out.setTranslation(out.rotatePoint(-translation()));
    return out;
}

template <typename Scalar>
void Sim3<Scalar>::normalizeQuaternion()
{
    using std::sqrt;
    const Scalar n2 = scale();
    if (n2 > Scalar(0.0)) {
        const Scalar n = sqrt(n2);
        for (int i = 0; i < 4; ++i)
            values[i] = values[i] / n;
    }
}

template <typename Scalar>
typename Sim3<Scalar>::Matrix3 Sim3<Scalar>::scaledRotation() const
{
    const Scalar x = values[0], y = values[1], z = values[2], w = values[3];
    const Scalar two(2.0);
    Matrix3 m;
    m << x * x - y * y - z * z + w * w, two * x * y - two * z * w, two * x * z + two * y * w,
        two * x * y + two * z * w, y * y - x * x - z * z + w * w, two * y * z - two * x * w,
        two * x * z - two * y * w, two * y * z + two * x * w, z * z - x * x - y * y + w * w;
    return m;
}

template <typename Scalar>
Eigen::Matrix<Scalar, 4, 4> Sim3<Scalar>::toMatrix4() const
{
    Eigen::Matrix<Scalar, 4, 4> m = Eigen::Matrix<Scalar, 4, 4>::Zero();
    m.template topLeftCorner<3, 3>() = scaledRotation();
    m.template topRightCorner<3, 1>() = translation();
    m(3, 3) = Scalar(1.0);
    return m;
}

template <typename Scalar>
typename Sim3<Scalar>::Matrix3 Sim3<Scalar>::leftJacobian(const Matrix3& w, const Scalar& theta,
                                                          const Scalar& sigma)
{
    using std::abs;
    using std::cos;
    using std::exp;
    using std::sin;
    const Scalar small(kSim3SeriesThreshold);
    const Scalar one(1.0);
    Scalar a, b, c;
    if (abs(sigma) < small) {
        a = one;
        if (abs(theta) < small) {
            b = Scalar(0.5);
            c = Scalar(1.0 / 6.0);
        } else {
            const Scalar theta2 = theta * theta;
            b = (one - cos(theta)) / theta2;
            c = (theta - sin(theta)) / (theta2 * theta);
        }
    } else {
        const Scalar s = exp(sigma);
        const Scalar sigma2 = sigma * sigma;
        a = (s - one) / sigma;
        if (abs(theta) < small) {
            b = ((sigma - one) * s + one) / sigma2;
            c = (s * sigma2 * 0.5 + s - one - s * sigma) / (sigma2 * sigma);
        } else {
            const Scalar theta2 = theta * theta;
            const Scalar cosTheta = cos(theta), sinTheta = sin(theta);
            b = ((one - s * cosTheta) * theta + s * sinTheta * sigma) /
                ((sigma2 + theta2) * theta);
            c = (a - ((s * cosTheta - one) * sigma + s * sinTheta * theta) /
                         (sigma2 + theta2)) /
                theta2;
        }
    }
    return Matrix3::Identity() * a + w * b + (w * w) * c;
}

template <typename Scalar>
typename Sim3<Scalar>::Matrix3 Sim3<Scalar>::inverseLeftJacobian(const Matrix3& w, const Scalar& theta,
                                                                 const Scalar& sigma, const Scalar& s)
{
    using std::cos;
    using std::sin;
    const Scalar small(kSim3SeriesThreshold);
    const Scalar one(1.0), two(2.0);
    const Scalar theta2 = theta * theta;
    const bool thetaSmall = theta2 < small;
    Scalar a, b, c;
    if (sigma * sigma < small) {
        a = one - sigma * 0.5;
        b = Scalar(-0.5);
        if (thetaSmall) {
            c = Scalar(1.0 / 12.0);
        } else {
            const Scalar cosTheta = cos(theta);
            c = (two * cosTheta + theta * sin(theta) - two) / (two * theta2 * (cosTheta - one));
        }
    } else {
        a = sigma / (s - one);
        if (!thetaSmall) {
            const Scalar cosTheta = cos(theta), sinTheta = sin(theta);
            const Scalar s2 = s * s;
            b = (s * cosTheta * theta - theta - s * sinTheta * sigma) /
                ((s2 - two * s * cosTheta + one) * theta);
            c = -((s * sinTheta * theta - sinTheta * theta + s * cosTheta * sigma - sigma * s +
                   cosTheta * sigma - sigma) *
                  s) /
                ((s2 * s - two * s2 * cosTheta - s2 + two * s * cosTheta + s - one) * theta2);
        } else {
            const Scalar sMinusOne = s - one;
            const Scalar s2 = s * s;
            b = (s - s * sigma - one) / (sMinusOne * sMinusOne);
            c = (s2 * sigma - two * s2 + s * sigma + two * s) /
                (two * s2 * s - Scalar(6.0) * s2 + Scalar(6.0) * s - two);
        }
    }
    return Matrix3::Identity() * a + w * b + (w * w) * c;
}

template <typename Scalar>
Sim3<Scalar> Sim3<Scalar>::exp(const Scalar* tangent)
{
    using std::cos;
    using std::exp;
    using std::sin;
    using std::sqrt;
    const Scalar* omega = tangent + 3;
    const Scalar& sigma = tangent[6];
    const Scalar theta2 = omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2];
    const Scalar theta = sqrt(theta2);  // its Jet derivative is not used at θ = 0
    const Scalar c = sqrt(exp(sigma));
    Scalar a, b;
    if (theta < Scalar(kSim3SeriesThreshold)) {
        const Scalar theta4 = theta2 * theta2;
        a = Scalar(0.5) - theta2 * (1.0 / 48.0) + theta4 * (1.0 / 3840.0);
        b = Scalar(1.0) - theta2 * (1.0 / 8.0) + theta4 * (1.0 / 384.0);
    } else {
        a = sin(theta * 0.5) / theta;
        b = cos(theta * 0.5);
    }
    Sim3 out;
    for (int i = 0; i < 3; ++i)
        out.values[i] = c * a * omega[i];
    out.values[3] = c * b;
    const Matrix3 v = leftJacobian(skewMatrix(omega), theta, sigma);
    out.setTranslation(v * Vector3(tangent[0], tangent[1], tangent[2]));
    return out;
}

template <typename Scalar>
void Sim3<Scalar>::logRotationAndScale(Scalar* omega, Scalar& sigma, Scalar& theta) const
{
    using std::log;
    using std::sqrt;
    const Scalar n2 = scale();
    sigma = log(n2);
    const Scalar n = sqrt(n2);
    const Scalar unit[4] = {values[0] / n, values[1] / n, values[2] / n, values[3] / n};
    quaternionLogAndAngle(unit, omega, theta);
}

template <typename Scalar>
void Sim3<Scalar>::log(Scalar* tangent) const
{
    Scalar sigma, theta;
    logRotationAndScale(tangent + 3, sigma, theta);
    const Matrix3 vInverse = inverseLeftJacobian(skewMatrix(tangent + 3), theta, sigma, scale());
    const Vector3 u = vInverse * translation();
    for (int i = 0; i < 3; ++i)
        tangent[i] = u[i];
    tangent[6] = sigma;
}

// A rotation angle in [0, π] and its unit axis.
struct AngleAxis {
    double angle;
    Eigen::Vector3d axis;
};

// The members of Sim3 below are defined for double only (Sim3.cpp).

// Sets the quaternion from M = s·R: s = √(trace(M·Mᵀ)/3), q = the unit quaternion of M/s (trace
// method, from the largest diagonal element when the trace is not positive) times √s, so that
// |q|² = s. The translation is left as it is. A zero matrix gives NaN.
template <>
void Sim3<double>::setFromScaledRotation(const Eigen::Matrix3d& scaledRotation);
// The similarity of a rigid pose: quaternion from its rotation (unit for a rotation), the
// translation copied.
template <>
Sim3<double> Sim3<double>::fromPose3d(const Pose3d& pose);
// The same, under the name the loop constraints use.
template <>
Sim3<double> Sim3<double>::fromPose(const Pose3d& pose);
// The rigid pose: the rotation of the normalised quaternion (when its norm is positive) and the
// translation unchanged; the scale is dropped.
template <>
Pose3d Sim3<double>::toPose3d() const;
// The rotation as an angle in [0, π], 2·atan2(|u|, |w|), and the axis u/(sign(w)·|u|), |u|
// formed overflow-safe when it is tiny; a zero |u| gives angle 0 and the axis (1, 0, 0). q and −q
// give the same angle.
template <>
AngleAxis Sim3<double>::rotationAngle() const;

// Divides v (4 values) by its norm when that is positive, then multiplies it by √factor (also
// when the norm was 0).
void normalizeAndScale4(double* v, double factor);

} // namespace bv
