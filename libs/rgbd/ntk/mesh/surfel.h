#pragma once

// A surface element of the surfel modeler: a small oriented disc seen by one or more views.

#include <opencv2/core/types.hpp>

namespace ntk {

struct Surfel
{
    cv::Point3f location;       // world coordinates, metres
    cv::Point3f normal;         // unit normal, world frame
    cv::Vec3b color;            // red, green, blue
    float radius = 0;           // metres
    int view_count = 0;         // number of views that saw the surfel
    float best_view_angle = 0;  // smallest angle under which it was seen, radians
};

} // namespace ntk
