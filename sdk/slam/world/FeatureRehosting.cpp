#include "slam/world/FeatureRehosting.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/LineFeatureMaintenance.h"
#include "slam/world/World.h"

#include <vector>

namespace bv {
namespace slam {

namespace feature_rehosting {

// What a re-host needs before anything changes: the landmark's observations, the one the new
// host made, the new host and the old host.
struct RehostSources {
    std::vector<FeatureMatch> observations;
    const FeatureMatch* newHostObservation = nullptr;
    std::shared_ptr<Frame> newHost;
    std::shared_ptr<Frame> oldHost;
};

// Fills sources from the graph; false when the landmark is to be dropped instead (at most one
// observation left, or a new host that is not a keyframe observing it, or an old host that is
// gone).
bool gatherSources(const World& world, const ObservationGraph& graph, const FeatureRef& ref,
                   const FrameId& newHostId, RehostSources& sources)
{
    graph.observationsOfLandmark(ref, sources.observations);
    if (sources.observations.size() <= 1)
        return false;
    for (const FeatureMatch& observation : sources.observations)
        if (observation.frameId == newHostId) {
            sources.newHostObservation = &observation;
            break;
        }
    sources.newHost = world.map.findFrameShared(newHostId);
    sources.oldHost = world.findFrame(ref.frame);
    return sources.newHostObservation && sources.newHost && sources.oldHost;
}

Vector3 toWorld(const Frame& host, const Vector3& inBody)
{
    const BVVector3<double> p = host.pose * BVVector3<double>{inBody[0], inBody[1], inBody[2]};
    return {p.x, p.y, p.z};
}

// Registers every observation but the old host's again under the new handle.
void reregisterObservations(const std::vector<FeatureMatch>& observations, const FrameId& oldHost,
                            const FeatureRef& added, ObservationIndex& index, bool lines)
{
    for (FeatureMatch observation : observations) {
        if (observation.frameId == oldHost)
            continue;
        observation.feature = added;
        if (lines)
            index.addLineObservation(observation);
        else
            index.addPointObservation(observation);
    }
}

const LineSegment2D& observedSegment(const Frame& host, const FeatureMatch& observation)
{
    const size_t segment = static_cast<size_t>(static_cast<uint32_t>(observation.keypointIndex));
    if (host.cameras.empty())
        return host.lineSegments.at(segment);
    return host.cameras.at(static_cast<size_t>(static_cast<uint32_t>(observation.cameraIndex)))
        .lineSegments.at(segment);
}

} // namespace feature_rehosting

void rehostPointFeature(const SparseConfig& config, World& world, const FeatureRef& ref,
                        const FrameId& newHostId)
{
    using namespace feature_rehosting;
    const FeatureRef old = ref;
    RehostSources sources;
    if (!config.rehostPointFeatures ||
        !gatherSources(world, *world.observationIndex.pointGraph, old, newHostId, sources)) {
        dropPointFeature(world, old);
        return;
    }
    const PointFeature* oldSlot = sources.oldHost->pointFeature(old);
    if (!oldSlot) {
        dropPointFeature(world, old);
        return;
    }
    const PointFeature moved = *oldSlot;
    const FeatureMatch& seen = *sources.newHostObservation;
    Frame& newHost = *sources.newHost;
    // An observation in a camera record names a keypoint of that record's set.
    const Descriptor descriptor =
        config.keepDescriptorOnRehost != 0
            ? moved.descriptor
            : newHost.detectedKeypointsOfCamera(seen.cameraIndex)
                  .descriptors.at(static_cast<size_t>(static_cast<uint32_t>(seen.keypointIndex)));

    const FeatureRef added = newHost.addPointFeature(
        seen.cameraIndex, seen.keypointIndex, moved.flag, toWorld(*sources.oldHost, moved.position()),
        descriptor, moved.values, moved.valueA, moved.valueB);
    PointFeature& slot = *newHost.pointFeature(added);
    slot.projectedCount = moved.projectedCount;
    slot.trackedCount = moved.trackedCount;
    slot.counterC = moved.counterC;
    slot.listeners = moved.listeners;
    slot.notifyChanged();
    if (world.frameContext)
        for (const FrameContext::Listener& listener : world.frameContext->listenersA)
            listener(added);

    dropPointFeature(world, old);
    world.recentPointFeatures.push_back(added);
    reregisterObservations(sources.observations, old.frame, added, world.observationIndex, false);
}

void rehostLineFeature(const SparseConfig& config, World& world, const FeatureRef& ref,
                       const FrameId& newHostId)
{
    using namespace feature_rehosting;
    const FeatureRef old = ref;
    RehostSources sources;
    if (!config.rehostLineFeatures ||
        !gatherSources(world, *world.observationIndex.lineGraph, old, newHostId, sources)) {
        dropLineFeature(world, old);
        return;
    }
    const LineFeature* oldSlot = sources.oldHost->lineFeature(old);
    if (!oldSlot) {
        dropLineFeature(world, old);
        return;
    }
    const LineFeature moved = *oldSlot;
    const FeatureMatch& seen = *sources.newHostObservation;
    Frame& newHost = *sources.newHost;
    const LineSegment2D& segment = observedSegment(newHost, seen);

    const FeatureRef added = copyLineIntoFrame(moved, *sources.oldHost, newHost, seen.cameraIndex,
                                               seen.keypointIndex, segment);
    LineFeature& slot = *newHost.lineFeature(added);
    slot.listeners = moved.listeners;
    slot.notifyChanged();
    if (world.frameContext)
        for (const FrameContext::Listener& listener : world.frameContext->listenersB)
            listener(added);

    dropLineFeature(world, old);
    world.recentLineFeatures.push_back(added);
    reregisterObservations(sources.observations, old.frame, added, world.observationIndex, true);
}

} // namespace slam
} // namespace bv
