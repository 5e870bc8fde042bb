#pragma once

// Access to the World's queue. Every operation on a World runs as a named World task on its
// prioritized serial `worldQueue`, so at most one runs at a time: frames at priority -2 (a waiting
// frame overtakes other operations, but two frames never run back to back while an older
// priority-0 operation waits), everything else at priority 0. The callers block until their task
// has run. Before the World is reset, saved, reconfigured or destroyed, waitForWorldQueue drains
// its deferred work: the low-priority task list and every background task slot.
//
// A task must never call these functions for its own World (the call would run inline, out of
// order); the World's destructor must not run on its queue.

#include "slam/world/WorldTask.h"

#include <cstdint>
#include <string>

namespace bv {
namespace slam {

// Priorities of World operations on worldQueue.
inline constexpr int32_t kTrackFramePriority = -2;
inline constexpr int32_t kWorldOperationPriority = 0;

// Runs task(config, world) on the World's queue at the given priority and returns once it has
// run. An exception thrown by the task (an empty task raises std::bad_function_call) is carried
// back and rethrown in the caller; the queue's thread goes on. Throws std::invalid_argument for a
// null World and std::logic_error for a World without a queue.
void runOnWorldQueue(const SparseConfig& config, World* world, int32_t priority,
                     const std::string& name, const WorldTask& task);

// Runs drainDeferredWork as a priority-0 World task, then an empty priority-0 block, so that when
// it returns every block queued before has finished.
void waitForWorldQueue(const SparseConfig& config, World* world);

// The drain task: passes until a pass leaves the low-priority list empty. Each pass runs the
// list's tasks once, in order (tasks queued meanwhile wait for the next pass), then finishes every
// task slot (finishAllTaskSlots). The list is run on every pass, also with the configuration's
// runDeferredTasksImmediately set: a pass that left waiting tasks unrun would never end.
void drainDeferredWork(const SparseConfig& config, World* world);

// Visits the slots 0 to 6, skipping absent ones: in synchronous processing each is finished (its
// pending completion runs); otherwise only its queued jobs are waited for.
void finishAllTaskSlots(const SparseConfig& config, World* world);

// The name of the World task running on the calling thread (empty outside one).
const std::string& currentWorldTaskName();

} // namespace slam
} // namespace bv
