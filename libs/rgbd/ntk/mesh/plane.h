#pragma once

// A plane a·x + b·y + c·z + d = 0 and the small triangle helpers the mesh code uses.

#include <opencv2/core/types.hpp>

#include <array>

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

// |(p1 − p0) × (p2 − p0)| divided by the largest squared edge length: √3/2 for an equilateral
// triangle, tending to 0 for slivers; 0 for a degenerate triangle.
float triangleQuality(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2);

// Weights of q against the triangle's corners: the areas of the sub-triangles opposite each corner
// divided by the triangle's area. The areas are unsigned, so the weights sum to 1 only for points
// on the triangle; a degenerate triangle divides by zero.
cv::Vec3f barycentricCoordinates(const std::array<cv::Point3f, 3>& triangle, const cv::Point3f& q);

} // namespace ntk
