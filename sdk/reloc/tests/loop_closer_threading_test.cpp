// The loop closer's threading modes and task admission, with tasks that hold the queues for a
// while (injected delays) or until the test opens a gate.
#include "reloc/loop_closure/LoopCloser.h"

#include "base/tests/ThreadTestHelpers.h"
#include "loop_closer_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Long enough that a call that does not wait returns before the delayed work ends.
constexpr auto kInjectedDelay = std::chrono::milliseconds(60);

using testing_threads::Gate;

struct Closer {
    kvloop::FakeLoopCloserHost host;
    std::unique_ptr<LoopCloser> closer;
    explicit Closer(int32_t mode)
    {
        host.options.loopCloserMode = mode;
        closer = std::make_unique<LoopCloser>(host);
    }
};

} // namespace

// Mode 0 returns only after its task and the detection work queued before it; modes 3 and any
// unknown value return while their task is still held.
TEST(LoopCloserThreading, PostingWaitsByMode)
{
    struct Case {
        int32_t mode;
        bool waits;
    };
    for (const Case& c : {Case{0, true}, Case{2, false}, Case{3, false}, Case{-1, false}, Case{7, false}}) {
        SCOPED_TRACE(c.mode);
        Closer f(c.mode);
        std::atomic<bool> detected{false}, ran{false};
        Gate gate;
        f.closer->postDetectionJob([&] {
            std::this_thread::sleep_for(kInjectedDelay);
            detected = true;
        });
        ASSERT_TRUE(f.closer->enqueueFrameTask([&, waits = c.waits] {
            if (!waits) {
                EXPECT_TRUE(gate.pass());
            }
            ran = true;
        }));
        if (c.waits) {
            EXPECT_TRUE(ran.load());
            EXPECT_TRUE(detected.load());
            EXPECT_FALSE(f.closer->taskQueued());
        } else {
            EXPECT_FALSE(ran.load());
            EXPECT_TRUE(f.closer->taskQueued());
            gate.open();
            f.closer->waitForTasks(2);
            EXPECT_TRUE(ran.load());
            EXPECT_FALSE(f.closer->taskQueued());
        }
    }
}

// Mode 1 waits for the queues before it posts and drops nothing, whatever the refuse flags say.
TEST(LoopCloserThreading, ModeOneWaitsBeforePostingAndNeverDrops)
{
    Closer f(1);
    f.host.options.refuseWhenBusy = true;
    f.host.options.refuseWhenQueued = true;
    f.closer->setClosing(true);
    f.closer->setLiveTaskPending(true);
    std::atomic<bool> first{false}, second{false}, detected{false};
    ASSERT_TRUE(f.closer->enqueueFrameTask([&] {
        std::this_thread::sleep_for(kInjectedDelay);
        first = true;
    }));
    f.closer->postDetectionJob([&] {
        std::this_thread::sleep_for(kInjectedDelay);
        detected = true;
    });
    ASSERT_TRUE(f.closer->enqueueFrameTask([&] { second = true; }));
    EXPECT_TRUE(first.load());
    EXPECT_TRUE(detected.load());
    f.closer->waitForTasks(0);
    EXPECT_TRUE(second.load());
}

// Admission in mode 2: refuseWhenBusy drops a task while closing (or a live task) is set,
// refuseWhenQueued while a frame task waits or runs; a dropped task is destroyed unrun.
TEST(LoopCloserThreading, ModeTwoRefusesByItsFlagsAndDestroysTheTaskUnrun)
{
    struct Case {
        const char* name;
        bool refuseWhenBusy;
        bool refuseWhenQueued;
        bool closing;
        bool livePending;
        bool taskWaiting;
        bool accepted;
    };
    for (const Case& c : {Case{"busy, closing", true, false, true, false, false, false},
                          Case{"busy, live task", true, false, false, true, false, false},
                          Case{"closing, not refused", false, true, true, true, false, true},
                          Case{"queued", false, true, false, false, true, false},
                          Case{"queued, not refused", true, false, false, false, true, true}}) {
        SCOPED_TRACE(c.name);
        Closer f(2);
        f.host.options.refuseWhenBusy = c.refuseWhenBusy;
        f.host.options.refuseWhenQueued = c.refuseWhenQueued;
        f.closer->setClosing(c.closing);
        f.closer->setLiveTaskPending(c.livePending);
        Gate gate;
        if (c.taskWaiting) {
            ASSERT_TRUE(f.closer->enqueueFrameTask([&] { EXPECT_TRUE(gate.pass()); }));
            ASSERT_TRUE(f.closer->taskQueued());
        }
        // The accepted case behind a waiting task waits for it: open the gate from another thread
        // once the call is under way.
        std::thread opener;
        if (c.taskWaiting && c.accepted)
            opener = std::thread([&] {
                std::this_thread::sleep_for(kInjectedDelay);
                gate.open();
            });
        auto token = std::make_shared<int>(0);
        std::atomic<bool> ran{false};
        const bool posted = f.closer->enqueueFrameTask([&ran, token] { ran = true; });
        EXPECT_EQ(posted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(token.use_count(), 1) << "the refused task was kept";
        }
        gate.open();
        if (opener.joinable())
            opener.join();
        f.closer->waitForTasks(2);
        EXPECT_EQ(ran.load(), c.accepted);
        EXPECT_EQ(token.use_count(), 1);
        EXPECT_FALSE(f.closer->taskQueued());
    }
}

