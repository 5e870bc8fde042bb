#pragma once

// Small vector and matrix types of the GPU fusion kernels, usable on the host and the device.
// They keep the CUDA vector types out of code that a plain C++ compiler also builds.

#include <marv/reconstruct/kinfu-cuda/cuda/device_compat.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace kfusion {
namespace device {

struct Vec2f
{
    float x, y;
};

struct Vec2i
{
    int x, y;
};

struct Vec3i
{
    int x, y, z;
};

struct Vec3f
{
    float x, y, z;
};

// Four floats, 16-byte aligned so that the device loads a pixel in one instruction. Points and
// normals are stored as (x, y, z, 0); NaN in x marks an undefined pixel.
struct alignas(16) Vec4f
{
    float x, y, z, w;
};

// 3x3 matrix, rows in order.
struct Mat33
{
    Vec3f rows[3];
};

// Rigid transform p -> R·p + t.
struct Aff3f
{
    Mat33 R;
    Vec3f t;
};

KF_HD_INLINE float quietNaN()
{
    const uint32_t bits = 0x7FC00000u;
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// NaN test that does not depend on the host or device math library (no fast-math here).
KF_HD_INLINE bool isNaN(float value) { return value != value; }

KF_HD_INLINE Vec3f makeVec3(float x, float y, float z) { return Vec3f{x, y, z}; }
KF_HD_INLINE Vec3f operator+(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}; }
KF_HD_INLINE Vec3f operator-(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }
KF_HD_INLINE Vec3f operator*(const Vec3f& a, float s) { return Vec3f{a.x * s, a.y * s, a.z * s}; }
KF_HD_INLINE Vec3f operator*(float s, const Vec3f& a) { return a * s; }
KF_HD_INLINE float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
KF_HD_INLINE Vec3f cross(const Vec3f& a, const Vec3f& b)
{
    return Vec3f{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
KF_HD_INLINE float norm(const Vec3f& a) { return sqrtf(dot(a, a)); }
// Unit vector along a; NaN components for a zero vector.
KF_HD_INLINE Vec3f normalized(const Vec3f& a) { return a * (1.0f / norm(a)); }

KF_HD_INLINE Vec3f operator*(const Mat33& m, const Vec3f& v)
{
    return Vec3f{dot(m.rows[0], v), dot(m.rows[1], v), dot(m.rows[2], v)};
}
KF_HD_INLINE Vec3f operator*(const Aff3f& a, const Vec3f& v) { return a.R * v + a.t; }

KF_HD_INLINE Vec3f xyz(const Vec4f& v) { return Vec3f{v.x, v.y, v.z}; }
KF_HD_INLINE Vec4f makePoint(const Vec3f& v) { return Vec4f{v.x, v.y, v.z, 0.0f}; }
KF_HD_INLINE Vec4f undefinedPoint()
{
    const float nan = quietNaN();
    return Vec4f{nan, nan, nan, 0.0f};
}

// Nearest integer, halves rounded up; the same on host and device. NaN and values beyond ±2^30
// give -2^30, which every image bounds check refuses.
KF_HD_INLINE int roundToInt(float value)
{
    const float rounded = floorf(value + 0.5f);
    return (rounded > -1073741824.0f && rounded < 1073741824.0f) ? int(rounded) : -1073741824;
}

} // namespace device
} // namespace kfusion
