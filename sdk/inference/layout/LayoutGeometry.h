#pragma once

// The small vector arithmetic of the plane detectors: points and directions as three doubles.

#include <array>
#include <cmath>

namespace bv {
namespace layout {
namespace geometry {

using Vec3 = std::array<double, 3>;

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 scaled(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline Vec3 unit(const Vec3& v) { return scaled(v, 1.0 / norm(v)); }
inline bool hasNaN(const Vec3& a) { return std::isnan(a[0]) || std::isnan(a[1]) || std::isnan(a[2]); }

// Signed distance of p to the plane n·x + d = 0 (n need not be of unit length).
inline double signedDistance(const Vec3& n, double d, const Vec3& p) { return (dot(n, p) + d) / norm(n); }

// p moved along the direction u onto the plane n·x + d = 0; p itself when u runs along the plane.
inline Vec3 projectedAlong(const Vec3& p, const Vec3& n, double d, const Vec3& u)
{
    const double along = dot(n, u);
    if (along == 0.0)
        return p;
    return minus(p, scaled(u, (dot(n, p) + d) / along));
}

} // namespace geometry
} // namespace layout
} // namespace bv
