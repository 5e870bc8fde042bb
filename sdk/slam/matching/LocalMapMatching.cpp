/*
 * Matches a target's free keypoints, either a whole frame's or one camera record's, to map
 * landmarks by projection. One path first gathers a candidate list, from the listed frames'
 * observations or by scanning the whole map, and then searches each candidate; the other walks the
 * pointFeatures of the listed keyframes directly. Both keep one slot and one best cost per
 * keypoint, and a landmark takes a slot by a strictly lower cost. Filled slots reach the output
 * list after the last landmark has been searched, because until then a cheaper landmark can still
 * replace a match. The templates hold the logic for both target kinds, and the overloads at the
 * end pick the type.
 */
#include "slam/matching/LocalMapMatching.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Starting value of a keypoint's best cost, so the first landmark with an ordinary finite cost
// wins the keypoint.
constexpr double kLocalMapUnclaimedCost = std::numeric_limits<double>::max();
// All bits set, a value no index into a camera vector can reach, so it cannot be confused with
// camera 0.
constexpr size_t kLocalMapNoCameraPick = ~size_t(0);

// True when every part of the reference differs from its unset value; one unset part rejects it,
// so camera 0 with detection -1 fails. This looks at the reference's own words and does not check
// that the landmark still resolves in the map.
bool isLiveSlotRef(const FeatureRef& ref)
{
    constexpr int32_t kAllOnes32 = -1;
    return ref.frame.w0 != FrameId::kUnsetWord && ref.frame.w1 != FrameId::kUnsetWord &&
           ref.camera != kAllOnes32 && ref.detection != kAllOnes32 &&
           ref.slot != FeatureRef::kUnsetSlot;
}

// The angle between the optical (z) axes of two poses' rotations, radians.
double localMapAxisAngle(const Pose3d& a, const Pose3d& b)
{
    // Column 2 of a rotation is its z axis in the outer frame, so the dot product of the two
    // columns is the cosine of the angle, given unit columns and poses that share the same outer
    // frame.
    const double dot = a.r(0, 2) * b.r(0, 2) + a.r(1, 2) * b.r(1, 2) + a.r(2, 2) * b.r(2, 2);
    // Rounding can push the dot product of two equal axes slightly past 1, where acos returns NaN.
    // A NaN angle fails the comparison in bestAlignedCamera, so without the clamp a perfectly
    // aligned camera would be passed over.
    return std::acos(std::clamp(dot, -1.0, 1.0));
}

// The keyframe camera record whose optical axis makes the smallest angle with the target's
// (the first on ties); kLocalMapNoCameraPick without records.
template <typename Target>
size_t bestAlignedCamera(const Frame& keyframe, const Target& target)
{
    const Pose3d& targetPose = search_access::worldFromCamera(target);
    size_t pick = kLocalMapNoCameraPick;
    double smallest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < keyframe.cameras.size(); ++i) {
        const double angle = localMapAxisAngle(keyframe.cameras[i].cameraPose, targetPose);
        // For angles 0.3, 0.1 and 0.1 the pick is index 1. The result is a position in
        // keyframe.cameras, which the caller has to translate into the record's cameraIndex.
        if (angle < smallest) {
            smallest = angle;
            pick = i;
        }
    }
    return pick;
}

// Resolves a landmark reference to its owning frame and feature. When the frame is not found the
// feature stays null, and the candidate is still returned; matchLocalMapCandidates skips such
// entries, so callers may append the result unchecked.
LocalMapCandidate localMapCandidateFor(const World& world, const FeatureRef& landmark,
                                       int32_t provisional)
{
    LocalMapCandidate candidate;
    candidate.keyframe = world.findFrame(landmark.frame);
    candidate.feature = candidate.keyframe ? candidate.keyframe->pointFeature(landmark) : nullptr;
    candidate.provisional = provisional;
    return candidate;
}

