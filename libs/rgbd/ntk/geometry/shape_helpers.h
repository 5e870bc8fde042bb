#pragma once

// Small geometric helpers of the mesh and texturing code: growing and comparing integer
// rectangles, and triangle areas.

#include <opencv2/core/types.hpp>

namespace ntk {

// Grows `rect` to contain pixel `p`; a rectangle of zero area becomes (p.x, p.y, 1, 1).
void extendRect(cv::Rect& rect, const cv::Point& p);

// True when a's width and height are at most b's; positions are not compared.
bool rectSizeFits(const cv::Rect& a, const cv::Rect& b);

// Area of the triangle (p0, p1, p2): half the norm of (p1 − p0) × (p2 − p0).
double triangleArea(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2);

// Area of the 2-D triangle (a, b, c).
double triangleArea2D(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c);

} // namespace ntk
