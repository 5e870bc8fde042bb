/*
 * Routes one live frame to a way of starting the map and carries out the posed-reference and
 * candidate-pool ways here. The ground plane and a usable loaded record are tried before any
 * reference is needed; every other mode first needs `world.lastKeyframeId`, so the first live
 * frame becomes the reference and the call ends. Progress between calls is held in the World: the
 * last keyframe, the live slot, the candidate pool, the reset flag and the frames'
 * `keyframeStatus`.
 */
#include "slam/backend/MapInitialisation.h"

#include "slam/backend/GroundPlaneInitialisation.h"
#include "slam/backend/KnownPoseInitialisation.h"
#include "slam/backend/PointCandidates.h"
#include "slam/backend/TriangulationInsertion.h"
#include "slam/world/World.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// Either word of a frame id at this value means that there is no reference keyframe yet.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

double baseline(const Frame& a, const Frame& b)
{
    // Elements 9 to 11 of a pose are its translation, so this is the distance between the two body
    // origins. Offsets of 0.03, 0.04 and 0.05 m give about 0.071 m, just over the 0.065 m limit.
    const Pose3d& pa = a.worldFromBody();
    const Pose3d& pb = b.worldFromBody();
    const double dx = pa.m[9] - pb.m[9], dy = pa.m[10] - pb.m[10], dz = pa.m[11] - pb.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void startFromPosedReference(const SparseConfig& config, World& world, Frame& live)
{
    const std::shared_ptr<Frame> reference = world.map.findFrameShared(world.lastKeyframeId);
    if (!reference)
        return;
    // Below the baseline nothing changes; a NaN distance does not stop the start.
    if (baseline(*reference, live) < kPosedReferenceMinBaseline)
        return;
    // A reference this poor in keypoints, like a pair with too few matches below, requests a
    // reset. Too short a baseline only waits for a later frame.
    if (reference->keypoints().keypoints.size() < kPosedReferenceMinKeypoints) {
        world.mapInit.resetRequested = true;
        return;
    }
    const SparseConfig matching = config;
    const int32_t selector = 1;
    std::vector<PointCandidate> candidates;
    const std::vector<FeatureMatch> none;
    const uint64_t matches =
        createPointCandidates(matching, &selector, live, *reference, live, none, none,
                              std::numeric_limits<double>::quiet_NaN(), candidates);
    if (matches < kPosedReferenceMinMatches) {
        world.mapInit.resetRequested = true;
        return;
    }
    // The insertion hands the live frame's observations of the new points to the live slot's
    // point list, not to the observation index (the live frame is no keyframe yet): they count
    // together with whatever the index holds for the live frame.
    std::vector<FeatureMatch>& liveMatches = world.liveFrameSlot->matchesA;
    // Remembers where the list ended before the insertion, so that only entries added by it are
    // counted below.
    const size_t before = liveMatches.size();
    insertPointCandidates(config, world, candidates);
    std::vector<FeatureMatch> observations;
    const auto& frames = world.observationIndex.pointGraph->frames();
    const auto found = frames.find(live.frameId());
    if (found != frames.end())
        for (const auto& entry : found->second)
            observations.push_back(entry.second);
    for (size_t i = before; i < liveMatches.size(); ++i)
        if (liveMatches[i].frameId == live.frameId())
            observations.push_back(liveMatches[i]);
    // With too few observations both frames keep their keyframe states, so the start is not
    // reported as done.
    if (observations.size() < config.minTrackedPoints)
        return;
    reference->keyframeStatus = 1;
    live.keyframeStatus = 2;
    // Replaces the whole list that `liveMatches` refers to, so entries from before the insertion
    // survive only if the index also holds them.
    world.liveFrameSlot->matchesA = std::move(observations);
    world.mapInit.frameId = live.frameId();
}

void startFromCandidates(const SparseConfig& config, World& world,
                         const MapInitServices& services, Frame& live)
{
    auto& candidates = world.mapInit.candidates;
    for (const std::shared_ptr<LiveFrameSlot>& candidate : candidates) {
        if (!candidate || !candidate->frame)
            continue;
        // The result is read from the live frame's state instead of the return value. Each try
        // also rewrites `world.lastKeyframeId`, so stopping at the first success leaves it at the
        // reference that worked.
        initializeMapFromReference(config, world, candidate->frame->frameId(), services);
        if (live.keyframeStatus == 1)
            break;
    }
    if (live.keyframeStatus == 1) {
        candidates.clear();
        return;
    }
    const double liveTime = frameMidExposure(live);
    // With the newest candidate at 10.0 s, a live frame at 10.15 s is not added but one at 10.25 s
    // is. An empty pool, or a newest entry without a frame, accepts the live frame at once.
    const bool spaced =
        candidates.empty() || !candidates.back() || !candidates.back()->frame ||
        liveTime - frameMidExposure(*candidates.back()->frame) > kCandidateMinSpacing;
    if (!spaced)
        return;
    candidates.push_back(world.liveFrameSlot);
    insertStartKeyframe(config, world, services, world.liveFrameSlot);
    // The thirtieth entry pushes out the oldest, so 29 remain after the call.
    if (candidates.size() >= kMaxInitCandidates) {
        // This copy keeps the slot alive after `pop_front`, because its frame id is still needed
        // to retire it.
        const std::shared_ptr<LiveFrameSlot> oldest = candidates.front();
        candidates.pop_front();
        if (oldest && oldest->frame)
            (services.retireFrame ? services.retireFrame : retireMapInitFrame)(
                config, world, oldest->frame->frameId());
    }
}

} // namespace

