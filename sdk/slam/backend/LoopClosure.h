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

} // namespace slam
} // namespace bv
