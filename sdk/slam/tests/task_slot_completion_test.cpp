// Background task slots of the World: deferred completions run once on finishing, only when due,
// not in asynchronous processing; and the World's destruction waits for the slots' jobs.

#include "WorldTestGate.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using bv::SparseConfig;
using bv::slam::BackgroundTaskSlot;
using bv::slam::World;
using worldtest::Gate;

// Puts background task slots through their cycle by hand: a job or the test leaves a completion,
// then waitAndApply, applyIfDue or finishAllTaskSlots is called and the runs are counted. The
// fixture tests pass a null World, which their counting completion ignores; later tests build a
// real one, because a due time is compared with its live frame. Gates hold jobs at a known point,
// so a call that waits can be told from one that returns early. The constant below is NaN, which
// fails every ordered comparison, so such a completion never falls due by time.
constexpr double kNoDueTime = std::numeric_limits<double>::quiet_NaN();
// Camera kind and exposure flag whose colour timing takes the metadata timestamp as the frame's
// mid-exposure time.
constexpr uint8_t kGlobalShutterKind = 0;
constexpr uint8_t kInstantExposure = 1;

class TaskSlotTest : public ::testing::Test
{
protected:
    SparseConfig config;
    BackgroundTaskSlot slot{"test.slot", 2};
    int runs = 0;

    // The task captures the fixture and increments a plain int, so it must have finished before a
    // test reads runs.
    bv::slam::WorldTask counting()
    {
        return [this](const SparseConfig&, World*) { ++runs; };
    }
};

TEST_F(TaskSlotTest, ASlotWithoutAQueueStillRunsItsPendingCompletion)
{
    ASSERT_FALSE(slot.queue);
    // With no queue the job must have run by the time dispatchJob returns, since the pending flag
    // is checked right after without a wait.
    slot.dispatchJob([this] { slot.leaveCompletion(counting(), kNoDueTime); });
    EXPECT_TRUE(slot.isPending());
    EXPECT_TRUE(slot.isBusy());
    slot.waitAndApply(config, nullptr);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(slot.isPending());
}

TEST_F(TaskSlotTest, FinishingTwiceRunsTheCompletionOnce)
{
    slot.recreateQueue();
    slot.dispatchJob([this] { slot.leaveCompletion(counting(), kNoDueTime); });
    slot.waitAndApply(config, nullptr);
    slot.waitAndApply(config, nullptr);
    EXPECT_EQ(runs, 1);
}

TEST_F(TaskSlotTest, FinishWaitsForTheQueuedJobFirst)
{
    slot.recreateQueue();
    Gate release;
    std::atomic<bool> jobDone{false};
    slot.dispatchJob([&] {
        release.wait();
        jobDone = true;
        slot.leaveCompletion(counting(), kNoDueTime);
    });
    // The gate is still closed, so no completion exists yet: an unfinished job alone makes the
    // slot busy.
    EXPECT_TRUE(slot.isBusy());
    // The gate is opened from a second thread because waitAndApply blocks this one; opening it
    // after that call would deadlock.
    std::thread opener([&release] { release.open(); });
    slot.waitAndApply(config, nullptr);
    opener.join();
    EXPECT_TRUE(jobDone.load());
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(slot.isBusy());
}

TEST_F(TaskSlotTest, AnEmptyCompletionRaisesAndStaysPending)
{
    // The null becomes an empty std::function, which throws when called. The slot stays pending
    // because the completion did not return normally.
    slot.leaveCompletion(nullptr, kNoDueTime);
    EXPECT_THROW(slot.waitAndApply(config, nullptr), std::bad_function_call);
    EXPECT_TRUE(slot.isPending());
}

TEST_F(TaskSlotTest, AnotherModeRunsNothing)
{
    slot.leaveCompletion(counting(), kNoDueTime);
    // The mode changes after the completion was left, so it is the finishing step that has to look
    // at it.
    slot.mode = 0;
    slot.waitAndApply(config, nullptr);
    EXPECT_EQ(runs, 0);
}

TEST_F(TaskSlotTest, ADisabledSlotIsNeverBusy)
{
    slot.leaveCompletion(counting(), kNoDueTime);
    *slot.enabled = false;
    // A completion is still waiting here, so the false answer comes from the cleared flag and not
    // from an empty slot.
    EXPECT_FALSE(slot.isBusy());
}

