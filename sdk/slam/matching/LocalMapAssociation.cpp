/*
 * Extends the matches of the live frame, or of one camera record, with landmarks seen from
 * keyframes near it. Most stages follow one order: split the existing list, search the free
 * features, then put set-aside provisional matches back where their feature stayed free. A bit per
 * feature and a set of landmarks carry the occupied state from the split into the search, so both
 * have to be filled before it starts. associateLiveObservations takes another route and rebuilds
 * the whole point list from a table with one entry per keypoint.
 */
#include "slam/matching/LocalMapAssociation.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "slam/matching/KeyframeLineMatching.h"
#include "slam/matching/LineTracking.h"
#include "slam/matching/LocalMapMatching.h"
#include "slam/matching/ReferenceProjection.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kPointsOnly = 1;
constexpr int32_t kPointsAndLines = 3;
constexpr int32_t kLineProjection = 0;
constexpr int32_t kLineVote = 1;
constexpr int32_t kLineTracking = 2;
// The cosine of 60 degrees.
constexpr float kLocalMapViewCosine = 0.5f;
constexpr uint32_t kLocalMapMaxDescriptorDistance = 100;
constexpr float kLocalMapRatio = 0.8f;
// The cosine of about 20 degrees.
constexpr float kLineMinAbsCosine = 0.94f;
constexpr float kLineMaxDistance = 10.0f;
constexpr float kLineInitialCost = 100.0f;
constexpr float kLineMaxSideDistance = 50.0f;
// Has to equal the width of the uint32_t words that hold the bits, or clearBits would size the set
// wrongly.
constexpr size_t kBitsPerWord = 32;

bool includesPoints(int32_t featureKinds)
{
    return featureKinds == kPointsOnly || featureKinds == kPointsAndLines;
}

// The landmark set of a search that runs every frame: emptied between borrowers with its bucket
// table kept, so that a warm set takes a frame's landmarks without rehashing or allocating. The
// set is only asked whether it holds a landmark, so its bucket count changes no result.
struct FrameLandmarkSet {
    FeatureRefSet refs;
    void clear() { refs.clear(); }
};

// A cleared bit set of `count` bits.
void clearBits(std::vector<uint32_t>& bits, size_t count)
{
    // Rounds up to whole words: 70 features need 3 words, 64 need 2 and 0 need none. assign also
    // clears words left from an earlier use.
    bits.assign((count + kBitsPerWord - 1) / kBitsPerWord, 0u);
}

// The split before a search. Each match that stays sets its keypoint's bit and enters its
// landmark into the set; with `splitProvisional` a provisional match leaves the list (kept in
// `setAside` only with `keep`), otherwise every match stays. A keypoint index outside
// [0, count) throws std::out_of_range.
void checkIndex(const FeatureMatch& m, size_t count, const char* what)
{
    if (m.keypointIndex < 0 || size_t(m.keypointIndex) >= count)
        throw std::out_of_range(std::string(what) + ": match index " +
                                std::to_string(m.keypointIndex) + " outside " +
                                std::to_string(count) + " features");
}

// Compacts the list in place and fills the bits and the landmark set from what remains. Only a
// provisional value of exactly 1 leaves the list. The bits must already be sized for `count`,
// since they are set without growing.
void splitMatches(std::vector<FeatureMatch>& list, size_t count, bool splitProvisional, bool keep,
                  std::vector<uint32_t>& bits, FeatureRefSet& landmarks,
                  std::vector<FeatureMatch>& setAside, const char* what)
{
    // Refuse a bad list before changing it.
    for (const FeatureMatch& m : list)
        if (!(splitProvisional && m.provisional == 1))
            checkIndex(m, count, what);
    // Counts the matches that stay and is also the next slot to write. It never passes i, so no
    // unread match is overwritten. For established, provisional, established, the third match
    // moves to slot 1 and the list is cut to 2.
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const FeatureMatch& m = list[i];
        if (splitProvisional && m.provisional == 1) {
            if (keep)
                setAside.push_back(m);
            continue;
        }
        setKeypointBit(bits, size_t(m.keypointIndex));
        landmarks.insert(m.feature);
        if (kept != i)
            list[kept] = m;
        ++kept;
    }
    list.resize(kept);
}

// Appends the set-aside matches whose keypoint stayed free, in set-aside order.
void restoreFree(const std::vector<FeatureMatch>& setAside, const std::vector<uint32_t>& bits,
                 std::vector<FeatureMatch>& list)
{
    // Has to run after the search. A search that is handed the bits must set the bit of each
    // keypoint it takes, or the old provisional match would come back beside the new one. The bits
    // are not changed here.
    for (const FeatureMatch& m : setAside)
        if (!testKeypointBit(bits, size_t(m.keypointIndex)))
            list.push_back(m);
}

