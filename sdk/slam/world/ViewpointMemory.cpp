#include "slam/world/ViewpointMemory.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {
namespace slam {

ViewpointDistance viewpointDistance(const Pose3d& a, const Pose3d& b)
{
    // trace(Ra^T Rb) = 1 + 2 cos(angle); the rotation blocks are column-major in m[0..8].
    double trace = 0.0;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            trace += a.m[3 * c + r] * b.m[3 * c + r];
    const double cosine = std::max(-1.0, std::min(1.0, 0.5 * (trace - 1.0)));
    const double dx = a.m[9] - b.m[9];
    const double dy = a.m[10] - b.m[10];
    const double dz = a.m[11] - b.m[11];
    return {std::acos(cosine), std::sqrt(dx * dx + dy * dy + dz * dz)};
}

void offerViewpoint(ViewpointSet& set, const Pose3d& pose, int32_t score)
{
    if (pose.hasNaN())
        return;
    size_t closest = set.entries.size();
    double closestAngle = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < set.entries.size(); ++i) {
        const ViewpointDistance d = viewpointDistance(set.entries[i].pose, pose);
        if (d.angle < double(set.angleLimit) && d.distance < double(set.distanceLimit) &&
            d.angle < closestAngle) {
            closest = i;
            closestAngle = d.angle;
        }
    }
    if (closest == set.entries.size()) {
        set.entries.push_back({pose, score});
    } else if (score >= set.entries[closest].score) {
        set.entries[closest] = {pose, score};
    }
    if (set.capacity > 0 && set.entries.size() >= size_t(set.capacity)) {
        size_t farthest = 0;
        double farthestDistance = -1.0;
        for (size_t i = 0; i < set.entries.size(); ++i) {
            const double d = viewpointDistance(set.entries[i].pose, pose).distance;
            if (d > farthestDistance) {
                farthest = i;
                farthestDistance = d;
            }
        }
        std::swap(set.entries[farthest], set.entries.back());
        set.entries.pop_back();
    }
}

} // namespace slam
} // namespace bv
