/*
 * Runs a fixed table of tasks on the newest tracked frame, then gives time to queued low-priority
 * work and to retiring frames. The table is copied into one of the World's task lists and drained
 * in order; many entries just forward to the World's frame stages, looked up when the task runs.
 * State passes between tasks through the World: the live slot, its frame's tracking status and
 * pose, and the flags they set. Order in the table therefore matters, as a later entry sees what
 * an earlier one changed. Synchronous processing drains its list completely, while otherwise
 * low-priority work is held to a time budget.
 */
#include "slam/frontend/PerFrameTasks.h"

#include "slam/backend/LiveRelocalisation.h"
#include "slam/frontend/FrameStages.h"
#include "slam/frontend/FrameStatistics.h"
#include "slam/frontend/FrameSummaryPublishing.h"
#include "slam/frontend/LiveFrameState.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/TaskScheduling.h"
#include "slam/world/World.h"
#include "slam/world/WorldPolicyContext.h"

#include "base/Log.h"
#include "base/dispatch/DispatchTime.h"

#include <cmath>
#include <memory>
#include <utility>

namespace bv {
namespace slam {

const char* const kSlowPathWarning =
    "Large number of consecutive slow path frames. We aren't getting a chance to run low priority "
    "tasks.";

namespace {

constexpr int32_t kFrameTaskLevel = 1;
constexpr double kMillisecondsPerSecond = 1000.0;

// Borrowed pointer, null when there is no live slot or the slot holds no frame. A non-null result
// thus also proves that world.liveFrameSlot is set, which callers below rely on when they
// dereference the slot without a check.
Frame* liveFrameOf(World& world)
{
    return world.liveFrameSlot ? world.liveFrameSlot->frame.get() : nullptr;
}

FrameId liveFrameIdOf(const World& world)
{
    if (world.liveFrameSlot && world.liveFrameSlot->frame)
        return world.liveFrameSlot->frame->frameId();
    return FrameId();
}

// The session lookup comes first, so liveBiasesPerFrame() is asked only when the current session
// has a state.
bool sessionKeepsBiasesPerFrame(const World& world)
{
    return world.sessionStates.count(world.sessionId) != 0 && world.liveBiasesPerFrame();
}

// Statuses 1 and 2 count as tracked. Status 3 is the loss case handled in applySampleVerdict; any
// other value is neither tracked nor lost to the tasks here.
bool isTrackedStatus(int32_t status)
{
    return status == 1 || status == 2;
}

void recordMatchStatisticsTask(const SparseConfig& config, World* world)
{
    recordMatchStatistics(config, world);
}

void loopClosureTriggerTask(const SparseConfig& config, World* world)
{
    frameStagesOf(*world).loopClosureTrigger(config, *world);
}

// The back-end stage depends on both flags: with optimiseLineMatches off, lineMatchBackEndStage
// has no effect.
void lineMatchStagesTask(const SparseConfig& config, World* world)
{
    if (!config.optimiseLineMatches)
        return;
    const FrameStages& stages = frameStagesOf(*world);
    stages.lineMatchOptimisation(config, *world);
    if (config.lineMatchBackEndStage)
        stages.lineMatchBackEndStage(config, *world);
}

// Does nothing when run, but still takes a place in the list like any other task.
void idleTask(const SparseConfig&, World*) {}

void keyframeInsertionTask(const SparseConfig& config, World* world)
{
    frameStagesOf(*world).keyframeInsertion(config, *world);
}

// The two stages are switched independently, so a frame may get both, one or neither; points go
// before lines when both run.
void featureStagesTask(const SparseConfig& config, World* world)
{
    const FrameStages& stages = frameStagesOf(*world);
    if (config.cameraSetup() != 1)
        stages.pointFeatureStage(config, *world);
    if (config.liveLineExtraction)
        stages.lineFeatureStage(config, *world);
}

void refinementSummaryTask(const SparseConfig& config, World* world)
{
    publishRefinementSummary(config, world);
}

// The order of the entries is the order in which they are queued. The sample verdict stands before
// frame retention because it may replace a lost frame's pose, and retention tests that pose. The
// live frame is compacted after keyframe insertion and the feature stages, so a new task that
// needs the frame's images belongs before that entry.
std::vector<Task> makeFrameTaskTable()
{
    const std::pair<const char*, WorldTask> entries[] = {
        {"frame match statistics", recordMatchStatisticsTask},
        {"loop closure adjustment", loopClosureTriggerTask},
        {"line match stages", lineMatchStagesTask},
        {"sample verdict", applySampleVerdict},
        {"retain recent frames", retainRecentFrames},
        {"idle", idleTask},
        {"debug stop", checkDebugStop},
        {"keyframeInsert", keyframeInsertionTask},
        {"feature stages", featureStagesTask},
        {"compact live frame", compactLiveFrame},
        {"keyframe decision", updateKeyframeDecisionStage},
        {"clear loaded state", clearLoadedStateAfterRecovery},
        {"propagate biases when idle", propagateBiasesWhenIdle},
        {"refinement summary", refinementSummaryTask},
    };
    std::vector<Task> table;
    for (const auto& entry : entries)
        table.emplace_back(entry.first, entry.second, kFrameTaskLevel);
    return table;
}

// The slot the recovery side offers for judging the live frame: the recovery policy's frame in a
// slot of its own when a policy is installed, else what the configuration's live-slot factory
// makes.
std::shared_ptr<LiveFrameSlot> recoverySlot(const SparseConfig& config, World& world)
{
    if (config.recoveryPolicy) {
        const WorldPolicyContext context(config, world);
        // The cast is unchecked: a policy must return a pointer that really refers to a Frame, or
        // null for no offer. Null leads to a null slot, and the caller then leaves its verdict at
        // 3.
        std::shared_ptr<Frame> frame = std::static_pointer_cast<Frame>(config.recoveryPolicy(context));
        if (!frame)
            return nullptr;
        auto slot = std::make_shared<LiveFrameSlot>();
        slot->frame = std::move(frame);
        return slot;
    }
    return std::static_pointer_cast<LiveFrameSlot>(config.liveFrameSlotFactoryC()(nullptr, &world));
}

} // namespace

void updateKeyframeDecisionStage(const SparseConfig& config, World* world)
{
    frameStagesOf(*world).updateKeyframeDecision(config, *world, false);
}

const std::vector<Task>& frameTaskTable()
{
    // Built once on first use and shared by every World; runFrameTasks copies the entries, so
    // draining a list leaves the table intact.
    static const std::vector<Task> table = makeFrameTaskTable();
    return table;
}

// In synchronous processing the table goes behind whatever already waits in the low-priority list,
// and the whole list is drained here. Otherwise the separate frameTasks list is used and the
// low-priority backlog stays untouched.
void runFrameTasks(const SparseConfig& config, World* world)
{
    TaskList& list = config.synchronousProcessing() ? world->lowPriorityTasks : world->frameTasks;
    {
        // The inner block releases the list's mutex before runAllTasks, so the tasks don't run
        // under this lock and both range ends go in as one uninterrupted insertion.
        std::lock_guard<std::mutex> lock(list.mutex());
        std::deque<Task>& tasks = list.tasksLocked();
        tasks.insert(tasks.end(), frameTaskTable().begin(), frameTaskTable().end());
    }
    runAllTasks(config, world, list);
}

// Synchronous processing empties the list with no budget. Otherwise the frame's class decides
// whether tasks run at all and for how long. The timing is recorded before latestTiming reads it
// back, so the class describes the frame just finished.
void runLowPriorityTasks(const SparseConfig& config, double frameStartTime, World* world)
{
    SlowPathMonitor& monitor = world->slowPathMonitor;
    const int32_t sinceLastRun = framesSinceLastLowPriorityRun(monitor);
    recordFrameTiming(monitor, config, frameStartTime, world);
    const FrameId liveId = liveFrameIdOf(*world);
    if (config.synchronousProcessing()) {
        runAllTasks(config, world, world->lowPriorityTasks);
        monitor.lastLowPriorityRunFrameId = liveId;
        return;
    }
    const FrameTiming newest = latestTiming(monitor);
    const int32_t frame = frameClass(newest);
    // Two frames in a row that are not fast never both run tasks.
    if (frame != kFastFrame && world->lowPriorityTasks.size() != 0 && sinceLastRun < 1)
        return;
    if (frame == kSlowFrame) {
        // The warning comes on the first slow frame past kSlowFrameWarningCount, and the count
        // then restarts, so a long slow stretch logs repeatedly rather than on each frame. Slow
        // frames that returned above, without running tasks, are not counted, nor do they reset
        // the count.
        if (++monitor.consecutiveSlowFrames > kSlowFrameWarningCount) {
            BV_LOG_ERROR("%s", kSlowPathWarning);
            monitor.consecutiveSlowFrames = 0;
        }
    } else {
        monitor.consecutiveSlowFrames = 0;
    }
    const double budget = frame == kSlowFrame ? kSlowFrameLowPriorityBudget : kLowPriorityBudget;
    const double loopStart = budgetNow(world);
    while (runOneLowPriorityTask(world->lowPriorityTasks, config, world, newest)) {
        monitor.lastLowPriorityRunFrameId = liveId;
        // The budget is checked after a task, so at least one gets its chance even on a slow
        // frame, and the overrun is bounded by the last task's length. With a budget of 5 ms and
        // tasks of 3 ms, two run: 3 is within the budget, 6 ends the loop.
        if (budgetNow(world) - loopStart > budget)
            break;
    }
}

// Works through framesToRetire until the pass has used retirementBudgetMs. A NaN budget turns
// retirement off. A frame that is already late skips the pass unless the backlog exceeds
// kRetirementBacklog, which keeps the list from growing without end when frames are constantly
// late.
void retireFramesWithinBudget(const SparseConfig& config, double frameStartTime, World* world)
{
    // Both clock values are in seconds and are compared in milliseconds: a task begun at 10.000
    // and now at 10.020 has used 20 ms. An unknown start (NaN) counts as time left.
    const double t0 = budgetNow(world) * kMillisecondsPerSecond;
    const bool timeLeft = std::isnan(frameStartTime) ||
                          t0 - frameStartTime * kMillisecondsPerSecond < kRetirementFrameLimitMs;
    const double budget = config.retirementBudgetMs;
    if (std::isnan(budget) || (!timeLeft && world->framesToRetire.size() <= kRetirementBacklog))
        return;
    const FrameStages& stages = frameStagesOf(*world);
    auto retired = std::make_shared<std::vector<std::shared_ptr<Frame>>>();
    auto it = world->framesToRetire.begin();
    while (it != world->framesToRetire.end() &&
           budgetNow(world) * kMillisecondsPerSecond - t0 < budget) {
        std::shared_ptr<Frame> frame = world->map.findFrameShared(*it);
        // An id whose frame is no longer in the map is dropped as well, since nothing is left to
        // retire.
        if (!frame || stages.retireFrame(config, *world, frame, *retired))
            it = world->framesToRetire.erase(it);
        else
            ++it; // refused: tried again on the next pass
    }
    // Release happens once for the whole batch, after the walk; its cost is not covered by the
    // budget check above.
    if (!retired->empty())
        stages.releaseRetiredFrames(config, *world, retired);
}

// Settles the verdict for the live frame and stores it in refinementCounter. Without a status
// policy it starts as 1. A lost frame (status 3) always ends with 1, whatever the policy said. For
// a tracked frame, 2 is turned into 1, and 3 is put to a second judgement. With no live frame, or
// another status, the policy's value is stored unchanged.
void applySampleVerdict(const SparseConfig& config, World* world)
{
    int32_t verdict = 1;
    if (config.statusPolicy)
        verdict = config.statusPolicy(WorldPolicyContext(config, *world));
    Frame* live = liveFrameOf(*world);
    if (live && live->trackingStatus == 3) {
        // A locked pose is left as it is. Otherwise the pose becomes NaN unless keepPoseOnLoss is
        // set; with it set, the IMU recovery runs when relocalisation is off or the session keeps
        // biases per frame, and in the remaining case the pose stays untouched.
        if (!live->poseLocked) {
            if (!config.keepPoseOnLoss) {
                Pose3d lost;
                lost.setNaN();
                live->setPose(lost);
            } else if (!config.relocaliseOnLoss || sessionKeepsBiasesPerFrame(*world)) {
                recoverLostFrameFromImu(config, world);
            }
        }
        verdict = 1;
    } else if (live && isTrackedStatus(live->trackingStatus)) {
        if (verdict == 2) {
            BV_LOG_WARNING("sample verdict 2 is not a verdict for a tracked frame; taken as 1");
            verdict = 1;
        } else if (verdict == 3) {
            const std::shared_ptr<LiveFrameSlot> slot = recoverySlot(config, *world);
            if (slot) {
                // A judgement of 1 clears the verdict, and 3 hands over the live slot's own
                // frameState, read after the judging. Any other result, like a missing recovery
                // slot, leaves the verdict at 3.
                const int32_t judged = frameStagesOf(*world).judgeLiveFrame(config, *world, slot);
                if (judged == 1)
                    verdict = 1;
                else if (judged == 3)
                    verdict = world->liveFrameSlot->frameState;
            }
        }
    }
    world->refinementCounter = verdict;
    if (live && isTrackedStatus(live->trackingStatus) && !live->pose.hasNaN()) {
        recordTrackedPose(*world, live->pose, frameTimestamp(*live),
                          world->liveFrameSlot->relocalised != 0);
    }
    if (live && world->liveFrameSlot->frameState == LiveFrameSlot::kTrackPreviousFrame) {
        world->lastKeyframeId = live->frameId();
        world->lastKeyframeTimestamp = frameTimestamp(*live);
    }
}

// Keeps recent well-tracked frames in two places: retainedFrames, a plain queue used in retainMode
// 1, and windowSlots, which takes frames not in the map. Once windowSlots outgrows holderWindow,
// older slots are shrunk and, with removeOldHolders, erased.
void retainRecentFrames(const SparseConfig& config, World* world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world->liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    const std::shared_ptr<Frame>& live = slot->frame;
    const bool good = !live->worldFromBody().hasNaN() && isTrackedStatus(live->trackingStatus);
    if (config.retainMode == 1 && good) {
        world->retainedFrames.push_back(live);
        // A negative limit is clamped to 0 before the cast, which would otherwise turn it into a
        // huge size. With a limit of 0 the frame just pushed is popped again at once.
        if (world->retainedFrames.size() > static_cast<size_t>(std::max(config.retainedFramesLimit, 0)))
            world->retainedFrames.pop_front();
    }
    if (world->map.findFrameShared(live->frameId()) || !good)
        return;
    world->windowSlots.push_back(slot);
    const size_t window = static_cast<size_t>(std::max(config.holderWindow, 0));
    if (!config.shrinkOldHolders || world->windowSlots.size() <= window)
        return;
    const std::shared_ptr<LiveFrameSlot> referenceSlot =
        world->trackingReference ? world->trackingReference->slot : nullptr;
    const uint64_t liveIndex = live->frameId().w1;
    // Slots the walk passes over: the tracking reference's frame and the recent frames.
    auto kept = [&](const LiveFrameSlot& held) {
        const bool referenced = referenceSlot && held.frame && referenceSlot->frame == held.frame;
        // With a window of 10 and live index 100, index 90 is kept (90 + 10 >= 100) and 89 is old.
        // Adding on the left avoids the unsigned wrap that 100 - window would suffer for the first
        // frames, when the live index is below the window.
        return referenced || !held.frame || held.frame->frameId().w1 + window >= liveIndex;
    };
    if (!config.removeOldHolders) {
        // From the newest old slot back to the first one already shrunk: every older one was
        // shrunk by an earlier pass.
        for (auto it = world->windowSlots.rbegin(); it != world->windowSlots.rend(); ++it) {
            LiveFrameSlot& held = **it;
            if (kept(held))
                continue;
            if (held.dataReleased)
                break;
            held.releaseData(!held.isTrackingReference, config.keepShrunkSlotMatches);
        }
        return;
    }
    for (auto it = world->windowSlots.begin(); it != world->windowSlots.end();) {
        LiveFrameSlot& held = **it;
        if (kept(held)) {
            ++it;
            continue;
        }
        if (!held.dataReleased)
            held.releaseData(!held.isTrackingReference, config.keepShrunkSlotMatches);
        // A slot flagged as tracking reference stays in the list even though its data was
        // released; it can be erased by a later pass once the flag is gone.
        if (held.isTrackingReference)
            ++it;
        else
            it = world->windowSlots.erase(it);
    }
}

// Trips once: debugStopReached, when set, makes the task return early, so the warning is not
// repeated for later frames.
void checkDebugStop(const SparseConfig& config, World* world)
{
    const Frame* live = liveFrameOf(*world);
    if (!config.stopAtFirstValidPose || !live || live->worldFromBody().hasNaN() ||
        world->debugStopReached)
        return;
    world->debugStopReached = true;
    BV_LOG_WARNING("debug stop: frame %llu has a valid pose; later frames are refused until a "
                   "reset",
                   static_cast<unsigned long long>(live->frameId().w1));
}

void compactLiveFrame(const SparseConfig& config, World* world)
{
    Frame* live = liveFrameOf(*world);
    if (!live)
        return;
    live->releaseImages(config.pipelineModeFor(world->liveFrameSlot->takenAsKeyframe), true);
}

// Only the step from status 3 to status 2 between two successive frames clears the flag; a
// recovery that shows up as status 1 leaves it set.
void clearLoadedStateAfterRecovery(const SparseConfig&, World* world)
{
    const Frame* live = liveFrameOf(*world);
    const Frame* previous =
        world->previousFrameSlot ? world->previousFrameSlot->frame.get() : nullptr;
    if (world->loadedFromFile && live && previous && previous->trackingStatus == 3 &&
        live->trackingStatus == 2)
        world->loadedFromFile = false;
}

// Runs only where relocalisation is on and the current session exists without per-frame biases.
// Every unmet condition simply returns, and the next queued run tries again.
void propagateBiasesWhenIdle(const SparseConfig& config, World* world)
{
    if (!config.relocaliseOnLoss || config.relocalisationMode <= 0 ||
        world->sessionStates.count(world->sessionId) == 0 || world->liveBiasesPerFrame())
        return;
    const BackgroundTaskSlot* slot = world->taskSlot3.get();
    // The wait with kDispatchTimeNow is a poll: it doesn't block, and a non-zero result means work
    // in the group is still running. The keyframes are thus not given new biases while the slot's
    // background work is under way.
    if (!slot || !slot->enabled || !*slot->enabled || slot->isBusy() ||
        cxx_dispatch_group_wait(slot->group, kDispatchTimeNow) != 0)
        return;
    if (world->liveImuBiasUnset(config))
        return;
    world->propagateLiveBiasesToKeyframes(config);
}

} // namespace slam
} // namespace bv
