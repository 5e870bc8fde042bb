/*
 * Compares two poses by the angle between their third rotation columns, elements 6 to 8 of m, and
 * by the distance between their translations.
 */
#include "slam/geometry/PoseDistance.h"

#include <algorithm>
#include <cmath>

namespace bv {

double viewingAxisAngle(const Pose3d& a, const Pose3d& b)
{
    const double dot = a.m[6] * b.m[6] + a.m[7] * b.m[7] + a.m[8] * b.m[8];
    // Must come before the clamp: std::max(-1.0, NaN) returns -1.0, which would turn a NaN pose
    // into an angle of π.
    if (std::isnan(dot))
        return dot;
    return std::acos(std::min(1.0, std::max(-1.0, dot)));
}

double angleAndDistanceTo(const Pose3d& a, const Pose3d& b, double& angleDegrees,
                          double& distance)
{
    constexpr double kDegreesPerRadian = 57.29577951308232;
    angleDegrees = viewingAxisAngle(a, b) * kDegreesPerRadian;
    const double dx = a.m[9] - b.m[9];
    const double dy = a.m[10] - b.m[10];
    const double dz = a.m[11] - b.m[11];
    distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    return distance;
}

} // namespace bv
