#pragma once

// Reconciling a new keyframe's landmarks with its neighbours': the landmarks of one side are
// searched among the keypoints (or segments) of the other; a landmark that finds a free keypoint
// gains an observation there (matchTag 2), one that finds a keypoint observing another landmark
// is merged with it. The mapping back end runs both directions for every neighbour. On the
// World's queue; no lock.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// A landmark to fuse: its slot (null once it has been merged away during the request) and its
// world position.
struct FusionCandidate {
    PointFeature* feature = nullptr;
    Vector3 position = kNaNVector3;
};
static_assert(sizeof(FusionCandidate) == 32, "a fusion candidate is 32 bytes");

// The landmarks searched in one target; the request may serve several targets in turn, and a
// candidate merged away into one target is skipped in the next.
struct PointFusionRequest {
    std::vector<FusionCandidate> candidates;
    FeatureRefSet landmarks; // the candidates' references
    std::shared_ptr<Frame> target;
};

// Appends the landmark to the request when it resolves (findFrame, then its point slot), with
// its position carried into the world by its holder's pose. False when it does not resolve.
bool addFusionCandidate(const World& world, const FeatureRef& landmark,
                        PointFusionRequest& request);

// The gates of the fusion search.
constexpr double kFusionMinDistanceSlack = 0.8;
constexpr double kFusionMaxDistanceSlack = 1.2;
constexpr double kFusionViewCosine = 0.5;
constexpr float kFusionMonoGate = 5.99f;   // chi-square, two degrees of freedom
constexpr float kFusionStereoGate = 7.8f;  // chi-square, three degrees of freedom
constexpr double kFusionInverseDepthGate = 0.01;
constexpr uint32_t kFusionMaxDescriptorDistance = 50;

// Searches the candidate among the target's keypoints: projected with the target's first camera
// (no distortion) inside its keypoint grid, seen from within 0.8 × its minimum and 1.2 × its
// maximum distance at a viewing cosine of at least 0.5, in a window of fusionSearchRadius × the
// predicted level's scale on that level and the one below. Keypoints pass the reprojection gate
// of the target's camera kind (weighted by `inverseLevelVariances` of their octave; a stereo
// keypoint with a second-camera partner also by its second-camera column; one without by the
// unweighted pixel error) and, with fusionDepthCheck on a single camera, the inverse-depth gate;
// the least Hamming distance at most 50 wins, a later keypoint on ties. On success `result` is
// (kNone, keypoint, distance). An octave outside `inverseLevelVariances` throws out_of_range.
bool searchFusionCandidate(const SparseConfig& config, const Frame& target,
                           const FusionCandidate& candidate,
                           const std::vector<float>& inverseLevelVariances,
                           ProjectionScratch& scratch, KeypointPairMatch& result);

// Fuses the request's candidates into its target keyframe, in order. A candidate the target
// already observes counts nothing. On a keypoint holding another landmark M (not itself a
// candidate of the request) the landmark with fewer observations is merged into the other (M
// into the candidate on equal counts); a candidate merged away leaves the request. On a free
// keypoint the candidate gains an observation (matchTag 2) and its descriptor, distance range
// and normal are refreshed. Returns the candidates added or fused; the two counters grow by
// them. std::invalid_argument without a target.
int64_t fusePointsIntoFrame(const SparseConfig& config, World& world, PointFusionRequest& request,
                            uint64_t& addedCount, uint64_t& fusedCount);

// The line landmarks the records name, matched into the target (matchMapLinesIntoImage): the
// frame itself when it has no camera records, else every record with a set frame id, valid
// intrinsics and segments. Returns the sum of the matched counts.
int64_t fuseLinesIntoFrame(const SparseConfig& config, World& world,
                           const std::vector<FeatureMatch>& candidates, const Frame& target,
                           uint64_t& addedCount, uint64_t& fusedCount);

// The names the mapping back end uses.
inline int64_t fuseLandmarksIntoFrame(const SparseConfig& config, World& world,
                                      PointFusionRequest& request, uint64_t& addedCount,
                                      uint64_t& fusedCount)
{
    return fusePointsIntoFrame(config, world, request, addedCount, fusedCount);
}
inline int64_t associateLineLandmarks(const SparseConfig& config, World& world,
                                      const std::vector<FeatureMatch>& candidates,
                                      const Frame& target, uint64_t& addedCount,
                                      uint64_t& fusedCount)
{
    return fuseLinesIntoFrame(config, world, candidates, target, addedCount, fusedCount);
}

} // namespace slam
} // namespace bv
