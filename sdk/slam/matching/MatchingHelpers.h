#pragma once

// Small routines shared by the matchers of this folder and the mapping back end: the candidate
// lists of the list-driven point search, its rotation-consistency filter, the cut to the
// cheapest candidates, and the side-appearance distances between a 2-D segment and a line
// landmark. They run on the World's queue and take no lock.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// A landmark candidate of the list-driven point search: the `provisional` word of the
// observation it came from and the landmark.
struct CandidateLandmark {
    uint32_t provisional = 0;
    uint32_t unused = 0;
    FeatureRef landmark;
};
static_assert(sizeof(CandidateLandmark) == 40, "a candidate landmark entry is 40 bytes");

// The keypoint that observed a candidate in the source image, the frame holding the landmark and
// its point feature slot.
struct CandidateKeypoint {
    KeyPoint keypoint;
    std::shared_ptr<Frame> frame;
    PointFeature* feature = nullptr;
};

// What the list-driven point search reads: its window, distance limit and rotation switches,
// and two pooled lists whose entries i belong together.
struct PointSearchCandidates {
    float radius = 0.0f;                // pixels
    uint32_t maxDescriptorDistance = 0; // set by the caller
    bool rotationCheck = false;
    bool useSecondOrientation = false;
    std::shared_ptr<std::vector<CandidateLandmark>> landmarks;
    std::shared_ptr<std::vector<CandidateKeypoint>> keypoints;
};

// Fills `candidates` from the source image's point matches made with camera `camera`: fresh
// pooled lists from the World's pool registry (replacing those it held), one entry pair per
// match whose landmark frame and point feature still exist, then the radius and rotation
// switches from the configuration. A match whose keypoint index is outside `keypoints` throws
// std::out_of_range; a World without pool registry throws std::logic_error.
void gatherObservedPointCandidates(const SparseConfig& config, World& world,
                                   const std::vector<KeyPoint>& keypoints, int32_t camera,
                                   const std::vector<FeatureMatch>& matches,
                                   PointSearchCandidates& candidates);

// Keeps the claims whose orientation differences fall in the three most populated 30-degree
// bins: each claim (candidate c, target keypoint k, cost) of `table` goes to the bin of
// fmod(orientation of candidate c's source keypoint − orientation of k, 360) brought into
// [0, 360); `out` is cleared and receives the longest three bins (the lower bin first among
// equal lengths), each in the table's order. A candidate or keypoint index out of range throws
// std::out_of_range; a claim with an orientation that is not finite is dropped.
void filterByRotationConsistency(bool useSecondOrientation, const std::vector<KeyPoint>& target,
                                 const ClaimedKeypointMap& table,
                                 const std::vector<CandidateKeypoint>& sources,
                                 std::vector<KeypointPairMatch>& out);

// When n is below the size: the n entries of least cost in increasing cost (order among equal
// costs unspecified), the rest dropped. Otherwise the vector stays as it is.
void keepCheapestCandidates(std::vector<KeypointPairMatch>& candidates, size_t n);

// The side profile a line landmark keeps (its descriptor block).
SegmentSideProfile sideProfileOf(const LineFeature& line);

// How far the landmark's side appearance is from the segment's, side by side: with Δ the
// difference of the mean triples, |Δ| per side, or with useSideWeights sqrt(Δᵀ M Δ) with the
// segment's matrix M of that side. NaN for both when the segment has no side profile.
std::pair<float, float> sideProfileDistances(const ImageLineSegment& segment,
                                             const SegmentSideProfile& landmark,
                                             bool useSideWeights);

} // namespace slam
} // namespace bv
