/*
 * Fills world.localKeyframeIds with the keyframes that make up the live frame's local map.
 * selectLocalKeyframes settles which match lists to use, runs the selector the configuration names
 * and can then top the list up with keyframes near a query pose. The match-based selectors go from
 * matched landmarks to the keyframes observing them and on to covisible ones, keeping a set for
 * membership beside a list for order. Two of them also move world.referenceKeyframeId to the
 * keyframe leading in shared observations, after using the old reference as a seed.
 */
#include "slam/backend/LocalKeyframeSelection.h"

#include "slam/geometry/PoseDistance.h"
#include "slam/matching/BorrowedScratch.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/pools/ObjectPool.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace local_keyframes {

// Modes 0 and 1 stop expanding once the list holds more than this many keyframes.
constexpr size_t kExpansionLimit = 80;
// Mode 1 asks each keyframe of the list for this many strongest neighbours.
constexpr size_t kTreeModeNeighbours = 10;
// Mode 3 keeps this many of the newest keyframes.
constexpr size_t kNewestKeyframes = 10;
// Room given to fresh scratch vectors of mode 2 and to the top-up's candidate list.
constexpr size_t kScratchRoom = 200;
// The landmark mode in which only lines are tracked.
constexpr int32_t kLinesOnly = 2;
// The camera role that never serves as a match target.
constexpr int32_t kOtherCameraRole = 1;

// The numbers are compared directly with config.localKeyframeSelection, so inserting a mode in the
// middle would change what existing configurations select.
enum Mode : int32_t { kNeighbourhood = 0, kCovisibilityTree, kBounded, kNewest, kAll };

template <typename T>
PooledHandle<T> borrow(World& world)
{
    if (!world.scratchPools)
        throw std::logic_error("local keyframe selection: the World has no scratch pools");
    return world.scratchPools->acquire<T>();
}

// A negative limit becomes 0 instead of wrapping: -1 cast straight to a 64-bit size_t would be
// 18446744073709551615 and lift the cap altogether.
size_t nonNegative(int32_t value)
{
    return value < 0 ? 0 : static_cast<size_t>(value);
}

Frame* liveFrame(const World& world)
{
    return world.liveFrameSlot ? world.liveFrameSlot->frame.get() : nullptr;
}

// The live frame's camera record of that index; std::out_of_range when there is none.
FrameImageData& liveCameraRecord(const World& world, int32_t camera)
{
    Frame* frame = liveFrame(world);
    if (!frame || camera < 0 || static_cast<size_t>(camera) >= frame->cameras.size())
        throw std::out_of_range("local keyframe selection: no such camera of the live frame");
    return frame->cameras[static_cast<size_t>(camera)];
}

template <typename Set>
void addIfNew(const FrameId& id, Set& members, std::vector<FrameId>& list)
{
    if (members.insert(id).second)
        list.push_back(id);
}

} // namespace local_keyframes

// Adds to its outputs and resets none, so the caller passes maximum 0, an invalid best and empty
// containers. Starting so, two shared observations of A give maximum 1 and best A; B replaces it
// only on its third, when its earlier count of 2 exceeds 1. maximum thus ends one below the
// highest count. Entries are counted, so a keyframe observing one landmark twice scores two.
void countSharedObservations(const MatchList* pointMatches, const MatchList* lineMatches,
                             int kind, const World& world, uint32_t& maximum, FrameId& best,
                             ObserverCounts& counts, FrameIdSet& members,
                             std::vector<FrameId>& observers)
{
    const MatchList* matches = nullptr;
    const ObservationGraph* graph = nullptr;
    if (kind == ObservationIndex::kPointKind) {
        matches = pointMatches;
        graph = world.observationIndex.pointGraph.get();
    } else if (kind == ObservationIndex::kLineKind) {
        matches = lineMatches;
        graph = world.observationIndex.lineGraph.get();
    }
    // A null list or an absent graph, like an unknown kind, leaves every output as it was.
    if (!matches || !graph)
        return;
    const auto& landmarks = graph->landmarks();
    for (const FeatureMatch& match : *matches) {
        const auto observations = landmarks.find(match.feature);
        if (observations == landmarks.end())
            continue;
        for (const auto& entry : observations->second) {
            const FrameId& frame = entry.first.frame;
            uint32_t& count = counts[frame];
            // The count before this observation: a keyframe leads only from two shared
            // observations on, and of equal final counts the first to reach it wins.
            if (count > maximum) {
                maximum = count;
                best = frame;
            }
            ++count;
            local_keyframes::addIfNew(frame, members, observers);
        }
    }
}

