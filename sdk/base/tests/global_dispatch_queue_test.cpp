/*
 * Checks when the process-wide dispatch queue exists: it appears on first use, by an explicit
 * start or with the first dependent object, and goes with a stop or with the last such object. The
 * queue and the user count are shared by the whole process, so the fixture brings both to a known
 * state around its tests. The exit test runs in a child process instead, since what it checks
 * happens while the process ends.
 */
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchTime.h"
#include "base/dispatch/GlobalDispatchQueue.h"

#include <KV/BVDispatchDependentObject.h>

#include "ThreadTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_threads::Gate;

// Every test starts without a global queue and without dependent objects.
class GlobalDispatchQueueTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A count above zero would mean that a dependent object outlived an earlier test. The
        // fatal assertion then keeps the test body from running with shifted counts.
        ASSERT_EQ(bv::dispatchSystemUserCount(), 0);
        cxx_dispatch_global_queue_stop();
        ASSERT_FALSE(cxx_dispatch_global_queue_exists());
    }
    // Needed by tests that create the queue without a dependent object, where no release would
    // stop it.
    void TearDown() override { cxx_dispatch_global_queue_stop(); }
};

TEST_F(GlobalDispatchQueueTest, ConcurrentFirstUseCreatesOneQueue)
{
    constexpr int kThreads = 8;
    Gate go;
    // Sized up front so that each thread writes only its own element; the elements are read after
    // the joins.
    std::vector<cxx_dispatch_queue_t> handles(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            go.pass();
            handles[i] = cxx_dispatch_get_global_queue();
        });
    go.open();
    for (std::thread& thread : threads)
        thread.join();
    for (const cxx_dispatch_queue_t& handle : handles)
        EXPECT_EQ(handle.get(), handles[0].get());
    // The loop above would also pass if all handles were null, so this must hold before the handle
    // is dereferenced.
    ASSERT_TRUE(handles[0]);
    EXPECT_EQ(handles[0]->label(), "global_queue");
    EXPECT_EQ(handles[0]->kind(), cxx_dispatch_queue_kind_concurrent);
    EXPECT_FALSE(cxx_dispatch_global_queue_start()); // exists already
    EXPECT_TRUE(cxx_dispatch_global_queue_exists());
}

TEST_F(GlobalDispatchQueueTest, StoppedQueueKeepsServingHeldHandles)
{
    EXPECT_TRUE(cxx_dispatch_global_queue_start());
    const cxx_dispatch_queue_t held = cxx_dispatch_get_global_queue();
    cxx_dispatch_global_queue_stop();
    EXPECT_FALSE(cxx_dispatch_global_queue_exists());
    int value = 0;
    EXPECT_TRUE(cxx_dispatch_sync(held, 0, [&value] { value = 42; }));
    EXPECT_EQ(value, 42);
    // A later use starts a new queue.
    const cxx_dispatch_queue_t fresh = cxx_dispatch_get_global_queue();
    // The old queue is still held here, so the new one cannot have reused its address.
    EXPECT_NE(fresh.get(), held.get());
}

// The queue lives exactly while at least one dependent object does.
TEST_F(GlobalDispatchQueueTest, DependentObjectsStartAndStopTheQueue)
{
    struct Step
    {
        const char* action; // "+x" creates object x, "-x" destroys it, "=x>y" copies x into y
        bool exists;        // afterwards
    };
    // In the last case the copy counts as a user of its own: the count goes 1, 2, 1, 0, and the
    // queue survives the destruction of the object copied from.
    const std::vector<std::vector<Step>> cases = {
        {{"+a", true}, {"-a", false}},
        {{"+a", true}, {"+b", true}, {"-a", true}, {"-b", false}},
        {{"+a", true}, {"+b", true}, {"-b", true}, {"-a", false}, {"+c", true}, {"-c", false}},
        {{"+a", true}, {"=a>b", true}, {"-a", true}, {"-b", false}},
    };
    for (const std::vector<Step>& steps : cases) {
        std::map<char, std::unique_ptr<KV::BVDispatchDependentObject>> objects;
        for (const Step& step : steps) {
            const std::string action = step.action;
            if (action[0] == '+')
                objects[action[1]] = std::make_unique<KV::BVDispatchDependentObject>();
            else if (action[0] == '-')
                objects.erase(action[1]);
            else
                objects[action[3]] = std::make_unique<KV::BVDispatchDependentObject>(*objects[action[1]]);
            ASSERT_EQ(cxx_dispatch_global_queue_exists(), step.exists) << action;
            ASSERT_EQ(bv::dispatchSystemUserCount(), static_cast<std::int64_t>(objects.size())) << action;
        }
    }
}

