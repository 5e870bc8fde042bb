#pragma once

// Triangle areas for the mesh code.

#include <opencv2/core/types.hpp>

namespace ntk {

// Area of the triangle (p0, p1, p2): half the norm of (p1 − p0) × (p2 − p0).
double triangleArea(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2);

} // namespace ntk