void selectLocalKeyframesByNeighbourhood(const SparseConfig&, World& world,
                                         const MatchList& pointMatches)
{
    using namespace local_keyframes;
    const CovisibilityTable& table = world.observationIndex.table(ObservationIndex::kPointKind);
    // Run on every tracked frame: the set and lists come from the World's scratch pools, so a
    // warm World allocates nothing here.
    BorrowedScratch<FrameIdSet> borrowedMembers(world.scratchPools.get());
    BorrowedScratch<std::vector<FrameId>> borrowedResult(world.scratchPools.get());
    BorrowedScratch<std::vector<FrameId>> borrowedNeighbours(world.scratchPools.get());
    FrameIdSet& members = borrowedMembers.get();
    std::vector<FrameId>& result = borrowedResult.get();
    std::vector<FrameId>& neighbours = borrowedNeighbours.get();
    members.clear();
    result.clear();
    neighbours.clear();
    const auto& landmarks = world.observationIndex.pointGraph->landmarks();
    for (const FeatureMatch& match : pointMatches) {
        const auto observations = landmarks.find(match.feature);
        if (observations == landmarks.end())
            continue;
        for (const auto& entry : observations->second)
            addIfNew(entry.first.frame, members, result);
    }
    const FrameId reference = world.referenceKeyframeId;
    // The reference keyframe brings in its neighbours and then itself, which seeds the list even
    // when no match led to an observer. This mode leaves world.referenceKeyframeId unchanged.
    if (reference.isValid()) {
        table.neighbourList(reference, neighbours);
        neighbours.push_back(reference);
        for (const FrameId& id : neighbours)
            addIfNew(id, members, result);
    }
    // Breadth-first over a list that grows while it is walked, hence the index instead of
    // iterators. The limit is tested only between keyframes: at 80 entries one more is expanded,
    // and 30 new neighbours would make 110; at 81 the walk stops.
    for (size_t i = 0; i < result.size() && result.size() <= kExpansionLimit; ++i) {
        table.neighbourList(result[i], neighbours);
        for (const FrameId& id : neighbours)
            addIfNew(id, members, result);
    }
    // Copied, not moved, so the borrowed list keeps its storage for later use.
    world.localKeyframeIds.assign(result.begin(), result.end());
}

void selectLocalKeyframesByCovisibilityTree(const SparseConfig&, World& world,
                                            const MatchList& pointMatches)
{
    using namespace local_keyframes;
    const CovisibilityTable& table = world.observationIndex.table(ObservationIndex::kPointKind);
    ObserverCounts counts;
    FrameIdSet members;
    std::vector<FrameId> result;
    uint32_t maximum = 0;
    FrameId best;
    countSharedObservations(&pointMatches, nullptr, ObservationIndex::kPointKind, world, maximum,
                            best, counts, members, result);
    const FrameId reference = world.referenceKeyframeId;
    if (reference.isValid())
        addIfNew(reference, members, result);

    std::vector<FrameId> found;
    for (size_t i = 0; i < result.size() && result.size() <= kExpansionLimit; ++i) {
        // A copy, since result grows in this loop and a reference into it would dangle after a
        // reallocation.
        const FrameId keyframe = result[i];
        found.clear();
        table.bestCovisibleFrames(keyframe, kTreeModeNeighbours, 0, found);
        for (const FrameId& id : found)
            addIfNew(id, members, result);
        table.children(keyframe, found);
        for (const FrameId& id : found)
            addIfNew(id, members, result);
        FrameId parent;
        if (table.parentOf(keyframe, parent))
            addIfNew(parent, members, result);
    }
    world.localKeyframeIds = std::move(result);
    // best is set only once some keyframe has two shared observations; otherwise the reference
    // stays as it was.
    if (best.isValid())
        world.referenceKeyframeId = best;
}

