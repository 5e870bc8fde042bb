#pragma once

// The search of landmarks already known to the map among the keypoints or line segments of one
// target (a whole frame's own keypoint set, camera index Frame::kFrameCamera, or one camera
// record). Points are projected into the target and searched in a window around the projection;
// lines are handed one by one to the projection line matcher. A keypoint or segment goes to one
// landmark only, the one of lowest cost (ties keep the landmark searched first). One
// FeatureMatch per found landmark is appended to the caller's list. On the World's queue.

#include "slam/matching/LineProjectionMatching.h"
#include "slam/matching/MatchingHelpers.h"
#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// A line landmark to search: the frame holding it and its slot.
struct LineLandmarkCandidate {
    std::shared_ptr<Frame> frame;
    LineFeature* line = nullptr;
};

// Searches each candidate (in order) in a window of half-size candidates.radius around its
// projection, on the octaves next to its source keypoint's, and takes the nearest descriptor
// within maxDescriptorDistance (chooseNearestCandidate). A landmark behind the target (depth
// <= 0) is passed over. With countSightings every found landmark's projected and tracked
// counters grow by one, also when it then loses its keypoint. A keypoint claimed twice keeps the
// strictly cheaper claim. The claims pass the rotation filter when candidates.rotationCheck is
// set, are cut to the configuration's maxProjectionMatches cheapest (in increasing cost) and
// appended to `out`. True when some claim is appended.
bool searchPointsByProjection(const SparseConfig& config, const PointSearchCandidates& candidates,
                              const Frame& target, ScratchSets& scratch,
                              std::vector<FeatureMatch>& out, bool countSightings);
bool searchPointsByProjection(const SparseConfig& config, const PointSearchCandidates& candidates,
                              const Frame::ImageData& target, ScratchSets& scratch,
                              std::vector<FeatureMatch>& out, bool countSightings);

// The list-driven form: the source's point matches of camera `camera` whose landmark still exists
// become the candidates (paired with the source keypoints they index), searched with a window of
// half-size config.liveSearchRadius() (15 pixels by default; the tracking steps' retry doubles
// it), distance limit 100 and no rotation filter. Nothing happens when the target's camera
// pose is not finite. Scratch and candidate lists come from the World's pools and go back.
void searchReferencePointsByProjection(const SparseConfig& config, World& world,
                                       const std::vector<FeatureMatch>& sourceMatches,
                                       int32_t camera, const std::vector<KeyPoint>& sourceKeypoints,
                                       const Frame& target, std::vector<FeatureMatch>& out,
                                       bool countSightings);
void searchReferencePointsByProjection(const SparseConfig& config, World& world,
                                       const std::vector<FeatureMatch>& sourceMatches,
                                       int32_t camera, const std::vector<KeyPoint>& sourceKeypoints,
                                       const Frame::ImageData& target,
                                       std::vector<FeatureMatch>& out, bool countSightings);

// Matches each line candidate into the target's segments by projection (matchLineByProjection,
// without visibility counting); every success adds one to both of the line's sighting counters
// before the claim, and a segment keeps the strictly cheapest claim. `out` is cleared and
// receives the claims ({candidate, segment, cost}); true when it is not empty.
bool matchLineLandmarks(const LineMatchParams& params, const std::vector<LineLandmarkCandidate>& candidates,
                        const Frame& target, std::vector<KeypointPairMatch>& out);
bool matchLineLandmarks(const LineMatchParams& params, const std::vector<LineLandmarkCandidate>& candidates,
                        const Frame::ImageData& target, std::vector<KeypointPairMatch>& out);

} // namespace slam
} // namespace bv
