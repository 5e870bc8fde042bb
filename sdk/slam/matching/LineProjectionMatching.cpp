/*
 * Matches line landmarks of the sparse map to an image's line segments by projecting them into it.
 * A landmark is carried from its home frame into the target camera and projected as a clipped
 * pixel segment, and the segment chooser then filters the target's segments by geometry and ranks
 * the survivors by side appearance. The keyframe matcher runs this over a candidate list and keeps
 * one slot per target segment, so a hit on a free segment adds an observation and a hit on a taken
 * one fuses two landmarks. Fusion can first be tested for conflicts against the frames that
 * observe either landmark. Whole frames and camera records share the same template code.
 */
#include "slam/matching/LineProjectionMatching.h"

#include "slam/matching/LandmarkMerging.h"
#include "slam/matching/MatchingHelpers.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LineFeatureTests.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace bv {
namespace slam {

namespace {

// Line costs are reported in thousandths.
constexpr double kLineCostScale = 1000.0;
// The map-line matching into a new keyframe.
constexpr LineMatchParams kKeyframeLineParams{0.94f, 20.0f, 100.0f, 50.0f, false};
// matchTag of the observations the keyframe line matching creates.
constexpr int32_t kKeyframeLineMatchTag = 2;
// Endpoints of one keyframe's observed segments must lie this close to one line (pixels).
constexpr float kConflictTolerance = 1.0f;

using search_access::toBV;

} // namespace

// Makes one pass over the segments, with the geometric tests first and the side comparison last.
// The limits are written as !(x <= limit) or !(x >= limit) on purpose: a NaN fails every
// comparison, so a NaN distance or cosine rejects the segment, where the plain opposite test would
// let it through.
SegmentChoice chooseSegmentForProjection(const LineMatchParams& params, const PixelPoint& a,
                                         const PixelPoint& b, const SegmentSideProfile& sides,
                                         const std::vector<LineSegment2D>& segments,
                                         const std::vector<bool>* excluded)
{
    SegmentChoice choice;
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float projectedLength = std::sqrt(dx * dx + dy * dy);
    const float ux = dx / projectedLength;
    const float uy = dy / projectedLength;
    // Both costs start at initialCost, so one strict comparison serves as the cost limit and as
    // the ranking. With 100, a segment costing exactly 100 is neither best nor runner-up.
    float bestCost = params.initialCost;
    float secondCost = params.initialCost;
    for (size_t i = 0; i < segments.size(); ++i) {
        // The size test lets a list shorter than `segments` be passed; segments beyond its end
        // count as not excluded.
        if (excluded && i < excluded->size() && (*excluded)[i])
            continue;
        const ImageLineSegment& original = segments[i];
        if (!original.hasSideData())
            continue; // no side appearance to compare
        const float dot = original.direction.x * ux + original.direction.y * uy;
        if (!(std::abs(dot) >= params.minAbsCosine))
            continue;
        // Reversing exchanges the segment's sides, so each side is compared with the landmark side
        // it corresponds to. With a dot of -0.98 the segment passes the 0.94 limit and is compared
        // in its reversed form; only the copy changes, and the index reported is still that of the
        // original.
        const ImageLineSegment reversed = dot < 0.0f ? original.reversed() : ImageLineSegment();
        const ImageLineSegment& s = dot < 0.0f ? reversed : original;

        // The line is written as nx * x + ny * y + c = 0 with the normal perpendicular to the
        // direction. The values tested below are pixel distances only when the direction has unit
        // length.
        const float nx = s.direction.y;
        const float ny = -s.direction.x;
        const float c = -(nx * s.start.x + ny * s.start.y);
        if (!(std::abs(nx * a.x + ny * a.y + c) <= params.maxLineDistance) ||
            !(std::abs(nx * b.x + ny * b.y + c) <= params.maxLineDistance))
            continue;

        const float norm2 = s.direction.x * s.direction.x + s.direction.y * s.direction.y;
        // Positions of a and b along the segment, measured from its start. For a length of 40, the
        // pair (-3, 5) passes and (-3, -1) fails. The pair (-5, 45) passes as well, since a
        // projection that covers the whole segment has its ends on opposite sides of it.
        const float ta = ((a.x - s.start.x) * s.direction.x + (a.y - s.start.y) * s.direction.y) / norm2;
        const float tb = ((b.x - s.start.x) * s.direction.x + (b.y - s.start.y) * s.direction.y) / norm2;
        if ((ta < 0.0f && tb < 0.0f) || (ta > s.length && tb > s.length))
            continue;

        const std::pair<float, float> e = sideProfileDistances(s, sides, params.useSideWeights);
        // Only the closer side has to pass here, so one side may look quite different, for
        // instance where the background has changed. With limits of 50 and 100, distances of 10
        // and 80 pass with a cost of 90, while 20 and 85 pass this test but fail on their cost of
        // 105.
        if (!(std::min(e.first, e.second) <= params.maxSideDistance))
            continue;
        const float cost = e.first + e.second;
        // The old best moves down to runner-up before it is replaced. Costs 40, 30, 35 in list
        // order give best = 1 and second = 2: index 0 becomes runner-up when 30 arrives and is
        // then displaced by 35. A segment that ties with the best can still become the runner-up.
        if (cost < bestCost) {
            choice.second = choice.best;
            secondCost = bestCost;
            bestCost = cost;
            choice.best = int64_t(i);
        } else if (cost < secondCost) {
            secondCost = cost;
            choice.second = int64_t(i);
        }
    }
    // The costs are copied only for a valid index; otherwise they stay NaN rather than showing
    // initialCost as if it had been measured.
    if (choice.best >= 0)
        choice.bestCost = bestCost;
    if (choice.second >= 0)
        choice.secondCost = secondCost;
    return choice;
}

namespace {

// Shared body of both matchLineByProjection forms and of the keyframe matcher. `out` is written
// only on success, so after a false return it still holds what the caller had in it.
template <typename Target>
bool matchLine(const LineMatchParams& params, const Frame& source, LineFeature*& line,
               const Target& target, KeypointPairMatch& out, bool countVisible)
{
    LineFeature& landmark = *line;
    const Pose3d& cameraFromWorld = search_access::cameraFromWorld(target);
    // Two steps: source.pose takes the point from the source frame's coordinates to the world,
    // then cameraFromWorld takes it into the target camera.
    const auto intoTarget = [&](const Vector3& p) {
        return search_access::toArray(cameraFromWorld * (source.pose * toBV(p)));
    };
    Vector3 p1 = intoTarget(landmark.start());
    Vector3 p2 = intoTarget(landmark.end());
    PixelPoint a{};
    PixelPoint b{};
    if (!target.projectSegmentClipped(p1, p2, a, b))
        return false;
    // Counted before the length test and the segment search, so a landmark that is visible but
    // finds no segment still has its counter raised.
    if (countVisible)
        ++landmark.valueA;

    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float projectedLength = std::sqrt(dx * dx + dy * dy);
    // A NaN length fails the first test and an infinite one the second; the chooser divides by
    // this length, so it must be positive and finite.
    if (!(projectedLength > 0.0f) || std::isinf(projectedLength))
        return false; // no direction to compare with

    const SegmentChoice choice =
        chooseSegmentForProjection(params, a, b, sideProfileOf(landmark), target.lineSegments,
                                   nullptr);
    const int64_t bestIndex = choice.best;
    const float bestCost = choice.bestCost;
    if (bestIndex < 0)
        return false;
    out.query = 0;
    out.index = uint64_t(bestIndex);
    // The cast drops the fraction of the scaled cost: 42.75 becomes 42750, and 0.0126 becomes 12.
    out.cost = uint64_t(double(bestCost) * kLineCostScale);
    return true;
}

// The segments a frame's record names: the frame's own list without camera records, else the
// list of the record with the observation's camera index; null when there is none.
const std::vector<LineSegment2D>* observedSegments(const Frame& frame, int32_t camera)
{
    if (frame.cameras.empty())
        return &frame.lineSegments;
    // Records are found by their stored cameraIndex, not by their position in the list.
    for (const FrameImageData& record : frame.cameras)
        if (record.cameraIndex == camera)
            return &record.lineSegments;
    return nullptr;
}

template <typename Target>
uint64_t matchLinesIntoTarget(const SparseConfig& config, World& world,
                              const std::vector<FeatureMatch>& candidates, const Target& target,
                              uint64_t& newObservations, uint64_t& fusions)
{
    // newObservations and fusions are added to, never reset, so a caller can sum them over several
    // targets. The return value counts this call alone and equals the amount by which the two grew
    // together.
    const FrameId& targetId = search_access::frameId(target);
    const int32_t targetCamera = search_access::cameraIndex(target);
    const size_t segmentCount = target.lineSegments.size();
    std::vector<FeatureMatch> slots(segmentCount, unsetFeatureMatch());
    FeatureRefSet seen;

    std::vector<FeatureMatch> existing;
    world.observationIndex.lineGraph->observationsOfFrame(targetId, existing);
    for (const FeatureMatch& record : existing) {
        // Every observation of the frame marks its landmark as seen, whichever camera made it, but
        // only those of the target camera with a valid segment index fill a slot, because slots
        // are indexed by this target's segments.
        seen.insert(record.feature);
        if (record.cameraIndex == targetCamera && record.keypointIndex >= 0 &&
            size_t(record.keypointIndex) < segmentCount)
            slots[size_t(record.keypointIndex)] = record;
    }

    uint64_t count = 0;
    for (const FeatureMatch& candidate : candidates) {
        const FeatureRef landmarkRef = candidate.feature;
        // This also drops a landmark that is listed twice in `candidates` once its first entry has
        // matched.
        if (seen.count(landmarkRef) != 0)
            continue;
        const std::shared_ptr<Frame> home = world.findFrame(landmarkRef.frame);
        LineFeature* line = home ? home->lineFeature(landmarkRef) : nullptr;
        if (!line)
            continue;
        KeypointPairMatch match;
        if (!matchLine(kKeyframeLineParams, *home, line, target, match, false))
            continue;

        const size_t f = size_t(match.index);
        FeatureMatch& slot = slots[f];
        if (holdsMatch(slot)) {
            LineFeature* other = world.map.findLineFeature(slot.feature);
            if (!other)
                continue; // the segment's landmark is gone from the map: nothing to fuse with
            // A candidate skipped here is not entered in `seen`, and the slot keeps its present
            // landmark, so a later candidate may still fuse with that one.
            if (config.lineFusionConflictCheck && lineLandmarksConflict(config, world, *line, *other))
                continue;
            fuseLineLandmarks(config, slot, *line, *other, world);
            ++fusions;
        } else {
            FeatureMatch observation = unsetFeatureMatch();
            observation.frameId = targetId;
            observation.feature = landmarkRef;
            observation.cameraIndex = targetCamera;
            observation.keypointIndex = int32_t(f);
            observation.provisional = 0;
            observation.outlier = 0;
            observation.matchTag = kKeyframeLineMatchTag;
            observation.depthState = target.lineDepthState(f);
            // Filling the slot at once makes the result depend on candidate order: if two
            // candidates pick segment 7 while it is free, the first one adds the observation and
            // the second one goes through the fusion branch.
            slot = observation;
            world.observationIndex.addLineObservation(observation);
            ++newObservations;
        }
        seen.insert(landmarkRef);
        ++count;
    }
    return count;
}

} // namespace

bool matchLineByProjection(const LineMatchParams& params, const Frame& source, LineFeature*& line,
                           const Frame& target, KeypointPairMatch& out, bool countVisible)
{
    return matchLine(params, source, line, target, out, countVisible);
}

bool matchLineByProjection(const LineMatchParams& params, const Frame& source, LineFeature*& line,
                           const Frame::ImageData& target, KeypointPairMatch& out,
                           bool countVisible)
{
    return matchLine(params, source, line, target, out, countVisible);
}

uint64_t matchMapLinesIntoImage(const SparseConfig& config, World& world,
                                const std::vector<FeatureMatch>& candidates, const Frame& target,
                                uint64_t& newObservations, uint64_t& fusions)
{
    return matchLinesIntoTarget(config, world, candidates, target, newObservations, fusions);
}

uint64_t matchMapLinesIntoImage(const SparseConfig& config, World& world,
                                const std::vector<FeatureMatch>& candidates,
                                const Frame::ImageData& target, uint64_t& newObservations,
                                uint64_t& fusions)
{
    return matchLinesIntoTarget(config, world, candidates, target, newObservations, fusions);
}

bool lineLandmarksConflict(const SparseConfig& /*config*/, const World& world, const LineFeature& a,
                           const LineFeature& b)
{
    // The observations of both landmarks, grouped by observing frame in first-seen order.
    std::vector<std::pair<FrameId, std::vector<FeatureMatch>>> groups;
    // Maps a frame to its position in `groups`, which keeps the test order independent of hashing.
    std::unordered_map<FrameId, size_t, FrameIdHash> groupOf;
    std::vector<FeatureMatch> observations;
    for (const LineFeature* line : {&a, &b}) {
        world.observationIndex.lineGraph->observationsOfLandmark(line->ref, observations);
        for (const FeatureMatch& o : observations) {
            // emplace leaves an existing entry alone, so groups.size() is used only for a frame
            // not met before. If a is seen in frames 1 and 2 and b in 2 and 3, the groups are 1,
            // 2, 3, and only frame 2 holds records of both.
            const auto inserted = groupOf.emplace(o.frameId, groups.size());
            if (inserted.second)
                groups.push_back({o.frameId, {}});
            groups[inserted.first->second].second.push_back(o);
        }
    }

    for (const auto& group : groups) {
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(group.first);
        if (!frame)
            continue; // not a keyframe of the map: nothing to test against
        std::vector<ImageSegment> endpoints;
        for (const FeatureMatch& o : group.second) {
            const std::vector<LineSegment2D>* segments = observedSegments(*frame, o.cameraIndex);
            if (!segments || o.keypointIndex < 0 || size_t(o.keypointIndex) >= segments->size())
                continue;
            const ImageLineSegment& s = (*segments)[size_t(o.keypointIndex)];
            endpoints.push_back({{{s.start.x, s.start.y}, {s.end.x, s.end.y}}});
        }
        // A lone segment supplies just two endpoints, which always share a line, so a conflict
        // needs at least two segments in one frame. The first frame that fails settles the answer.
        if (!segmentsFitOneLine(std::move(endpoints), kConflictTolerance))
            return true;
    }
    return false;
}

} // namespace slam
} // namespace bv
