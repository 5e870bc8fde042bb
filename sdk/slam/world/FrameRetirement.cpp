#include "slam/world/FrameRetirement.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FeatureRehosting.h"
#include "slam/world/World.h"

#include <utility>

namespace bv {
namespace slam {

namespace frame_retirement {

// Map maintenance modes in which a retired frame also loses its reference-count entry.
constexpr int32_t kMaintenanceKeyframeAndNeighbours = 2;
constexpr int32_t kMaintenanceKeyframe = 3;

// What the connectivity check assumes of the frame's own point landmarks: with re-hosting on they
// survive it when others observe them; otherwise they vanish with the frame.
FrameRetirementRules retirementRules(const SparseConfig& config)
{
    FrameRetirementRules rules;
    rules.keepOwnPointLandmarks = config.rehostPointFeatures;
    return rules;
}

// Removes every entry equal to value; value is copied first, since it may be an entry itself.
template <typename List, typename Value>
void removeEvery(List& list, const Value& value)
{
    const Value removed = value;
    list.remove_if([&removed](const Value& entry) { return entry == removed; });
}

bool erasesReferenceCounts(const SparseConfig& config)
{
    return config.mapMaintenanceMode == kMaintenanceKeyframeAndNeighbours ||
           config.mapMaintenanceMode == kMaintenanceKeyframe || config.forceMapMaintenance ||
           config.holdTriangulatedKeyframe;
}

} // namespace frame_retirement

void dropPointFeature(World& world, const FeatureRef& ref)
{
    const FeatureRef removed = ref;
    world.observationIndex.removePointLandmark(removed);
    world.map.removePointFeature(removed);
    frame_retirement::removeEvery(world.recentPointFeatures, removed);
}

void dropLineFeature(World& world, const FeatureRef& ref)
{
    const FeatureRef removed = ref;
    world.observationIndex.removeLineLandmark(removed);
    world.map.removeLineFeature(removed);
    frame_retirement::removeEvery(world.recentLineFeatures, removed);
}

void unregisterFrameObservations(const SparseConfig& config, const FrameId& frameId, World& world)
{
    const FrameId id = frameId;
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
    if (!frame)
        return;
    if (!config.rehostPointFeatures)
        for (const PointFeature& slot : frame->pointFeatures)
            if (slot.ref.isValid()) {
                const FeatureRef ref = slot.ref;
                world.observationIndex.removePointLandmark(ref);
                frame_retirement::removeEvery(world.recentPointFeatures, ref);
            }
    if (!config.rehostLineFeatures)
        for (const LineFeature& slot : frame->lineFeatures)
            if (slot.ref.isValid()) {
                const FeatureRef ref = slot.ref;
                world.observationIndex.removeLineLandmark(ref);
                frame_retirement::removeEvery(world.recentLineFeatures, ref);
            }

    World* w = &world;
    const SparseConfig* c = &config;
    world.observationIndex.removeFrame(
        id, [w](const FeatureRef& ref) { dropLineFeature(*w, ref); },
        [w](const FeatureRef& ref) { dropPointFeature(*w, ref); },
        [w, c](const FeatureRef& ref, const FrameId& host) { rehostLineFeature(*c, *w, ref, host); },
        [w, c](const FeatureRef& ref, const FrameId& host) {
            rehostPointFeature(*c, *w, ref, host);
        },
        w);

    const auto chain = world.imuChains.find(id.w0);
    world.observationIndex.eraseNeighbourEntries(id);
    if (chain != world.imuChains.end() && chain->second)
        chain->second->removeFrame(id, world.map, config.retirementTimeParam());

    static const std::vector<Map::FrameListener> kNoListeners;
    world.map.removeFrame(id, world.frameContext ? world.frameContext->listenersC : kNoListeners);

    frame_retirement::removeEvery(world.windowFrameIds, id);
    frame_retirement::removeEvery(world.windowFrameIdsAux, id);
    // The map maintenance's keyframe lists must not name a frame the map no longer holds.
    frame_retirement::removeEvery(world.recentKeyframes, id);
    frame_retirement::removeEvery(world.fastMotionKeyframes, id);
    if (frame_retirement::erasesReferenceCounts(config))
        world.frameReferenceCounts.erase(id);
}

void retireFrame(const SparseConfig& config, std::shared_ptr<Frame>& frameHandle, World& world,
                 RetiredFrames& retiredFrames)
{
    if (!frameHandle)
        return;
    const FrameId id = frameHandle->frameId();
    if (config.checkRetirementConnectivity() &&
        !world.observationIndex.canRemoveFrame(world, frame_retirement::retirementRules(config),
                                               id))
        return;
    unregisterFrameObservations(config, id, world);
    retiredFrames.push_back(std::move(frameHandle));
    frameHandle.reset();
}

void dispatchRetiredFrames(const SparseConfig&, World& world,
                           const std::shared_ptr<RetiredFrames>& retiredFramesHandle)
{
    if (!retiredFramesHandle || retiredFramesHandle->empty())
        return;
    if (!world.releaseQueue) {
        retiredFramesHandle->clear();
        return;
    }
    std::shared_ptr<RetiredFrames> held = retiredFramesHandle;
    cxx_dispatch_async(world.releaseQueue, 0, [held]() { held->clear(); });
}

} // namespace slam
} // namespace bv
