#pragma once

// New point (and line) landmarks from a live frame that did not become a keyframe: the keypoints with a
// measured depth that no live match claims become landmarks of the frame, the 100 nearest always
// and the others only within newPointDepthLimit, so that the next frames find enough landmarks to
// track against. On the World's queue, without locks.

#include "slam/records/Frame.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The nearest free keypoints that become landmarks whatever their depth.
constexpr size_t kCloseLandmarksKept = 100;

// The stage after the keyframe insertion: nothing without depth (worldMode 1); otherwise the
// close points of the live frame and, with trackLines, its close lines.
void runCloseLandmarkStage(const SparseConfig& config, World& world);

// Line landmarks of a live frame that is no keyframe of the map, has no camera records and is
// neither stereo nor monocular: of the segments no line match claims (with
// skipSourceFlaggedMatches only matches that are not provisional claim), those among the 100
// nearest segments (by the nearer endpoint depth, counted over all segments) and those with an
// endpoint within newPointDepthLimit become landmarks; a segment without both endpoint depths
// makes none. A match naming a segment beyond the frame's throws std::out_of_range.
void createLiveLinesFromCloseFeatures(const SparseConfig& config, World& world);

// One line landmark in `frame` for every segment whose bit is set in `mask` and whose endpoint
// depths (metres, same order as the segments) are both positive and finite: the endpoints
// back-projected through the frame's intrinsics and carried into the world by its pose. Their
// handles are appended to `created`.
void createLineLandmarksFromDepth(const World& world, Frame& frame,
                                  const std::vector<uint32_t>& mask,
                                  const std::vector<DepthPair>& depths,
                                  std::vector<FeatureRef>& created);

// The depth range (metres) in which the World's mesh gives keypoints a depth.
constexpr double kMeshDepthNear = 0.3;
constexpr double kMeshDepthFar = 4.0;

// Gives every keypoint of the frame's own set without a depth (NaN) the depth along the optical
// axis of the first face of the World's mesh hit by its viewing ray, when that lies within
// [kMeshDepthNear, kMeshDepthFar]; the depth list is grown to the keypoints with NaN first.
// Nothing without a mesh with faces, usable intrinsics or a pose. Returns the depths filled.
size_t fillKeypointDepthsFromMesh(const World& world, Frame& frame);

// Nothing when the live frame is a keyframe of the map or has been taken for insertion, and for
// a monocular frame (camera kind 3). A frame with camera records
// goes through createLivePointsPerCamera. Otherwise the keypoints named by the slot's point and
// rejected point matches (with skipSourceFlaggedMatches only those of matches that are not
// provisional) are taken; with both meshDepthForKeyframes switches the keypoints without depth
// take one from the World's mesh; of the others with a depth, the 100 nearest and those within
// newPointDepthLimit (read on each call) become landmarks. Under reference tracking it runs only
// with liveLandmarksWhenReferenceFlagSet (the slot is the tracking reference) or
// liveLandmarksWhenReferenceFlagClear (it is not). A match naming a keypoint beyond the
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
