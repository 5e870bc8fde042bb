#pragma once

#include "base/geometry/Pose3.h"
#include "base/geometry/Rotations.h"
#include "slam/geometry/PoseLogarithm.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace bv {

// The quaternion product q·b (Hamilton, coefficients x, y, z, w as Eigen stores them), written
// into q and brought back towards unit length with the first-order step q·2/(n + 1), n = |q|²,
// which approximates 1/|q| near n = 1 without a square root. A product whose squared norm is
// exactly 1 is left as it is. Serves double and ceres::Jet scalars (the step's factor is then a
// Jet itself, so its derivatives are carried). Returns q.
template <typename Scalar>
Scalar* quaternionProductRenormalized(Scalar* q, const Scalar* b)
{
    const Scalar qx = q[0], qy = q[1], qz = q[2], qw = q[3];
    const Scalar bx = b[0], by = b[1], bz = b[2], bw = b[3];
    q[3] = qw * bw - qx * bx - qy * by - qz * bz;
    q[0] = qw * bx + qx * bw + qy * bz - qz * by;
    q[1] = qw * by + qy * bw + qz * bx - qx * bz;
    q[2] = qw * bz + qz * bw + qx * by - qy * bx;

    const Scalar n = (q[0] * q[0] + q[2] * q[2]) + (q[1] * q[1] + q[3] * q[3]);
    if (n == Scalar(1.0))
        return q;
    // Also reached for NaN, which then spreads to every component.
    const Scalar scale = Scalar(2.0) / (n + Scalar(1.0));
    for (int i = 0; i < 4; ++i)
        q[i] = q[i] * scale;
    return q;
}

// The quaternion (x, y, z, w) of a 3x3 rotation matrix m by Eigen's conversion, in the scalar type
// of m: with a positive trace, r = sqrt(trace + 1), w = r/2 and the vector part from the
// antisymmetric part of m divided by 2r; otherwise from the largest diagonal element i (j, k the
// next two indices, cyclically): r = sqrt(m_ii − m_jj − m_kk + 1), q_i = r/2, w = (m_kj − m_jk)/2r,
// q_j = (m_ji + m_ij)/2r, q_k = (m_ki + m_ik)/2r. Not normalised. Branches compare value parts
// only, so a ceres::Jet matrix takes the branch its values take.
template <typename Scalar>
void quaternionFromRotationMatrix(const Eigen::Matrix<Scalar, 3, 3>& m, Scalar* q)
{
    const Eigen::Quaternion<Scalar> e(m);
    q[0] = e.x();
    q[1] = e.y();
    q[2] = e.z();
    q[3] = e.w();
}

// A rigid pose as the least-squares code keeps it in a parameter block: a unit quaternion
// (x, y, z, w) followed by the translation (tx, ty, tz). Over double or ceres::Jet.
template <typename Scalar>
struct Se3Pose {
    static constexpr int kSize = 7;
    static constexpr int kTranslation = 4;

    Scalar values[kSize];

    // The pose from seven values in block order (quaternion x, y, z, w, then translation).
    static Se3Pose fromValues(const Scalar* seven)
    {
        Se3Pose pose;
        for (int i = 0; i < kSize; ++i)
            pose.values[i] = seven[i];
        return pose;
    }
    static Se3Pose identity()
    {
        const Scalar zero(0.0);
        return {{zero, zero, zero, Scalar(1.0), zero, zero, zero}};
    }
    // The same values in another scalar type (a double pose as constant Jets, for example).
    template <typename Other>
    Se3Pose<Other> cast() const
    {
        Se3Pose<Other> out;
        for (int i = 0; i < kSize; ++i)
            out.values[i] = Other(values[i]);
        return out;
    }

    Scalar* quaternion() { return values; }
    const Scalar* quaternion() const { return values; }
    Scalar* translation() { return values + kTranslation; }
    const Scalar* translation() const { return values + kTranslation; }

