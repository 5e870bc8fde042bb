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

} // namespace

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

void planeBasisFromNormal(const cv::Point3f& normal, cv::Point3f& u, cv::Point3f& v)
{
    const cv::Point3d n = toDouble(normal);
    cv::Point3d ud;
    if (std::abs(n.x) <= kAxisTolerance * std::abs(n.z) && std::abs(n.y) <= kAxisTolerance * std::abs(n.z))
        ud = cv::Point3d(0, -n.z, n.y) * (1.0 / std::sqrt(n.y * n.y + n.z * n.z));
    else
        ud = cv::Point3d(-n.y, n.x, 0) * (1.0 / std::sqrt(n.x * n.x + n.y * n.y));
    const cv::Point3d vd = n.cross(ud);
    u = unit(cv::Point3f(static_cast<float>(ud.x), static_cast<float>(ud.y), static_cast<float>(ud.z)));
    v = unit(cv::Point3f(static_cast<float>(vd.x), static_cast<float>(vd.y), static_cast<float>(vd.z)));
}

} // namespace ntk
