// Plain platform threads: the body's state dies on the thread, priority levels, rounded sleeps.

#include "base/threads/PlatformThread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

// Opens once; every waiter passes from then on.
struct Gate {
    // Guards the flag below; the condition variable is used with this same mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
    // notification before it sleeps.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate lets a waiter pass at once if the gate was opened earlier, and sends it
        // back to sleep after a spurious wake-up.
        changed.wait(lock, [&] { return open; });
    }
};

TEST(PlatformThread, TheArgumentRecordIsFreedOnTheThreadWhenTheBodyReturns)
{
    struct Argument {
        pid_t* destroyedOn;
        ~Argument() { *destroyedOn = gettid(); }
    };
    pid_t destroyedOn = 0;
    pid_t ranOn = 0;
    // The temporary passed to make_shared is destroyed on the calling thread and already writes
    // that thread's id into destroyedOn. The final comparison with ranOn therefore holds only if
    // the shared record is destroyed later, on the new thread.
    auto argument = std::make_shared<Argument>(Argument{&destroyedOn});
    auto thread = bv::PlatformThread::start(
        [argument = std::move(argument), &ranOn] { ranOn = gettid(); }, "kv_test_thread");
    thread->join();
    EXPECT_TRUE(thread->finished());
    EXPECT_NE(ranOn, 0);
    EXPECT_NE(ranOn, gettid());
    EXPECT_EQ(destroyedOn, ranOn);
    thread->join(); // joining again is harmless
}

TEST(PlatformThread, PriorityLevelsSetTheThreadsNiceValue)
{
    errno = 0;
    const int callerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    // Levels 0, 1 and 2 map to 10, 0 and -10; a level outside them, such as 7, gets the normal
    // value 0.
    EXPECT_EQ(bv::niceValueOfThreadPriority(0), 10);
    EXPECT_EQ(bv::niceValueOfThreadPriority(1), 0);
    EXPECT_EQ(bv::niceValueOfThreadPriority(2), -10);
    EXPECT_EQ(bv::niceValueOfThreadPriority(7), 0);

    // The gate holds the body back until both priority changes have been tried, so the value it
    // reads is the final one.
    Gate gate;
    int niceSeen = -100;
    std::mutex niceMutex;
    auto thread = bv::PlatformThread::start([&] {
        gate.wait();
        std::lock_guard<std::mutex> lock(niceMutex);
        niceSeen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    // Lowering a priority needs no privilege; raising it back may be refused, which is reported.
    ASSERT_TRUE(bv::setThreadPriority(*thread, bv::kThreadPriorityLowest));
    // A new thread inherits its creator's nice value, hence the larger of the two: a caller at 0
    // gives 10.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(thread->threadId())), std::max(10, callerNice));
    const bool raised = bv::setThreadPriority(*thread, bv::kThreadPriorityHighest);
    gate.release();
    thread->join();
    std::lock_guard<std::mutex> lock(niceMutex);
    EXPECT_EQ(niceSeen, raised ? -10 : std::max(10, callerNice));
    // A finished thread has nothing left to set.
    EXPECT_FALSE(bv::setThreadPriority(*thread, bv::kThreadPriorityLowest));
}

// Rounding goes to the nearest millisecond, so 0.0014 s gives 1 and 0.0016 s gives 2. Negative and
// NaN inputs become 0.
TEST(PlatformThread, SecondsRoundToWholeMilliseconds)
{
    struct Case {
        float seconds;
        long long milliseconds;
    };
    const Case cases[] = {{0.0f, 0},     {0.0004f, 0}, {0.0006f, 1},  {0.0014f, 1}, {0.0016f, 2},
                          {0.01f, 10},   {1.5f, 1500}, {-0.5f, 0},    {NAN, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(bv::roundedMilliseconds(c.seconds), c.milliseconds) << c.seconds;
}

} // namespace
