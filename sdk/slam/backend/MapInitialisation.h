#pragma once

// The map start of a World without depth (SparseConfig::worldMode 1): the first offered frame
// becomes the reference keyframe; later frames try the strategy of SparseConfig::mapInitMode
// against it: the posed reference (2: points triangulated between the reference and a live frame
// whose pose is known, once the camera has moved far enough), the two-view start
// (TwoViewInitialisation.h; 3, 4 and 7 without a usable loaded record), a pool of candidate
// references tried one after another (5), the ground plane (6) and known poses (7). Modes 0, 1
// and 8 or more start nothing here.
//
// Runs on the World's queue inside the per-frame step, for each live frame that is not yet a
// keyframe candidate; keeps no state of its own between calls.

#include "slam/backend/TwoViewInitialisation.h"

namespace bv {
namespace slam {

// The camera must have moved this far from the reference before the posed-reference start runs.
constexpr double kPosedReferenceMinBaseline = 0.065; // metres
// A posed reference needs this many keypoints, and the pair this many matches.
constexpr size_t kPosedReferenceMinKeypoints = 50;
constexpr uint64_t kPosedReferenceMinMatches = 32;
// Candidate references: at most one per this much image time, and fewer than this many kept.
constexpr double kCandidateMinSpacing = 0.2; // seconds
constexpr size_t kMaxInitCandidates = 30;

// Whether the loaded start record can start the map from known poses: both times set, no NaN in
// either pose and the live frame after the reference.
bool isLoadedMapInitUsable(const LoadedMapInitFrames& loaded);

// One two-view start of the map between the keyframe `reference` (it becomes lastKeyframeId)
// and the live frame, with correspondences found by matching (mapInitMode 4); true when the map
// was started with the live frame.
bool initializeMapFromReference(const SparseConfig& config, World& world, const FrameId& reference,
                                const MapInitServices& services = {});

// One call for the live frame. True only when modes 3, 4, 6 or 7 started the map with it; the
// posed reference (2) and the candidates (5) show their success in the frames' keyframe states.
bool initializeMap(const SparseConfig& config, World& world, const MapInitServices& services = {});

} // namespace slam
} // namespace bv