TEST(LoopCloserThreading, WaitForTasksByKind)
{
    Closer f(3);
    Gate gate;
    std::atomic<bool> ran{false}, detected{false};
    ASSERT_TRUE(f.closer->enqueueFrameTask([&] {
        EXPECT_TRUE(gate.pass());
        ran = true;
    }));
    f.closer->postDetectionJob([&] {
        EXPECT_TRUE(gate.pass());
        detected = true;
    });
    f.closer->waitForTasks(5); // returns at once though both queues are held
    f.closer->waitForTasks(-1);
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(detected.load());
    gate.open();
    f.closer->waitForTasks(0);
    EXPECT_TRUE(ran.load());
    f.closer->waitForTasks(1);
    EXPECT_TRUE(detected.load());
}

// Detection work that a frame task's work posts in turn (a finished keyframe's registration,
// posted by its completion on the detection queue) is waited for too: mode 0 returns only once
// it has run, so the loops it finds are there for the next frame, on every run.
TEST(LoopCloserThreading, ModeZeroWaitsForDetectionWorkPostedByDetectionWork)
{
    Closer f(0);
    std::atomic<bool> registered{false};
    ASSERT_TRUE(f.closer->enqueueFrameTask([&] {
        f.closer->postDetectionJob([&] {
            f.closer->postDetectionJob([&] {
                std::this_thread::sleep_for(kInjectedDelay);
                registered = true;
            });
        });
    }));
    EXPECT_TRUE(registered.load());
}

TEST(LoopCloserThreading, AnEmptyFrameTaskIsABadCall)
{
    Closer f(2);
    EXPECT_THROW(f.closer->enqueueFrameTask(LoopCloser::Task()), std::invalid_argument);
    EXPECT_FALSE(f.closer->taskQueued());
}

TEST(LoopCloserLifecycle, OneNeverSetUpIsDestroyedCleanly)
{
    Closer f(2);
    EXPECT_EQ(f.closer->poseGraph(), nullptr);
    EXPECT_EQ(f.closer->modelRenderer(), nullptr);
    EXPECT_EQ(f.closer->relocalization().sensorCode, -1);
    EXPECT_EQ(f.closer->relocalization().key, -1);
    f.closer.reset();
}

// Destruction runs everything queued on both queues first.
TEST(LoopCloserLifecycle, DestructionRunsQueuedWorkFirst)
{
    Closer f(3);
    std::atomic<int> workDone{0}, detectionDone{0};
    for (int i = 0; i < 3; ++i) {
        f.closer->postDetectionJob([&] {
            std::this_thread::sleep_for(kInjectedDelay / 3);
            ++detectionDone;
        });
        cxx_dispatch_group_async(f.closer->workGroup(), f.closer->workQueue(), [&, closer = f.closer.get()] {
            std::this_thread::sleep_for(kInjectedDelay / 3);
            // Work-queue tasks may post detection work of their own while the closer goes.
            closer->postDetectionJob([&] { ++detectionDone; });
            ++workDone;
        });
    }
    f.closer.reset();
    EXPECT_EQ(workDone.load(), 3);
    EXPECT_EQ(detectionDone.load(), 6);
}

TEST(LoopCloserLifecycle, TheRelocalizationIsHandedOverUnderItsLock)
{
    Closer f(3);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const Relocalization r = f.closer->relocalization();
            // A reader sees one whole result: key and time were written together.
            ASSERT_TRUE(r.key == -1 || double(r.key) == r.timestamp);
        }
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(f.closer->enqueueFrameTask([&f, i] {
            Relocalization r;
            r.key = i;
            r.timestamp = double(i);
            r.sensorCode = 0;
            f.closer->setRelocalization(r);
        }));
    f.closer->waitForTasks(2);
    stop = true;
    reader.join();
    EXPECT_EQ(f.closer->relocalization().key, 199);
}
