/*
 * Anchors a world point in a frame: the point is moved into body coordinates with the frame's
 * inverse pose, put into a recycled or a new slot, and described by a handle that names that slot.
 */
#include "slam/records/Frame.h"

#include <cmath>

namespace bv {
namespace slam {

FeatureRef Frame::addPointFeature(int32_t camera, int32_t detection, int32_t status,
                                  const Vector3& worldPoint,
                                  const std::array<uint8_t, 32>& descriptor,
                                  const Vector3& viewingRay, double minDistance, double maxDistance)
{
    const BVVector3<double> inBody =
        inversePose * BVVector3<double>{worldPoint[0], worldPoint[1], worldPoint[2]};

    // A free-list entry outside the slot array (a damaged saved frame) is dropped, not used.
    int64_t slotIndex = -1;
    while (slotIndex < 0 && !freePointSlots.empty()) {
        const int32_t index = freePointSlots.back();
        freePointSlots.pop_back();
        if (index >= 0 && static_cast<size_t>(index) < pointFeatures.size())
            slotIndex = index;
    }
    if (slotIndex < 0) {
        slotIndex = static_cast<int64_t>(pointFeatures.size());
        pointFeatures.emplace_back();
    }

    // Only the direction of the ray is kept: (0, 0, 2) is stored as (0, 0, 1).
    const double length = std::sqrt(viewingRay[0] * viewingRay[0] +
                                     viewingRay[1] * viewingRay[1] +
                                     viewingRay[2] * viewingRay[2]);
    // Built from a fresh PointFeature and copied over the slot, so a recycled slot keeps neither
    // the counters nor the listeners of its previous point.
    PointFeature point;
    point.flag = static_cast<uint8_t>(status);
    point.descriptor = descriptor;
    point.values = {viewingRay[0] / length, viewingRay[1] / length, viewingRay[2] / length};
    point.valueA = minDistance;
    point.valueB = maxDistance;
    point.ref.frame = id;
    point.ref.camera = camera;
    point.ref.detection = detection;
    point.ref.slot = slotIndex;
    // No notification is needed, as the new point has no listeners yet.
    point.assignPosition({inBody.x, inBody.y, inBody.z});
    pointFeatures[static_cast<size_t>(slotIndex)] = point;

    ++pointFeatureCount;
    return point.ref;
}

} // namespace slam
} // namespace bv
