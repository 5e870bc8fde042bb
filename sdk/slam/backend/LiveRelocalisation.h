#pragma once

// Relocalisation of a live frame that lost tracking into the map it was tracked in: from a guessed
// pose (the last tracked pose, turned by the gyroscope's rotation when there is one) the map's
// keyframes nearest to the guess are tried as references, each first by projecting its landmarks
// from the guess and then, for a turn too large for the projection windows, by matching its
// descriptors and solving the pose by PnP; the pose is refined against the local map, the matches
// pass the reprojection gate, and the frame is placed only when as many point inliers hold as the
// tracking quality calls high. On the World's queue.

#include "slam/records/FrameId.h"

#include "base/geometry/Pose3.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;
struct LiveFrameSlot;

// Keyframes tried as references, nearest to the guess first.
constexpr size_t kRelocalisationKeyframes = 5;
// How long after the last tracked frame a lost frame is still searched for in the existing map
// before the map restarts (seconds of frame time).
constexpr double kRelocalisationWindowSeconds = 1.5;

// The least share of a local-map pose solve's matches that must be inliers for the solve to hold
// the frame (checkLocalMapInlierShare): tracked frames keep 55-60 % on the recorded turns, while
// a frame held by chance matches around a wrong prediction keeps 10-40 %, and so does a
// relocalisation some 12 cm and 8 degrees off.
constexpr double kLocalMapMinInlierShare = 0.45;

// Whether the live slot's last pose solve kept at least kLocalMapMinInlierShare of its point
// matches as inliers (the point list against the list of rejected matches).
bool keepsLocalMapInlierShare(const LiveFrameSlot& slot);

// Places the live frame into the map from `guess` (world from body). On success `result` is the
// live frame's new pose (also set on the frame), the live slot holds the inlier matches,
// referenceKeyframeId names the keyframe it was found against and `candidates` lists, under the
// frame's combined camera, the keyframes that were tried, best first. On failure the live frame's
// pose, the reference keyframe and the slot's frame state are as they were and its match lists
// are empty; false also without a live frame, with a NaN guess or an empty map.
bool relocaliseWithRotationGuess(const SparseConfig& config, World& world, const Pose3d& guess,
                                 Pose3d& result,
                                 std::unordered_map<int32_t, std::vector<FrameId>>& candidates);

// The permission check of the relocalisation: the map holds a keyframe and a frame was tracked;
// when the configuration restarts the map on loss (keepPoseOnLoss and relocaliseOnLoss), also
// the newest frame (the live one, else the previous one) is at most kRelocalisationWindowSeconds
// later than the last tracked one, after which the restart takes over.
bool relocalisationAllowed(const SparseConfig& config, const World& world);

} // namespace slam
} // namespace bv
