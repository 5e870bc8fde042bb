/*
 * Assigns line landmarks seen by reference keyframes to the line segments of a target, by
 * projecting the 3-D line or by voting intensity profiles. The two projection entry points run one
 * shared driver, and the vote has its own. Both drivers walk the reference observations, use the
 * handled set to visit a landmark once, and keep per segment the cheapest landmark in the state of
 * KeyframeLineSearch. Results stay in a table indexed by segment until the walk ends, because a
 * cheaper landmark may still replace an earlier one. Only then are the taken entries appended to
 * the caller's list and the handled set emptied.
 */
#include "slam/matching/KeyframeLineMatching.h"

#include "slam/geometry/LineGeometry.h"
#include "slam/matching/LineProfileMatcher.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/CameraImageDrawing.h"
#include "slam/world/World.h"

#include <Eigen/Core>

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// Marks a segment no landmark has taken yet. Any real cost is lower, so the first landmark wins,
// and the drivers compare against this value to count new matches.
constexpr double kUntakenCost = std::numeric_limits<double>::max();
constexpr int32_t kUntakenVoteCost = std::numeric_limits<int32_t>::max();

// The state one driver call shares with its per-observation step.
template <typename Target, typename Cost>
struct KeyframeLineSearch {
    // The references are the caller's own containers, so used bits and handled landmarks change
    // while the search runs. The table and the costs belong to one call and have one element per
    // target segment.
    World& world;
    Target& target;
    FeatureRefSet& handled;
    std::vector<uint32_t>& usedSegments;
    CameraImage* debugImage;
    std::vector<FeatureMatch> table;
    std::vector<Cost> best;
    size_t newMatches = 0;

    // A cost of 0 blocks a segment because a replacement must be strictly cheaper. Its table entry
    // stays unset, so it is not appended at the end either.
    KeyframeLineSearch(World& w, Target& t, FeatureRefSet& h, std::vector<uint32_t>& used,
                       CameraImage* debug, Cost untaken)
        : world(w), target(t), handled(h), usedSegments(used), debugImage(debug),
          table(t.lineSegments.size(), unsetFeatureMatch()), best(t.lineSegments.size(), untaken)
    {
        // Segments in use before the call can never be taken.
        for (size_t s = 0; s < best.size(); ++s)
            if (testKeypointBit(usedSegments, s))
                best[s] = Cost(0);
    }

    // Writes segment b's entry for the landmark of observation r.
    void take(size_t b, const FeatureMatch& r, const LineFeature& line)
    {
        // The whole entry is overwritten, which is how a cheaper landmark displaces the former
        // one. The feature comes from the landmark itself, while the provisional flag is inherited
        // from the observation that led to it.
        FeatureMatch& entry = table[b];
        entry.frameId = search_access::frameId(target);
        entry.feature = line.ref;
        entry.cameraIndex = search_access::cameraIndex(target);
        entry.keypointIndex = int32_t(b);
        entry.provisional = r.provisional;
        entry.outlier = 0;
        entry.matchTag = 0;
        entry.depthState = target.lineDepthState(b);
        const ImageLineSegment& s = target.lineSegments[b];
        if (debugImage && debugImage->width > 0 && debugImage->height > 0 &&
            debugImage->holdsRows(4 * int64_t(debugImage->width)))
            drawLine(*debugImage, {s.start.x, s.start.y}, {s.end.x, s.end.y},
                     featureDebugColour(line.ref), 1, 1.0f, false);
        // The bit is for the caller. The running search decides by cost alone, so a segment taken
        // at cost 30 can still go to a later landmark at cost 20, but not to one at 30.
        setKeypointBit(usedSegments, b);
    }
};

