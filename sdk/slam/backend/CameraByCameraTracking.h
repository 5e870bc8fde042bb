#pragma once

// Tracking of a multi-camera live frame camera by camera. Each camera record has its own
// keypoints, pose and match lists; instead of tracking the combined camera, the World searches
// and refines one camera at a time: the anchor camera (the one the previous frame tracked, or
// camera 0) first, then, in the pose-solving family, the camera whose surroundings the map knows
// best and the remaining cameras in index order until one is tracked. The frame's pose follows
// the tracked cameras; the per-camera matches are merged into the live slot at the end. The role
// word of every camera record (FrameImageData::cameraRole) tells the next frame which cameras
// were tracked (kReferenceRole) and which not (kDefaultRole).
//
// Everything runs on the World's queue inside the per-frame step; each step works on its own
// configuration copy and changes the World's reference keyframe only for one search. A camera
// index the live frame has no record for is skipped.

#include "slam/backend/LiveTrackingSteps.h"

#include <cstdint>
#include <functional>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Angle limit (degrees) of the keyframe camera looked for near a camera's pose when the camera
// has nothing to start its search from.
constexpr double kCameraSearchAngleLimit = 25.0;

// The first camera record of the previous frame whose pose was tracked; -1 when there is no
// previous frame, it has no records, or none was tracked.
int32_t previousTrackedCamera(const World& world);

// The plain family: the anchor camera (previously tracked, else 0) is searched and refined
// against the map (from the previous frame when it was tracked there, against the search hints
// in search mode 2, else from a keyframe camera near its pose), its role set by whether its pose
// holds a NaN, then the camera matches are merged. The frame's pose is not touched.
void trackLiveCamerasAgainstMap(const SparseConfig& config, World& world);

// The pose-solving family: the anchor camera (chooseAnchorCamera) is tracked against the
// reference when the live slot tracks against it (on success nothing more runs; on failure the
// slot's referenceTrackingFailed is set and, with mapping on, the slot turns to the map);
// otherwise (or then) the anchor, a second camera and the remaining ones are tracked with pose
// solving until one counts as tracked. The frame pose is that of the last tracked camera in
// index order (its body pose through the record's extrinsics), the velocities follow; with none
// tracked the pose and velocity become NaN. The camera matches are merged at the end.
// `referenceMatch` matches the anchor camera against the tracking reference before its pose is
// solved (empty: matchAgainstReference on the anchor's record).
void trackAndSolveLiveCameras(const SparseConfig& config, World& world,
                              const LiveMatchStep& referenceMatch = LiveMatchStep());
// The same with `trackOne` tracking each camera in place of trackAndSolveCamera.
using CameraTrackStep =
    std::function<void(const SparseConfig&, World&, int32_t camera, bool previousTracked)>;
void trackAndSolveLiveCameras(const SparseConfig& config, World& world,
                              const LiveMatchStep& referenceMatch, const CameraTrackStep& trackOne);

// The anchor camera: the previously tracked one (0 when none; previousTracked tells whether one
// was). With preferCameraZero, an anchor above 0 and a valid anchorSwitchKeyframeId naming a
// keyframe whose first record's role is 0 or 2 and which has more than 49 point observations in
// camera 0: camera 0 becomes the anchor, the old anchor the second camera, previousTracked says
// whether the previous frame tracked camera 0, and the switch id is cleared. A switch keyframe
// without camera records throws std::out_of_range.
int32_t chooseAnchorCamera(const SparseConfig& config, World& world, bool& previousTracked,
                           int32_t& secondCamera);

// One camera with pose solving: prepared when it has no keypoints; searched (from the previous
// frame when previousTracked, against the search hints in search mode 2, else from a keyframe
// camera near its pose; without one nothing more runs), then refined.
void trackAndSolveCamera(const SparseConfig& config, World& world, int32_t camera,
                         bool previousTracked);

// The per-camera twins of searchAndSolveLivePose and refineAndSolveLivePose: the camera's own
// lists, its pose solved alone (solveCameraPoses with {camera}). The search retries once with a
// doubled liveSearchRadius (in search mode 2 with liveSearchVariant 1 only with
// retrySearchWithoutPrior and at least minTrackedPoints matches found, then without the prior);
// the refinement once with doubled windows from the saved lists and pose. Both return the last
// solve's result.
bool searchAndSolveCameraPose(const SparseConfig& config, World& world, int32_t camera,
                              int32_t referenceCamera);
bool refineAndSolveCameraPose(const SparseConfig& config, World& world, int32_t camera);

// Tracking of one camera against the reference (multi-pass solve): on success with at least
// minTrackedPoints point matches the frame pose and velocities follow the camera, its lists are
// copied into the live slot with their counts and the camera counts as tracked (true);
// otherwise its pose and velocity are restored, its lists emptied and its keypoint sets cleared
// so that the next step prepares them again (false).
// The reference matches come from `referenceMatch`, or from matchAgainstReference on the
// camera's record when it is empty.
bool solveCameraAgainstReference(const SparseConfig& config, World& world, int32_t camera,
                                 const LiveMatchStep& referenceMatch = LiveMatchStep());

} // namespace slam
} // namespace bv
