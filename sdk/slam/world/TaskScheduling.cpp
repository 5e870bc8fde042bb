/*
 * Turns a frame's elapsed time and flags into a class and uses that class to decide which waiting
 * task, if any, may run. recordFrameTiming stores the measurement in the monitor, latestTiming
 * hands the newest one back, and runOneLowPriorityTask passes it to the picker. The picker also
 * reads the list's value, the level of the task it last took, so one choice influences the next. A
 * timing must be recorded before latestTiming is called.
 */
#include "slam/world/TaskScheduling.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace {

constexpr double kMillisecondsPerSecond = 1000.0;

bool isHeavy(const Task& task)
{
    return task.level >= kHeavyTaskLevel;
}

// Whether the task's name is one of the listed names, compared as the task keeps names (their
// first 31 characters).
bool hasDeferredName(const SparseConfig& config, const Task& task)
{
    // Listed names are cut the same way as task names, so a 40-character entry still matches its
    // task; the comparison is otherwise exact and case-sensitive.
    const std::string name = task.nameText();
    for (const std::string& listed : config.lowPriorityDeferredNames)
        if (listed.substr(0, Task::kNameField - 1) == name)
            return true;
    return false;
}

} // namespace

double budgetNow(const World* world)
{
    if (world && world->budgetClock)
        return world->budgetClock();
    return nowInSeconds();
}

int32_t frameClass(const FrameTiming& timing)
{
    const bool heavy = timing.preparedInline || timing.insertionQueued ||
                       (timing.trackedPreviousFrame && timing.sampleFilterInstalled);
    const double elapsed = timing.durationMs;
    if (std::isnan(elapsed))
        return heavy ? kModerateFrame : kFastFrame;
    // Both limits are strict: 45.0 ms is still moderate, and 35.0 ms without a heavy flag is fast.
    // A heavy flag alone never makes a frame slow.
    if (elapsed > kSlowFrameMs)
        return kSlowFrame;
    if (elapsed > kModerateFrameMs || heavy)
        return kModerateFrame;
    return kFastFrame;
}

void recordFrameTiming(SlowPathMonitor& monitor, const SparseConfig& config, double frameStart,
                       World* world)
{
    FrameTiming timing;
    timing.startTime = frameStart;
    // frameStart must come from the same clock as budgetNow, in seconds: a start of 10.00 read at
    // 10.05 gives 50 ms, a slow frame.
    timing.durationMs = (budgetNow(world) - frameStart) * kMillisecondsPerSecond;
    timing.sampleFilterInstalled = static_cast<bool>(config.statusPolicy);
    FrameId id;
    const LiveFrameSlot* slot = world ? world->liveFrameSlot.get() : nullptr;
    if (slot) {
        timing.trackedPreviousFrame = slot->frameState == LiveFrameSlot::kTrackPreviousFrame;
        timing.preparedInline = slot->featuresPrepared && config.featureJobMode == 0;
        timing.insertionQueued = slot->takenAsKeyframe;
        if (slot->frame)
            id = slot->frame->frameId();
    }
    monitor.timings.emplace(id, timing);
    // A capacity of zero or less empties the map, the new record included, and latestTiming then
    // throws.
    while (monitor.timings.size() > static_cast<size_t>(std::max(monitor.capacity, 0)))
        monitor.timings.erase(monitor.timings.begin());
}

const FrameTiming& latestTiming(const SlowPathMonitor& monitor)
{
    if (monitor.timings.empty())
        throw std::logic_error("latestTiming: no frame timing is recorded");
    return monitor.timings.rbegin()->second;
}

int32_t framesSinceLastLowPriorityRun(const SlowPathMonitor& monitor)
{
    int32_t count = 0;
    // Walks from the newest id backwards: with ids 5, 6, 7, 8 and a last run on 6, it counts 8 and
    // 7 and returns 2.
    for (auto it = monitor.timings.rbegin(); it != monitor.timings.rend(); ++it) {
        if (it->first == monitor.lastLowPriorityRunFrameId)
            break;
        ++count;
    }
    return count;
}

bool takeLowPriorityTask(TaskList& list, const SparseConfig& config, const FrameTiming& newest,
                         double now, Task& out)
{
    std::lock_guard<std::mutex> lock(list.mutex());
    std::deque<Task>& tasks = list.tasksLocked();
    if (tasks.empty())
        return false;
    const int32_t frame = frameClass(newest);
    size_t chosen = 0;
    const bool lastWasHeavy = list.listValueLocked() >= kHeavyTaskLevel;
    // The list's value starts at 2, so even before any task is taken a heavy head gives way to a
    // light one. With levels 2, 2, 1 index 2 is chosen; with no light task the head stays chosen.
    if (isHeavy(tasks.front()) && (lastWasHeavy || frame == kSlowFrame)) {
        for (size_t i = 1; i < tasks.size(); ++i) {
            if (!isHeavy(tasks[i])) {
                chosen = i;
                break;
            }
        }
    }
    if (frame == kSlowFrame && isHeavy(tasks[chosen]))
        return false;
    // The limit and the time used so far are both milliseconds.
    const double usedMs = (now - newest.startTime) * kMillisecondsPerSecond;
    // The name test applies to the chosen task only; no other task is tried in its place, so the
    // list waits for a later call.
    if (!config.lowPriorityDeferredNames.empty() && config.lowPriorityTimeLimitMs < usedMs &&
        hasDeferredName(config, tasks[chosen]))
        return false;
    out = std::move(tasks[chosen]);
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(chosen));
    // The level is read from out, since the list entry has been moved from and erased by now.
    list.setListValueLocked(out.level);
    return true;
}

bool runOneLowPriorityTask(TaskList& list, const SparseConfig& config, World* world,
                           const FrameTiming& newest, int32_t mode)
{
    Task task;
    bool taken = false;
    if (mode == 0) {
        // This lock ends with its block, before the task runs. Mode 1 must not hold it, because
        // takeLowPriorityTask locks the same non-recursive mutex itself.
        std::lock_guard<std::mutex> lock(list.mutex());
        std::deque<Task>& tasks = list.tasksLocked();
        if (!tasks.empty()) {
            task = std::move(tasks.front());
            tasks.pop_front();
            taken = true;
        }
    } else if (mode == 1) {
        taken = takeLowPriorityTask(list, config, newest, budgetNow(world), task);
    }
    if (!taken)
        return false;
    task.run(config, world);
    return true;
}

} // namespace slam
} // namespace bv
