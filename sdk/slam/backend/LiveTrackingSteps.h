#pragma once

// The tracking steps every live frame goes through before the keyframe decision: the live
// matches are searched against the map (or, for a frame tracked against its reference, only
// gated), gated by reprojection, and searched once more with a doubled window when too few
// point matches survive; in the pose-solving family the live pose is solved after each search.
// Each step works on its own copy of the configuration, so a widened window never reaches the
// caller's. The point and line counts after the search and after the refinement are stored in
// the live slot (countA, countB points; countC, countD lines) or in the camera record
// (matchCountersAB, matchCountersCD). On the World's queue, without locks.

#include "slam/records/FeatureMatch.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The live slot's tracking method (LiveFrameSlot::frameState): against the map, or against the
// reference frame.
constexpr int32_t kTrackAgainstMap = 1;
constexpr int32_t kTrackAgainstReference = 3;
// A live frame whose keyframe decision was withdrawn (Frame::keyframeStatus).
constexpr int32_t kKeyframeWithdrawn = 3;

// One search or refinement of the live matches, run with the step's configuration copy.
using LiveMatchStep = std::function<void(const SparseConfig&, World&)>;

// The four match lists of a camera: the live slot's for Frame::kFrameCamera, else those of the
// live frame's camera record (std::out_of_range for an index beyond its records).
struct LiveMatchLists {
    std::vector<FeatureMatch>* points = nullptr;
    std::vector<FeatureMatch>* rejectedPoints = nullptr;
    std::vector<FeatureMatch>* lines = nullptr;
    std::vector<FeatureMatch>* rejectedLines = nullptr;
    int32_t* pointsAfterSearch = nullptr;
    int32_t* pointsAfterRefinement = nullptr;
    int32_t* linesAfterSearch = nullptr;
    int32_t* linesAfterRefinement = nullptr;
};
// Throws std::logic_error without a live frame.
LiveMatchLists liveMatchListsFor(World& world, int32_t camera);

// The first search with one retry: with tracking against the map, the search (searchLiveMatches
// for the combined camera, its record twin with `referenceCamera` otherwise), then the gate;
// when fewer than minTrackedPoints point matches stay, the point and rejected point lists are
// restored and it runs once more with liveSearchRadius doubled. Stores the counts after the
// search. The overload with `search` runs that in place of the map search.
void searchLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera,
                                int32_t referenceCamera);
void searchLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera,
                                const LiveMatchStep& search);

// The local-map refinement with one retry: the local keyframes are selected from the camera's
// matches, then with tracking against the map the refinement (associateLiveObservations with
// associateThroughObservations, else refineLiveMatches; matchLiveImageToLocalMap for a camera
// record) and the gate; too few point matches restore all four lists and the camera's pose and
// run it once more with firstSearchRadius and secondSearchRadius doubled. Stores the counts
// after the refinement and, with associateThroughObservations, counts the matches on their
// landmarks (see countMatchesOnMapFeatures).
void refineLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera);
void refineLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera,
                                const LiveMatchStep& refine);

// The plain steps for the combined camera: the search with retry, then the refinement with
// retry.
void trackLiveFrameAgainstMap(const SparseConfig& config, World& world);

// The pose-solving search: up to twice, the four lists emptied, the search, the pose solved
// (never resetting the pose on failure, single pass); a retry doubles liveSearchRadius and, with
// retrySearchWithoutPrior, liveSearchVariant 1 and a failed solve, drops the prior (PnP). A
// frame whose keyframe decision was withdrawn and whose last solve failed loses its point and
// line matches and its pose. A retry whose search finds the very matches a failed solve was
// given, from the same pose and with the same solver, takes that solve's outcome without solving
// again (a search by descriptors reads no window). Stores the counts after the search; returns
// the last solve's result.
bool searchAndSolveLivePose(const SparseConfig& config, World& world);
bool searchAndSolveLivePose(const SparseConfig& config, World& world, const LiveMatchStep& search);

// The pose-solving refinement: the local keyframes selected, then up to twice the refinement
// and the solve; a retry restores the four lists and the frame's pose and doubles both
// refinement windows. Stores the counts after the refinement and, with
// associateThroughObservations, counts the matches on their landmarks. Returns the last solve's
// result.
bool refineAndSolveLivePose(const SparseConfig& config, World& world);
bool refineAndSolveLivePose(const SparseConfig& config, World& world, const LiveMatchStep& refine);

// The pose-solving steps for the combined camera: the search, then the refinement.
void trackAndSolveLiveFrame(const SparseConfig& config, World& world);

// For every point (line) match in the lists whose landmark's frame is found (a keyframe or a
// recent frame) and whose slot is current, the landmark's found count goes up by one
// (PointFeature::trackedCount, LineFeature::valueB); the recent-landmark culling reads them.
void countMatchesOnMapFeatures(World& world, const std::vector<FeatureMatch>& points,
                               const std::vector<FeatureMatch>& lines);

} // namespace slam
} // namespace bv
