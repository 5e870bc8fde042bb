#include "shape_helpers.h"

#include <cmath>

namespace ntk {

double triangleArea(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2)
{
    const cv::Point3f cross = (p1 - p0).cross(p2 - p0);
    const double x = cross.x, y = cross.y, z = cross.z;
    return std::sqrt(x * x + y * y + z * z) / 2.0;
}

} // namespace ntk
