#pragma once

// Matching the point landmarks of the local map into a frame (its frame-level camera) or one
// camera record, so that each keypoint gets at most one landmark: the one of lowest descriptor
// cost. searchLocalMapPoints gathers candidates (from the observations of listed keyframes, or
// from the whole map) and matches them; matchKeyframePoints walks the landmarks the listed
// keyframes hold. Both run the single-landmark search (PointProjectionSearch.h), keep keypoints
// already in use out of play and append FeatureMatch records (observing frame and camera of the
// target, the landmark's own reference, outlier and tag 0, the keypoint's depth state) to the
// caller's list in keypoint order. On the World's queue; no lock. The keypoint bit sets hold one
// bit per keypoint (bit k % 32 of word k / 32).

#include "slam/matching/MatchingScratch.h"
#include "slam/matching/PointSearchStats.h"
#include "slam/matching/PointProjectionSearch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Whole-map candidates must lie this deep in front of the target (metres, both inclusive) and
// project within this border around its image (pixels).
constexpr double kWholeMapMinDepth = 0.05;
constexpr double kWholeMapMaxDepth = 10.0;
constexpr double kWholeMapBorder = 10.0;

// Takes the candidate list, slot and cost arrays and grid scratch from the World's pools,
// collects candidates (collectLocalMapPoints) and matches them (matchCandidatePoints). `frame`
// supplies the pyramid scale factors; `landmarks` holds the landmarks the caller has taken
// (list mode adds the ones collected). True when `out` is non-empty afterwards.
bool searchLocalMapPoints(const SparseConfig& config, World& world,
                          const std::vector<FrameId>& keyframeIds, const PointSearchParams& params,
                          const Frame& frame, const Frame& target, FeatureRefSet& landmarks,
                          std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out,
                          bool countVisible, bool wholeMap, ProjectionSearchStats* stats = nullptr);
bool searchLocalMapPoints(const SparseConfig& config, World& world,
                          const std::vector<FrameId>& keyframeIds, const PointSearchParams& params,
                          const Frame& frame, const Frame::ImageData& target,
                          FeatureRefSet& landmarks, std::vector<uint32_t>& usedKeypoints,
                          std::vector<FeatureMatch>& out, bool countVisible, bool wholeMap,
                          ProjectionSearchStats* stats = nullptr);

// Appends candidates. Whole-map mode: every live point slot of every keyframe that lies
// kWholeMapMinDepth to kWholeMapMaxDepth in front of the target and projects within
// kWholeMapBorder of its image, unless in `landmarks` (only read). List mode: the landmarks the
// listed keyframes observe, each once (inserted into `landmarks`; one already there is passed
// over); with alignedCameraCandidates only those observed by the keyframe camera whose optical
// axis is closest to the target's. Listed frames that are not keyframes contribute the point
// matches of their recent frame slot. A positive localMapCandidateLimit stops collecting once
// that many were appended (whole-map mode tests it per keyframe).
void collectLocalMapPoints(const SparseConfig& config, const World& world,
                           const std::vector<FrameId>& keyframeIds, const Frame& target,
                           FeatureRefSet& landmarks, std::vector<LocalMapCandidate>& candidates,
                           bool wholeMap);
void collectLocalMapPoints(const SparseConfig& config, const World& world,
                           const std::vector<FrameId>& keyframeIds, const Frame::ImageData& target,
                           FeatureRefSet& landmarks, std::vector<LocalMapCandidate>& candidates,
                           bool wholeMap);

// Searches each candidate in order; a match (keypoint k, cost) takes slot k when its cost is
// strictly below k's best cost (keypoints set in usedKeypoints start at cost 0, so they are never
// taken), and sets bit k. `slots` and `bestCosts` hold one entry per keypoint (unset, largest
// double). With countVisible the landmark's found counter (trackedCount) grows per slot taken.
// Filled slots are appended to `out` in keypoint order.
void matchCandidatePoints(const SparseConfig& config, const PointSearchParams& params,
                          const Frame& frame, const std::vector<LocalMapCandidate>& candidates,
                          const Frame& target, std::vector<FeatureMatch>& slots,
                          std::vector<double>& bestCosts, ProjectionScratch& scratch,
                          std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out,
                          bool countVisible, ProjectionSearchStats* stats = nullptr);
void matchCandidatePoints(const SparseConfig& config, const PointSearchParams& params,
                          const Frame& frame, const std::vector<LocalMapCandidate>& candidates,
                          const Frame::ImageData& target, std::vector<FeatureMatch>& slots,
                          std::vector<double>& bestCosts, ProjectionScratch& scratch,
                          std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out,
                          bool countVisible, ProjectionSearchStats* stats = nullptr);

// The per-keyframe state of matchKeyframePoints.
template <typename Target>
struct KeyframeProjectionContext {
    const FeatureRefSet& excluded;     // landmarks not to search
    const PointSearchParams& params;
    const Target& target;
    const Frame& frame;                // pyramid scale factors
    ProjectionScratch& scratch;
    std::vector<double>& bestCosts;    // per keypoint
    std::vector<FeatureMatch>& slots;  // per keypoint
    std::vector<uint32_t>& usedKeypoints;
};

// For every listed keyframe found in the map, projectKeyframePoints; then the filled slots go to
// `out` in keypoint order. True when `out` is non-empty afterwards.
bool matchKeyframePoints(World& world, const std::vector<FrameId>& keyframeIds,
                         const PointSearchParams& params, const Frame& target, const Frame& frame,
                         const FeatureRefSet& excluded, std::vector<uint32_t>& usedKeypoints,
                         std::vector<FeatureMatch>& out);
bool matchKeyframePoints(World& world, const std::vector<FrameId>& keyframeIds,
                         const PointSearchParams& params, const Frame::ImageData& target,
                         const Frame& frame, const FeatureRefSet& excluded,
                         std::vector<uint32_t>& usedKeypoints, std::vector<FeatureMatch>& out);

// Searches every live point slot of the keyframe that is not excluded (counting it visible); a
// match takes its keypoint's slot under the rule of matchCandidatePoints (provisional 0) and
// counts the landmark found.
void projectKeyframePoints(Frame& keyframe, KeyframeProjectionContext<Frame>& context);
void projectKeyframePoints(Frame& keyframe, KeyframeProjectionContext<Frame::ImageData>& context);

} // namespace slam
} // namespace bv
