// When deferred work runs: the frame classes and timing history of the slow-path monitor, the
// picker of low-priority tasks, the per-frame low-priority budget with its slow-path warning, and
// the retirement pass with its budget and queue rules. All on an injected clock.

#include "slam/frontend/PerFrameTasks.h"
#include "slam/world/TaskScheduling.h"

#include "per_frame_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace world_task_scheduling_test {

using bv::slam::FrameId;
using bv::slam::FrameTiming;
using bv::slam::Task;
using bv::slam::TaskList;
using perframetest::PerFrameRig;

using bv::slam::kNaN;

// Every timing starts at second 0, so a test that passes its own `now` also fixes how much time
// has been used. With all flags left false, the duration alone decides the class.
FrameTiming timing(double ms, bool prepared = false, bool tracked = false, bool filter = false,
                   bool insertion = false)
{
    FrameTiming t;
    t.startTime = 0.0;
    t.durationMs = ms;
    t.preparedInline = prepared;
    t.trackedPreviousFrame = tracked;
    t.sampleFilterInstalled = filter;
    t.insertionQueued = insertion;
    return t;
}

// The thresholds are strict: 45.0 ms is still class 1 and 45.001 ms is class 2, just as 35.0 ms is
// 0 and 35.001 ms is 1. A flag can lift a short frame to class 1 but does not pull a long one
// down, so 80 ms prepared inline stays 2. Tracking the previous frame lifts nothing by itself, but
// does together with an installed sample filter. A NaN duration counts as short, and its flags
// still apply.
TEST(TaskSchedulingFrameClass, ByTimeAndFlags)
{
    struct Row {
        FrameTiming timing;
        int32_t expected;
    };
    const Row rows[] = {
        {timing(45.0), 1},
        {timing(45.001), 2},
        {timing(35.0), 0},
        {timing(35.001), 1},
        {timing(10.0, true), 1},
        {timing(10.0, false, true), 0},
        {timing(10.0, false, true, true), 1},
        {timing(10.0, false, false, false, true), 1},
        {timing(kNaN), 0},
        {timing(kNaN, true), 1},
        {timing(80.0, true), 2},
    };
    for (const Row& row : rows)
        EXPECT_EQ(bv::slam::frameClass(row.timing), row.expected)
            << row.timing.durationMs << " ms, flags " << row.timing.preparedInline
            << row.timing.trackedPreviousFrame << row.timing.sampleFilterInstalled
            << row.timing.insertionQueued;
}

TEST(TaskSchedulingHistory, KeepsFiveFramesAndCountsSinceTheLastRun)
{
    PerFrameRig rig;
    bv::slam::SlowPathMonitor& monitor = rig.world->slowPathMonitor;
    // With nothing recorded the count is 0, but asking for the newest timing is a logic error, so
    // a frame must be recorded before it is read.
    EXPECT_EQ(bv::slam::framesSinceLastLowPriorityRun(monitor), 0);
    EXPECT_THROW(bv::slam::latestTiming(monitor), std::logic_error);
    // Each round opens a live frame and records it as 50 * i ms long, so the sixth lasts 250 ms.
    // The flag has to be set between the two calls, because frameCallback brings in the new live
    // frame and recordFrameTiming reads the flag from it.
    for (int i = 0; i < 6; ++i) {
        rig.world->frameCallback(rig.config, rig.world.get());
        rig.world->liveFrameSlot->featuresPrepared = i == 5;
        rig.now = 100.0 + 0.050 * i;
        bv::slam::recordFrameTiming(monitor, rig.config, 100.0, rig.world.get());
        if (i == 2)
            monitor.lastLowPriorityRunFrameId = FrameId{0, 2};
    }
    ASSERT_EQ(monitor.timings.size(), 5u);
    EXPECT_EQ(monitor.timings.begin()->first, (FrameId{0, 1})); // the sixth dropped {0, 0}
    EXPECT_NEAR(bv::slam::latestTiming(monitor).durationMs, 250.0, 1e-6);
    EXPECT_TRUE(bv::slam::latestTiming(monitor).preparedInline);
    // Frames {0, 3}, {0, 4} and {0, 5} come after the run noted at {0, 2}.
    EXPECT_EQ(bv::slam::framesSinceLastLowPriorityRun(monitor), 3);
    monitor.lastLowPriorityRunFrameId = FrameId{0, 0}; // no longer recorded: all of them
    EXPECT_EQ(bv::slam::framesSinceLastLowPriorityRun(monitor), 5);

    // A second record under the same frame leaves the first.
    rig.now = 500.0;
    // Measured from 100.0 to 500.0 this record would be 400000 ms, so an overwrite could not pass
    // for the 250 ms entry.
    bv::slam::recordFrameTiming(monitor, rig.config, 100.0, rig.world.get());
    EXPECT_NEAR(bv::slam::latestTiming(monitor).durationMs, 250.0, 1e-6);
}

