#pragma once

#include "base/geometry/BVVector.h"

#include <cstdint>
#include <cstring>
#include <string>

// The library's rigid transforms in single (Pose3f) and double (Pose3d) precision: camera poses,
// extrinsics between sensors, relative motions. Twelve values: a 3x3 rotation R stored column by
// column (R00, R10, R20, R01, R11, R21, R02, R12, R22), then the translation (tx, ty, tz), in the
// caller's length unit (metres in tracking and mapping). A point p maps to R·p + t; this is the
// upper 3x4 block of a column-major 4x4 homogeneous matrix.
//
// A default-constructed pose is unset: all twelve values NaN, never the identity. A pose with a NaN
// in any value counts as unset. Composition and inversion are branch-free arithmetic on the twelve
// values; they assume R is a rotation (the inverse transposes it).

namespace bv {

// The NaN that marks unset values: quiet, with the sign bit set (0xFFC00000 as float,
// 0xFFF8000000000000 as double).
inline float unsetFloat()
{
    const uint32_t bits = 0xFFC00000u;
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

inline double unsetDouble()
{
    const uint64_t bits = 0xFFF8000000000000ull;
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

namespace detail {

template <typename T>
inline void composeRigid(const T* a, const T* b, T* out)
{
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            out[r + 3 * c] = a[r] * b[3 * c] + a[r + 3] * b[3 * c + 1] + a[r + 6] * b[3 * c + 2];
    for (int r = 0; r < 3; ++r)
        out[9 + r] = a[r] * b[9] + a[r + 3] * b[10] + a[r + 6] * b[11] + a[9 + r];
}

template <typename T>
inline void invertRigid(const T* p, T* out)
{
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            out[r + 3 * c] = p[c + 3 * r];
    for (int r = 0; r < 3; ++r)
        out[9 + r] = -(p[3 * r] * p[9] + p[3 * r + 1] * p[10] + p[3 * r + 2] * p[11]);
}

template <typename T>
inline bool anyNaN(const T* values, int count)
{
    bool nan = false;
    for (int i = 0; i < count; ++i)
        nan = nan || values[i] != values[i];
    return nan;
}

} // namespace detail
} // namespace bv

struct Pose3d;

struct Pose3f {
    float m[12];

    // The unset pose.
    Pose3f() { setNaN(); }
    // The identity rotation and a zero translation.
    static Pose3f identity();
    // The identity rotation and the translation (x, y, z).
    static Pose3f fromTranslation(float x, float y, float z);
    static Pose3f fromRotationAndTranslation(const BVMatrix3<float>& rotation,
                                             const BVVector3<float>& translation);
    // From a translation and a unit quaternion (x, y, z, w); the unset pose when any input is NaN.
    static Pose3f fromTranslationAndQuaternion(const BVVector3<float>& translation,
                                               const BVVector4<float>& quaternion);
    // From seven values (tx, ty, tz, qx, qy, qz, qw) computed in double without normalising the
    // quaternion, so the all-zero value gives the identity; the unset pose when their sum is NaN
    // or infinite.
    static Pose3f fromExtrinsicsOrNaN(const float values[7]);
    // The translation and the unit quaternion (x, y, z, w) of the nearest rotation; seven NaN
    // when any value of the pose is NaN.
    void toTranslationAndQuaternion(float values[7]) const;

    // Rotation element (row, column).
    float& r(int row, int column) { return m[row + 3 * column]; }
    float r(int row, int column) const { return m[row + 3 * column]; }
    BVMatrix3<float> rotation() const;
    BVVector3<float> translation() const { return {m[9], m[10], m[11]}; }

    void setNaN();
    bool hasNaN() const { return bv::detail::anyNaN(m, 12); }

    // Composition A·B: B is applied first. R = RA·RB, t = RA·tB + tA.
    Pose3f operator*(const Pose3f& b) const
    {
        Pose3f out(kUninitialised);
        bv::detail::composeRigid(m, b.m, out.m);
        return out;
    }
    // The transformed point R·p + t.
    BVVector3<float> operator*(const BVVector3<float>& p) const
    {
        return {m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9],
                m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10],
                m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11]};
    }
    // The rigid inverse: R' = Rᵀ, t' = −Rᵀ·t.
    Pose3f inversed() const
    {
        Pose3f out(kUninitialised);
        bv::detail::invertRigid(m, out.m);
        return out;
    }
    // Replaces the rotation block by the nearest rotation.
    void orthonormalize();

    Pose3d toPose3d() const;

private:
    enum Uninitialised { kUninitialised };
    explicit Pose3f(Uninitialised) {}
};

struct Pose3d {
    double m[12];

    // The unset pose.
    Pose3d() { setNaN(); }
    static Pose3d identity();
    static Pose3d fromRotationAndTranslation(const BVMatrix3<double>& rotation,
                                             const BVVector3<double>& translation);

    double& r(int row, int column) { return m[row + 3 * column]; }
    double r(int row, int column) const { return m[row + 3 * column]; }
    BVMatrix3<double> rotation() const;
    BVVector3<double> translation() const { return {m[9], m[10], m[11]}; }

    void setNaN();
    bool hasNaN() const { return bv::detail::anyNaN(m, 12); }

    // Composition A·B: B is applied first. R = RA·RB, t = RA·tB + tA.
    Pose3d operator*(const Pose3d& b) const
    {
        Pose3d out(kUninitialised);
        bv::detail::composeRigid(m, b.m, out.m);
        return out;
    }
    BVVector3<double> operator*(const BVVector3<double>& p) const
    {
        return {m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9],
                m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10],
                m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11]};
    }
    // The rigid inverse: R' = Rᵀ, t' = −Rᵀ·t.
    Pose3d inversed() const
    {
        Pose3d out(kUninitialised);
        bv::detail::invertRigid(m, out.m);
        return out;
    }
    void orthonormalize();

    // Each of the twelve values converted to float, same order.
    Pose3f toFloat() const;

private:
    enum Uninitialised { kUninitialised };
    explicit Pose3d(Uninitialised) {}
};

static_assert(sizeof(Pose3f) == 12 * sizeof(float), "Pose3f is twelve floats");
static_assert(sizeof(Pose3d) == 12 * sizeof(double), "Pose3d is twelve doubles");

// The text form of a pose for logs:
// - "NaN" when any value is NaN;
// - "R = [NAN, NAN, NAN] T = [%f %f %f]" when the rotation block's determinant is 0.5 or more
//   away from 1 (not a rotation);
// - otherwise, of the nearest rotation: "R = [%.2f %.2f %.2f] T = [%.4f %.4f %.4f]" with the Euler
//   angles x, y, z in degrees, or with angleAxis "R = [%f | %f %f %f](%f %f %f) T = [%f %f %f]"
//   with the angle in degrees, the axis, the Euler angles in degrees and the translation. A zero
//   rotation has no axis: its axis prints as not-a-number.
std::string poseToString(const Pose3f& pose, bool angleAxis = false);
std::string poseToString(const Pose3d& pose, bool angleAxis = false);