    // R(q)·x + t with u the vector part of q and w its scalar: s = 2·(u × x), then
    // R(q)·x = x + w·s + u × s. The quaternion is used as stored (not normalised), so the result is
    // a rotation only for a unit quaternion. `out` may alias `x`. The point may be of another
    // scalar type than the pose (Jet points through a double pose).
    template <typename Point>
    void transformPoint(const Point* x, Point* out) const
    {
        const Scalar ux = values[0], uy = values[1], uz = values[2], w = values[3];
        const Point px = x[0], py = x[1], pz = x[2];
        const Point sx = (uy * pz - uz * py) * 2.0;
        const Point sy = (uz * px - ux * pz) * 2.0;
        const Point sz = (ux * py - uy * px) * 2.0;
        out[0] = px + w * sx + (uy * sz - uz * sy) + values[4];
        out[1] = py + w * sy + (uz * sx - ux * sz) + values[5];
        out[2] = pz + w * sz + (ux * sy - uy * sx) + values[6];
    }

    // The composition this·b: b is applied first. The translation is t_a + R(q_a)·t_b (the
    // rotation formula of transformPoint, q_a not normalised); the quaternion is q_a·q_b through
    // quaternionProductRenormalized.
    Se3Pose& operator*=(const Se3Pose& b)
    {
        Scalar rotated[3];
        const Scalar tb[3] = {b.values[4], b.values[5], b.values[6]};
        Se3Pose rotation = *this;
        rotation.values[4] = rotation.values[5] = rotation.values[6] = Scalar(0.0);
        rotation.transformPoint(tb, rotated);
        for (int i = 0; i < 3; ++i)
            values[kTranslation + i] = values[kTranslation + i] + rotated[i];
        quaternionProductRenormalized(values, b.values);
        return *this;
    }
    Se3Pose operator*(const Se3Pose& b) const
    {
        Se3Pose c = *this;
        c *= b;
        return c;
    }

    // The inverse with a unit quaternion: q' = conj(q)/|q| and t' = R(q')·(−t).
    Se3Pose inverse() const
    {
        using std::sqrt;
        const Scalar n = sqrt(values[0] * values[0] + values[1] * values[1] +
                              values[2] * values[2] + values[3] * values[3]);
        Se3Pose out;
        out.values[0] = -values[0] / n;
        out.values[1] = -values[1] / n;
        out.values[2] = -values[2] / n;
        out.values[3] = values[3] / n;
        out.values[4] = out.values[5] = out.values[6] = Scalar(0.0);
        const Scalar negated[3] = {-values[4], -values[5], -values[6]};
        Scalar rotated[3];
        out.transformPoint(negated, rotated);
        for (int i = 0; i < 3; ++i)
            out.values[kTranslation + i] = rotated[i];
        return out;
    }

    // The tangent (ρ, ω) of the pose (translation part first): ω from quaternionLogAndAngle,
    // W = skewMatrix(ω), ρ = Vinv·t with Vinv = I − W/2 + c·W², c = 1/12 when |θ| < 1e-10 and
    // (1 − θ·cos(θ/2)/(2·sin(θ/2)))/θ² otherwise. exp(log(x)) = x for rotations below π.
    void log(Scalar* tangent) const
    {
        using std::abs;
        using std::cos;
        using std::sin;
        Scalar omega[3];
        Scalar theta;
        quaternionLogAndAngle(values, omega, theta);
        const Eigen::Matrix<Scalar, 3, 3> w = skewMatrix(omega);
        Scalar c;
        if (abs(theta) < Scalar(kLogSeriesThreshold)) {
            c = Scalar(1.0 / 12.0);
        } else {
            const Scalar h = theta * 0.5;
            c = (Scalar(1.0) - theta * cos(h) / (Scalar(2.0) * sin(h))) / (theta * theta);
        }
        const Eigen::Matrix<Scalar, 3, 3> vInverse =
            Eigen::Matrix<Scalar, 3, 3>::Identity() - w * Scalar(0.5) + (w * w) * c;
        const Eigen::Matrix<Scalar, 3, 1> t(values[4], values[5], values[6]);
        const Eigen::Matrix<Scalar, 3, 1> rho = vInverse * t;
        for (int i = 0; i < 3; ++i) {
            tangent[i] = rho[i];
            tangent[3 + i] = omega[i];
        }
    }

