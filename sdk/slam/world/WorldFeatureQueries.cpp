// The World's queries on its feature model: landmark observation weights from the observation
// index, and the world position of a point feature slot.

#include "slam/world/World.h"

namespace bv {
namespace slam {

// The returned reference points into the observation index and is good only until the index
// changes or is cleared. Use `count` for the landmark's weight, not the size of the map: the count
// is weighted.
const ObservationGraph::ObservationMap& World::pointLandmarkObservations(const FeatureRef& landmark,
                                                                         int32_t& count) const
{
    const ObservationGraph::ObservationMap& observations =
        observationIndex.pointLandmarkObservations(landmark);
    count = weightedObservationCount(observations);
    return observations;
}

int32_t World::pointLandmarkObservationCount(const FeatureRef& landmark) const
{
    return weightedObservationCount(observationIndex.pointLandmarkObservations(landmark));
}

int32_t World::lineLandmarkObservationCount(const FeatureRef& line) const
{
    return weightedObservationCount(observationIndex.lineLandmarkObservations(line));
}

// The map is asked first, so a keyframe wins over a window slot's frame with the same id. Null
// means that neither holds the id; callers have to test for it.
std::shared_ptr<Frame> World::findFrame(const FrameId& id) const
{
    if (std::shared_ptr<Frame> keyframe = map.findFrameShared(id))
        return keyframe;
    for (const std::shared_ptr<LiveFrameSlot>& slot : windowSlots)
        if (slot && slot->frame && slot->frame->id == id)
            return slot->frame;
    return nullptr;
}

// On false `out` is left unchanged. A point at (0, 0, 2) in an unrotated frame standing at (1, 0,
// 0) gives (1, 0, 2).
bool World::pointFeatureWorldPosition(const FeatureRef& ref, Vector3& out) const
{
    const std::shared_ptr<Frame> frame = findFrame(ref.frame);
    if (!frame)
        return false;
    const PointFeature* point = frame->pointFeature(ref);
    if (!point)
        return false;
    const Vector3& p = point->position();
    const BVVector3<double> world = frame->pose * BVVector3<double>{p[0], p[1], p[2]};
    out = {world.x, world.y, world.z};
    return true;
}

// Null chains and chains without a valid newest id are passed over. Chains ending at 7 and 5 give
// 5; with no usable chain the result is a default FrameId.
FrameId minImuChainLastFrameId(const World& world)
{
    FrameId smallest;
    bool found = false;
    for (const auto& entry : world.imuChains) {
        if (!entry.second)
            continue;
        const FrameId& last = entry.second->newestFrameId();
        if (!last.isValid())
            continue;
        if (!found || last < smallest) {
            smallest = last;
            found = true;
        }
    }
    return smallest;
}

FrameId minImuChainStartFrameId(const World& world)
{
    FrameId smallest;
    // No separate flag is needed here: `smallest` stays invalid until the first valid id replaces
    // it.
    for (const auto& entry : world.imuChains) {
        if (!entry.second)
            continue;
        const FrameId& first = entry.second->firstFrameId();
        if (first.isValid() && (!smallest.isValid() || first < smallest))
            smallest = first;
    }
    return smallest;
}

} // namespace slam
} // namespace bv
