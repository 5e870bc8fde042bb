// Running operations on a World's queue: the pick between frames and other operations, one
// operation at a time across threads, failures carried back to the caller, and the drain before a
// reset (low-priority tasks and background task slots).

#include "WorldTestGate.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::SparseConfig;
using bv::slam::World;
using worldtest::Gate;

// A thread-safe record of what ran, in order.
class Journal
{
public:
    // Tasks on the queue's worker write here while other threads may read, so the lock covers the
    // whole append.
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
    }
    // Returns a copy made under the lock, so a caller can compare it without holding anything
    // while further entries arrive.
    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    // Mutable so that the const reader can lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// gtest builds a new fixture object for each test, so no queue, slot or task list is shared
// between tests.
class WorldQueueTest : public ::testing::Test
{
protected:
    // Must stay declared before the World: members are initialized in declaration order, and the
    // World's initializer reads this config.
    SparseConfig config;
    std::unique_ptr<World> world = std::make_unique<World>(config);

    // Builds a task that notes its name when it runs. The journal is held by reference and must
    // outlive the task; the name is copied, since callers may pass a temporary string.
    bv::slam::WorldTask record(Journal& journal, const std::string& entry)
    {
        return [&journal, entry](const SparseConfig&, World*) { journal.add(entry); };
    }
};

// Trace: the reset (priority 0) arrives first, then two frames (priority -2). Frame 1 overtakes
// the reset, the reset then gets its turn, and frame 2 comes last. Order by priority alone would
// put both frames ahead of the reset.
TEST_F(WorldQueueTest, AFrameOvertakesButNeverTwiceInARowPastAnOlderOperation)
{
    Journal journal;
    Gate started, release;
    // The queue last runs this priority-0 block; the three calls arrive while it waits.
    ASSERT_TRUE(cxx_dispatch_async(world->worldQueue, 0, [&started, &release] {
        started.open();
        release.wait();
    }));
    // The block must already occupy the worker before any call is made, or the first call could
    // run at once and leave nothing to pick between.
    ASSERT_TRUE(started.wait());

    std::vector<std::thread> callers;
    const struct {
        int32_t priority;
        const char* name;
    } calls[] = {{0, "reset"}, {-2, "trackFrame 1"}, {-2, "trackFrame 2"}};
    size_t arrived = 0;
    for (const auto& call : calls) {
        // Each call needs its own thread because it blocks until its task has run. The loop's
        // struct is captured by value, as the thread may outlive the iteration.
        callers.emplace_back([this, &journal, call] {
            bv::SparseTracker::runOnWorldQueue(config, world.get(), call.priority, call.name,
                                               record(journal, call.name));
        });
        // Waiting for counts 1, 2 and 3 in turn fixes the order of arrival; threads started
        // together could queue in any order.
        ASSERT_TRUE(worldtest::waitForArrivals(*world->worldQueue, ++arrived));
    }
    release.open();
    // After the joins all three calls have returned, so the journal is complete.
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"trackFrame 1", "reset", "trackFrame 2"}));
}

TEST_F(WorldQueueTest, CallsFromTwoThreadsNeverInterleave)
{
    constexpr int kCallsPerThread = 50;
    // The number of tasks now inside the body. fetch_add returns the value before the addition, so
    // anything but 0 means another task has not left yet.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int runs = 0; // written by the tasks only: the race checker sees any overlap
    const auto caller = [&](int32_t priority) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            // The task writes this local by reference, which is valid only because the call does
            // not return before the task has finished.
            bool ran = false;
            bv::slam::runOnWorldQueue(config, world.get(), priority, "op",
                                      [&](const SparseConfig&, World*) {
                                          if (inside.fetch_add(1) != 0)
                                              overlapped = true;
                                          std::this_thread::yield(); // widen the window
                                          ++runs;
                                          ran = true;
                                          inside.fetch_sub(1);
                                      });
            EXPECT_TRUE(ran) << "the call returned before its task ran";
        }
    };
    // One caller uses the frame priority and the other priority 0, so the pick between the two
    // kinds is exercised as well.
    std::thread a(caller, -2), b(caller, 0);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped.load());
    // 2 * 50 = 100 runs: no call was dropped and no increment lost.
    EXPECT_EQ(runs, 2 * kCallsPerThread);
}