void appendMetric(const SparseConfig& config, World& world, const char* name, int64_t value)
{
    // One name serves as both the configuration flag and the series, so a series grows only while
    // its flag is set. The value passes through 32 unsigned bits: -1 would be stored as
    // 4294967295.
    if (config.hasFlag(name))
        world.metrics.integerSeries(name).push_back(int64_t(uint32_t(value)));
}

// A free keypoint is recognised by its index of -1. The distance cannot serve for that, because
// associateLiveObservations also stores -1 for matches the frame already had.
LiveAssociation unsetLiveAssociation()
{
    LiveAssociation entry;
    entry.keypointIndex = -1;
    entry.distance = -1;
    entry.match = unsetFeatureMatch();
    return entry;
}

// A line stage on `lines` (count segments): the matches that stay mark their segment and
// landmark for the search, provisional ones are set aside (kept only with `keep`) and put back
// afterwards where their segment stayed free.
template <typename Search>
void searchFreeSegments(std::vector<FeatureMatch>& lines, size_t count, bool keep,
                        const char* what, Search&& search)
{
    // The split here always sets provisional matches aside, whatever feature kinds are tracked,
    // unlike the point stages. Without `keep` they are gone for good, even when the search then
    // finds nothing.
    std::vector<uint32_t> bits;
    clearBits(bits, count);
    FeatureRefSet landmarks;
    std::vector<FeatureMatch> setAside;
    splitMatches(lines, count, true, keep, bits, landmarks, setAside, what);
    // The callback runs once, before this function returns, so it may capture the caller's locals
    // by reference.
    search(bits, landmarks);
    if (keep)
        restoreFree(setAside, bits, lines);
}

// The line stage of the live frame.
void refineLiveLines(const SparseConfig& config, World& world, LiveFrameSlot& slot, Frame& live)
{
    searchFreeSegments(
        slot.matchesC, live.lineSegments.size(), config.keepProvisionalMatches,
        "refineLiveMatches", [&](std::vector<uint32_t>& bits, FeatureRefSet& landmarks) {
            // The list is already split when a method is chosen, so a method outside 0 to 2
            // searches nothing, yet provisional lines still leave the list unless they are kept.
            // The matchers for methods 0 and 1 receive the same list the split has just shortened.
            switch (config.lineMatchMethod) {
            case kLineProjection:
                matchKeyframeLinesIntoFrame(localMapLineParams(), world, world.localKeyframeIds,
                                            live, bits, landmarks, slot.matchesC, nullptr);
                break;
            case kLineVote:
                voteKeyframeLinesIntoFrame(kLocalMapVoteThreshold, world, world.localKeyframeIds,
                                           live, bits, landmarks, slot.matchesC, nullptr);
                break;
            case kLineTracking:
                trackReferenceLinesIntoLiveFrame(config, world);
                break;
            default:
                break;
            }
        });
}

// The line stage of a camera record.
void matchImageLines(const SparseConfig& config, World& world, Frame::ImageData& image)
{
    searchFreeSegments(
        image.matchListC, image.lineSegments.size(), config.keepProvisionalMatches,
        "matchImageToMapPoints", [&](std::vector<uint32_t>& bits, FeatureRefSet& landmarks) {
            switch (config.lineMatchMethod) {
            case kLineProjection:
                matchKeyframeLinesIntoImage(localMapLineParams(), world, bits, landmarks,
                                            image.matchListC, image.cameraIndex, nullptr);
                break;
            case kLineTracking:
                trackReferenceLinesIntoLiveImage(config, world, image.cameraIndex);
                break;
            default: // the profile vote has no camera-record form
                break;
            }
        });
}

} // namespace

// Always uses the projection matcher against the local keyframes and does not read the configured
// line method. The caller chooses the list, which need not be the one in the live slot.
void searchLiveLines(World& world, Frame& live, std::vector<FeatureMatch>& lines,
                     bool keepProvisional)
{
    searchFreeSegments(lines, live.lineSegments.size(), keepProvisional, "searchLiveLines",
                       [&](std::vector<uint32_t>& bits, FeatureRefSet& landmarks) {
                           matchKeyframeLinesIntoFrame(localMapLineParams(), world,
                                                       world.localKeyframeIds, live, bits,
                                                       landmarks, lines, nullptr);
                       });
}

// The counterpart for a camera record. The matcher gets the record's camera index in place of a
// frame and a keyframe list.
void searchLiveLines(World& world, Frame::ImageData& image, std::vector<FeatureMatch>& lines,
                     bool keepProvisional)
{
    searchFreeSegments(lines, image.lineSegments.size(), keepProvisional, "searchLiveLines",
                       [&](std::vector<uint32_t>& bits, FeatureRefSet& landmarks) {
                           matchKeyframeLinesIntoImage(localMapLineParams(), world, bits,
                                                       landmarks, lines, image.cameraIndex,
                                                       nullptr);
                       });
}

