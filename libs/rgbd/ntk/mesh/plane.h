#pragma once

// A plane a·x + b·y + c·z + d = 0 and the small triangle helpers the mesh code uses.

#include <opencv2/core/types.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ntk {

class Plane
{
public:
    Plane() = default;
    Plane(double a, double b, double c, double d) : a(a), b(b), c(c), d(d) {}
    // The plane through `point` with normal (a, b, c) = `normal` as given (not normalised).
    Plane(const cv::Point3f& normal, const cv::Point3f& point);
    // The plane through three points, its normal the unit (p1 − p0) × (p2 − p0).
    Plane(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2);

    // (a, b, c) scaled to unit length.
    cv::Point3f normal() const;

    // The point where the line through `p` and `q` meets the plane. A line parallel to the plane
    // gives non-finite coordinates.
    cv::Point3f intersectionWithLine(const cv::Point3f& p, const cv::Point3f& q) const;

    double a = 0;
    double b = 0;
    double c = 0;
    double d = 0;
};

// Two unit vectors (u, v) that span the plane orthogonal to `normal`, with v = normal × u.
void planeBasisFromNormal(const cv::Point3f& normal, cv::Point3f& u, cv::Point3f& v);

// |(p1 − p0) × (p2 − p0)| divided by the largest squared edge length, in doubles: √3/2 for an
// equilateral triangle, tending to 0 for slivers; 0 when the cross product's length or the first
// squared edge length is below 1e-10.
// With a `cap`, the same value where it lies below `cap`, and `cap` itself where the triangle is
// plainly better than that: the root and the division are needed only near and below the cap.
// `capBound`, a few percent above `cap`, keeps rounding far from deciding which side a triangle
// is on. Inline: the mesh decimation measures every face around each candidate collapse.
[[gnu::always_inline]] inline float triangleQuality(const cv::Point3f& p0, const cv::Point3f& p1,
                                                    const cv::Point3f& p2,
                                                    float cap = std::numeric_limits<float>::infinity(),
                                                    double capBound = std::numeric_limits<double>::infinity())
{
    constexpr double kDegenerateCross = 1e-10;
    // Squared cross products above this have a root clearly above kDegenerateCross.
    constexpr double kClearCross2 = 1.1e-20;
    const cv::Point3d d0(p0.x, p0.y, p0.z), d1(p1.x, p1.y, p1.z), d2(p2.x, p2.y, p2.z);
    const cv::Point3d e01 = d1 - d0;
    const cv::Point3d e02 = d2 - d0;
    const cv::Point3d e21 = d1 - d2;
    const cv::Point3d n = e01.cross(e02);
    const double cross2 = n.dot(n);
    const double a = e01.dot(e01);
    const double longest = std::max({a, e02.dot(e02), e21.dot(e21)});
    if (a >= kDegenerateCross && cross2 >= kClearCross2 && cross2 >= capBound * capBound * longest * longest)
        return cap;
    const double cross = std::sqrt(cross2);
    if (cross < kDegenerateCross)
        return 0.f;
    if (a < kDegenerateCross)
        return 0.f;
    return static_cast<float>(cross / longest);
}

// Weights of q against the triangle's corners: the areas of the sub-triangles opposite each corner
// divided by the triangle's area. The areas are unsigned, so the weights sum to 1 only for points
// on the triangle; a degenerate triangle divides by zero.
cv::Vec3f barycentricCoordinates(const std::array<cv::Point3f, 3>& triangle, const cv::Point3f& q);

} // namespace ntk
