#pragma once

// New point landmarks from a live frame that did not become a keyframe: the keypoints with a
// measured depth that no live match claims become landmarks of the frame, the 100 nearest always
// and the others only within newPointDepthLimit, so that the next frames find enough landmarks to
// track against. On the World's queue, without locks.

#include <cstddef>
#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The nearest free keypoints that become landmarks whatever their depth.
constexpr size_t kCloseLandmarksKept = 100;

// The stage after the keyframe insertion: nothing without depth (worldMode 1); otherwise the
// close points of the live frame.
void runCloseLandmarkStage(const SparseConfig& config, World& world);

// Nothing when the live frame is a keyframe of the map or has been taken for insertion, under
// reference tracking, and for a monocular frame (camera kind 3). A frame with camera records
// goes through createLivePointsPerCamera. Otherwise the keypoints named by the slot's point and
// rejected point matches (with skipSourceFlaggedMatches only those of matches that are not
// provisional) are taken; of the others with a depth, the 100 nearest and those within
// newPointDepthLimit (read on each call) become landmarks. A match naming a keypoint beyond the
// frame's throws std::out_of_range.
void createLivePointsFromCloseFeatures(const SparseConfig& config, World& world);

// The same rule over all considered camera records together (only the first with
// firstCameraOnly; monocular records take no part): the `keep` nearest free keypoints and those
// within `depthLimit`, each record's landmarks made from its own free keypoints. The matches
// name their record through their camera index.
void createLivePointsPerCamera(const SparseConfig& config, World& world, size_t keep,
                               double depthLimit, bool firstCameraOnly);

} // namespace slam
} // namespace bv