// One picker scenario. Level 1 is a light task and level 2 a heavy one; `lastLevel` seeds the list
// value, in which the picker remembers the level it ran last.
struct PickerCase {
    std::vector<int32_t> levels;
    int64_t lastLevel;
    double frameMs;
    int32_t mode;
    int32_t expectedRun; // index of the task that runs, -1 none
};

// In mode 1 the picker alternates: after a heavy task it looks for a light one, after a light task
// it takes the head. A slow frame (50 ms, class 2) restricts it to light tasks, even if that means
// running nothing. For levels {2, 2, 1, 2} with last level 2 on a 10 ms frame, it skips indices 0
// and 1, runs index 2 and leaves 1 as the list value.
TEST(TaskSchedulingPicker, ChoosesByLevelAndFrameClass)
{
    const PickerCase cases[] = {
        {{1, 2}, 1, 10.0, 1, 0},     // light head
        {{2, 2, 1, 2}, 2, 10.0, 1, 2}, // after a heavy task the first light one
        {{2, 2, 1}, 1, 10.0, 1, 0},  // after a light task the heavy head
        {{2, 2, 1}, 1, 50.0, 1, 2},  // slow frame: the light one
        {{2, 2}, 1, 50.0, 1, -1},    // slow frame, only heavy: nothing
        {{2, 2}, 2, 10.0, 1, 0},     // all heavy: back to the head
        {{2, 1}, 2, 50.0, 0, 0},     // mode 0 runs the head whatever it is
        {{1}, 1, 10.0, 2, -1},       // other modes run nothing
        {{}, 1, 10.0, 1, -1},
    };
    const bv::SparseConfig config;
    for (const PickerCase& c : cases) {
        TaskList list;
        std::vector<int32_t> ran;
        // Each task records its own index, so `ran` shows which task was picked as well as how
        // many. The tasks ignore their arguments, which is why a null world is enough below.
        for (size_t i = 0; i < c.levels.size(); ++i)
            list.append("task" + std::to_string(i),
                        [&ran, i](const bv::SparseConfig&, bv::slam::World*) {
                            ran.push_back(int32_t(i));
                        },
                        c.levels[i]);
        list.setListValue(c.lastLevel);
        const bool any = bv::slam::runOneLowPriorityTask(list, config, nullptr,
                                                         timing(c.frameMs), c.mode);
        EXPECT_EQ(any, c.expectedRun >= 0);
        EXPECT_EQ(ran, c.expectedRun >= 0 ? std::vector<int32_t>{c.expectedRun}
                                          : std::vector<int32_t>{});
        EXPECT_EQ(list.size(), c.levels.size() - (c.expectedRun >= 0 ? 1 : 0));
        // The list value is checked for mode 1 alone, where the next choice depends on it.
        if (c.expectedRun >= 0 && c.mode == 1) {
            EXPECT_EQ(list.listValue(), c.levels[size_t(c.expectedRun)]);
        }
    }
}

