#include "base/threads/ThreadName.h"
#include "base/threads/WorkerThread.h"

#include "ThreadTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

using testing_threads::Gate;

// A body that counts its passes; each pass may be held at a gate.
class CountingWorker : public bv::WorkerThreadCxx11
{
public:
    explicit CountingWorker(const char* name = "counting") : WorkerThreadCxx11(name) {}
    ~CountingWorker() override { stop(); }

    std::atomic<int> passes{0};
    std::atomic<bool> bodyEnded{false};
    std::atomic<bool> holdPasses{false};
    std::atomic<bool> inPass{false};
    Gate passGate;
    std::string threadName;
    std::mutex nameMutex;

protected:
    void run() override
    {
        {
            std::lock_guard<std::mutex> lock(nameMutex);
            threadName = bv::currentThreadName();
        }
        while (waitForWakeUp()) {
            inPass = true;
            if (holdPasses)
                passGate.pass();
            ++passes;
            inPass = false;
        }
        bodyEnded = true;
    }
};

TEST(WorkerThreadTest, WakeUpsDrivePassesAndStopEndsTheBody)
{
    CountingWorker worker("tracker_ref");
    worker.start();
    ASSERT_TRUE(testing_threads::eventually([&] { return worker.isRunning(); }));
    worker.wakeUp();
    ASSERT_TRUE(testing_threads::eventually([&] { return worker.passes.load() == 1; }));
    worker.stop();
    EXPECT_TRUE(worker.bodyEnded);
    EXPECT_FALSE(worker.isRunning());
    std::lock_guard<std::mutex> lock(worker.nameMutex);
    EXPECT_EQ(worker.threadName, "tracker_ref");
}

// A wake-up that comes while the body is busy is not lost: the next wait returns at once.
TEST(WorkerThreadTest, WakeUpDuringAPassIsKept)
{
    CountingWorker worker;
    worker.holdPasses = true;
    worker.start();
    worker.wakeUp();
    ASSERT_TRUE(testing_threads::eventually([&] { return worker.inPass.load(); }));
    worker.wakeUp(); // while busy
    worker.holdPasses = false;
    worker.passGate.open();
    EXPECT_TRUE(testing_threads::eventually([&] { return worker.passes.load() == 2; }));
    worker.stop();
    EXPECT_EQ(worker.passes.load(), 2);
}

// Stopped right after start, possibly before the thread has begun: the thread is still joined
// (destroying a joinable thread would end the process), and the body sees the stop at once.
TEST(WorkerThreadTest, StopBeforeTheThreadRunsStillJoinsIt)
{
    for (int i = 0; i < 200; ++i) {
        CountingWorker worker;
        worker.start();
        worker.stop();
        EXPECT_FALSE(worker.isRunning());
        // Joined: the body has run to its end, without a pass.
        EXPECT_TRUE(worker.bodyEnded);
        EXPECT_EQ(worker.passes.load(), 0);
    }
}

TEST(WorkerThreadTest, CanBeStartedAgainAfterAStop)
{
    CountingWorker worker;
    worker.start();
    worker.start(); // already started: nothing happens
    worker.wakeUp();
    ASSERT_TRUE(testing_threads::eventually([&] { return worker.passes.load() == 1; }));
    worker.stop();
    worker.stop(); // nothing left to stop
    worker.bodyEnded = false;
    worker.start();
    worker.wakeUp();
    ASSERT_TRUE(testing_threads::eventually([&] { return worker.passes.load() == 2; }));
    worker.stop();
    EXPECT_TRUE(worker.bodyEnded);
}

// A body that ends by itself, and one that stops itself, are joined cleanly.
class ShortLivedWorker : public bv::WorkerThreadCxx11
{
public:
    explicit ShortLivedWorker(bool stopsItself) : WorkerThreadCxx11("short"), m_stopsItself(stopsItself) {}
    ~ShortLivedWorker() override { stop(); }
    std::atomic<bool> done{false};

protected:
    void run() override
    {
        if (m_stopsItself) {
            stop();
            EXPECT_FALSE(waitForWakeUp());
        }
        done = true;
    }

private:
    const bool m_stopsItself;
};

TEST(WorkerThreadTest, BodyThatEndsOrStopsItselfIsJoined)
{
    for (const bool stopsItself : {false, true}) {
        ShortLivedWorker worker(stopsItself);
        worker.start();
        ASSERT_TRUE(testing_threads::eventually([&] { return worker.done.load() && !worker.isRunning(); }));
    }
}

TEST(WorkerThreadTest, StopIsSeenByAWaitThatNeverGotAWakeUp)
{
    CountingWorker worker;
    worker.start();
    ASSERT_TRUE(testing_threads::eventually([&] { return worker.isRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // inside its wait
    const auto started = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(worker.passes.load(), 0);
    EXPECT_TRUE(worker.bodyEnded);
}

} // namespace