void selectLocalKeyframesBounded(const SparseConfig& config, World& world,
                                 const MatchList& pointMatches, const MatchList* lineMatches)
{
    using namespace local_keyframes;
    // The kind chosen here rules both the counting and the covisibility table, so with lines only
    // the neighbours come from the line table too. A null lineMatches then yields no observers.
    const int kind = world.trackedFeatureKinds == kLinesOnly ? ObservationIndex::kLineKind
                                                             : ObservationIndex::kPointKind;
    const CovisibilityTable& table = world.observationIndex.table(kind);
    PooledHandle<ObserverCounts> counts = borrow<ObserverCounts>(world);
    PooledHandle<FrameIdSet> members = borrow<FrameIdSet>(world);
    PooledHandle<std::vector<FrameId>> observers = borrow<std::vector<FrameId>>(world);
    PooledHandle<std::vector<FrameId>> result = borrow<std::vector<FrameId>>(world);
    PooledHandle<std::vector<FrameId>> found = borrow<std::vector<FrameId>>(world);
    using Ranked = std::vector<std::pair<FrameId, uint32_t>>;
    PooledHandle<Ranked> ranked = borrow<Ranked>(world);
    if (observers->capacity() < kScratchRoom) {
        observers->reserve(kScratchRoom);
        result->reserve(kScratchRoom);
        found->reserve(kScratchRoom);
        ranked->reserve(kScratchRoom);
    }

    uint32_t maximum = 0;
    FrameId best;
    countSharedObservations(&pointMatches, lineMatches, kind, world, maximum, best, *counts,
                            *members, *observers);

    const size_t cap = nonNegative(config.localMapMaxKeyframes);
    // Keeps the cap observers with the highest counts; the stable sort leaves equal counts in the
    // order found. With cap 2 and counts A 3, B 5, C 3 the list becomes B, A. The dropped ids stay
    // in members, so no later step of this function brings them back, be it as reference,
    // neighbour or window frame.
    if (config.localMapTrimObservers && observers->size() > cap) {
        for (const FrameId& id : *observers)
            ranked->emplace_back(id, counts->at(id));
        std::stable_sort(ranked->begin(), ranked->end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        ranked->resize(cap);
        observers->clear();
        for (const auto& entry : *ranked)
            observers->push_back(entry.first);
    }
    const FrameId reference = world.referenceKeyframeId;
    if (reference.isValid())
        addIfNew(reference, *members, *observers);

    *result = *observers;
    const size_t neighbourCount = nonNegative(config.localMapNeighbourCount);
    const uint32_t minimumWeight = static_cast<uint32_t>(config.localMapMinCovisibility);
    // Adds at most one candidate, the first not yet listed, so an observer widens the map by no
    // more than one neighbour and one child.
    const auto takeFirstNew = [&](const std::vector<FrameId>& candidates) {
        for (const FrameId& id : candidates)
            if (members->insert(id).second) {
                result->push_back(id);
                return;
            }
    };
    // Walks observers, not the growing result, so keyframes added here are not expanded
    // themselves. The size test comes before a round and uses >, so the cap can be passed: with
    // cap 30 and 30 entries, a neighbour, a child and a parent make 33.
    for (const FrameId& keyframe : *observers) {
        if (result->size() > cap)
            break;
        found->clear();
        table.bestCovisibleFrames(keyframe, neighbourCount, minimumWeight, *found);
        takeFirstNew(*found);
        table.children(keyframe, *found);
        takeFirstNew(*found);
        FrameId parent;
        // The first parent not yet listed ends the whole expansion, not just this keyframe's turn;
        // observers after it add nothing.
        if (table.parentOf(keyframe, parent) && members->insert(parent).second) {
            result->push_back(parent);
            break;
        }
    }

    const size_t least = nonNegative(config.localMapMinKeyframes);
    // The recently tracked frames are kept newest first: fill from the oldest.
    for (auto slot = world.windowSlots.rbegin();
         slot != world.windowSlots.rend() && result->size() < least; ++slot)
        if (*slot && (*slot)->frame)
            addIfNew((*slot)->frame->id, *members, *result);

    world.localKeyframeIds.assign(result->begin(), result->end());
    if (best.isValid())
        world.referenceKeyframeId = best;
}

// Newest means the largest FrameId, and the matches play no part. Only the kept front needs
// sorting: of 25 frames the ten largest ids come out, largest first; with 4 frames min() makes
// kept 4, so the iterators stay inside ids.
void selectNewestKeyframes(const SparseConfig&, World& world)
{
    using namespace local_keyframes;
    std::vector<FrameId>& out = world.localKeyframeIds;
    out.clear();
    out.reserve(kNewestKeyframes);
    std::vector<FrameId> ids;
    ids.reserve(world.map.frameCount());
    for (const auto& entry : world.map.frames())
        ids.push_back(entry.first);
    const auto newerFirst = [](const FrameId& a, const FrameId& b) { return b < a; };
    const size_t kept = std::min(ids.size(), kNewestKeyframes);
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept), ids.end(),
                      newerFirst);
    out.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept));
}