// Coarse visibility filter over all frames of the map, using the target's primary intrinsics as a
// plain pinhole model. It keeps points that land inside the image or its border, and leaves the
// descriptor search to the matching step.
template <typename Target>
void collectFromWholeMap(int32_t limit, const World& world, const Target& target,
                         const FeatureRefSet& landmarks, std::vector<LocalMapCandidate>& candidates)
{
    const Pose3d& cameraFromWorld = search_access::cameraFromWorld(target);
    const KV::Intrinsics& k = target.primaryIntrinsics;
    const double width = k.width;
    const double height = k.height;
    int32_t count = 0;
    // The frame table in its own order (as Map::forEachFrame visits it, without a callable).
    for (const auto& entry : world.map.frames()) {
        const std::shared_ptr<Frame>& keyframe = entry.second;
        // The limit is tested between keyframes, not between points, so the last one may
        // overshoot: with limit 100 and 99 points collected, a keyframe with 50 visible points
        // brings the list to 149. A limit of 0 or less means no limit.
        if (limit > 0 && count >= limit)
            continue;
        // Chains keyframe to world to target camera, computed once per keyframe because its point
        // positions are stored relative to the keyframe's pose.
        const Pose3d toTarget = cameraFromWorld * keyframe->pose;
        for (PointFeature& point : keyframe->pointFeatures) {
            if (!isLiveSlotRef(point.ref))
                continue;
            const BVVector3<double> y = toTarget * search_access::toBV(point.position());
            // Written as a negated range test so that a NaN depth is rejected too. It has to come
            // before the projection, which divides by this depth.
            if (!(y.z >= kWholeMapMinDepth && y.z <= kWholeMapMaxDepth))
                continue;
            // With fx 500, cx 320, x 1 and depth 2, u is 500 * 1 / 2 + 320 = 570.
            const double u = double(k.fx) * y.x / y.z + double(k.cx);
            const double v = double(k.fy) * y.y / y.z + double(k.cy);
            if (!(u >= -kWholeMapBorder && u < width + kWholeMapBorder && v >= -kWholeMapBorder &&
                  v < height + kWholeMapBorder))
                continue;
            // The set is consulted but not extended here: the scan visits each stored point once,
            // so it needs no duplicate check of its own. Candidates from this path carry
            // provisional 0.
            if (landmarks.count(point.ref) != 0)
                continue;
            candidates.push_back({&point, keyframe, 0});
            ++count;
        }
    }
}

// Gathers the landmarks observed by the listed frames, in list order, so earlier ids have priority
// when the candidate limit cuts the list short. The landmark set grows with each candidate, which
// keeps out both the landmarks the caller put in and those that several frames share.
template <typename Target>
void collectFromList(const SparseConfig& config, const World& world,
                     const std::vector<FrameId>& keyframeIds, const Target& target,
                     FeatureRefSet& landmarks, std::vector<LocalMapCandidate>& candidates)
{
    const int32_t limit = config.localMapCandidateLimit;
    const auto limitReached = [limit](int32_t count) { return limit > 0 && count >= limit; };
    int32_t count = 0;
    for (const FrameId& id : keyframeIds) {
        if (limitReached(count))
            return;
        const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(id);
        if (keyframe) {
            const ObservationGraph& points = *world.observationIndex.pointGraph;
            // A keyframe without point observations is passed over before the camera choice, which
            // would have nothing to select from.
            if (points.frameObservationCount(id) == 0)
                continue;
            int32_t pickedCamera = FeatureMatch::kUnsetIndex;
            if (config.alignedCameraCandidates) {
                const size_t pick = bestAlignedCamera(*keyframe, target);
                // Observations store the record's cameraIndex, so the position found is converted
                // before comparing. A keyframe without camera records gives -1, and then only
                // observations that carry -1 themselves pass the filter.
                pickedCamera =
                    pick == kLocalMapNoCameraPick ? -1 : keyframe->cameras[pick].cameraIndex;
            }
            for (const auto& entry : points.frameObservations(id)) {
                if (limitReached(count))
                    break;
                const Observation& observation = entry.second;
                // The camera filter must precede the insertion below. A landmark rejected here
                // stays out of the set, and a later keyframe that sees it with its own picked
                // camera can still supply it.
                if (config.alignedCameraCandidates && observation.cameraIndex != pickedCamera)
                    continue;
                if (!landmarks.insert(observation.feature).second)
                    continue;
                candidates.push_back(
                    localMapCandidateFor(world, observation.feature, observation.provisional));
                // Counts candidates whether or not their landmark resolved. With limit 100 the
                // loop breaks right after the hundredth, and the check at the top of the outer
                // loop then ends the whole collection.
                ++count;
            }
            continue;
        }
        // Not a keyframe: a recent frame's own point matches.
        for (const std::shared_ptr<LiveFrameSlot>& slot : world.windowSlots) {
            if (!slot || !slot->frame || slot->frame->id != id)
                continue;
            // These matches pass the same duplicate check, but they do not advance the count and
            // no camera filter applies to them. They are reached only while the limit has not been
            // met by earlier keyframes.
            for (const FeatureMatch& match : slot->matchesA)
                if (landmarks.insert(match.feature).second)
                    candidates.push_back(
                        localMapCandidateFor(world, match.feature, match.provisional));
            break;
        }
    }
}

