#pragma once

// The housekeeping after each frame, in the order the post-frame step runs it: the fourteen
// per-frame tasks, the low-priority tasks within their time budget, and the retirement of queued
// frames within theirs. All on the World's queue; the task lists are appended to from any thread
// under their mutexes, and tasks run outside them.

#include "slam/world/TaskList.h"

#include <string>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The low-priority budget per frame (seconds): fast and moderate frames, slow frames.
constexpr double kLowPriorityBudget = 0.010;
constexpr double kSlowFrameLowPriorityBudget = 0.005;
// More consecutive slow frames than this log the slow-path warning (and restart the count).
constexpr int32_t kSlowFrameWarningCount = 30;
// A frame that took this many milliseconds postpones retirement unless more frames than
// kRetirementBacklog wait.
constexpr double kRetirementFrameLimitMs = 40.0;
constexpr size_t kRetirementBacklog = 10;
// The slow-path warning.
extern const char* const kSlowPathWarning;

// The keyframe decision stage of the per-frame tasks: the World's keyframe decision step
// (updateKeyframeDecision by default) without a request.
void updateKeyframeDecisionStage(const SparseConfig& config, World* world);

// The fourteen per-frame tasks, in their order (each of level 1).
const std::vector<Task>& frameTaskTable();

// Appends the fourteen tasks to the low-priority list in synchronous processing, else to the
// per-frame list, then runs that whole list (tasks already waiting first).
void runFrameTasks(const SparseConfig& config, World* world);

// Records this frame's timing and, unless the frame is not fast and tasks ran on the previous
// frame, runs low-priority tasks one at a time until none is eligible or the budget (5 ms on a
// slow frame, else 10 ms) has passed; at least one runs when one is eligible. In synchronous
// processing the whole list runs. frameStartTime: seconds of the budget clock, NaN when unknown.
void runLowPriorityTasks(const SparseConfig& config, double frameStartTime, World* world);

// Retires queued frames, smallest id first, while retirementBudgetMs lasts (nothing when it is
// NaN), and hands them to the release queue. Postponed on frames that already took 40 ms unless
// more than 10 wait. A frame the map's maintenance refuses stays queued for the next pass and the
// pass goes on with the next id; an id whose frame has left the map leaves the queue.
void retireFramesWithinBudget(const SparseConfig& config, double frameStartTime, World* world);

// The per-frame task bodies that are the World's own.
// The sample filter's verdict (the status policy; 1 without one) into refinementCounter. A lost
// live frame loses its pose (unless locked or kept on loss) or is recovered from the IMU, and
// counts as verdict 1. A verdict of 3 on a tracked frame asks the recovery policy (else the
// configuration's live-slot factory) for a slot and the back end's judge decides; verdict 2 is
// not a verdict for such a frame: it is logged and taken as 1. A live slot tracking the previous
// frame records the live frame as the last keyframe.
void applySampleVerdict(const SparseConfig& config, World* world);
// Keeps good live frames (pose without NaN, status 1 or 2) in retainedFrames (retainMode 1) and
// non-keyframe slots in windowSlots. With shrinkOldHolders, slots more than holderWindow frames
// older than the live one (the tracking reference's excepted) release their data, newest first
// down to the first one already released; with removeOldHolders they also leave the list.
void retainRecentFrames(const SparseConfig& config, World* world);
// With stopAtFirstValidPose and a live pose without NaN: marks the World stopped (logged); the
// per-frame steps refuse later frames until a reset.
void checkDebugStop(const SparseConfig& config, World* world);
// Lets go of the live frame's images in the mode the configuration gives for its slot.
void compactLiveFrame(const SparseConfig& config, World* world);
// Clears loadedFromFile once the live frame tracks after a lost previous frame.
void clearLoadedStateAfterRecovery(const SparseConfig& config, World* world);
// Copies the live biases into every keyframe when the inertial slot is idle and every estimated
// bias is known (relocaliseOnLoss, session biases, relocalisationMode positive).
void propagateBiasesWhenIdle(const SparseConfig& config, World* world);

} // namespace slam
} // namespace bv