// The view cosine, descriptor limit and ratio are fixed here, while the radii and the two switches
// follow the configuration. The frame and record searches both build their parameters through this
// function, so a change reaches both.
PointSearchParams localMapPointParams(const SparseConfig& config)
{
    PointSearchParams params;
    params.checkDistanceRange = config.distanceRangeCheck;
    params.minViewCosine = kLocalMapViewCosine;
    params.useFirstRadius = config.firstRadiusSwitch;
    params.firstRadius = float(config.firstSearchRadius);
    params.secondRadius = float(config.secondSearchRadius);
    params.obliqueRadiusFactor = float(config.obliqueSearchFactor);
    params.maxDescriptorDistance = kLocalMapMaxDescriptorDistance;
    params.ratio = kLocalMapRatio;
    return params;
}

// Shared by the frame and record line searches, so changing a threshold affects both.
LineMatchParams localMapLineParams()
{
    LineMatchParams params;
    params.minAbsCosine = kLineMinAbsCosine;
    params.maxLineDistance = kLineMaxDistance;
    params.initialCost = kLineInitialCost;
    params.maxSideDistance = kLineMaxSideDistance;
    params.useSideWeights = false;
    return params;
}

// Splits, searches and restores the live slot's points, then runs the line stage on the lines.
// Matches are changed in place, so a caller that needs the earlier list must copy it first.
void refineLiveMatches(const SparseConfig& config, World& world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    // These exits come before the split, so provisional matches survive when there is no local map
    // or the pose is not known.
    if (!slot || !slot->frame || world.localKeyframeIds.empty() || slot->frame->pose.hasNaN())
        return;
    // Checked before the lists are touched, because the working buffers come from these pools.
    if (!world.scratchPools)
        throw std::logic_error("refineLiveMatches: the World has no scratch pools");
    Frame& live = *slot->frame;
    PoolRegistry& pools = *world.scratchPools;
    // Each handle owns its buffer until the function ends, on a throw as well. `landmarks` below
    // refers into such a buffer and must not outlive its handle. setAside is appended to without
    // clearing, so it has to arrive empty.
    PooledVector<FeatureMatch> setAside = pools.acquire<std::vector<FeatureMatch>>();
    PooledHandle<FrameLandmarkSet> borrowedLandmarks = pools.acquire<FrameLandmarkSet>();
    FeatureRefSet& landmarks = borrowedLandmarks->refs;
    PooledVector<uint32_t> bits = pools.acquire<std::vector<uint32_t>>();
    const size_t keypointCount = live.detectedKeypoints.keypoints.size();
    clearBits(*bits, keypointCount);

    // Established matches keep their keypoints and landmarks out of the search in every feature
    // mode, so that nothing is matched twice; only modes with points revise provisional ones.
    splitMatches(slot->matchesA, keypointCount, includesPoints(world.trackedFeatureKinds),
                 config.keepProvisionalMatches, *bits, landmarks, *setAside, "refineLiveMatches");
    const PointSearchParams params = localMapPointParams(config);
    // Only the list search takes the whole-map switch, so wholeMapSearch has no effect while
    // keyframeProjectionSearch is set.
    if (config.keyframeProjectionSearch)
        matchKeyframePoints(world, world.localKeyframeIds, params, live, live, landmarks, *bits,
                            slot->matchesA);
    else
        searchLocalMapPoints(config, world, world.localKeyframeIds, params, live, live, landmarks,
                             *bits, slot->matchesA, true, config.wholeMapSearch, nullptr);
    if (config.keepProvisionalMatches)
        restoreFree(*setAside, *bits, slot->matchesA);

    if (config.trackLines)
        refineLiveLines(config, world, *slot, live);
}

