#pragma once

// Associating the live frame (or one camera record of it) with the whole local map, after the
// first search: the established matches stay and keep their keypoints and landmarks out of the
// search, provisional ones are set aside (and put back, with keepProvisionalMatches, only where
// their keypoint stayed free), the free keypoints are searched among the point landmarks of the
// World's local keyframes, and the configured line stage runs on the segments. Alternatively
// the point matches are rebuilt from scratch by projecting the local keyframes' landmarks. On
// the World's queue; no lock.

#include "slam/matching/PointProjectionSearch.h"
#include "slam/matching/PointSearchStats.h"
#include "slam/matching/LineProjectionMatching.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The enabled-flag names under which the association appends its counts to the World's metrics
// (integer series, one value per call): landmarks examined (or candidates searched) and
// associations written (or matches in the output list).
constexpr const char* kLocalMapExaminedMetric = "local_map_examined";
constexpr const char* kLocalMapAssociatedMetric = "local_map_associated";

// The profile-vote threshold (average cost per sample) of line method 1.
constexpr float kLocalMapVoteThreshold = 0.15f;

// The point search's parameters from the configuration (distanceRangeCheck, firstRadiusSwitch,
// the radii and the oblique factor), view cosine 0.5, Hamming limit 100, ratio 0.8.
PointSearchParams localMapPointParams(const SparseConfig& config);
// The projection line matcher's parameters: cosine 0.94, 10 px, cost 100, sides 50, unweighted.
LineMatchParams localMapLineParams();

// The live slot: keeps its established point matches, searches the free keypoints among the
// local keyframes' landmarks (matchKeyframePoints with keyframeProjectionSearch, else
// searchLocalMapPoints counting sightings, with wholeMapSearch), restores provisional matches
// on keypoints left free (keepProvisionalMatches), then with trackLines the line stage of
// lineMatchMethod (0 projection, 1 profile vote, 2 line tracking, other values none). The point
// matches mark their keypoints and landmarks in every feature mode; only feature modes with
// points (1, 3) drop or set aside provisional point matches. Nothing happens without a live
// frame, with an empty local keyframe list or a pose with a NaN. A match naming a keypoint (or
// segment) outside the frame's throws std::out_of_range.
void refineLiveMatches(const SparseConfig& config, World& world);

// Rebuilds the live slot's point matches by projecting the local keyframes' landmarks into the
// live frame (projectKeyframePointsIntoLiveFrame), seeded with the current matches: each match
// whose landmark still resolves counts it visible and holds its keypoint (a later match of the
// same keypoint replaces an earlier one); a landmark already matched is not searched again.
// Matches whose landmark is gone are dropped. Appends the counts to the enabled metrics. A
// match naming a keypoint outside the live frame's throws std::out_of_range.
void associateLiveObservations(const SparseConfig& config, World& world);

// One camera record of a frame: the plan of refineLiveMatches on the record's own lists
// (matchListA points, matchListC lines). The line stage acts on the live frame's first record
// (methods 0 and 2); method 1 has no record form and searches nothing. With a statistics record
// and offerViewPoses, the record's camera pose is offered to the World's viewpoint set with the
// number of visible candidates.
void matchImageToMapPoints(const SparseConfig& config, World& world,
                           const std::vector<FrameId>& keyframeIds, const Frame& frame,
                           Frame::ImageData& image, bool countVisible, bool wholeMap,
                           ProjectionSearchStats* stats = nullptr);

// The line search of the live frame against its local keyframes' line landmarks by projection
// (localMapLineParams), into `lines` (the frame's, or camera record `camera`'s, line matches):
// matches that are not provisional stay and keep their segment and landmark out of the search;
// provisional ones leave the list, and with keepProvisional come back after it where their
// segment stayed free. The frame form searches World::localKeyframeIds (with the map, the
// observation index and the recent frame slots) among the frame's own segments; the record form
// the first camera record of the live frame (matchKeyframeLinesIntoImage). A match naming a
// segment outside the target's throws std::out_of_range before anything changes.
void searchLiveLines(World& world, Frame& live, std::vector<FeatureMatch>& lines,
                     bool keepProvisional);
void searchLiveLines(World& world, Frame::ImageData& image, std::vector<FeatureMatch>& lines,
                     bool keepProvisional);

// The live frame's camera record `imageIndex` through matchImageToMapPoints (counting sightings,
// wholeMapSearch, with statistics); appends its candidate and match counts to the enabled
// metrics. std::out_of_range for an index beyond the records; nothing without a live frame.
void matchLiveImageToLocalMap(const SparseConfig& config, World& world, size_t imageIndex);

} // namespace slam
} // namespace bv
