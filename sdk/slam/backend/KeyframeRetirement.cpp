/*
 * Takes a keyframe out of the World's indexes and lets its memory go on another queue.
 * retireKeyframeFromMap asks the observation index whether the removal is allowed, unregisters the
 * frame by id and moves the handle into the caller's list; releaseRetiredKeyframes later hands
 * that list to the release queue. In between, the list keeps the retired frames alive although the
 * map no longer knows them.
 */
#include "slam/backend/KeyframeRetirement.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

namespace bv {
namespace slam {

namespace keyframe_retirement {

// Hold modes in which a retired frame also loses its entry of the frame holds.
constexpr int32_t kHoldModeKeyframeAndNeighbours = 2;
constexpr int32_t kHoldModeKeyframe = 3;

// True when this frame hosts the slot's landmark. A slot that refers to another frame's landmark
// is passed over by the loops below, which remove hosted landmarks only.
template <typename Slot>
bool hostsLandmark(const Slot& slot, const FrameId& host)
{
    return slot.ref.slot != FeatureRef::kUnsetSlot && slot.ref.frame == host;
}

void unregisterKeyframe(const SparseConfig& config, World& world, const FrameId& id)
{
    // This shared handle keeps the frame and its slots alive past the erase from the map. For an
    // id the map no longer holds the work ends here, so a second call changes nothing.
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
    if (!frame)
        return;
    for (const PointFeature& slot : frame->pointFeatures)
        if (hostsLandmark(slot, id)) {
            // Copied, so that both removals get the same ref even if the first one changes the
            // slot.
            const FeatureRef ref = slot.ref;
            world.observationIndex.removePointLandmark(ref);
            world.recentPointFeatures.remove(ref);
        }
    for (const LineFeature& slot : frame->lineFeatures)
        if (hostsLandmark(slot, id)) {
            const FeatureRef ref = slot.ref;
            world.observationIndex.removeLineLandmark(ref);
            world.recentLineFeatures.remove(ref);
        }
    // The first callback receives lines to drop, the second points. Each takes the landmark out of
    // the map and the recent list together, so that the list keeps no ref to a removed landmark.
    // The last two callbacks do nothing.
    world.observationIndex.removeFrame(
        id,
        [&world](const FeatureRef& line) {
            const FeatureRef ref = line;
            world.map.removeLineFeature(ref);
            world.recentLineFeatures.remove(ref);
        },
        [&world](const FeatureRef& point) {
            const FeatureRef ref = point;
            world.map.removePointFeature(ref);
            world.recentPointFeatures.remove(ref);
        },
        [](const FeatureRef&, const FrameId&) {}, [](const FeatureRef&, const FrameId&) {},
        &world);
    world.observationIndex.eraseNeighbourEntries(id);
    // The chain is found by the id's w0 and is given the map, so this step comes before the frame
    // is erased from it.
    const auto chain = world.imuChains.find(id.w0);
    if (chain != world.imuChains.end() && chain->second)
        chain->second->removeFrame(id, world.map, config.retirementTimeParam());
    world.map.eraseFrame(id);
    world.recentKeyframes.remove(id);
    world.fastMotionKeyframes.remove(id);
    world.windowFrameIds.remove(id);
    world.windowFrameIdsAux.remove(id);
    if (config.mapMaintenanceMode == kHoldModeKeyframeAndNeighbours ||
        config.mapMaintenanceMode == kHoldModeKeyframe || config.forceMapMaintenance ||
        config.holdTriangulatedKeyframe)
        world.frameReferenceCounts.erase(id);
}

} // namespace keyframe_retirement

bool retireKeyframeFromMap(const SparseConfig& config, World& world,
                           std::shared_ptr<Frame>& keyframe, RetiredKeyframes& retired)
{
    if (!keyframe)
        return false;
    const FrameId id = keyframe->frameId();
    // Asked before anything is changed, so a refusal leaves the World, the handle and the list as
    // they were.
    if (config.keepKeyframeGraphConnected() &&
        !world.observationIndex.canRemoveFrame(world, FrameRetirementRules(), id))
        return false;
    keyframe_retirement::unregisterKeyframe(config, world, id);
    retired.push_back(std::move(keyframe));
    keyframe.reset();
    return true;
}

void releaseRetiredKeyframes(World& world, const std::shared_ptr<RetiredKeyframes>& retired)
{
    if (!retired || retired->empty())
        return;
    // The block owns the handles alone: the caller's list is empty once this returns.
    auto held = std::make_shared<RetiredKeyframes>(std::move(*retired));
    retired->clear();
    // The block clears the list itself, so the handles are dropped on the release queue whichever
    // copy of held goes last. A frame with another owner lives on.
    cxx_dispatch_async(world.releaseQueue, 0, [held]() { held->clear(); });
}

} // namespace slam
} // namespace bv
