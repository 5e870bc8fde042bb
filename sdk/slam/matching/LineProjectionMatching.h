#pragma once

// Matching of the sparse map's line landmarks to the 2-D line segments of an image by
// projection: a landmark is carried into the target camera, projected as a clipped segment, and
// the target segment that agrees in direction, lies on the projected line, overlaps it and whose
// two sides look most like the landmark's is taken. A new keyframe receives line observations
// this way, and a segment already observed as another landmark fuses the two unless their
// observations would not lie on one line. Every routine has a form for a whole frame (camera
// index Frame::kFrameCamera) and one for a camera record. They run on the World's queue.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

struct LineMatchParams {
    float minAbsCosine = 0.94f;    // least |cos| between the segment and the projection
    float maxLineDistance = 10.0f; // pixels, projected endpoints from the segment's line
    float initialCost = 100.0f;    // costs at or above it never match
    float maxSideDistance = 50.0f; // grey levels, the closer side's distance
    bool useSideWeights = false;   // Mahalanobis side distances with the segment's matrices
};

// The best and the runner-up segment for a projected segment, with their costs; -1 and NaN when
// there is none.
struct SegmentChoice {
    int64_t best = -1;
    float bestCost = std::numeric_limits<float>::quiet_NaN();
    int64_t second = -1;
    float secondCost = std::numeric_limits<float>::quiet_NaN();
};

// The segment of `segments` that the projected segment a → b (pixels, of non-zero length) lies
// on best: direction within acos(minAbsCosine) of a → b (a segment pointing the other way is
// compared reversed, its sides exchanged), both a and b within maxLineDistance of its infinite
// line, a and b not both before its start nor both beyond its end, the closer side of
// sideProfileDistances(segment, sides, useSideWeights) within maxSideDistance, and the least sum
// of the two side distances below initialCost (ties keep the earlier segment). Segments without
// a side profile, and those whose entry in `excluded` (when given, indexed like `segments`) is
// set, are never taken. The runner-up is the next cheapest segment that passes.
SegmentChoice chooseSegmentForProjection(const LineMatchParams& params, const PixelPoint& a,
                                         const PixelPoint& b, const SegmentSideProfile& sides,
                                         const std::vector<LineSegment2D>& segments,
                                         const std::vector<bool>* excluded);

// The segment of the target that the line landmark (held by `source`, endpoints in its body
// coordinates) matches best: direction within acos(minAbsCosine) of the projection (a segment
// pointing the other way is taken reversed), both projected ends within maxLineDistance of its
// line, overlapping it along its length, the closer side within maxSideDistance, and the least
// cost e1 + e2 (side distances) below initialCost; ties keep the first segment. Segments without
// a side profile are skipped; a landmark whose projection is not visible (Frame::
// projectSegmentClipped) or has no length (no direction to compare) does not match. out = {0,
// segment, trunc(cost × 1000)}. With countVisible the landmark's visible counter grows by one
// once its projection is visible.
bool matchLineByProjection(const LineMatchParams& params, const Frame& source,
                           LineFeature*& line, const Frame& target, KeypointPairMatch& out,
                           bool countVisible);
bool matchLineByProjection(const LineMatchParams& params, const Frame& source,
                           LineFeature*& line, const Frame::ImageData& target,
                           KeypointPairMatch& out, bool countVisible);

// Matches the candidate line landmarks (the landmark parts of `candidates`) into the segments of
// a new keyframe's target. A candidate already observed in the target's frame (any camera) is
// skipped. A free segment receives a new line observation (matchTag 2) in the observation index
// (newObservations + 1); a segment observed as another landmark fuses the two
// (fuseLineLandmarks, fusions + 1) unless the configuration's lineFusionConflictCheck is on and
// lineLandmarksConflict reports a conflict (the candidate is then skipped). Returns the number of
// candidates matched (observed or fused).
uint64_t matchMapLinesIntoImage(const SparseConfig& config, World& world,
                                const std::vector<FeatureMatch>& candidates, const Frame& target,
                                uint64_t& newObservations, uint64_t& fusions);
uint64_t matchMapLinesIntoImage(const SparseConfig& config, World& world,
                                const std::vector<FeatureMatch>& candidates,
                                const Frame::ImageData& target, uint64_t& newObservations,
                                uint64_t& fusions);

// True when the observations of the two line landmarks would not lie on one line: in some
// keyframe of the map that observes either, the observed segments' endpoints do not all lie
// closer than 1 pixel to one fitted line. Observing frames missing from the map and records
// naming no segment are left out of the test.
bool lineLandmarksConflict(const SparseConfig& config, const World& world, const LineFeature& a,
                           const LineFeature& b);

} // namespace slam
} // namespace bv