// With wholeMap the keyframe list plays no part, and the landmark set comes back unchanged;
// otherwise it comes back enlarged by the collected landmarks.
template <typename Target>
void collectCandidates(const SparseConfig& config, const World& world,
                       const std::vector<FrameId>& keyframeIds, const Target& target,
                       FeatureRefSet& landmarks, std::vector<LocalMapCandidate>& candidates,
                       bool wholeMap)
{
    if (wholeMap)
        collectFromWholeMap(config.localMapCandidateLimit, world, target, landmarks, candidates);
    else
        collectFromList(config, world, keyframeIds, target, landmarks, candidates);
}

// Writes the slot of keypoint k for the landmark when its cost beats k's best cost.
template <typename Target>
bool claimKeypoint(const Target& target, const PointFeature& landmark, const KeypointPairMatch& m,
                   int32_t provisional, std::vector<FeatureMatch>& slots,
                   std::vector<double>& bestCosts, std::vector<uint32_t>& usedKeypoints)
{
    // A negative index becomes a huge size_t here, so the checked access below throws
    // std::out_of_range for it, before any slot, cost or bit has changed.
    const size_t k = static_cast<size_t>(m.index);
    const double cost = static_cast<double>(m.cost);
    // Ties keep the earlier landmark and a NaN cost loses. If landmark A claims the keypoint at
    // cost 40, B at 40 is refused and C at 35 replaces A.
    if (!(cost < bestCosts.at(k)))
        return false;
    FeatureMatch& slot = slots.at(k);
    slot.frameId = search_access::frameId(target);
    slot.feature = landmark.ref;
    slot.cameraIndex = search_access::cameraIndex(target);
    slot.keypointIndex = static_cast<int32_t>(k);
    slot.provisional = provisional;
    slot.outlier = 0;
    slot.matchTag = 0;
    slot.depthState = target.pointDepthState(k);
    bestCosts[k] = cost;
    // The bit tells later stages that the keypoint is taken. It does not stop a cheaper landmark
    // in this pass, since the comparison above uses the cost alone.
    setKeypointBit(usedKeypoints, k);
    return true;
}

// Keypoints already in use cannot be taken: their best cost starts at 0.
void blockUsedKeypoints(const std::vector<uint32_t>& usedKeypoints, std::vector<double>& bestCosts)
{
    // Works because a claim needs a strictly lower cost and 0 < 0 is false, which holds as long as
    // matching costs are not negative. It must run after the costs are reset and before the first
    // claim, or bits set by this pass would block improvements.
    for (size_t k = 0; k < bestCosts.size(); ++k)
        if (testKeypointBit(usedKeypoints, k))
            bestCosts[k] = 0.0;
}