// The same name, longer than 31 characters, stands in the config and in the list, so the match
// must work for long names too. The used time is `now` minus the timing's start in seconds, while
// the limit is in milliseconds: 10.006 - 10.0 is 6 ms and exceeds 5.0, whereas comparing the raw
// 0.006 with 5.0 would let the task through.
TEST(TaskSchedulingPicker, DeferredNamesWaitOnceTheTimeLimitInMillisecondsIsUsed)
{
    bv::SparseConfig config;
    config.lowPriorityDeferredNames = {"keyframe culling stage with a long name beyond 31"};
    config.lowPriorityTimeLimitMs = 5.0;
    Task taken;
    for (const double usedMs : {4.0, 6.0}) {
        TaskList list;
        // The callable stays empty because the test only takes the task into `taken` and does not
        // invoke it.
        list.append("keyframe culling stage with a long name beyond 31", {}, 1);
        FrameTiming newest = timing(1.0);
        newest.startTime = 10.0;
        const bool took = bv::slam::takeLowPriorityTask(list, config, newest,
                                                        10.0 + usedMs / 1000.0, taken);
        EXPECT_EQ(took, usedMs < 5.0) << usedMs << " ms used";
    }
    // Names not listed are taken whatever the time.
    TaskList other;
    // The timing starts at 0 and `now` is 60.0, so a full minute is used against a limit of 5 ms.
    other.append("triangulation", {}, 1);
    EXPECT_TRUE(bv::slam::takeLowPriorityTask(other, config, timing(1.0), 60.0, taken));
}

// The tasks hold references to `rig` and `ran`, so both must outlive the list's last run. The
// injected clock moves by `stepSeconds` inside the task, which makes the cost of a task exact and
// the budget tests repeatable.
void appendCounting(bv::slam::World& world, int count, int32_t level, double stepSeconds,
                    PerFrameRig& rig, int& ran)
{
    for (int i = 0; i < count; ++i)
        world.lowPriorityTasks.append("counted", [&rig, &ran, stepSeconds](
                                                     const bv::SparseConfig&, bv::slam::World*) {
            ++ran;
            rig.now += stepSeconds;
        }, level);
}

// Runs one frame's low-priority step: the frame started `ms` milliseconds before now.
void runFrame(PerFrameRig& rig, double ms)
{
    // A new live frame must come first, since the low-priority step stores the live frame's id as
    // that of the last run.
    rig.world->frameCallback(rig.config, rig.world.get());
    bv::slam::runLowPriorityTasks(rig.config, rig.now - ms / 1000.0, rig.world.get());
}

// Turns synchronous processing off, so that the per-frame budget applies instead of the full
// drain.
bv::SparseConfig asynchronous()
{
    bv::SparseConfig config;
    config.synchronousProcessing() = false;
    return config;
}

// The order of the frames matters, because whether the previous frame ran tasks decides if a slow
// or moderate one may. The task that crosses the budget still completes and is counted, which
// gives 3, 0, 2, 0 and 3 runs: 8 of the 10 queued tasks.
TEST(TaskSchedulingLowPriority, BudgetPerFrameClass)
{
    PerFrameRig rig(asynchronous());
    int ran = 0;
    appendCounting(*rig.world, 10, 1, 0.004, rig, ran);
    runFrame(rig, 5.0); // fast: 4, 8, 12 ms > 10 ms
    EXPECT_EQ(ran, 3);
    runFrame(rig, 50.0); // slow right after a frame that ran tasks: none
    EXPECT_EQ(ran, 3);
    runFrame(rig, 50.0); // slow, k = 1: 4, 8 ms > 5 ms
    EXPECT_EQ(ran, 5);
    runFrame(rig, 38.0); // moderate after a running frame: none
    EXPECT_EQ(ran, 5);
    runFrame(rig, 1.0);
    EXPECT_EQ(ran, 8);
}

// Six heavy tasks take 24 ms on a 60 ms frame, so frame class, task level and budget are all set
// aside in this mode.
TEST(TaskSchedulingLowPriority, SynchronousProcessingDrainsTheList)
{
    bv::SparseConfig config;
    config.synchronousProcessing() = true;
    PerFrameRig rig(config);
    int ran = 0;
    appendCounting(*rig.world, 6, 2, 0.004, rig, ran);
    runFrame(rig, 60.0);
    EXPECT_EQ(ran, 6);
    EXPECT_EQ(rig.world->lowPriorityTasks.size(), 0u);
    EXPECT_EQ(rig.world->slowPathMonitor.lastLowPriorityRunFrameId, rig.live().frameId());
}