// Runs step(record) for every line observation of each reference frame: a keyframe of the map
// with line observations in the index gives those, else the recent frame slot holding the frame
// gives its line matches (the slot's frame held meanwhile).
template <typename Step>
void forEachReferenceObservation(World& world, const std::vector<FrameId>& referenceFrames, Step step)
{
    // The step runs while the graph's observations are being iterated, so it must not add or
    // remove line observations.
    const ObservationGraph& lines = *world.observationIndex.lineGraph;
    for (const FrameId& id : referenceFrames) {
        if (world.map.findFrameShared(id) && lines.frameObservationCount(id) > 0) {
            for (const auto& entry : lines.frameObservations(id))
                step(entry.second);
            continue;
        }
        // Also reached for a map keyframe that has no line observations in the index.
        for (const std::shared_ptr<LiveFrameSlot>& slot : world.windowSlots) {
            if (!slot || !slot->frame || slot->frame->id != id)
                continue;
            const std::shared_ptr<LiveFrameSlot> held = slot; // keeps its frame alive
            for (const FeatureMatch& record : held->matchesC)
                step(record);
            // Only the first slot holding the frame is used, even if another slot holds it too.
            break;
        }
    }
}

// Appends the taken entries in segment order, empties the handled set.
template <typename Search>
bool appendTakenSegments(Search& search, std::vector<FeatureMatch>& out)
{
    out.reserve(out.size() + search.newMatches);
    for (const FeatureMatch& entry : search.table)
        if (holdsMatch(entry))
            out.push_back(entry);
    search.handled.clear();
    return !out.empty();
}

template <typename Target>
bool matchByProjection(const LineMatchParams& params, World& world,
                       const std::vector<FrameId>& referenceFrames, Target& target,
                       std::vector<uint32_t>& usedSegments, FeatureRefSet& handled,
                       std::vector<FeatureMatch>& out, CameraImage* debugImage)
{
    // The costs are doubles here, while the vote form keeps 32-bit integers.
    KeyframeLineSearch<Target, double> search(world, target, handled, usedSegments, debugImage,
                                              kUntakenCost);
    forEachReferenceObservation(world, referenceFrames, [&](const FeatureMatch& r) {
        // The landmark is marked before it is resolved or matched, so a failed one is not tried
        // again through another keyframe. Landmarks the caller left in the set are skipped as
        // well.
        if (!handled.insert(r.feature).second)
            return;
        const auto landmark = world.lineLandmarkOfObservation(r);
        LineFeature* line = landmark.first;
        if (!line || !landmark.second)
            return;
        KeypointPairMatch match;
        if (!matchLineByProjection(params, *landmark.second, line, target, match, true))
            return;
        // The index is used unchecked for both the cost and the table, so it must refer to the
        // target's own segment list.
        const size_t b = size_t(match.index);
        const double cost = double(match.cost);
        if (!(cost < search.best[b]))
            return;
        // Counted on the first take only. A replacement leaves the number of filled entries
        // unchanged, and the count later sizes the output list.
        if (search.best[b] == kUntakenCost)
            ++search.newMatches;
        search.best[b] = cost;
        search.take(b, r, *line);
        ++line->valueB;
    });
    return appendTakenSegments(search, out);
}

} // namespace

// The ray direction has z = 1, so the ray parameter s is also the depth. With fx = fy = 500, cx =
// 320 and cy = 240, pixel (420, 240) gives d = (0.2, 0, 1); for the line through (-1, 0, 4) and
// (1, 0, 4), s is 4 and the result (0.8, 0, 4).
BVVector3<double> backProjectOntoLine(float x, float y, const KV::Intrinsics& k, const Vector3& p1,
                                      const Vector3& p2)
{
    const Eigen::Vector3d d((double(x) - k.cx) / k.fx, (double(y) - k.cy) / k.fy, 1.0);
    const Eigen::Vector3d a(p1[0], p1[1], p1[2]);
    const Eigen::Vector3d u(p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]);
    double s = 0.0;
    if (std::isnan(closestPointsBetweenLines<double>(Eigen::Vector3d::Zero(), d, a, u, &s, nullptr))) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan};
    }
    return {d.x() * s, d.y() * s, s};
}

bool matchKeyframeLinesIntoImage(const LineMatchParams& params, World& world,
                                 std::vector<uint32_t>& usedSegments, FeatureRefSet& handled,
                                 std::vector<FeatureMatch>& out, int32_t camera,
                                 CameraImage* debugImage)
{
    // This share keeps the frame alive during the search, which works on a reference to its first
    // camera record.
    const std::shared_ptr<Frame> live =
        world.liveFrameSlot ? world.liveFrameSlot->frame : std::shared_ptr<Frame>();
    if (camera != 0) {
        handled.clear();
        return false;
    }
    if (!live || live->cameras.empty()) {
        handled.clear();
        return !out.empty();
    }
    return matchByProjection(params, world, world.localKeyframeIds, live->cameras.front(),
                             usedSegments, handled, out, debugImage);
}