// Appends in keypoint order, at most one match per keypoint, and leaves the entries already in the
// list untouched.
void appendFilledSlots(const std::vector<FeatureMatch>& slots, std::vector<FeatureMatch>& out)
{
    for (const FeatureMatch& slot : slots)
        if (holdsMatch(slot))
            out.push_back(slot);
}

// Searches the candidates one after another and lets them compete for the slots. Both slots and
// bestCosts must already have one entry per keypoint of the target.
template <typename Target>
void matchLocalMapCandidates(const PointSearchParams& params, const Frame& frame,
                             const std::vector<LocalMapCandidate>& candidates, const Target& target,
                             std::vector<FeatureMatch>& slots, std::vector<double>& bestCosts,
                             ProjectionScratch& scratch, std::vector<uint32_t>& usedKeypoints,
                             std::vector<FeatureMatch>& out, bool countVisible,
                             ProjectionSearchStats* stats)
{
    if (stats)
        stats->candidates = static_cast<int32_t>(candidates.size());
    blockUsedKeypoints(usedKeypoints, bestCosts);
    int32_t visible = 0;
    for (const LocalMapCandidate& candidate : candidates) {
        if (!candidate.feature || !candidate.keyframe)
            continue;
        PointFeature& landmark = *candidate.feature;
        const int32_t seenBefore = landmark.projectedCount;
        KeypointPairMatch m;
        const bool found = searchPointByProjection(params, *candidate.keyframe, landmark, target,
                                                   frame, scratch, m, countVisible);
        // Visibility is read from the landmark's own counter: a candidate counts as visible when
        // the search changed projectedCount, even if no keypoint matched. A search that leaves the
        // counter alone therefore adds nothing to the visible total.
        if (landmark.projectedCount != seenBefore)
            ++visible;
        // The order of the conditions matters: countVisible comes last so that it gates only the
        // tracked counter. Placed before claimKeypoint, it would suppress the matches themselves
        // whenever counting is off.
        if (found &&
            claimKeypoint(target, landmark, m, candidate.provisional, slots, bestCosts,
                          usedKeypoints) &&
            countVisible)
            ++landmark.trackedCount;
    }
    appendFilledSlots(slots, out);
    if (stats) {
        stats->visible = visible;
        // This is the size of the whole output list, so matches the caller had in it on entry are
        // included.
        stats->matches = static_cast<int32_t>(out.size());
    }
}

// Runs the candidate path from collection to output on pooled buffers. A World without pools
// throws before the landmark set, the keypoint bits or the output list are touched.
template <typename Target>
bool searchLocalMap(const SparseConfig& config, World& world,
                    const std::vector<FrameId>& keyframeIds, const PointSearchParams& params,
                    const Frame& frame, const Target& target, FeatureRefSet& landmarks,
                    std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out,
                    bool countVisible, bool wholeMap, ProjectionSearchStats* stats)
{
    if (!world.scratchPools)
        throw std::logic_error("searchLocalMapPoints: the World has no scratch pools");
    PoolRegistry& pools = *world.scratchPools;
    PooledVector<LocalMapCandidate> candidates = pools.acquire<std::vector<LocalMapCandidate>>();
    PooledVector<FeatureMatch> slots = pools.acquire<std::vector<FeatureMatch>>();
    PooledVector<double> bestCosts = pools.acquire<std::vector<double>>();
    PooledHandle<ProjectionScratch> scratch = pools.acquire<ProjectionScratch>();

    collectLocalMapPoints(config, world, keyframeIds, target, landmarks, *candidates, wholeMap);
    const size_t keypointCount = target.detectedKeypoints.keypoints.size();
    // Slot i and cost i belong to keypoint i. The assign calls also overwrite whatever the pooled
    // vectors held, so a match from an earlier search cannot show up as a filled slot.
    slots->assign(keypointCount, unsetFeatureMatch());
    bestCosts->assign(keypointCount, kLocalMapUnclaimedCost);
    matchCandidatePoints(config, params, frame, *candidates, target, *slots, *bestCosts, *scratch,
                         usedKeypoints, out, countVisible, stats);
    return !out.empty();
}

