#include "slam/world/WorldRecords.h"

#include "slam/geometry/PoseDistance.h"

#include <limits>
#include <utility>

namespace bv {
namespace slam {

void ViewpointSet::update(const Pose3d& pose, int32_t score)
{
    if (pose.hasNaN())
        return;
    const size_t none = entries.size();
    size_t closest = none;
    double closestAngle = std::numeric_limits<double>::infinity();
    // Taken before the memory changes and only among entries at a positive distance, so the
    // offered pose itself (distance 0) is never the one dropped.
    size_t farthest = none;
    double farthestDistance = 0.0;
    for (size_t i = 0; i < entries.size(); ++i) {
        double angle = 0.0;
        double distance = 0.0;
        angleAndDistanceTo(pose, entries[i].pose, angle, distance);
        if (distance < double(distanceThreshold) && angle < double(angleThreshold) &&
            angle < closestAngle) {
            closest = i;
            closestAngle = angle;
        }
        if (distance > farthestDistance) {
            farthest = i;
            farthestDistance = distance;
        }
    }
    if (closest == none)
        entries.push_back({pose, score});
    else if (score >= entries[closest].score)
        entries[closest] = {pose, score};
    if (farthest != none && int64_t(entries.size()) >= int64_t(capacity)) {
        std::swap(entries[farthest], entries.back());
        entries.pop_back();
    }
}

} // namespace slam
} // namespace bv