// Enters the current point matches into a table indexed by keypoint, lets the projection search
// add to it, and writes the table back as the new list. The result therefore holds at most one
// match per keypoint, in keypoint order.
void associateLiveObservations(const SparseConfig& config, World& world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    std::vector<LiveAssociation> table(live.detectedKeypoints.keypoints.size(),
                                       unsetLiveAssociation());
    // The landmarks already matched are not searched again: the projection search tests this
    // set by landmark reference.
    FeatureRefSet examined;
    // All indices are checked in a pass of their own, so a bad one throws before a landmark's
    // counter has been raised.
    for (const FeatureMatch& m : slot->matchesA)
        checkIndex(m, table.size(), "associateLiveObservations");
    for (const FeatureMatch& m : slot->matchesA) {
        const std::shared_ptr<Frame> holder = world.findFrame(m.feature.frame);
        PointFeature* point = holder ? holder->pointFeature(m.feature) : nullptr;
        // A match whose landmark can no longer be found never enters the table, and so disappears
        // from the list when it is rebuilt.
        if (!point)
            continue;
        ++point->projectedCount;
        examined.insert(m.feature);
        // If two matches name the same keypoint, the later one replaces the earlier. Both
        // landmarks are in `examined` by then, so neither is searched again.
        LiveAssociation& entry = table[size_t(m.keypointIndex)];
        entry.keypointIndex = m.keypointIndex;
        entry.distance = -1;
        entry.match = m;
    }

    const ProjectionSearchCounts counts = projectKeyframePointsIntoLiveFrame(
        config, world, world.localKeyframeIds, live, Pose3d::identity(), 1.0, examined, table);

    // Cleared only now, after the table has taken copies of the matches worth keeping.
    slot->matchesA.clear();
    for (const LiveAssociation& entry : table) {
        if (entry.keypointIndex < 0 || !holdsMatch(entry.match))
            continue;
        FeatureMatch m;
        m.frameId = live.id;
        m.feature = entry.match.feature;
        m.cameraIndex = Frame::kFrameCamera;
        m.keypointIndex = int32_t(entry.keypointIndex);
        // Earlier matches keep their provisional, outlier and depth values through the table,
        // while the frame id, camera and tag are set afresh for each entry.
        m.provisional = entry.match.provisional;
        m.outlier = entry.match.outlier;
        m.matchTag = 0;
        m.depthState = entry.match.depthState;
        slot->matchesA.push_back(m);
    }
    appendMetric(config, world, kLocalMapExaminedMetric, counts.examined);
    appendMetric(config, world, kLocalMapAssociatedMetric, counts.written);
}

// The record's counterpart of refineLiveMatches, with the keyframes, the visibility counting and
// the whole-map choice left to the caller. `stats` may be null. With no keyframes or a record pose
// containing NaN it returns before the split, leaving the record's lists and `stats` untouched.
void matchImageToMapPoints(const SparseConfig& config, World& world,
                           const std::vector<FrameId>& keyframeIds, const Frame& frame,
                           Frame::ImageData& image, bool countVisible, bool wholeMap,
                           ProjectionSearchStats* stats)
{
    if (keyframeIds.empty() || image.cameraPose.hasNaN())
        return;
    if (!world.scratchPools)
        throw std::logic_error("matchImageToMapPoints: the World has no scratch pools");
    PoolRegistry& pools = *world.scratchPools;
    PooledVector<FeatureMatch> setAside = pools.acquire<std::vector<FeatureMatch>>();
    PooledHandle<FrameLandmarkSet> borrowedLandmarks = pools.acquire<FrameLandmarkSet>();
    FeatureRefSet& landmarks = borrowedLandmarks->refs;
    PooledVector<uint32_t> bits = pools.acquire<std::vector<uint32_t>>();
    const size_t keypointCount = image.detectedKeypoints.keypoints.size();
    clearBits(*bits, keypointCount);

    splitMatches(image.matchListA, keypointCount, includesPoints(world.trackedFeatureKinds),
                 config.keepProvisionalMatches, *bits, landmarks, *setAside,
                 "matchImageToMapPoints");
    const PointSearchParams params = localMapPointParams(config);
    const bool listSearch = !config.keyframeProjectionSearch;
    // The two searches take the frame and the record in opposite order: the list search wants the
    // frame first, the keyframe search the record.
    if (listSearch)
        searchLocalMapPoints(config, world, keyframeIds, params, frame, image, landmarks, *bits,
                             image.matchListA, countVisible, wholeMap, stats);
    else
        matchKeyframePoints(world, keyframeIds, params, image, frame, landmarks, *bits,
                            image.matchListA);
    if (config.keepProvisionalMatches)
        restoreFree(*setAside, *bits, image.matchListA);

    if (config.trackLines)
        matchImageLines(config, world, image);

    // The visible landmarks are known only from the list search, and only when the caller gave a
    // stats object, so the viewpoint set is left alone otherwise.
    if (listSearch && stats && config.offerViewPoses)
        world.viewpointSet.update(image.cameraPose, stats->visible);
}

// Runs the record search against the local keyframes and reports its counts. An index beyond the
// records throws before anything is matched.
void matchLiveImageToLocalMap(const SparseConfig& config, World& world, size_t imageIndex)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    Frame::ImageData& image = live.cameras.at(imageIndex);
    ProjectionSearchStats stats;
    matchImageToMapPoints(config, world, world.localKeyframeIds, live, image, true,
                          config.wholeMapSearch, &stats);
    // Reached even when the search returned early for lack of keyframes or a pose, so an enabled
    // series gains one value for each call that finds a live frame and does not throw.
    appendMetric(config, world, kLocalMapExaminedMetric, stats.candidates);
    appendMetric(config, world, kLocalMapAssociatedMetric, stats.matches);
}

} // namespace slam
} // namespace bv
