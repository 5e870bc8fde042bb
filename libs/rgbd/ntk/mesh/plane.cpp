/*
 * Computes planes, their meeting points with lines, plane bases and triangle weights from float
 * points. Most intermediate steps run in doubles and are narrowed to float at the end. Degenerate
 * input is not reported: a zero normal or collinear points can lead to divisions by zero and
 * non-finite results.
 */
#include "plane.h"

#include <cmath>

namespace ntk {

namespace {

// A normal whose x and y are this small against z is treated as the z axis.
constexpr double kAxisTolerance = 1e-12;

cv::Point3d toDouble(const cv::Point3f& p)
{
    return cv::Point3d(p.x, p.y, p.z);
}

cv::Point3f unit(const cv::Point3f& p)
{
    const float length = std::sqrt(p.dot(p));
    return p * (1.f / length);
}

double crossNorm(const cv::Point3d& a, const cv::Point3d& b)
{
    const cv::Point3d c = a.cross(b);
    return std::sqrt(c.dot(c));
}

} // namespace

// Choosing d as -(normal · point) puts the point on the plane: normal (0, 0, 2) through (0, 0, 3)
// gives d = -6, or 2z - 6 = 0.
Plane::Plane(const cv::Point3f& normal, const cv::Point3f& point)
    : a(normal.x), b(normal.y), c(normal.z), d(-static_cast<double>(normal.dot(point)))
{
}

Plane::Plane(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2)
{
    cv::Point3f n = (p1 - p0).cross(p2 - p0);
    n *= 1.f / std::sqrt(n.dot(n));
    a = n.x;
    b = n.y;
    c = n.z;
    d = -static_cast<double>(n.dot(p0));
}

cv::Point3f Plane::normal() const
{
    return unit(cv::Point3f(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c)));
}

cv::Point3f Plane::intersectionWithLine(const cv::Point3f& p, const cv::Point3f& q) const
{
    const cv::Point3d n(a, b, c);
    const cv::Point3d pd = toDouble(p);
    // Solves n · (p + t (q - p)) + d = 0 for t. For the plane z = 1, p at z = 0 and q at z = 4, t
    // = -1 / -4 = 0.25.
    const double t = (n.dot(pd) + d) / n.dot(pd - toDouble(q));
    const cv::Point3d r = pd + (toDouble(q) - pd) * t;
    return cv::Point3f(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.z));
}

void planeBasisFromNormal(const cv::Point3f& normal, cv::Point3f& u, cv::Point3f& v)
{
    const cv::Point3d n = toDouble(normal);
    cv::Point3d ud;
    // Near the z axis the other formula would divide by almost zero. The test is relative to z, so
    // the normal's length does not matter; (0, 0, 1) gives u = (0, -1, 0) and v = (1, 0, 0).
    if (std::abs(n.x) <= kAxisTolerance * std::abs(n.z) && std::abs(n.y) <= kAxisTolerance * std::abs(n.z))
        ud = cv::Point3d(0, -n.z, n.y) * (1.0 / std::sqrt(n.y * n.y + n.z * n.z));
    else
        ud = cv::Point3d(-n.y, n.x, 0) * (1.0 / std::sqrt(n.x * n.x + n.y * n.y));
    const cv::Point3d vd = n.cross(ud);
    u = unit(cv::Point3f(static_cast<float>(ud.x), static_cast<float>(ud.y), static_cast<float>(ud.z)));
    v = unit(cv::Point3f(static_cast<float>(vd.x), static_cast<float>(vd.y), static_cast<float>(vd.z)));
}

cv::Vec3f barycentricCoordinates(const std::array<cv::Point3f, 3>& triangle, const cv::Point3f& q)
{
    const cv::Point3d p0 = toDouble(triangle[0]);
    const cv::Point3d p1 = toDouble(triangle[1]);
    const cv::Point3d p2 = toDouble(triangle[2]);
    const cv::Point3d qd = toDouble(q);
    const float area = static_cast<float>(crossNorm(p1 - p0, p2 - p0) / 2.0);
    const auto subArea = [](const cv::Point3d& a, const cv::Point3d& b, const cv::Point3d& c) {
        return crossNorm(b - a, c - a) / 2.0;
    };
    // For corners (0, 0), (1, 0), (0, 1) and q = (1, 1), outside the triangle, each weight is 1
    // and the sum 3.
    return cv::Vec3f(static_cast<float>(subArea(qd, p1, p2) / area), static_cast<float>(subArea(qd, p0, p2) / area),
                     static_cast<float>(subArea(qd, p0, p1) / area));
}

} // namespace ntk
