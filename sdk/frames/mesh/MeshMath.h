#pragma once

// Float triple arithmetic of the mesh code (positions, normals, directions).

#include "base/geometry/BVVector.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace bv::meshmath {

using Vec3 = BVVector3<float>;

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 scale(const Vec3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
// r·v for a column-major 3x3 rotation.
inline Vec3 rotate(const BVMatrix3<float>& r, const Vec3& v)
{
    return {r.m[0] * v.x + r.m[3] * v.y + r.m[6] * v.z, r.m[1] * v.x + r.m[4] * v.y + r.m[7] * v.z,
            r.m[2] * v.x + r.m[5] * v.y + r.m[8] * v.z};
}

// Whether the three indices of a face name vertices 0 .. vertexCount − 1.
inline bool faceInRange(const std::array<int32_t, 3>& f, int32_t vertexCount)
{
    return f[0] >= 0 && f[0] < vertexCount && f[1] >= 0 && f[1] < vertexCount && f[2] >= 0 &&
           f[2] < vertexCount;
}

} // namespace bv::meshmath
