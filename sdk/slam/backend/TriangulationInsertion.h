#pragma once

// Turns triangulation candidates into landmarks: each new point (line) is anchored in its first
// frame as a new feature slot, gets one observation in each of its two frames (the live frame's
// goes to the live slot's match list, since it is not a keyframe yet), joins the World's list of
// recent landmarks on probation and is counted. The continuation of a triangulation job first
// brings the candidates into the current map gauge (the map may have been rescaled while the job
// ran) and drops those whose features already observe a landmark. Runs on the World's queue;
// changes the map, the observation index and the World's lists without locks. Not transactional:
// what was inserted before an error stays.

#include "slam/backend/TriangulationRecords.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <memory>
#include <vector>

namespace bv {
namespace slam {

// Metric and counter names (each also the configuration flag text that enables it).
constexpr const char* kTriangulationTimeMetric = "triangulation_time_ms";
constexpr const char* kTriangulationInsertionTimeMetric = "triangulation_insertion_time_ms";
constexpr const char* kTriangulatedPointCounter = "triangulated_map_points";

// States of a camera record (its role word): points still being gathered, then tracked.
constexpr int32_t kCameraRecordGathering = 1;
constexpr int32_t kCameraRecordTracked = 2;

// The continuation of a triangulation job: gauge change, already-observed filter (over the whole
// list, against the index as it stood on entry), point then line insertion, the release of the
// job's triangulation holds (also when an insertion throws) and the insertion time metric. A null
// result does nothing.
void insertTriangulationResult(const SparseConfig& config, World& world,
                               std::shared_ptr<TriangulationResult> result);

// Inserts the candidates in order. A candidate whose first frame is no keyframe, or whose second
// frame is neither a keyframe nor the live frame, is skipped. Camera records in the gathering
// state that received observations move to the tracked state once the frame has at least
// SparseConfig::minTrackedPoints non-rejected point observations through that camera. A keypoint
// or camera index out of range throws std::out_of_range.
void insertPointCandidates(const SparseConfig& config, World& world,
                           const std::vector<PointCandidate>& candidates);
// The same for lines (no promotion, no counter).
void insertLineCandidates(const SparseConfig& config, World& world,
                          const std::vector<LineCandidate>& candidates);

// Increments the triangulated-point counter when `counterOn`.
void countInsertedMapPoint(const SparseConfig& config, World& world, bool counterOn,
                           const PointCandidate& candidate);

// Maps the candidates from the gauge `snapshot` into the current one (scale s, translation t):
// world points s·X + t, camera points and distances times s; viewing directions stay. Nothing
// when the two gauges are equal (a NaN on either side counts as a difference).
void moveCandidatesToGauge(const MapGauge& snapshot, const MapGauge& current,
                           std::vector<PointCandidate>& points, std::vector<LineCandidate>& lines);

// The World's current map gauge: the scale and translation of the last map similarity.
MapGauge currentMapGauge(const World& world);

// Whether the configuration holds the keyframe of a triangulation job, and its neighbours too.
bool holdsTriangulatedKeyframe(const SparseConfig& config);
bool holdsTriangulationNeighbours(const SparseConfig& config);

} // namespace slam
} // namespace bv
