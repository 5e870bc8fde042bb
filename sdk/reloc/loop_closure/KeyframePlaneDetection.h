#pragma once

// A plane found in one keyframe's model depth, in the keyframe's camera frame.

#include <array>
#include <vector>

struct KeyframePlaneDetection {
    // The normal points against the keyframe's gravity direction (dot product below -0.75).
    bool horizontal = false;
    // a, b, c, d of a·x + b·y + c·z + d = 0, the normal facing the camera.
    std::array<double, 4> plane{{0, 0, 0, 0}};
    // The region's points (camera frame, metres), rows then columns.
    std::vector<std::array<float, 3>> points;
    // The centroid of the points projected onto the plane.
    std::array<float, 3> anchor{{0, 0, 0}};
};