// Offers the keyframe's own landmarks to the target with sightings always counted. The excluded
// set is not extended; if an id is listed twice, the repeated landmark merely ties with its
// earlier claim and is refused.
template <typename Target>
void projectKeyframe(Frame& keyframe, KeyframeProjectionContext<Target>& context)
{
    for (PointFeature& point : keyframe.pointFeatures) {
        if (!isLiveSlotRef(point.ref) || context.excluded.count(point.ref) != 0)
            continue;
        KeypointPairMatch m;
        if (!searchPointByProjection(context.params, keyframe, point, context.target, context.frame,
                                     context.scratch, m, true))
            continue;
        if (claimKeypoint(context.target, point, m, 0, context.slots, context.bestCosts,
                          context.usedKeypoints))
            ++point.trackedCount;
    }
}

// The path without a candidate list: no limit, no camera choice and no statistics. Costs and slots
// are shared by all keyframes, so a landmark of the last one can still displace a match made by
// the first.
template <typename Target>
bool matchKeyframes(World& world, const std::vector<FrameId>& keyframeIds,
                    const PointSearchParams& params, const Target& target, const Frame& frame,
                    const FeatureRefSet& excluded, std::vector<uint32_t>& usedKeypoints,
                    std::vector<FeatureMatch>& out)
{
    if (!world.scratchPools)
        throw std::logic_error("matchKeyframePoints: the World has no scratch pools");
    PoolRegistry& pools = *world.scratchPools;
    PooledVector<FeatureMatch> slots = pools.acquire<std::vector<FeatureMatch>>();
    PooledVector<double> bestCosts = pools.acquire<std::vector<double>>();
    PooledHandle<ProjectionScratch> scratch = pools.acquire<ProjectionScratch>();

    const size_t keypointCount = target.detectedKeypoints.keypoints.size();
    slots->assign(keypointCount, unsetFeatureMatch());
    bestCosts->assign(keypointCount, kLocalMapUnclaimedCost);
    blockUsedKeypoints(usedKeypoints, *bestCosts);
    // The context has to refer to these buffers rather than hold copies, because the slots are
    // read back from the local vector after the loop.
    KeyframeProjectionContext<Target> context{excluded, params,     target, frame,
                                              *scratch, *bestCosts, *slots, usedKeypoints};
    // Ids that the map does not know are skipped, so a recent frame that is not a keyframe
    // contributes nothing here, unlike in collectFromList.
    for (const FrameId& id : keyframeIds)
        if (const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(id))
            projectKeyframePoints(*keyframe, context);
    appendFilledSlots(*slots, out);
    return !out.empty();
}

} // namespace

// The result tells whether the output list is non-empty, so it is also true when the list held
// matches on entry and the search found none.
bool searchLocalMapPoints(const SparseConfig& config, World& world,
                          const std::vector<FrameId>& keyframeIds, const PointSearchParams& params,
                          const Frame& frame, const Frame& target, FeatureRefSet& landmarks,
                          std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out,
                          bool countVisible, bool wholeMap, ProjectionSearchStats* stats)
{
    return searchLocalMap(config, world, keyframeIds, params, frame, target, landmarks,
                          usedKeypoints, out, countVisible, wholeMap, stats);
}