// Counts the occurrences of the warning text, resuming one character after each hit until find
// reports npos.
int slowPathWarnings(const std::string& log)
{
    int count = 0;
    for (size_t at = log.find(bv::slam::kSlowPathWarning); at != std::string::npos;
         at = log.find(bv::slam::kSlowPathWarning, at + 1))
        ++count;
    return count;
}

// Standard error is captured frame by frame so that a warning can be tied to its frame number. The
// list is empty at first, so slow frames count even with no work waiting. The warning on frame 31
// restarts the count, which puts the next one at 31 + 31 = 62 and leaves the counter at 0.
TEST(TaskSchedulingLowPriority, SlowPathWarningEveryThirtyFirstSlowFrame)
{
    PerFrameRig rig(asynchronous());
    std::vector<int> warnedAt;
    for (int frame = 1; frame <= 62; ++frame) {
        testing::internal::CaptureStderr();
        runFrame(rig, 60.0);
        if (slowPathWarnings(testing::internal::GetCapturedStderr()) > 0)
            warnedAt.push_back(frame);
    }
    EXPECT_EQ(warnedAt, (std::vector<int>{31, 62}));
    EXPECT_EQ(rig.world->slowPathMonitor.consecutiveSlowFrames, 0);

    // Heavy tasks are never taken on slow frames, so they do not stop the count either.
    int ran = 0;
    appendCounting(*rig.world, 1, 2, 0.0, rig, ran);
    for (int frame = 1; frame <= 5; ++frame)
        runFrame(rig, 60.0);
    EXPECT_EQ(rig.world->slowPathMonitor.consecutiveSlowFrames, 5);
    EXPECT_EQ(ran, 0);
    runFrame(rig, 1.0); // a fast frame restarts the count and runs the heavy task
    EXPECT_EQ(rig.world->slowPathMonitor.consecutiveSlowFrames, 0);
    EXPECT_EQ(ran, 1);
}

// A task leaves the queue before it runs: the exception reaches the caller, the failed task is not
// retried, and the tasks behind it wait for the next frame.
TEST(TaskSchedulingLowPriority, ThrowingTaskKeepsTheRestQueued)
{
    bv::SparseConfig config;
    config.synchronousProcessing() = true;
    PerFrameRig rig(config);
    std::vector<std::string> ran;
    auto record = [&ran](const char* name) {
        return [&ran, name](const bv::SparseConfig&, bv::slam::World*) { ran.push_back(name); };
    };
    rig.world->lowPriorityTasks.append("first", record("first"));
    rig.world->lowPriorityTasks.append("throws", [](const bv::SparseConfig&, bv::slam::World*) {
        throw std::runtime_error("stage failed");
    });
    rig.world->lowPriorityTasks.append("hold release", record("hold release"));
    EXPECT_THROW(runFrame(rig, 1.0), std::runtime_error);
    EXPECT_EQ(rig.world->lowPriorityTasks.names(), (std::deque<std::string>{"hold release"}));
    runFrame(rig, 1.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "hold release"}));
}

// A map of n frames queued for retirement; retireFrame refuses the ids listed in `refused` once.
struct RetirementRig {
    // The stage functions capture `this`, so a rig must stay at its address once built. Each frame
    // goes into both the map and the retirement queue, as the pass looks up queued ids in the map.
    explicit RetirementRig(size_t n, double budgetMs)
    {
        rig.config.retirementBudgetMs = float(budgetMs);
        for (uint64_t i = 0; i < n; ++i) {
            auto frame = std::make_shared<bv::slam::Frame>();
            frame->id = FrameId{0, i};
            rig.world->map.insert(frame);
            rig.world->framesToRetire.insert(frame->id);
        }
        rig.stages->retireFrame = [this](const bv::SparseConfig&, bv::slam::World& world,
                                         std::shared_ptr<bv::slam::Frame>& frame,
                                         std::vector<std::shared_ptr<bv::slam::Frame>>& out) {
            // The id is copied first because `frame` is moved into `out` further down. An attempt
            // is logged before the refusal check, so refused frames show up in `attempts` too.
            const FrameId id = frame->frameId();
            attempts.push_back(id.w1);
            // Erasing the id makes the refusal one-time: the next attempt on the same frame
            // succeeds.
            if (refused.erase(id.w1) != 0)
                return false;
            world.map.eraseFrame(id);
            out.push_back(std::move(frame));
            return true;
        };
        rig.stages->releaseRetiredFrames =
            [this](const bv::SparseConfig&, bv::slam::World&,
                   const std::shared_ptr<std::vector<std::shared_ptr<bv::slam::Frame>>>& list) {
                released += list->size();
            };
    }

