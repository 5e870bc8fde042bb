/*
 * Reconciles a keyframe's landmarks with those of the keyframes around it, once for points and
 * once for lines. Both stage bodies take the same path: settle which keyframe to work on, gather
 * neighbour ids from the covisibility index, carry the keyframe's landmarks to the neighbours,
 * then carry the neighbours' landmarks back. The second direction reads the observation graph
 * after the first has run, so it works on whatever the first changed. Neighbours travel as ids and
 * are looked up in the map when needed, and those that have left it are skipped.
 */
#include "slam/backend/NeighbourFusion.h"

#include "slam/matching/LandmarkFusion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace bv {
namespace slam {

namespace neighbour_fusion {

constexpr int32_t kNoDepthWorld = 1;
constexpr int32_t kLineLandmarksOnly = 2;
// Only a starting size: the sets rehash once they hold more than one landmark per bucket.
constexpr size_t kTakenBuckets = 8;

using NeighbourIdSet = std::unordered_set<FrameId, FrameIdHash>;
using LandmarkSet = std::unordered_set<FeatureRef, FeatureRefHash>;

// Up to `count` neighbours of at least `weight` (a count of 0 or less lists none).
void strongestNeighbours(const World& world, int kind, const FrameId& id, int32_t count,
                         int32_t weight, std::vector<FrameId>& out)
{
    // Cleared before the early return, because gatherNeighbourKeyframes reuses one buffer for its
    // expansions: with a count of 0 the caller must see an empty list, not the previous
    // neighbour's entries.
    out.clear();
    if (count <= 0)
        return;
    // A negative weight is raised to 0 first; cast directly, −1 would become 4294967295, a
    // threshold no real weight reaches.
    world.observationIndex.bestCovisibleFrames(kind, id, size_t(count),
                                                uint32_t(std::max<int32_t>(weight, 0)), out);
}

// The frame's observations in one graph; empty when the graph holds none.
template <typename Visit>
void forEachObservation(const ObservationGraph& graph, const FrameId& frame, Visit visit)
{
    // The visitor runs while the graph's own entries are being iterated, so it must not add or
    // remove observations. The callers here collect first and fuse or associate after the loop.
    const auto found = graph.frames().find(frame);
    if (found == graph.frames().end())
        return;
    for (const auto& entry : found->second)
        visit(entry.second);
}

// The keyframe the stages work on: the settled frame of the largest index with
// holdTriangulatedKeyframe, else the stage's own; empty when there is none or it left the map.
std::shared_ptr<Frame> stageKeyframe(const SparseConfig& config, const World& world,
                                     const FrameId& keyframe)
{
    FrameId id = keyframe;
    // In this mode the id passed in is ignored. Only w1 decides: settled frames with w1 of 4, 9
    // and 7 give the one with 9. The empty test has to come first, since max_element on an empty
    // list returns end(), which must not be dereferenced.
    if (config.holdTriangulatedKeyframe) {
        std::vector<FrameId> settled;
        world.collectUnreferencedFrames(settled);
        if (settled.empty())
            return nullptr;
        id = *std::max_element(settled.begin(), settled.end(),
                               [](const FrameId& a, const FrameId& b) { return a.w1 < b.w1; });
    }
    return world.map.findFrameShared(id);
}

} // namespace neighbour_fusion

using namespace neighbour_fusion;

void gatherNeighbourKeyframes(const SparseConfig& config, const World& world, int kind,
                              const FrameId& keyframe, std::vector<FrameId>& out)
{
    const int32_t firstCount = config.worldMode == kNoDepthWorld
                                   ? config.triangulationNeighboursMono()
                                   : config.triangulationNeighbours();
    const int32_t weight = config.minTriangulationCovisibility;
    std::vector<FrameId> first, second, result;
    strongestNeighbours(world, kind, keyframe, firstCount, weight, first);
    NeighbourIdSet seen;
    seen.max_load_factor(1.0f);
    seen.reserve(first.size());
    for (const FrameId& neighbour : first) {
        // A neighbour already pulled in by a stronger one keeps its place but is not expanded.
        // With first = {A, B} and A's own neighbours {B, C}, the result is A, B, C, and B is
        // skipped when its turn comes.
        if (!seen.insert(neighbour).second)
            continue;
        result.push_back(neighbour);
        strongestNeighbours(world, kind, neighbour, config.secondOrderNeighbours, weight, second);
        for (const FrameId& further : second)
            if (further != keyframe && seen.insert(further).second)
                result.push_back(further);
    }
    out.swap(result);
}

void fuseKeyframeLandmarksIntoNeighbours(const SparseConfig& config, const FrameId& keyframe,
                                         const std::vector<FrameId>& neighbours, World& world)
{
    PointFusionRequest request;
    forEachObservation(*world.observationIndex.pointGraph, keyframe,
                       [&](const FeatureMatch& o) { addFusionCandidate(world, o.feature, request); });
    uint64_t added = 0, fused = 0;
    for (const FrameId& id : neighbours) {
        if (id == keyframe)
            continue;
        // Only the target changes between rounds. A neighbour that left the map overwrites it with
        // null, so the previous neighbour is not fused a second time.
        request.target = world.map.findFrameShared(id);
        if (request.target)
            fuseLandmarksIntoFrame(config, world, request, added, fused);
    }
}

void fuseNeighbourLandmarksIntoKeyframe(const SparseConfig& config, const Frame& keyframe,
                                        const std::vector<FrameId>& neighbours, World& world)
{
    // The caller's const reference cannot serve as the request's target, so the shared frame is
    // looked up by id; when it is no longer in the map, nothing is fused.
    std::shared_ptr<Frame> target = world.map.findFrameShared(keyframe.id);
    if (!target)
        return;
    LandmarkSet taken(kTakenBuckets);
    taken.max_load_factor(1.0f);
    PointFusionRequest request;
    request.target = target;
    for (const FrameId& id : neighbours) {
        if (id == keyframe.id || !world.map.findFrameShared(id))
            continue;
        forEachObservation(*world.observationIndex.pointGraph, id, [&](const FeatureMatch& o) {
            // One set spans all neighbours: if the first observes landmarks 1 and 2 and the next 2
            // and 3, the candidates are 1, 2 and 3, with 2 offered once.
            if (taken.insert(o.feature).second)
                addFusionCandidate(world, o.feature, request);
        });
    }
    uint64_t added = 0, fused = 0;
    fuseLandmarksIntoFrame(config, world, request, added, fused);
}

void fuseWithNeighbourKeyframes(const SparseConfig& config, World& world, const FrameId& keyframe)
{
    if (!config.neighbourFusionEnabled() || world.map.frameCount() < 2)
        return;
    const std::shared_ptr<Frame> frame = stageKeyframe(config, world, keyframe);
    if (!frame)
        return;
    std::vector<FrameId> neighbours;
    // Gathered once for both directions, so they work on the same neighbours even if the first
    // fusion alters covisibility.
    gatherNeighbourKeyframes(config, world, ObservationIndex::kPointKind, frame->id, neighbours);
    fuseKeyframeLandmarksIntoNeighbours(config, frame->id, neighbours, world);
    fuseNeighbourLandmarksIntoKeyframe(config, *frame, neighbours, world);
}

void associateKeyframeLinesWithNeighbours(const SparseConfig& config, const FrameId& keyframe,
                                          const std::vector<FrameId>& neighbours, World& world)
{
    // Records are copied out of the graph, so association can change the graph without disturbing
    // an iteration, and one list serves every neighbour.
    std::vector<FeatureMatch> records;
    forEachObservation(*world.observationIndex.lineGraph, keyframe,
                       [&](const FeatureMatch& o) { records.push_back(o); });
    uint64_t added = 0, fused = 0;
    for (const FrameId& id : neighbours) {
        if (id == keyframe)
            continue;
        if (const std::shared_ptr<Frame> target = world.map.findFrameShared(id))
            associateLineLandmarks(config, world, records, *target, added, fused);
    }
}

void associateNeighbourLinesWithKeyframe(const SparseConfig& config, const Frame& keyframe,
                                         const std::vector<FrameId>& neighbours, World& world)
{
    LandmarkSet taken(kTakenBuckets);
    taken.max_load_factor(1.0f);
    std::vector<FeatureMatch> records;
    for (const FrameId& id : neighbours) {
        if (id == keyframe.id || !world.map.findFrameShared(id))
            continue;
        forEachObservation(*world.observationIndex.lineGraph, id, [&](const FeatureMatch& o) {
            // The whole record is kept here, not just the landmark as for points, so the neighbour
            // order decides which observation stands for a shared line.
            if (taken.insert(o.feature).second)
                records.push_back(o);
        });
    }
    uint64_t added = 0, fused = 0;
    associateLineLandmarks(config, world, records, keyframe, added, fused);
}

void associateLinesWithNeighbourKeyframes(const SparseConfig& config, World& world,
                                          const FrameId& keyframe)
{
    if (!config.linesEnabled() || !config.lineNeighbourAssociation() ||
        world.map.frameCount() < 2)
        return;
    const std::shared_ptr<Frame> frame = stageKeyframe(config, world, keyframe);
    if (!frame)
        return;
    // The kind selects only the covisibility table that ranks neighbours; the associations read
    // the line graph in either case.
    const int kind = world.trackedFeatureKinds == kLineLandmarksOnly ? ObservationIndex::kLineKind
                                                                      : ObservationIndex::kPointKind;
    std::vector<FrameId> neighbours;
    gatherNeighbourKeyframes(config, world, kind, frame->id, neighbours);
    associateKeyframeLinesWithNeighbours(config, frame->id, neighbours, world);
    associateNeighbourLinesWithKeyframe(config, *frame, neighbours, world);
}

} // namespace slam
} // namespace bv
