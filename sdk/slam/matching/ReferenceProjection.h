#pragma once

// Rebuilding the live frame's point associations from the landmarks that a list of reference
// keyframes observe: each landmark, optionally moved by a similarity correction, is projected
// into the live frame, searched in a window that grows with its predicted pyramid level, and
// given to the keypoint of least Hamming distance when that distance is small enough and
// clearly better than the runner-up on the same level. One association per keypoint, in a
// table the caller keeps between calls. On the World's queue; no lock.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The association of one keypoint of the live frame. Established: a keypoint index that is not
// negative, a match whose observing frame and landmark hold no all-ones word, provisional 0.
struct LiveAssociation {
    int64_t keypointIndex = -1; // negative: none
    int64_t distance = 0;       // Hamming distance
    FeatureMatch match;

    bool isEstablished() const;
};
static_assert(sizeof(LiveAssociation) == 88, "a live association is 88 bytes");

struct ProjectionSearchCounts {
    int64_t examined = 0; // landmarks looked at (each at most once per call)
    int64_t written = 0;  // associations written
};

// Projects the point landmarks observed by each reference keyframe (in list order, each landmark
// once: a landmark already in `examined` is passed over, the others are added) into the live
// frame, after the correction X' = R_D·(s·X) + t_D of its world position X (R_D the nearest
// rotation to D's). Landmarks behind the camera, outside the keypoint grid, outside their
// distance range (with projectionDistanceCheck) or seen at a viewing cosine below 0.5 are passed
// over; the others count as visible. The window's half-size is the camera kind's base radius
// (7.5 px for kinds 1 and 2, 2.5 otherwise) × 1.6 for oblique views × the scale of the predicted
// level; keypoints holding an established association are not candidates. The best candidate
// must lie within 100 bits and, when the runner-up is on its level, not above 0.8 × its
// distance; it then overwrites its keypoint's table entry with an established association.
// `table` has one entry per live keypoint (std::out_of_range otherwise). Landmarks the index
// names but the map no longer holds are counted as examined and passed over.
ProjectionSearchCounts projectKeyframePointsIntoLiveFrame(
    const SparseConfig& config, const World& world, std::vector<FrameId> referenceIds,
    Frame& live, const Pose3d& correction, double scale, FeatureRefSet& examined,
    std::vector<LiveAssociation>& table);

} // namespace slam
} // namespace bv