bool isLoadedMapInitUsable(const LoadedMapInitFrames& loaded)
{
    return !std::isnan(loaded.refFrameTimestamp) && !std::isnan(loaded.liveFrameTimestamp) &&
           !loaded.refWorldFromColor.hasNaN() && !loaded.liveWorldFromColor.hasNaN() &&
           loaded.liveFrameTimestamp > loaded.refFrameTimestamp;
}

bool initializeMapFromReference(const SparseConfig& config, World& world, const FrameId& reference,
                                const MapInitServices& services)
{
    // Works on a copy so that the caller's mode stays as it was; in the candidate loop the same
    // configuration is used again for the next try.
    SparseConfig matched = config;
    matched.mapInitMode = kMapInitMatched;
    // The two-view start takes no reference argument, so the reference has to be set in the World
    // before the call.
    world.lastKeyframeId = reference;
    return initializeMapTwoView(matched, world, services);
}

bool initializeMap(const SparseConfig& config, World& world, const MapInitServices& services)
{
    if (config.worldMode != 1)
        return false;
    const int32_t mode = config.mapInitMode;
    if (mode == kMapInitGroundPlane)
        return services.groundPlaneStart ? services.groundPlaneStart(config, world)
                                         : initializeMapOnGroundPlane(config, world, services);
    // An unusable record is no failure: the mode falls through to the two-view start in the switch
    // below.
    if (mode == kMapInitLoadedRecord && isLoadedMapInitUsable(world.mapInit.loadedFrames))
        return services.knownPoseStart ? services.knownPoseStart(config, world)
                                       : initializeMapFromKnownPoses(config, world, services);

    // Holding a share of the slot keeps `live` valid even if a called step replaces
    // `world.liveFrameSlot`.
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return false;
    Frame& live = *slot->frame;
    if (world.lastKeyframeId.w0 == kAllOnes || world.lastKeyframeId.w1 == kAllOnes) {
        insertStartKeyframe(config, world, services, slot);
        return false;
    }
    // A frame that already has a keyframe state is not used for a second start.
    if (live.keyframeStatus != 0)
        return false;
    switch (mode) {
    case kMapInitPosedReference:
        startFromPosedReference(config, world, live);
        return false;
    case kMapInitTracked:
    case kMapInitMatched:
    case kMapInitLoadedRecord:
        return initializeMapTwoView(config, world, services);
    case kMapInitCandidates:
        startFromCandidates(config, world, services, live);
        return false;
    default:
        return false;
    }
}

} // namespace slam
} // namespace bv