bool matchKeyframeLinesIntoFrame(const LineMatchParams& params, World& world,
                                 const std::vector<FrameId>& referenceFrames, Frame& target,
                                 std::vector<uint32_t>& usedSegments, FeatureRefSet& handled,
                                 std::vector<FeatureMatch>& out, CameraImage* debugImage)
{
    return matchByProjection(params, world, referenceFrames, target, usedSegments, handled, out,
                             debugImage);
}

bool voteKeyframeLinesIntoFrame(float maxAverageCost, World& world,
                                const std::vector<FrameId>& referenceFrames, Frame& target,
                                std::vector<uint32_t>& usedSegments, FeatureRefSet& handled,
                                std::vector<FeatureMatch>& out, CameraImage* debugImage)
{
    KeyframeLineSearch<Frame, int32_t> search(world, target, handled, usedSegments, debugImage,
                                              kUntakenVoteCost);
    LineProfileMatcher* matcher = world.lineProfileMatcher.get();
    const int32_t labelCount = int32_t(target.lineSegments.size());
    forEachReferenceObservation(world, referenceFrames, [&](const FeatureMatch& r) {
        if (!handled.insert(r.feature).second)
            return;
        const auto landmark = world.lineLandmarkOfObservation(r);
        LineFeature* line = landmark.first;
        const std::shared_ptr<Frame>& home = landmark.second;
        if (!line || !home)
            return;
        // The reference segment is the one of the home frame's own list the landmark was made
        // from; a landmark made from a camera record has none there.
        const int32_t detection = line->ref.detection;
        if (line->ref.camera != Frame::kFrameCamera || detection < 0 ||
            size_t(detection) >= home->lineSegments.size())
            return;
        const ImageLineSegment& s = home->lineSegments[size_t(detection)];
        // The detected end points are moved onto the landmark's 3-D line, giving the stretch of it
        // that this segment saw. Both the landmark's end points and the results are in the home
        // camera's coordinates.
        const BVVector3<double> a =
            backProjectOntoLine(s.start.x, s.start.y, home->primaryIntrinsics, line->start(), line->end());
        const BVVector3<double> b =
            backProjectOntoLine(s.end.x, s.end.y, home->primaryIntrinsics, line->start(), line->end());
        // A viewing ray parallel to the line gives no depth, so the landmark is left out before
        // anything is voted.
        if (std::isnan(a.x) || std::isnan(a.y) || std::isnan(a.z) || std::isnan(b.x) ||
            std::isnan(b.y) || std::isnan(b.z))
            return;
        if (!matcher || !target.primaryImage || !home->primaryImage)
            return;
        // Takes home camera coordinates through the world into the target camera. Without
        // rotation, a home camera at x = 1 and a target at x = 3 place the home centre at x = -2.
        const Pose3d relative = target.inversePose * home->pose;
        KeypointPairMatch vote;
        const int result = matcher->voteForSegment(labelCount, vote, line->ref, s, a, b,
                                                   *target.primaryImage, *home->primaryImage,
                                                   relative, maxAverageCost, debugImage, nullptr);
        if (result == LineProfileMatcher::kNoSegmentGoodEnough) {
            ++line->valueA;
            return;
        }
        // The bound on the index protects the cost and table accesses below.
        if (result != LineProfileMatcher::kVoted || vote.index >= uint64_t(labelCount))
            return;
        const size_t index = size_t(vote.index);
        // The stored cost is widened to the unsigned type of the vote. A segment used before the
        // call holds 0, and no unsigned cost is below that.
        if (!(vote.cost < uint64_t(int64_t(search.best[index]))))
            return;
        if (search.best[index] == kUntakenVoteCost)
            ++search.newMatches;
        // The narrowing cannot overflow, since the cost has just been found smaller than a 32-bit
        // value.
        search.best[index] = int32_t(vote.cost);
        search.take(index, r, *line);
        ++line->valueB;
        ++line->valueA;
    });
    return appendTakenSegments(search, out);
}

} // namespace slam
} // namespace bv