TEST_F(GlobalDispatchQueueTest, UnmatchedReleaseIsIgnored)
{
    bv::releaseDispatchSystem();
    EXPECT_EQ(bv::dispatchSystemUserCount(), 0);
    {
        // Had the unmatched release left the count at -1, this object would raise it only to 0
        // instead of 1.
        KV::BVDispatchDependentObject session;
        EXPECT_TRUE(cxx_dispatch_global_queue_exists());
    }
    EXPECT_FALSE(cxx_dispatch_global_queue_exists());
}

// Threads create and drop dependent objects while dispatching onto the global queue; nothing is
// lost and the queue is gone once the last object is. About half a second; meant for TSan.
TEST_F(GlobalDispatchQueueTest, StressRetainReleaseAndDispatch)
{
    constexpr int kThreads = 4;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    std::atomic<long> dispatched{0};
    std::atomic<long> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            while (std::chrono::steady_clock::now() < until) {
                // Declared before the group, so it is destroyed after it and keeps a user
                // registered until the blocks of this round are done.
                KV::BVDispatchDependentObject session;
                const cxx_dispatch_group_t group = cxx_dispatch_group_create();
                // From 0 to 7 blocks, so waiting on an empty group is covered too.
                const int blocks = static_cast<int>(random() % 8);
                for (int i = 0; i < blocks; ++i) {
                    ++dispatched;
                    cxx_dispatch_group_async(group, cxx_dispatch_get_global_queue(), [&ran] { ++ran; });
                }
                EXPECT_EQ(cxx_dispatch_group_wait(group, kDispatchTimeForever), 0);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(ran.load(), dispatched.load());
    EXPECT_EQ(bv::dispatchSystemUserCount(), 0);
    EXPECT_FALSE(cxx_dispatch_global_queue_exists());
}

// Sums 0..999 on the global queue and writes what it got to the error stream.
void reportGlobalQueueUse(const char* who)
{
    std::atomic<long> sum{0};
    // The block receives half-open index ranges that may run at the same time, hence the atomic
    // sum. The expected total is 999 * 1000 / 2 = 499500.
    cxx_dispatch_apply(0, 1000, cxx_dispatch_get_global_queue(), [&sum](std::uint64_t b, std::uint64_t e, std::uint64_t) {
        for (std::uint64_t i = b; i < e; ++i)
            sum += static_cast<long>(i);
    });
    std::fprintf(stderr, "%s: %s\n", who, sum == 499500 ? "ok" : "wrong");
}

struct UsesGlobalQueueWhenDestroyed
{
    ~UsesGlobalQueueWhenDestroyed() { reportGlobalQueueUse("static destructor"); }
};

void exitHandler() { reportGlobalQueueUse("exit handler"); }

// At exit, an exit handler and then a static object use the global queue after the last dependent
// object (also static) has stopped it.
TEST(GlobalDispatchQueueExitTest, OutlivesItsUsersAtExit)
{
    // This style runs the test binary afresh for the child, so it does not inherit the state that
    // threads of earlier tests left behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit undoes registrations in reverse: exitHandler runs first, while session still lives,
    // then session drops the last user, and lateUser's destructor uses the queue after that. The
    // pattern requires this order but allows other output in between.
    EXPECT_EXIT(
        {
            static UsesGlobalQueueWhenDestroyed lateUser;
            static KV::BVDispatchDependentObject session;
            std::atexit(exitHandler);
            reportGlobalQueueUse("main");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "main: ok(.|\n)*exit handler: ok(.|\n)*static destructor: ok");
}

} // namespace
