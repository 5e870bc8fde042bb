#pragma once

// Merging of two landmarks of the sparse map found to be one physical point or line: the one
// with fewer observations is folded into the other, its counters and observations move over
// (segments of opposed lines reversed to agree with the survivor), and it leaves the observation
// index, the map and the World's lists of recent landmarks. Used by the keyframe fusion, the
// line matching into new keyframes and the back end's map maintenance, on the World's queue.

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

namespace bv {

struct SparseConfig;

namespace slam {

class LandmarkDrops;
class World;

// Chooses the survivor of two point landmarks and merges the other into it: with one of them
// absent (null) the other's reference is returned and nothing changes (the unset reference
// when both are absent); equal references are returned as they are; otherwise the landmark with
// fewer observations in the index is merged into the other (the first survives a tie). Returns
// the survivor's reference.
FeatureRef fusePointLandmarks(const SparseConfig& config, FeatureMatch& match, PointFeature* first,
                              PointFeature* second, World& world);
// The same for two line landmarks, both present.
FeatureRef fuseLineLandmarks(const SparseConfig& config, FeatureMatch& match, LineFeature& first,
                             LineFeature& second, World& world);

// Folds point landmark `merged` into `survivor`: counters added, the observations moved (one
// per observing frame: a frame already observing the survivor keeps its own), `merged` removed
// from the index, its keyframe and the recent point list, the survivor's descriptor, distance
// range and normal refreshed, and `match` pointed at the survivor. With `batch` given, `merged`
// leaves the recent point list when the batch is flushed (LandmarkDrops), not at once: a caller
// merging many landmarks takes them all out in one walk over the list.
void mergePointLandmark(const SparseConfig& config, PointFeature& merged, PointFeature& survivor,
                        FeatureMatch& match, World& world, LandmarkDrops* batch = nullptr);
// The same for lines. When the two lines point in opposite directions (in the world), every
// moved observation's segment is reversed in place: the segment of the observing keyframe's
// camera record the observation names (the keyframe's own list for Frame::kFrameCamera).
// Observations whose keyframe, camera record or segment does not exist move without reversal.
void mergeLineLandmark(const SparseConfig& config, LineFeature& merged, LineFeature& survivor,
                       FeatureMatch& match, World& world);

} // namespace slam
} // namespace bv