// Appends to out without clearing it. A keyframe with several cameras yields one entry per camera
// near the pose, so its id can appear more than once and the caller has to drop repeats. Both
// limits are inclusive.
void collectKeyframeCamerasNearPose(const SparseConfig&, const World& world, double maxDistance,
                                    double maxAngleDegrees, const Pose3d& queryPose,
                                    int32_t cameraFilter, std::vector<KeyframeCameraRef>& out)
{
    using namespace local_keyframes;
    // NaN measures pass: only a measure known to be too large rejects.
    const auto near = [&](const Pose3d& pose) {
        double angle = 0.0;
        double distance = 0.0;
        angleAndDistanceTo(pose, queryPose, angle, distance);
        return !(distance > maxDistance) && !(angle > maxAngleDegrees);
    };
    for (const auto& entry : world.map.frames()) {
        const Frame& frame = *entry.second;
        if (frame.cameras.empty()) {
            if (near(frame.pose))
                out.push_back({entry.first, FeatureRef::kFrameCamera});
            continue;
        }
        for (size_t i = 0; i < frame.cameras.size(); ++i) {
            const int32_t index = static_cast<int32_t>(i);
            if (cameraFilter != -1 && cameraFilter != index)
                continue;
            const FrameImageData& camera = frame.cameras[i];
            // The NaN test has to stand before near(), which would let NaN measures through.
            if (camera.cameraPose.hasNaN() || camera.cameraRole == kOtherCameraRole)
                continue;
            if (near(camera.cameraPose))
                out.push_back({entry.first, index});
        }
    }
}

// queryPose is both input and output: a NaN pose is replaced by the live camera's pose when the
// top-up needs it, any other is used as given.
void selectLocalKeyframes(const SparseConfig& config, World& world, int32_t camera,
                          const MatchList* pointMatches, const MatchList* lineMatches,
                          Pose3d& queryPose)
{
    using namespace local_keyframes;
    static const MatchList kNoMatches;
    if (!pointMatches) {
        if (camera == FeatureRef::kFrameCamera) {
            const LiveFrameSlot* slot = world.liveFrameSlot.get();
            pointMatches = slot ? &slot->matchesA : &kNoMatches;
            lineMatches = slot ? &slot->matchesC : &kNoMatches;
        } else {
            const FrameImageData& record = liveCameraRecord(world, camera);
            pointMatches = &record.matchListA;
            lineMatches = &record.matchListC;
        }
    }

    switch (config.localKeyframeSelection) {
    case kNeighbourhood:
        selectLocalKeyframesByNeighbourhood(config, world, *pointMatches);
        break;
    case kCovisibilityTree:
        selectLocalKeyframesByCovisibilityTree(config, world, *pointMatches);
        break;
    case kBounded:
        selectLocalKeyframesBounded(config, world, *pointMatches, lineMatches);
        break;
    case kNewest:
        selectNewestKeyframes(config, world);
        break;
    case kAll:
        world.localKeyframeIds.clear();
        world.localKeyframeIds.reserve(world.map.frameCount());
        for (const auto& entry : world.map.frames())
            world.localKeyframeIds.push_back(entry.first);
        break;
    // An unlisted mode keeps the ids of the previous selection, and the top-up below still applies
    // to them.
    default:
        break;
    }

    const size_t cap = nonNegative(config.localMapMaxKeyframes);
    std::vector<FrameId>& local = world.localKeyframeIds;
    // A list that already fills the cap needs no top-up; a cap of 0, which a negative setting also
    // gives, always returns here.
    if (!config.localMapSpatialTopUp || local.size() >= cap)
        return;
    PooledHandle<FrameIdSet> members = borrow<FrameIdSet>(world);
    PooledHandle<std::vector<KeyframeCameraRef>> candidates =
        borrow<std::vector<KeyframeCameraRef>>(world);
    candidates->reserve(kScratchRoom);
    members->insert(local.begin(), local.end());
    if (queryPose.hasNaN()) {
        if (camera == FeatureRef::kFrameCamera) {
            if (const Frame* frame = liveFrame(world))
                queryPose = frame->pose;
        } else {
            const FrameImageData& record = liveCameraRecord(world, camera);
            // Composed from the frame's pose, not read from record.cameraPose, so it follows the
            // frame whatever the record holds. The frame cannot be null here, as liveCameraRecord
            // would have thrown.
            queryPose = liveFrame(world)->pose * record.bodyFromCamera;
        }
    }
    // Still NaN without a live frame or with a NaN frame pose: there is no place to measure from,
    // and NaN measures would pass the limits.
    if (queryPose.hasNaN())
        return;
    collectKeyframeCamerasNearPose(config, world, config.localMapMaxDistance,
                                   config.localMapMaxAngle, queryPose, -1, *candidates);
    // Taken in the order of the map's frames, not by distance, until the cap: with cap 20 and 17
    // selected, at most three join. A keyframe listed for several cameras is added once.
    for (const KeyframeCameraRef& candidate : *candidates) {
        if (local.size() >= cap)
            break;
        addIfNew(candidate.keyframe, *members, local);
    }
}

} // namespace slam
} // namespace bv
