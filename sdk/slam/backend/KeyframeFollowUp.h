#pragma once

// Two of the follow-up tasks of a new keyframe and the landmark helpers they share: the
// triangulation task, which starts the new-point triangulation of the keyframe's reference
// cameras, and the refresh of the live slot's matches from the keyframe's registered observations
// (also run by the per-frame step and the map start). The point landmark a frame keypoint observes
// (made when there is none) serves the cross-linking of matched keypoints between two keyframes.
// On the World's queue, without locks.

#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace bv {
struct SparseConfig;

namespace slam {
class Frame;
class World;

// The collection delay of a parked triangulation result after the keyframe (seconds).
constexpr double kKeyframeTriangulationDelay = 0.02;

// Nothing while a loop closure runs (loopClosureState.state not 0) or when the keyframe is not in
// the map; with triangulatePoints or triangulateLines, triangulates the keyframe's reference
// camera records (role 0, in order; the frame-level camera for a frame without records) on the
// World's keyframe-task slot (taskSlot0).
void triangulateKeyframePoints(const SparseConfig& config, World& world, const FrameId& keyframe);
// When the live frame is the keyframe: its point list A becomes the keyframe's point observations
// that are not rejected and (unless refreshKeepsAllOrigins) not of origin 1 or 2; with
// linesEnabled its line list C likewise from the line observations.
void updatePointObservations(const SparseConfig& config, World& world,
                                    const FrameId& keyframe);
// The point landmark keypoint `keypoint` of the frame's own set observes: the first observation of
// the frame with that keypoint, else a new landmark at unit depth along the keypoint's ray, hosted
// and observed by the frame. std::out_of_range for a keypoint outside the set.
FeatureRef pointLandmarkForKeypoint(World& world, const std::shared_ptr<Frame>& frame,
                                    uint32_t keypoint);

// Matched keypoints of two keyframes: pairs (keypoint of the first, keypoint of the second).
struct KeyframeKeypointMatches {
    FrameId first;
    FrameId second;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
};
// For every pair (a, b), two observations: the first frame's keypoint a observes the landmark of
// the second frame's keypoint b, and the second frame's keypoint b that of the first frame's
// keypoint a (landmarks made by pointLandmarkForKeypoint). Nothing for an empty pair list or when
// either frame is not in the map.
void crossLinkMatchedKeypoints(const SparseConfig& config, World& world,
                               const KeyframeKeypointMatches& matches,
                               std::vector<FeatureMatch>& out);

} // namespace slam
} // namespace bv
