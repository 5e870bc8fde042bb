/*
 * Grows and compares integer rectangles and computes triangle areas, in independent functions that
 * share no state.
 */
#include "shape_helpers.h"

#include <algorithm>
#include <cmath>

namespace ntk {

void extendRect(cv::Rect& rect, const cv::Point& p)
{
    // An empty rectangle's position must not count: (0, 0, 0, 0) grown by (5, 5) gives (5, 5, 1,
    // 1), not (0, 0, 6, 6).
    if (rect.width * rect.height == 0) {
        rect = cv::Rect(p.x, p.y, 1, 1);
        return;
    }
    const int x1 = std::min(rect.x, p.x);
    const int y1 = std::min(rect.y, p.y);
    // The right and bottom edges are exclusive, hence the + 1 for the pixel.
    const int x2 = std::max(rect.x + rect.width, p.x + 1);
    const int y2 = std::max(rect.y + rect.height, p.y + 1);
    rect = cv::Rect(x1, y1, x2 - x1, y2 - y1);
}

bool rectSizeFits(const cv::Rect& a, const cv::Rect& b)
{
    return a.width <= b.width && a.height <= b.height;
}

double triangleArea(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2)
{
    const cv::Point3f cross = (p1 - p0).cross(p2 - p0);
    const double x = cross.x, y = cross.y, z = cross.z;
    return std::sqrt(x * x + y * y + z * z) / 2.0;
}

double triangleArea2D(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c)
{
    // The sign depends on the winding, so it is removed below: (0, 0), (4, 0), (0, 3) gives 12,
    // area 6.
    const double twiceArea = static_cast<double>(a.x) * (b.y - c.y) +
                             static_cast<double>(b.x) * (c.y - a.y) +
                             static_cast<double>(c.x) * (a.y - b.y);
    return std::abs(twiceArea) / 2.0;
}

} // namespace ntk
