#pragma once

// Diagnostic statistics of every frame, recorded into the World's metrics when their names are
// listed in SparseConfig::flagStrings (exact text). Nothing else reads them; whoever exports the
// World's metrics does. Both operations run on the World's queue; absent frames, cameras or
// feature records skip the statistic concerned.

#include "slam/world/WorldTask.h"

namespace bv {
namespace slam {

// The statistic names (and the series they fill).
// Pair series (live timestamp, live matches / previous matches) while both frames track the
// previous frame; and while the live one matches the map after a frame that tracked.
extern const char* const kFrameMatchRatioStatistic;
extern const char* const kMapMatchRatioStatistic;
// Value series per pyramid level, named by the level's decimal digits followed by this name:
// the selected camera's keypoints, and its matched keypoints, at that level.
extern const char* const kKeypointsPerLevelStatistic;
extern const char* const kMatchedKeypointsPerLevelStatistic;
// Value series of the median keypoint comparison against the World's reference mesh (mesh depth
// minus measured depth) and of the median absolute depth error; each with a second switch name.
extern const char* const kMeshDepthComparisonStatistic;
extern const char* const kMeshDepthComparisonSwitch;
extern const char* const kMeshDepthErrorStatistic;
extern const char* const kMeshDepthErrorSwitch;
// Histogram of found / visible over the matched map points (ten bins over [0, 1]).
extern const char* const kFoundToVisibleStatistic;
// Pair series (live timestamp, live slot's frame state).
extern const char* const kSlotStateStatistic;
// Pair series (live timestamp, 1 when the reference update named below happened at it, else 0).
extern const char* const kReferenceUpdateStatistic;
// The named value the patch tracker leaves: the live timestamp of its last reference update.
extern const char* const kReferenceUpdateTimeValue;

// The first per-frame task: the match ratios and the keypoints per level. A previous frame
// without matches gives no ratio.
void recordMatchStatistics(const SparseConfig& config, World* world);
// The post-frame statistics: the reference-mesh comparisons, the found-to-visible histogram, the
// slot state and the reference-update flag. A feature never seen visible adds nothing to the
// histogram.
void recordFrameStatistics(const SparseConfig& config, World* world);

} // namespace slam
} // namespace bv