TEST(TaskSlotDueTime, FinishesOnlyOnceTheLiveFrameReachesTheDueTime)
{
    const SparseConfig config;
    World world(config);
    BackgroundTaskSlot& slot = *world.taskSlot1;
    const double due = 12.5;
    // The bound is inclusive: 12.5 against 12.5 finishes, 12.0 does not. NaN on either side must
    // not finish, which a test of the form live >= due gives and a negated live < due would not.
    const struct {
        double liveTime;
        double dueTime;
        bool finishes;
    } cases[] = {
        {12.0, due, false},
        {due, due, true},
        {13.0, due, true},
        {std::numeric_limits<double>::quiet_NaN(), due, false},
        {13.0, kNoDueTime, false},
    };
    // Without a live frame nothing happens.
    int runs = 0;
    slot.leaveCompletion([&runs](const SparseConfig&, World*) { ++runs; }, due);
    slot.applyIfDue(config, &world);
    EXPECT_EQ(runs, 0);

    world.frameCallback(config, &world);
    ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame);
    ImageMetadata& metadata = world.liveFrameSlot->frame->primaryMetadata;
    // With this kind and flag the compared time is exactly c.liveTime, so the equality case is not
    // shifted by an exposure offset.
    metadata.cameraKind = kGlobalShutterKind;
    metadata.instantExposure = kInstantExposure;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.liveTime);
        metadata.timestamp = c.liveTime;
        runs = 0;
        // Leaving a completion replaces one still pending. The 12.0 case leaves its own behind,
        // yet the next case counts one run, not two.
        slot.leaveCompletion([&runs](const SparseConfig&, World*) { ++runs; }, c.dueTime);
        slot.applyIfDue(config, &world);
        EXPECT_EQ(runs, c.finishes ? 1 : 0);
        EXPECT_EQ(slot.isPending(), !c.finishes);
    }
}

TEST(FinishAllTaskSlots, SynchronousProcessingRunsEveryPendingCompletionInSlotOrder)
{
    SparseConfig config;
    World world(config);
    std::vector<std::string> order;
    for (BackgroundTaskSlot* slot : world.taskSlots())
        slot->leaveCompletion(
            [&order, label = slot->label()](const SparseConfig&, World*) { order.push_back(label); },
            kNoDueTime);

    config.synchronousProcessing() = false;
    bv::slam::finishAllTaskSlots(config, &world);
    EXPECT_TRUE(order.empty());
    for (BackgroundTaskSlot* slot : world.taskSlots())
        EXPECT_TRUE(slot->isPending());

    config.synchronousProcessing() = true;
    // Slot 5 still holds its completion from the first half; it goes with the slot and its label
    // is missing from the expected order.
    world.taskSlot5.reset(); // absent slots are skipped
    bv::slam::finishAllTaskSlots(config, &world);
    EXPECT_EQ(order, (std::vector<std::string>{world.taskSlot0->label(), world.taskSlot1->label(),
                                               world.taskSlot2->label(), world.taskSlot3->label(),
                                               world.taskSlot4->label(), world.taskSlot6->label()}));
}

TEST(WorldDestruction, WaitsForARunningSlotJobBeforeAnyMemberGoes)
{
    const SparseConfig config;
    auto world = std::make_unique<World>(config);
    world->taskSlot4->recreateQueue();
    Gate started, release;
    std::atomic<bool> jobDone{false};
    // The job uses a plain pointer because reset() on the other thread changes the unique_ptr
    // itself while the job may be running.
    World* raw = world.get();
    world->taskSlot4->dispatchJob([&, raw] {
        started.open();
        release.wait();
        // Members are still there while the job runs.
        raw->metrics.integerValue("slot job") += 1;
        raw->lowPriorityTasks.append("from job", nullptr);
        jobDone = true;
    });
    // Destruction may start only once the job is known to be running; otherwise the test could
    // pass without covering that case.
    ASSERT_TRUE(started.wait());
    std::atomic<bool> doneWhenDestroyed{false};
    std::thread destroyer([&] {
        world.reset();
        doneWhenDestroyed = jobDone.load();
    });
    // An injected delay lets the destructor reach its wait in most runs; the outcome does not
    // depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.open();
    destroyer.join();
    EXPECT_TRUE(doneWhenDestroyed.load());
}

TEST(WorldDestruction, WithoutSlotFiveTheDrainDoesNotWaitForSlotSix)
{
    const SparseConfig config;
    World world(config);
    world.taskSlot5.reset();
    world.taskSlot6->recreateQueue();
    Gate release;
    std::atomic<bool> jobDone{false};
    world.taskSlot6->dispatchJob([&] {
        release.wait();
        jobDone = true;
    });
    world.drainQueues(); // returns while slot 6's job still waits
    EXPECT_FALSE(jobDone.load());
    release.open();
    // The job refers to release and jobDone, which are destroyed before world because they are
    // declared after it, so it must end inside this scope.
    world.taskSlot6->waitForJobs();
    EXPECT_TRUE(jobDone.load());
}

TEST(WorldDestruction, TheDrainWaitsForTheWorldsQueues)
{
    const SparseConfig config;
    World world(config);
    Gate release;
    std::atomic<int> done{0};
    for (const cxx_dispatch_queue_t& queue :
         {world.worldQueue, world.secondaryQueue, world.releaseQueue})
        ASSERT_TRUE(cxx_dispatch_async(queue, 0, [&] {
            // One gate holds all three jobs, and they may resume at the same time on different
            // queues, hence the atomic counter.
            release.wait();
            ++done;
        }));
    std::thread opener([&release] { release.open(); });
    world.drainQueues();
    opener.join();
    EXPECT_EQ(done.load(), 3);
}

} // namespace