    // A NaN age gives a NaN start time, which is how the tests feed in an unknown frame duration.
    void pass(double frameMsAgo)
    {
        bv::slam::retireFramesWithinBudget(rig.config, rig.now - frameMsAgo / 1000.0,
                                           rig.world.get());
    }

    PerFrameRig rig;
    std::set<uint64_t> refused;
    std::vector<uint64_t> attempts;
    size_t released = 0;
};

// The clock stands still here, so a 2 ms budget is not used up and only the entry rules decide. A
// 50 ms frame postpones the pass with 10 frames queued but not with 11. A NaN budget retires
// nothing, while a NaN frame time does not postpone.
TEST(TaskSchedulingRetirement, BudgetAndPostponement)
{
    struct Row {
        size_t queued;
        double frameMsAgo;
        double budgetMs;
        size_t expectedRetired;
    };
    const Row rows[] = {
        {4, 30.0, 2.0, 4}, {4, 50.0, 2.0, 0}, {11, 50.0, 2.0, 11},
        {10, 50.0, 2.0, 0}, {4, 30.0, kNaN, 0}, {4, kNaN, 2.0, 4},
    };
    for (const Row& row : rows) {
        RetirementRig retirement(row.queued, row.budgetMs);
        retirement.pass(row.frameMsAgo);
        EXPECT_EQ(retirement.released, row.expectedRetired)
            << row.queued << " queued, " << row.frameMsAgo << " ms, budget " << row.budgetMs;
        EXPECT_EQ(retirement.rig.world->framesToRetire.size(), row.queued - row.expectedRetired);
    }
}

TEST(TaskSchedulingRetirement, StopsWhenTheBudgetIsSpent)
{
    RetirementRig retirement(5, 2.0);
    // Copies the rig's stage before it is replaced, so the wrapper calls the original and not
    // itself.
    auto retire = retirement.rig.stages->retireFrame;
    retirement.rig.stages->retireFrame = [&](const bv::SparseConfig& c, bv::slam::World& w,
                                             std::shared_ptr<bv::slam::Frame>& f,
                                             std::vector<std::shared_ptr<bv::slam::Frame>>& o) {
        retirement.rig.now += 0.0015;
        return retire(c, w, f, o);
    };
    retirement.pass(1.0);
    // The budget runs from the start of the pass, not of the frame: counting the 1 ms of frame
    // time would give 2.5 ms after the first retirement and stop there. The frame that crosses the
    // limit is still retired.
    EXPECT_EQ(retirement.attempts, (std::vector<uint64_t>{0, 1})); // 1.5 ms, then 3 ms
    EXPECT_EQ(*retirement.rig.world->framesToRetire.begin(), (FrameId{0, 2}));
}

// Id 7 is queued without a map entry, so it is dropped with no attempt. The refused id 1 does not
// hold up id 2 and is not tried again within the same pass; the second pass retires it.
TEST(TaskSchedulingRetirement, RefusedFrameStaysQueuedAndIsRetriedNextPass)
{
    RetirementRig retirement(3, 5.0);
    retirement.refused = {1};
    retirement.rig.world->framesToRetire.insert(FrameId{0, 7}); // not in the map
    retirement.pass(1.0);
    EXPECT_EQ(retirement.attempts, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(retirement.released, 2u);
    EXPECT_EQ(retirement.rig.world->framesToRetire, (std::set<FrameId>{FrameId{0, 1}}));
    retirement.pass(1.0);
    EXPECT_EQ(retirement.attempts, (std::vector<uint64_t>{0, 1, 2, 1}));
    EXPECT_TRUE(retirement.rig.world->framesToRetire.empty());
    EXPECT_EQ(retirement.released, 3u);
}

} // namespace world_task_scheduling_test
