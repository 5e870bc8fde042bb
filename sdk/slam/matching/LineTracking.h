#pragma once

// Line tracking into the live frame: instead of matching line landmarks to the live frame's
// detected segments, the segments the World's reference keyframe observed are re-detected in the
// live image by intensity-profile matching (LineProfileMatcher::transferSegment). Every
// successful transfer appends a new segment to the live frame (or to its first camera record)
// and a line FeatureMatch that ties it to the landmark. On the World's queue.

#include "slam/matching/LineProfileMatcher.h"

#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The matcher settings of the line tracking: sample every 10 pixels, offsets −10 to 10,
// profile length `profileLength`, at least half and at least 3 samples matched, inliers within
// 2 pixels, mean squared difference, no drawing.
LineProfileMatcherConfig lineTrackingMatcherConfig(int32_t profileLength);

// The frame form (profile length 5): the reference keyframe's line observations not flagged as
// outliers are transferred from its image into the live frame's image; a landmark whose
// endpoints lie closer than 1e-4 is skipped. Nothing happens without a live frame, with an unset
// reference keyframe id, a reference keyframe missing from the map or without line
// observations, or without images.
void trackReferenceLinesIntoLiveFrame(const SparseConfig& config, World& world);
// The record form (profile length 7): acts only for camera 0, on the first camera records of the
// live frame and the reference keyframe (nothing happens when either has none).
void trackReferenceLinesIntoLiveImage(const SparseConfig& config, World& world, int32_t camera);

} // namespace slam
} // namespace bv