    // The pose of a tangent (ρ, φ): q = (s·φ, w) with s = sin(θ/2)/θ and w = cos(θ/2), θ = |φ|
    // (their series below θ = 1e-10), t = V·ρ with V = I + (1 − cos θ)/θ²·Φ + (θ − sin θ)/θ³·Φ²,
    // Φ = skewMatrix(φ); below 1e-10, V is the rotation matrix of q.
    static Se3Pose exp(const Scalar* tangent)
    {
        using std::cos;
        using std::sin;
        using std::sqrt;
        const Scalar* phi = tangent + 3;
        const Scalar theta2 = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
        // At θ = 0 the derivative part of a Jet θ is not finite; the series does not use it.
        const Scalar theta = sqrt(theta2);
        const bool series = theta < Scalar(kLogSeriesThreshold);
        Scalar s;
        Scalar w;
        if (series) {
            const Scalar theta4 = theta2 * theta2;
            s = Scalar(0.5) - theta2 * (1.0 / 48.0) + theta4 * (1.0 / 3840.0);
            w = Scalar(1.0) - theta2 * (1.0 / 8.0) + theta4 * (1.0 / 384.0);
        } else {
            s = sin(theta * 0.5) / theta;
            w = cos(theta * 0.5);
        }
        Se3Pose out;
        out.values[0] = s * phi[0];
        out.values[1] = s * phi[1];
        out.values[2] = s * phi[2];
        out.values[3] = w;
        out.values[4] = out.values[5] = out.values[6] = Scalar(0.0);
        Scalar t[3];
        if (series) {
            out.transformPoint(tangent, t);
        } else {
            const Eigen::Matrix<Scalar, 3, 3> big = skewMatrix(phi);
            const Eigen::Matrix<Scalar, 3, 3> v = Eigen::Matrix<Scalar, 3, 3>::Identity() +
                                                  big * ((Scalar(1.0) - cos(theta)) / theta2) +
                                                  (big * big) * ((theta - sin(theta)) /
                                                                 (theta2 * theta));
            const Eigen::Matrix<Scalar, 3, 1> rho(tangent[0], tangent[1], tangent[2]);
            const Eigen::Matrix<Scalar, 3, 1> vr = v * rho;
            for (int i = 0; i < 3; ++i)
                t[i] = vr[i];
        }
        for (int i = 0; i < 3; ++i)
            out.values[kTranslation + i] = t[i];
        return out;
    }

    // From seven floats in block order: the quaternion widened and divided by its norm, the
    // translation widened. A zero quaternion gives NaN.
    static Se3Pose fromExtrinsics(const float* seven)
    {
        using std::sqrt;
        double q[4];
        double sum = 0.0;
        for (int i = 0; i < 4; ++i) {
            q[i] = seven[i];
            sum += q[i] * q[i];
        }
        const double n = sqrt(sum);
        Se3Pose out;
        for (int i = 0; i < 4; ++i)
            out.values[i] = Scalar(q[i] / n);
        for (int i = 0; i < 3; ++i)
            out.values[kTranslation + i] = Scalar(double(seven[kTranslation + i]));
        return out;
    }

    // From a single-precision pose: the quaternion of its rotation block computed in single
    // precision (quaternionFromRotationMatrix3f), then widened with the translation and
    // normalised once, as fromExtrinsics does. Constants for a ceres::Jet scalar.
    static Se3Pose fromPose3f(const Pose3f& pose)
    {
        const BVVector4<float> q = quaternionFromRotationMatrix3f(pose.rotation());
        const float seven[kSize] = {q.x, q.y, q.z, q.w, pose.m[9], pose.m[10], pose.m[11]};
        return fromExtrinsics(seven);
    }

    // The homogeneous 4x4 matrix: the rotation block from the quaternion's quadratic form (first
    // column w² + x² − y² − z², 2(xy + wz), 2(xz − wy)), which is |q|² times the rotation for a
    // quaternion that is not of unit length; the translation in the last column.
    Eigen::Matrix<Scalar, 4, 4> toMatrix() const
    {
        const Scalar x = values[0], y = values[1], z = values[2], w = values[3];
        const Scalar two(2.0), zero(0.0), one(1.0);
        Eigen::Matrix<Scalar, 4, 4> m;
        m << w * w + x * x - y * y - z * z, two * (x * y - w * z), two * (x * z + w * y), values[4],
            two * (x * y + w * z), w * w - x * x + y * y - z * z, two * (y * z - w * x), values[5],
            two * (x * z - w * y), two * (y * z + w * x), w * w - x * x - y * y + z * z, values[6],
            zero, zero, zero, one;
        return m;
    }
};

} // namespace bv
