#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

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
    // a rotation only for a unit quaternion. `out` may alias `x`.
    void transformPoint(const Scalar* x, Scalar* out) const
    {
        const Scalar ux = values[0], uy = values[1], uz = values[2], w = values[3];
        const Scalar px = x[0], py = x[1], pz = x[2];
        const Scalar sx = Scalar(2.0) * (uy * pz - uz * py);
        const Scalar sy = Scalar(2.0) * (uz * px - ux * pz);
        const Scalar sz = Scalar(2.0) * (ux * py - uy * px);
        out[0] = px + w * sx + (uy * sz - uz * sy) + values[4];
        out[1] = py + w * sy + (uz * sx - ux * sz) + values[5];
        out[2] = pz + w * sz + (ux * sy - uy * sx) + values[6];
    }

    // The composition this·b: b is applied first. The translation is t_a + q_a·t_b (Eigen's
    // quaternion-vector rotation, t = 2·(u × v), v + w·t + u × t); the quaternion is
    // q_a·q_b through quaternionProductRenormalized.
    Se3Pose operator*(const Se3Pose& b) const
    {
        Se3Pose c = *this;
        const Scalar ux = values[0], uy = values[1], uz = values[2], w = values[3];
        const Scalar vx = b.values[4], vy = b.values[5], vz = b.values[6];
        const Scalar tx = Scalar(2.0) * (uy * vz - uz * vy);
        const Scalar ty = Scalar(2.0) * (uz * vx - ux * vz);
        const Scalar tz = Scalar(2.0) * (ux * vy - uy * vx);
        c.values[4] = values[4] + (vx + w * tx + (uy * tz - uz * ty));
        c.values[5] = values[5] + (vy + w * ty + (uz * tx - ux * tz));
        c.values[6] = values[6] + (vz + w * tz + (ux * ty - uy * tx));
        quaternionProductRenormalized(c.values, b.values);
        return c;
    }
};

} // namespace bv
