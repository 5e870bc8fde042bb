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
// Further keyframes of the map tried on each frame beyond the nearest ones, a different few on
// each frame of a loss, so that a loss that outlasts a few frames has tried every keyframe of
// the map whatever the guess.
constexpr size_t kRelocalisationRotatingKeyframes = 2;
// Keyframes the choice by viewing direction adds to those tried (relocaliseByViewDirection).
constexpr size_t kRelocalisationViewDirectionFrames = 3;
// Lost frames in a row on which the existing map is searched before the map restarts (when the
// configuration restarts on loss): 1.5 s at 30 frames a second. Counted in frames given, not in
// time, so that frames never given (a stall of the source, a dropped second) do not give up the
// map before it was searched.
constexpr uint32_t kRelocalisationLostFrames = 45;
// Two tracked frames at most this far apart (seconds) give the camera's turn rate.
constexpr double kTurnRateSpanSeconds = 0.25;
// The turn rate is carried across at most this much of a gap (seconds): the camera does not keep
// turning for long, and further on the guess is only as good as the last tracked pose.
constexpr double kTurnExtrapolationSeconds = 0.5;
// A relocalisation that keeps this many times the inliers a "high" frame needs stands on its
// inliers alone, whatever share of its local-map matches they are: in the fastest turns the
// colour camera's rolling shutter pushes many true matches out of the reprojection gate (an
// inlier share of 28-37 % with 130-230 inliers was measured on correct poses), while a pose held
// by chance matches keeps a few tens.
constexpr size_t kStrongRelocalisationFactor = 3;

// The least share of a local-map pose solve's matches that must be inliers for the solve to hold
// the frame (checkLocalMapInlierShare): tracked frames keep 55-60 % on the recorded turns, while
// a frame held by chance matches around a wrong prediction keeps 10-40 %, and so does a
// relocalisation some 12 cm and 8 degrees off.
constexpr double kLocalMapMinInlierShare = 0.45;

// How far (metres) a frame's pose solve may move it from the motion model's prediction and still
// stand on a local-map solve that keeps under kLocalMapMinInlierShare, even where the solve
// against the reference keyframe held the frame (searchFarShiftOnSmallShare). After a
// relocalisation in a fast turn, with the relocalised keyframe's landmarks a degree off the older
// map's, a solve on 39 % inliers was measured to carry a frame predicted 1.2 cm from the truth
// 6.5 cm away (the solve against the reference keyframe had already moved it there), and the
// frames after it stayed 5-8 cm off on "high" poses. Frames held on a small share that move less
// stay within tracking's accuracy; any bound from 3 to 5 cm gave the same recorded roads.
constexpr double kLocalMapMaxShiftOnSmallShare = 0.04;

// Whether the live slot's last pose solve kept at least kLocalMapMinInlierShare of its point
// matches as inliers (the point list against the list of rejected matches).
bool keepsLocalMapInlierShare(const LiveFrameSlot& slot);

// The map's keyframes with a pose that the relocalisation from `guess` tries, in order: the
// kRelocalisationKeyframes nearest to the guess (distance and view angle), nearest first, then
// kRelocalisationRotatingKeyframes of the others in the order of their nearness, starting at an
// offset that moves on with the frame index; with relocaliseByViewDirection then the keyframes
// the World's choice by viewing direction takes that are not listed yet (which moves that
// choice on).
std::vector<FrameId> relocalisationKeyframes(const SparseConfig& config, World& world,
                                             const Pose3d& guess, uint64_t frameIndex);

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
// fewer than kRelocalisationLostFrames lost frames in a row were counted, after which the
// restart takes over.
bool relocalisationAllowed(const SparseConfig& config, const World& world);

// Records a tracked frame's pose and time as the World's last tracked pose, and the turn rate
// from the previous tracked pose when the two frames are at most kTurnRateSpanSeconds apart. A
// relocalised frame keeps the turn rate as it was: the turn across it is the size of the
// correction, not the camera's motion. Ends the count of lost frames.
void recordTrackedPose(World& world, const Pose3d& pose, double time, bool relocalised);

// The guess of a lost frame at `time`: the last tracked pose turned by the turn rate across the
// gap (at most kTurnExtrapolationSeconds of it); the last tracked pose itself while the turn rate
// is unknown. NaN before any frame was tracked.
Pose3d turnedRelocalisationGuess(const World& world, double time);

} // namespace slam
} // namespace bv