TEST_F(WorldQueueTest, TheTaskRunsOnTheQueueWithItsNameAndItsFailureReachesTheCaller)
{
    std::string seenName;
    bool onQueue = false;
    // The task reads the name and the worker check from inside; the test reads the results only
    // after the blocking call has returned.
    bv::slam::runOnWorldQueue(config, world.get(), 0, "serialize",
                              [&](const SparseConfig&, World* w) {
                                  seenName = bv::slam::currentWorldTaskName();
                                  onQueue = w->worldQueue->isCurrentWorker();
                              });
    EXPECT_EQ(seenName, "serialize");
    EXPECT_TRUE(onQueue);
    // Outside a task, on the test's own thread, there is no current name.
    EXPECT_TRUE(bv::slam::currentWorldTaskName().empty());

    // The null task becomes an empty function. Calling it throws, and that exception crosses from
    // the queue to the calling thread like one thrown by a task body.
    EXPECT_THROW(bv::slam::runOnWorldQueue(config, world.get(), 0, "empty", nullptr),
                 std::bad_function_call);
    EXPECT_THROW(bv::slam::runOnWorldQueue(config, world.get(), 0, "fails",
                                           [](const SparseConfig&, World*) {
                                               throw std::runtime_error("task failed");
                                           }),
                 std::runtime_error);
    // The queue goes on after a failed task.
    bool ran = false;
    bv::slam::runOnWorldQueue(config, world.get(), 0, "after",
                              [&ran](const SparseConfig&, World*) { ran = true; });
    EXPECT_TRUE(ran);
    // Both the World and the task are null here, and the World's error is the one expected, so the
    // World has to be checked before the task is called.
    EXPECT_THROW(bv::slam::runOnWorldQueue(config, nullptr, 0, "x", nullptr),
                 std::invalid_argument);
}

TEST_F(WorldQueueTest, WaitOnAnIdleWorldFinishesEverySlotOnce)
{
    Journal journal;
    // Leaves one completion in each of two slots; the journal then shows the order in which the
    // drain visits them.
    for (bv::slam::BackgroundTaskSlot* slot : {world->taskSlot0.get(), world->taskSlot6.get()})
        slot->leaveCompletion(record(journal, slot->label()),
                              std::numeric_limits<double>::quiet_NaN());
    bv::SparseTracker::waitForWorldQueue(config, world.get());
    // Comparing the whole list checks two things: slot 0 comes before slot 6, and neither
    // completion ran twice.
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{world->taskSlot0->label(), world->taskSlot6->label()}));
    EXPECT_FALSE(world->taskSlot0->isPending());
    EXPECT_FALSE(world->taskSlot6->isPending());
    EXPECT_EQ(world->lowPriorityTasks.size(), 0u);
}

TEST_F(WorldQueueTest, ATaskThatQueuesAnotherMakesTheDrainPassAgain)
{
    Journal journal;
    world->taskSlot1->leaveCompletion(record(journal, "completion"),
                                      std::numeric_limits<double>::quiet_NaN());
    // This task appends to the list that is being drained. Pass one runs "first" and then the
    // slot's completion; pass two picks up "second".
    world->lowPriorityTasks.append("first", [&journal](const SparseConfig&, World* w) {
        journal.add("first");
        w->lowPriorityTasks.append("second", [&journal](const SparseConfig&, World*) {
            journal.add("second");
        });
    });
    bv::SparseTracker::waitForWorldQueue(config, world.get());
    // The second task waited for the next pass, after the slots were finished.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first", "completion", "second"}));
    EXPECT_EQ(world->lowPriorityTasks.size(), 0u);
}

TEST_F(WorldQueueTest, TheDrainEndsWithDeferredTasksRunImmediately)
{
    // Set after the World was built; the same config object is then handed to the drain. The task
    // already in the list must still run once, and the wait must return.
    config.runDeferredTasksImmediately = true;
    Journal journal;
    world->lowPriorityTasks.append("waiting", record(journal, "waiting"));
    bv::SparseTracker::waitForWorldQueue(config, world.get());
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"waiting"});
    EXPECT_EQ(world->lowPriorityTasks.size(), 0u);
}

TEST_F(WorldQueueTest, TheDrainWaitsForBlocksQueuedBeforeIt)
{
    Gate release;
    std::atomic<bool> done{false};
    ASSERT_TRUE(cxx_dispatch_async(world->worldQueue, 0, [&] {
        release.wait();
        // Set only after the gate has opened, so a wait that returned without this block would
        // find it false.
        done = true;
    }));
    // The gate needs another thread to open it, because the test's thread is about to block in the
    // wait.
    std::thread opener([&release] { release.open(); });
    bv::SparseTracker::waitForWorldQueue(config, world.get());
    EXPECT_TRUE(done.load());
    opener.join();
}

TEST_F(WorldQueueTest, ACompletionFailureReachesTheWaiterAndStaysPending)
{
    world->taskSlot3->leaveCompletion(
        [](const SparseConfig&, World*) { throw std::runtime_error("completion failed"); },
        std::numeric_limits<double>::quiet_NaN());
    // The exception from the completion comes out of the wait, and the slot keeps its pending
    // state instead of losing the work.
    EXPECT_THROW(bv::SparseTracker::waitForWorldQueue(config, world.get()), std::runtime_error);
    EXPECT_TRUE(world->taskSlot3->isPending());
    // Replaces only the function and leaves the slot pending, so the second wait runs the new
    // completion and clears the slot.
    world->taskSlot3->completion = [](const SparseConfig&, World*) {};
    bv::SparseTracker::waitForWorldQueue(config, world.get());
    EXPECT_FALSE(world->taskSlot3->isPending());
}

} // namespace
