/*
 * Drives Thread through start, stop, restart and self-deletion, and WorkerThread through a queue
 * of spaced tasks. Bodies run on another thread, so they report through atomics or a mutex-guarded
 * list, and the tests poll these or the thread's state before taking the next step.
 */
#include <uplink/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

using namespace uplink;
using Clock = std::chrono::steady_clock;

TEST(UplinkThread, StartsOnlyWhenIdleAndStopsOnRequest)
{
    std::atomic<int> passes{0};
    std::atomic<int> runs{0};
    Thread thread("uplink::Test");
    thread.setBody([&] {
        ++runs;
        while (thread.isRunning()) {
            ++passes;
            thread.waitFor(5);
        }
    });
    EXPECT_EQ(thread.state(), Thread::Idle);
    ASSERT_TRUE(thread.start());
    EXPECT_FALSE(thread.start()); // starting or running: nothing happens
    // Three passes prove that the body is looping, so the stop below ends a live loop and not a
    // thread that is still starting.
    while (passes < 3)
        std::this_thread::yield();
    thread.stopAndWait();
    EXPECT_EQ(thread.state(), Thread::Idle);
    EXPECT_EQ(runs, 1);

    // A body that returns by itself leaves the thread idle, and it can start again.
    Thread once("uplink::Once", [&] { ++runs; });
    ASSERT_TRUE(once.start());
    while (once.state() != Thread::Idle)
        std::this_thread::yield();
    ASSERT_TRUE(once.start());
    once.stopAndWait();
    // One run of the first thread plus two of `once`: a stop right after start() must still let
    // the body run.
    EXPECT_EQ(runs, 3);
}

TEST(UplinkThread, AStopWakesAWaitingBody)
{
    Thread thread("uplink::Sleeper");
    std::atomic<bool> waited{false};
    thread.setBody([&] {
        thread.waitFor(60000);
        waited = true;
    });
    thread.start();
    while (thread.state() != Thread::Running)
        std::this_thread::yield();
    const auto start = Clock::now();
    thread.stopAndWait();
    EXPECT_TRUE(waited);
    // The body asks for 60 s, so ending within 30 s shows that the stop cut the wait short.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST(UplinkThread, MayBeDestroyedByItsOwnBody)
{
    // An owner deleted from one of its thread's callbacks takes the thread object with it.
    std::atomic<bool> done{false};
    auto* thread = new Thread("uplink::SelfDestroying");
    thread->setBody([thread, &done] {
        delete thread;
        // The Thread is gone here; the write goes through the captured reference, so the closure
        // has to outlive the object it was given to.
        done = true;
    });
    ASSERT_TRUE(thread->start());
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(UplinkWorkerThread, RunsOneTaskPerPeriodInOrderAndTasksMayPostTasks)
{
    WorkerThread worker;
    std::mutex mutex;
    std::vector<std::pair<int, Clock::time_point>> runs;
    auto record = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.emplace_back(id, Clock::now());
    };
    std::atomic<bool> done{false};
    worker.post([&] { record(1); });
    worker.post([&] {
        record(2);
        // Posted from inside a task, so post() must not wait for the running one. Task 3 is
        // expected to be queued by then, as tasks are a period apart, which puts 4 last.
        worker.post([&] {
            record(4);
            done = true;
        });
    });
    worker.post([&] { record(3); });
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.stopAndWait();

    // The worker has stopped, so `runs` is read without the mutex.
    ASSERT_EQ(runs.size(), 4u);
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, int(i) + 1);
        // At least one period between two tasks (a lower bound holds on a busy machine).
        if (i > 0) {
            EXPECT_GE(runs[i].second - runs[i - 1].second, std::chrono::milliseconds(9));
        }
    }
}

} // namespace
