#pragma once

// Loop closing in the sparse World and the keyframe window-optimisation stage it holds back.
// After each keyframe, the loop-detection stage searches loop constraints with the configured
// method (LoopCandidates.h, HeadingSweep.h) into the World's pending list and raises
// LoopDetected; the per-frame loop-closure stage updates the heading sweep, fuses the pending
// constraints into the map as cross-loop point observations (merging the landmarks the loop
// shows to be one) and launches the global adjustment. The World's loop-closure state
// (LoopClosureState) keeps the steps in order: loop detection and the keyframe window
// optimisation run only while it is idle.
//
// Every stage runs on the World's queue and takes no lock; the global adjustment and the
// loop-fusion pose graph run inline unless SparseConfig::loopAdjustmentSynchronous is off.

#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"

#include <memory>
#include <vector>

namespace bv {
struct SparseConfig;

namespace slam {
class World;
struct LoopConstraint;

// The flag text of the keyframe stage's metric: the capture times of the keyframes it optimised.
extern const char* const kKeyframeOptimizationMetric;

// The keyframe window optimisation after keyframe insertion (keyframeOptimizationStageEnabled):
// while no loop is being closed and the keyframe is in the map, after every keyframe
// (optimizeEveryKeyframe) or on the tracker's request (World::optimizationRequested, cleared
// here), unless the keyframe leads the World's current frame time by keyframeOptimizationMaxLead
// seconds or more. Synchronous (windowOptimizationSynchronous): waits for the optimisation slot
// and, in deterministic mode, applies its parked result first; in the background a busy slot
// skips this keyframe.
void keyframeOptimizationStage(const SparseConfig& config, World& world, const FrameId& keyframe);

// The loop-detection stage after keyframe insertion (loopDetectionStageEnabled): while idle and a
// method is set (loopDetectionMethod 1 to 5), and not within loopMinInterval seconds of the last
// accepted constraint's later frame, runs the method; pending constraints then raise
// LoopDetected (method 5 leaves that to the heading sweep, method 4 first releases its anchors)
// and their frames are protected from culling.
void loopDetectionStage(const SparseConfig& config, World& world);

// The per-frame loop-closure stage: the heading sweep's update, the fusion, then, once fused,
// the launch of the global adjustment (loopGlobalAdjustmentEnabled, window optimisation mode 3
// with loopAdjustmentSynchronous, loopAdjustmentGlobalSwitch and loopAdjustmentPasses) when the
// optimisation slot is free; declined or not started, the loop closure goes back to idle.
void loopClosureStage(const SparseConfig& config, World& world);

// Fuses a detected loop once neither the triangulation slot nor the optimisation slot is busy:
// collects the constraints' cross-loop observations (nothing collected: back to idle), runs the
// loop-fusion pose graph over the constraints it accepted (optimizeAfterLoopFusion), then adds
// each observation, merging a keypoint's two landmarks into one where the loop shows them to be
// one point; LoopFused.
void fuseLoopConstraints(const SparseConfig& config, World& world);

// Empties the pending list into out: a constraint whose frames are unset or gone is dropped, and
// so is every constraint while loopFusionEnabled is off (its frames keep loopKeepProtection as
// their culling protection); one whose times miss its frames' (by more than 3 s, or not within
// 2.5 ms of a frame or of an IMU sample of the frame's interval) goes to the rejected list.
// Each other constraint appends two observations per match; one that added any is accepted:
// copied to the accepted and adjustment lists (when a loop optimisation is on) and made the last
// accepted constraint. accepted, when given, receives the constraints accepted by this call.
void collectLoopObservations(const SparseConfig& config, World& world,
                             std::vector<FeatureMatch>& out,
                             std::vector<std::shared_ptr<LoopConstraint>>* accepted = nullptr);

} // namespace slam
} // namespace bv
