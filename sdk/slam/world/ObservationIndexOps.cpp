/*
 * Feeds point and line observations into two separate graphs and links keyframes that share a
 * landmark in each graph's covisibility table. Both tables are also reached through
 * covisibilityTables, a list of raw pointers into the owned graphs. The connectivity queries take
 * their keyframes from the World and walk one table from a chosen start frame. The removal check
 * models the loss of a frame through exclusion sets and changes nothing.
 */
#include "slam/records/Frame.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/World.h"

#include <unordered_map>

namespace bv {
namespace slam {

namespace {

constexpr float kPointEdgeLoadFactor = 0.75f;

void addWithEdges(ObservationGraph& graph, const Observation& observation)
{
    // Tested before the add, since afterwards the key is present either way. The landmark's
    // observations then include the new one, hence the frame comparison in the loop. If A and B
    // already see the landmark and C is added, addEdge runs for C-A and C-B.
    const bool isNew = !graph.hasObservation(observation.frameId, observation.feature);
    graph.add(observation);
    if (!isNew)
        return; // a repeated key shares nothing new
    for (const auto& entry : graph.landmarkObservations(observation.feature))
        if (entry.first.frame != observation.frameId)
            graph.covisibility.addEdge(observation.frameId, entry.first.frame);
}

// Where a component search starts: the first frame of the World's IMU chains when it is one of
// the keyframes searched, else the smallest of them. (Walking from a frame outside the keyframes,
// the unset id of a World without IMU chains included, would report that frame as a component of
// its own, so a connected map would never count as one component.)
FrameId componentSearchStart(const World& world, const std::vector<FrameId>& keyframes,
                             const CovisibilityTable::ExcludedFrames& excluded)
{
    const FrameId chainStart = minImuChainStartFrameId(world);
    // Stays unset, and is returned so, when there are no keyframes or all of them are excluded.
    FrameId smallest;
    bool chainStartSearched = false;
    for (const FrameId& id : keyframes) {
        if (excluded.count(id) != 0)
            continue;
        if (id == chainStart)
            chainStartSearched = true;
        if (!smallest.isValid() || id < smallest)
            smallest = id;
    }
    return chainStartSearched ? chainStart : smallest;
}

} // namespace

ObservationIndex::ObservationIndex()
    : pointGraph(std::make_unique<ObservationGraph>()), lineGraph(std::make_unique<ObservationGraph>())
{
    covisibilityTables = {&pointGraph->covisibility, &lineGraph->covisibility};
    pointGraph->covisibility.edgeWeights.max_load_factor(kPointEdgeLoadFactor);
}

ObservationIndex::ObservationIndex(const ObservationIndex& other)
    : pointGraph(std::make_unique<ObservationGraph>(*other.pointGraph)),
      lineGraph(std::make_unique<ObservationGraph>(*other.lineGraph))
{
    // Copied pointers would still lead into the other index's graphs, so the list is built from
    // this index's own copies, point table first.
    covisibilityTables = {&pointGraph->covisibility, &lineGraph->covisibility};
}

void ObservationIndex::addPointObservation(const Observation& observation)
{
    addWithEdges(*pointGraph, observation);
}

void ObservationIndex::addLineObservation(const Observation& observation)
{
    addWithEdges(*lineGraph, observation);
}

void ObservationIndex::addFrame(const FrameId& frame)
{
    pointGraph->covisibility.addFrame(frame);
    lineGraph->covisibility.addFrame(frame);
}

// The line callbacks come before the point ones and share their types, so swapped arguments would
// still compile.
void ObservationIndex::removeFrame(const FrameId& frame, LandmarkRemoved onLineLandmarkRemoved,
                                   LandmarkRemoved onPointLandmarkRemoved,
                                   LandmarkReanchored onLineLandmarkReanchored,
                                   LandmarkReanchored onPointLandmarkReanchored, const World* world)
{
    // A keyframe never entered into a tree (made before the index knew it) has no node to
    // re-attach; its observations still go.
    for (CovisibilityTable* table : covisibilityTables)
        if (table->spanningTree.count(frame) != 0)
            table->removeFrame(frame);
    lineGraph->removeFrame(frame, std::move(onLineLandmarkRemoved),
                           std::move(onLineLandmarkReanchored), world);
    pointGraph->removeFrame(frame, std::move(onPointLandmarkRemoved),
                            std::move(onPointLandmarkReanchored), world);
}

void ObservationIndex::eraseNeighbourEntries(const FrameId& frame)
{
    for (CovisibilityTable* table : covisibilityTables)
        table->eraseNeighbourEntry(frame);
}

uint64_t ObservationIndex::neighbourCount(int kind, const FrameId& id) const
{
    const CovisibilityTable& t = table(kind);
    const auto found = t.neighbours.find(id);
    return found == t.neighbours.end() ? 0 : found->second.size();
}

std::vector<FrameId> mapKeyframeIds(const World& world)
{
    std::vector<FrameId> ids;
    ids.reserve(world.map.frames().size());
    for (const auto& entry : world.map.frames())
        ids.push_back(entry.first);
    return ids;
}

void ObservationIndex::connectedComponents(int kind, const World& world,
                                           std::vector<std::vector<FrameId>>& out) const
{
    const std::vector<FrameId> keyframes = mapKeyframeIds(world);
    table(kind).connectedComponents({}, {}, keyframes, componentSearchStart(world, keyframes, {}),
                                    out);
}

// Tells whether the remaining keyframes would form exactly one component of the point table once
// the frame and the landmarks lost with it are gone. It collects those landmarks, finds the edges
// resting on them alone, then searches with these edges and the frame excluded.
bool ObservationIndex::canRemoveFrame(const World& world, const FrameRetirementRules& rules,
                                      const FrameId& frame) const
{
    // A set, because a landmark can qualify both as the frame's own and by its low weight. Tallied
    // twice, it would push an edge past its shared count and the equality test below would miss
    // it.
    std::unordered_set<FeatureRef, FeatureRefHash> doomed;
    if (!rules.keepOwnPointLandmarks) {
        if (const std::shared_ptr<Frame> found = world.findFrame(frame))
            for (const PointFeature& slot : found->pointFeatures)
                if (slot.ref.isValid())
                    doomed.insert(slot.ref);
    }
    const auto& frames = pointGraph->frames();
    const auto seen = frames.find(frame);
    if (seen != frames.end())
        for (const auto& entry : seen->second) {
            const FeatureRef& landmark = entry.first.landmark;
            const auto& landmarks = pointGraph->landmarks();
            const auto observations = landmarks.find(landmark);
            // The count still includes this frame's observations. With a threshold of 2, a
            // landmark weighing 2 is doomed and one weighing 3 stays.
            if (observations != landmarks.end() &&
                weightedObservationCount(observations->second) <= rules.landmarkWeightThreshold)
                doomed.insert(landmark);
        }

    // Counts the doomed landmarks behind each pair of frames. One seen by A, B and C adds one each
    // to A-B, A-C and B-C.
    std::unordered_map<CovisibilityEdgeKey, uint32_t, CovisibilityEdgeKeyHash> vanishing;
    for (const FeatureRef& landmark : doomed) {
        const auto observations = pointGraph->landmarks().find(landmark);
        if (observations == pointGraph->landmarks().end())
            continue;
        const auto& map = observations->second;
        for (auto a = map.begin(); a != map.end(); ++a) {
            auto b = a;
            for (++b; b != map.end(); ++b)
                ++vanishing[CovisibilityEdgeKey::of(a->first.frame, b->first.frame)];
        }
    }
    CovisibilityTable::ExcludedEdges excludedEdges;
    for (const auto& entry : vanishing) {
        // An edge falls only when its whole shared count is doomed: of 5 shared observations, a
        // tally of 5 excludes it and 4 leaves it. It is entered in both directions because the set
        // holds ordered pairs.
        if (entry.second == sharedObservationCount(kPointKind, entry.first.first,
                                                   entry.first.second)) {
            excludedEdges.emplace(entry.first.first, entry.first.second);
            excludedEdges.emplace(entry.first.second, entry.first.first);
        }
    }
    std::vector<std::vector<FrameId>> components;
    const std::vector<FrameId> keyframes = mapKeyframeIds(world);
    const CovisibilityTable::ExcludedFrames excludedFrames{frame};
    table(kPointKind).connectedComponents(excludedFrames, excludedEdges, keyframes,
                                          componentSearchStart(world, keyframes, excludedFrames),
                                          components);
    return components.size() == 1;
}

void ObservationIndex::clear()
{
    // The graphs are emptied in place, not replaced, so the pointers in covisibilityTables stay
    // valid.
    pointGraph->clear();
    lineGraph->clear();
}

} // namespace slam
} // namespace bv