bool searchLocalMapPoints(const SparseConfig& config, World& world,
                          const std::vector<FrameId>& keyframeIds, const PointSearchParams& params,
                          const Frame& frame, const Frame::ImageData& target,
                          FeatureRefSet& landmarks, std::vector<uint32_t>& usedKeypoints,
                          std::vector<FeatureMatch>& out, bool countVisible, bool wholeMap,
                          ProjectionSearchStats* stats)
{
    return searchLocalMap(config, world, keyframeIds, params, frame, target, landmarks,
                          usedKeypoints, out, countVisible, wholeMap, stats);
}

void collectLocalMapPoints(const SparseConfig& config, const World& world,
                           const std::vector<FrameId>& keyframeIds, const Frame& target,
                           FeatureRefSet& landmarks, std::vector<LocalMapCandidate>& candidates,
                           bool wholeMap)
{
    collectCandidates(config, world, keyframeIds, target, landmarks, candidates, wholeMap);
}

void collectLocalMapPoints(const SparseConfig& config, const World& world,
                           const std::vector<FrameId>& keyframeIds, const Frame::ImageData& target,
                           FeatureRefSet& landmarks, std::vector<LocalMapCandidate>& candidates,
                           bool wholeMap)
{
    collectCandidates(config, world, keyframeIds, target, landmarks, candidates, wholeMap);
}

// For callers that bring their own candidates and buffers: fill slots with unset matches and
// bestCosts with a high starting cost, one per keypoint, since they are not reset here.
void matchCandidatePoints(const SparseConfig& /*config*/, const PointSearchParams& params,
                          const Frame& frame, const std::vector<LocalMapCandidate>& candidates,
                          const Frame& target, std::vector<FeatureMatch>& slots,
                          std::vector<double>& bestCosts, ProjectionScratch& scratch,
                          std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out,
                          bool countVisible, ProjectionSearchStats* stats)
{
    matchLocalMapCandidates(params, frame, candidates, target, slots, bestCosts, scratch,
                            usedKeypoints, out, countVisible, stats);
}

void matchCandidatePoints(const SparseConfig& /*config*/, const PointSearchParams& params,
                          const Frame& frame, const std::vector<LocalMapCandidate>& candidates,
                          const Frame::ImageData& target, std::vector<FeatureMatch>& slots,
                          std::vector<double>& bestCosts, ProjectionScratch& scratch,
                          std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out,
                          bool countVisible, ProjectionSearchStats* stats)
{
    matchLocalMapCandidates(params, frame, candidates, target, slots, bestCosts, scratch,
                            usedKeypoints, out, countVisible, stats);
}

// Landmarks in the excluded set are not searched, and the set itself stays as it was; the
// keypoints won are recorded in usedKeypoints.
bool matchKeyframePoints(World& world, const std::vector<FrameId>& keyframeIds,
                         const PointSearchParams& params, const Frame& target, const Frame& frame,
                         const FeatureRefSet& excluded, std::vector<uint32_t>& usedKeypoints,
                         std::vector<FeatureMatch>& out)
{
    return matchKeyframes(world, keyframeIds, params, target, frame, excluded, usedKeypoints, out);
}

bool matchKeyframePoints(World& world, const std::vector<FrameId>& keyframeIds,
                         const PointSearchParams& params, const Frame::ImageData& target,
                         const Frame& frame, const FeatureRefSet& excluded,
                         std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out)
{
    return matchKeyframes(world, keyframeIds, params, target, frame, excluded, usedKeypoints, out);
}

// Handles a single keyframe and leaves its results in the context's slots. Nothing is appended to
// a match list until the caller has gone through its keyframes and collects the filled slots.
void projectKeyframePoints(Frame& keyframe, KeyframeProjectionContext<Frame>& context)
{
    projectKeyframe(keyframe, context);
}

void projectKeyframePoints(Frame& keyframe, KeyframeProjectionContext<Frame::ImageData>& context)
{
    projectKeyframe(keyframe, context);
}

} // namespace slam
} // namespace bv
