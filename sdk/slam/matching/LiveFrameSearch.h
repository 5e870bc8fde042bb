#pragma once

// The first associations of the live frame with the map, before its pose is refined: one call per
// live frame (or per camera record of it) picks a strategy from the configuration's searchMode and
// referenceSearchMode and writes FeatureMatch records into the World's live slot (or into the
// camera record's own lists). On the World's queue, without locks.

#include "slam/matching/DescriptorIndexMatching.h"
#include "slam/records/Frame.h"

#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The window (pixels) of the projection search from the previous frame that the dispatcher uses.
constexpr float kPreviousProjectionRadius = 15.0f;

// The hint searches' parameters: limit 35 and ratio 0.5, or the configuration's
// keyframeMatchDistance and keyframeMatchRatio for a frame whose keyframe status is 3.
IndexMatchParams hintSearchParams(const SparseConfig& config, const Frame& live);

// The whole frame. searchMode 0: referenceSearchMode 0 searches around the reference keyframe's
// observations, 1 matches the reference keyframe's landmarks by descriptor; searchMode 2 matches
// by descriptor against the World's search hints for Frame::kFrameCamera (std::out_of_range
// "invalid unordered_map<K, T> key" when there are none, the live lists unchanged); any other
// searchMode projects from the previous frame (projectionTracking) or searches around the
// previous frame's matches. Nothing happens without a live frame.
void searchLiveMatches(const SparseConfig& config, World& world);
// One camera record of the live frame (std::out_of_range for an index beyond its records): the
// same strategies on the record's own lists; the hints of the record's camera index; the
// reference keyframe's record `referenceImageIndex`; never the projection search.
void searchLiveMatches(const SparseConfig& config, World& world, size_t imageIndex,
                       int32_t referenceImageIndex);

// Re-searches the previous slot's point matches (feature modes 1 and 3) and, with trackLines and
// lineMatchMethod 0 or 1 for camera Frame::kFrameCamera or 0, its line matches. A record index
// beyond either frame's records throws std::out_of_range.
void searchAroundPreviousMatches(const SparseConfig& config, World& world, int32_t camera);
// Re-searches the reference keyframe's point observations (and, with referenceLineSearch, its
// line observations). Nothing happens when the reference keyframe is unset or not in the map.
void searchAroundReferenceKeyframe(const SparseConfig& config, World& world, int32_t camera,
                                   int32_t referenceCamera);
// Projects the previous slot's point landmarks into the live frame and takes, in a window of
// threshold × the previous keypoint's level scale, the nearest descriptor within 100 bits; the
// matches pass a rotation-consistency filter and are appended to the live slot's point list.
void searchByProjectionFromPrevious(const SparseConfig& config, World& world, float threshold);

} // namespace slam
} // namespace bv
