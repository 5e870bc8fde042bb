#pragma once

// When the World's deferred work gets to run. After each frame the low-priority list is given a
// small time budget; the slow-path monitor keeps the timings of the last few frames, classifies
// the newest (fast, moderate, slow) and remembers on which frame low-priority tasks last ran.
// The picker takes one task at a time: heavy tasks (level 2 and above) wait behind light ones
// after a heavy task and on slow frames, and tasks named in lowPriorityDeferredNames wait once
// the frame has used up lowPriorityTimeLimitMs. Everything here runs on the World's queue; the
// lists are only touched under their mutexes and tasks always run outside them.

#include "slam/world/TaskLevels.h"
#include "slam/world/TaskList.h"
#include "slam/world/WorldRecords.h"

#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// Frame classes of the slow-path monitor.
constexpr int32_t kFastFrame = 0;
constexpr int32_t kModerateFrame = 1;
constexpr int32_t kSlowFrame = 2;
// A frame is slow above this many milliseconds, moderate above the second.
constexpr double kSlowFrameMs = 45.0;
constexpr double kModerateFrameMs = 35.0;

// Now on the World's budget clock (World::budgetClock, else the SDK's steady clock), seconds.
// A null World reads the steady clock.
double budgetNow(const World* world);

// 2 above kSlowFrameMs; 1 above kModerateFrameMs or when the timing's flags make the frame heavy
// (inline preparation, insertion queued, or tracking against the previous frame with a sample
// filter installed); else 0. A NaN time classes by the flags alone.
int32_t frameClass(const FrameTiming& timing);

// Records the live frame's timing: elapsed (now - frameStart) x 1000 ms and the four flags from
// the live slot and the configuration, under the live FrameId (an entry already there stays; the
// unset id without a live slot). Beyond the monitor's capacity the smallest id is dropped.
void recordFrameTiming(SlowPathMonitor& monitor, const SparseConfig& config, double frameStart,
                       World* world);
// The record with the largest id; std::logic_error when none is recorded.
const FrameTiming& latestTiming(const SlowPathMonitor& monitor);
// The records newer than the frame on which low-priority tasks last ran (all of them when that
// frame is no longer recorded; 0 without records).
int32_t framesSinceLastLowPriorityRun(const SlowPathMonitor& monitor);

// Under the list's mutex, takes the task the picker chooses for a frame whose newest timing is
// `newest` (false, nothing taken, when it chooses none): the head, or, when the head is heavy and
// the last task taken was heavy or the frame is slow, the first light task behind the leading
// heavy ones (the head when all are heavy). On a slow frame a heavy choice is refused; so is a
// choice named in lowPriorityDeferredNames once lowPriorityTimeLimitMs (milliseconds) are past
// the frame's start. The taken task's level is remembered in the list's value.
bool takeLowPriorityTask(TaskList& list, const SparseConfig& config, const FrameTiming& newest,
                         double now, Task& out);
// Mode 0 takes the head whatever its level, mode 1 asks takeLowPriorityTask, other modes take
// nothing. The task taken runs outside the lock; true when one ran.
bool runOneLowPriorityTask(TaskList& list, const SparseConfig& config, World* world,
                           const FrameTiming& newest, int32_t mode = 1);

} // namespace slam
} // namespace bv
