#pragma once

// The per-frame steps the sparse tracker runs in its "trackFrame" task: processFrame for a frame
// with images, processFrameWithWindowRefinement for one without, then finishFrame (or
// finishFrameWithMotionPrior) after it has read the frame summary. They settle background work
// left from the previous frame, rotate the slots, reset the World after a loss when so
// configured, create the live frame, set its motion state, run the tracking stages that fit its
// status, advance the keyframe decision and publish the summary; the post-frame step runs the
// per-frame tasks, the low-priority tasks, the retirement pass and the statistics. The stages
// themselves are the World's frame stages (FrameStages.h). World queue only.
//
// Once the debugging stop was reached (stopAtFirstValidPose), both steps refuse frames, logged,
// until the World is reset.

#include "base/geometry/Pose3.h"

#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class World;
struct PosePrior;

// The live angular speed (degrees per second) below which a pose prior re-anchors a frame after a
// full reset, and the largest prior age (seconds) that does so.
constexpr double kReanchorMaxTurnRate = 50.0;
constexpr double kReanchorMaxPriorAge = 0.2;
// A frame is kept as the reference of a lost frame when the newest window keyframe is at least
// this much older (seconds).
constexpr double kWindowKeyframeMaxAge = 4.0;
// Covisible keyframes entered with the reference keyframe (reset policy 1): at most this many,
// sharing at least kRecoveryCovisibleMinShared observations; candidates entered per camera after
// a relocalisation (reset mode 3).
constexpr size_t kRecoveryCovisibleCount = 10;
constexpr uint32_t kRecoveryCovisibleMinShared = 15;
constexpr size_t kRecoveryCandidatesPerCamera = 5;

// Statistic names of the window-refinement step (recorded when listed in flagStrings): the
// step's duration (ms), each recovery time (s) and the running total of recovery time (s).
extern const char* const kRefinementStepDurationStatistic;
extern const char* const kRecoveryTimeStatistic;
extern const char* const kTotalRecoveryTimeStatistic;

// The frame with images. motionPrior: the input's device motion (null or with NaN: none).
void processFrame(const SparseConfig& config, World* world, const Pose3f* motionPrior);
// The frame without images: pose predictor, recovery of a lost frame from the external prior or
// the IMU, the refinement tracking stages and the sliding-window refinement.
void processFrameWithWindowRefinement(const SparseConfig& config, World* world);

// The post-frame step; frameStartTime: when the tracker's task began (seconds of the World's
// budget clock, NaN when unknown). The motion-prior form runs it on the step's working
// configuration.
void finishFrame(const SparseConfig& config, double frameStartTime, World* world);
void finishFrameWithMotionPrior(const SparseConfig& config, double frameStartTime, World* world);

// Helpers of the steps.
// The reset decision from the previous frame's status: a full reset (marking the next frame lost
// until re-initialisation) after a loss with fullResetOnLoss; a reset keeping the inertial state,
// loop queries and samples after a loss kept with relocalisation, or after an uninitialised
// frame.
void resetIfTrackingLost(const SparseConfig& config, World* world);
void checkLoadedState(const SparseConfig& config, World* world);
// In synchronous processing with a live frame: finishes the due task slots, then runs the
// low-priority tasks. The optimisation slot (taskSlot3) is waited for only while the window
// optimisation is synchronous; in the background a due solve still running is left to a later
// frame.
void finishDueTaskSlots(const SparseConfig& config, World* world);
void selectTrackedFeatureKinds(const SparseConfig& config, World* world);
// Whether the external pose prior may recover the lost live frame.
bool canUseExternalPose(const SparseConfig& config, World* world);
// The recovery of a lost live frame from the pose prior, else from the window or the IMU; may set
// the tracking-reference fields of working.
void relocaliseFromPrior(const SparseConfig& config, World* world, SparseConfig& working);
void runRefinementTrackingStages(const SparseConfig& working, World* world);

// The pose that turns by the unit quaternion q (x, y, z, w), with no translation.
Pose3d rotationPose(const double q[4]);

// The prior's pose of sensor A and of sensor B by its kind (NaN for an unknown kind).
Pose3f priorPoseOfSensorA(const PosePrior& prior);
Pose3f priorPoseOfSensorB(const PosePrior& prior);

} // namespace slam
} // namespace bv
