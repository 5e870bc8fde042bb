#pragma once

// Culling of the landmarks on probation. Every new landmark's handle waits on the World's recent
// point or line list; after each keyframe these stages walk the lists. A landmark rarely found
// where it should be seen (found / visible below 0.25), or seen by too few frames once two newer
// keyframes exist (at most 2 weighted observations for a monocular host camera, 3 otherwise),
// leaves the map; one whose host keyframe is among the two newest stays on probation; any other
// leaves its list and stays in the map. Entries whose host or slot is gone are dropped.

#include "slam/records/FrameId.h"

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The series (milliseconds per run) the point stage appends to when the name is an enabled flag.
constexpr const char* kRecentPointCullingTimeMetric = "recent_point_culling_time_ms";

// The point stage for the keyframe `keyframe` (its reference record, or its keyframe status,
// decides where the restricted ratio test applies). Runs only with pointCullingEnabled. A camera
// index beyond a host's camera records throws std::out_of_range; entries dropped before stay
// dropped.
void cullRecentPoints(const SparseConfig& config, World& world, const FrameId& keyframe);
// The line stage: the same walk over the recent lines, with the found-ratio test only while lines
// take part in live tracking (trackLines). Runs only with linesEnabled and lineCullingEnabled.
void cullRecentLines(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv
