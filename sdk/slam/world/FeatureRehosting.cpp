#include "slam/world/FeatureRehosting.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/LineFeatureMaintenance.h"
#include "slam/world/World.h"

#include <type_traits>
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

// The feature slot a handle names in frame, of the feature's kind.
template <typename Feature>
Feature* featureSlot(Frame& frame, const FeatureRef& ref)
{
    if constexpr (std::is_same<Feature, PointFeature>::value)
        return frame.pointFeature(ref);
    else
        return frame.lineFeature(ref);
}

// The steps both kinds share: the landmark is dropped when it cannot move; otherwise make
// (moved feature, sources) creates it in the new host, which takes the old listener registry and
// tells it and the frame context's listeners of the kind; then the old landmark goes, the new
// one joins the recent list and every observation but the old host's is registered again.
template <typename Feature, typename Make>
void rehostFeature(World& world, const FeatureRef& ref, const FrameId& newHostId, bool enabled,
                   Make make)
{
    constexpr bool lines = std::is_same<Feature, LineFeature>::value;
    const FeatureRef old = ref;
    const auto drop = [&world, &old]() {
        if (lines)
            dropLineFeature(world, old);
        else
            dropPointFeature(world, old);
    };
    const ObservationGraph& graph =
        lines ? *world.observationIndex.lineGraph : *world.observationIndex.pointGraph;
    RehostSources sources;
    const Feature* oldSlot = enabled && gatherSources(world, graph, old, newHostId, sources)
                                 ? featureSlot<Feature>(*sources.oldHost, old)
                                 : nullptr;
    if (!oldSlot) {
        drop();
        return;
    }
    const Feature moved = *oldSlot;
    const FeatureRef added = make(moved, sources);
    Feature& slot = *featureSlot<Feature>(*sources.newHost, added);
    slot.listeners = moved.listeners;
    slot.notifyChanged();
    if (world.frameContext)
        for (const FrameContext::Listener& listener :
             lines ? world.frameContext->listenersB : world.frameContext->listenersA)
            listener(added);

    drop();
    (lines ? world.recentLineFeatures : world.recentPointFeatures).push_back(added);
    reregisterObservations(sources.observations, old.frame, added, world.observationIndex, lines);
}

} // namespace feature_rehosting

void rehostPointFeature(const SparseConfig& config, World& world, const FeatureRef& ref,
                        const FrameId& newHostId)
{
    const auto make = [&config](const PointFeature& moved,
                                const feature_rehosting::RehostSources& sources) {
        const FeatureMatch& seen = *sources.newHostObservation;
        Frame& newHost = *sources.newHost;
        // An observation in a camera record names a keypoint of that record's set.
        const Descriptor descriptor =
            config.keepDescriptorOnRehost != 0
                ? moved.descriptor
                : newHost.detectedKeypointsOfCamera(seen.cameraIndex)
                      .descriptors.at(static_cast<size_t>(static_cast<uint32_t>(seen.keypointIndex)));
        const FeatureRef added = newHost.addPointFeature(
            seen.cameraIndex, seen.keypointIndex, moved.flag,
            feature_rehosting::toWorld(*sources.oldHost, moved.position()), descriptor,
            moved.values, moved.valueA, moved.valueB);
        PointFeature& slot = *newHost.pointFeature(added);
        slot.projectedCount = moved.projectedCount;
        slot.trackedCount = moved.trackedCount;
        slot.counterC = moved.counterC;
        return added;
    };
    feature_rehosting::rehostFeature<PointFeature>(world, ref, newHostId,
                                                   config.rehostPointFeatures, make);
}

void rehostLineFeature(const SparseConfig& config, World& world, const FeatureRef& ref,
                       const FrameId& newHostId)
{
    const auto make = [](const LineFeature& moved,
                         const feature_rehosting::RehostSources& sources) {
        const FeatureMatch& seen = *sources.newHostObservation;
        const LineSegment2D& segment = feature_rehosting::observedSegment(*sources.newHost, seen);
        return copyLineIntoFrame(moved, *sources.oldHost, *sources.newHost, seen.cameraIndex,
                                 seen.keypointIndex, segment);
    };
    feature_rehosting::rehostFeature<LineFeature>(world, ref, newHostId, config.rehostLineFeatures,
                                                  make);
}

} // namespace slam
} // namespace bv
