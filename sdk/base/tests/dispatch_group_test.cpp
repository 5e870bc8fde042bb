/*
 * Tests dispatch groups, counting semaphores and parallel loops, mostly on concurrent queues that
 * each test creates for itself. Blocks are parked at a gate to pin down what the workers are
 * doing; the test then makes the call under study, opens the gate and checks counters that the
 * blocks updated. Those counters and gates are locals captured by reference, so a test has to
 * drain the group or the queue before they go out of scope.
 */
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchSemaphore.h"
#include "base/dispatch/DispatchTime.h"

#include "ThreadTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using testing_threads::Gate;
using Clock = std::chrono::steady_clock;

// Time-outs are counted in nanoseconds; the group test below compares them with
// std::chrono::nanoseconds.
constexpr std::int64_t kOneMillisecond = 1000000;

cxx_dispatch_queue_t concurrentQueue()
{
    return cxx_dispatch_queue_create("group_test", cxx_dispatch_queue_attr_concurrent(), nullptr);
}

// Gives every worker of the queue a block that waits at `release`; true once all of them wait
// there (`held` counts them).
bool holdEveryWorker(const cxx_dispatch_queue_t& queue, Gate& release, std::atomic<std::size_t>& held)
{
    // A worker parked at the gate cannot take a second block, so `held` reaches the worker count
    // only when each worker has exactly one. The blocks outlive this call and refer to the
    // caller's gate and counter, which must stay alive until the gate is open and the blocks have
    // finished.
    const std::size_t workers = queue->workerCount();
    for (std::size_t w = 0; w < workers; ++w)
        cxx_dispatch_async(queue, kDispatchPriorityOrdinary, [&] {
            ++held;
            release.pass();
        });
    return testing_threads::eventually([&] { return held == workers; });
}

TEST(DispatchGroupTest, WaitReportsIdleOrTimedOut)
{
    struct Case
    {
        const char* what;
        bool busy; // one item of the group is held while waiting
        std::int64_t timeout;
        std::int32_t expected;
    };
    // A wait gives 0 for an idle group and 1 when the time ran out first. A negative time-out
    // other than the forever constant still ends with 1 on a busy group instead of waiting for the
    // item.
    const Case cases[] = {
        {"idle, forever", false, kDispatchTimeForever, 0},
        {"idle, test only", false, kDispatchTimeNow, 0},
        {"idle, other negative", false, -5, 0},
        {"idle, 1 ms", false, kOneMillisecond, 0},
        {"busy, test only", true, kDispatchTimeNow, 1},
        {"busy, other negative", true, -5, 1},
        {"busy, 1 ms", true, kOneMillisecond, 1},
    };
    const cxx_dispatch_queue_t queue = concurrentQueue();
    for (const Case& c : cases) {
        const cxx_dispatch_group_t group = cxx_dispatch_group_create();
        Gate gate;
        if (c.busy)
            cxx_dispatch_group_async(group, queue, [&gate] { gate.pass(); });
        const auto started = Clock::now();
        EXPECT_EQ(cxx_dispatch_group_wait(group, c.timeout), c.expected) << c.what;
        // Only a busy group has to use up its time-out; an idle one may return at once, so it gets
        // no lower bound.
        if (c.busy && c.timeout > 0) {
            EXPECT_GE(Clock::now() - started, std::chrono::nanoseconds(c.timeout)) << c.what;
        }
        gate.open();
        // The gate has to be open before this wait, which has no time limit. Waiting here also
        // keeps the gate alive until the block that refers to it is through.
        EXPECT_EQ(cxx_dispatch_group_wait_copy(group, kDispatchTimeForever), 0) << c.what;
        EXPECT_EQ(group->count(), 0) << c.what;
    }
}

TEST(DispatchGroupTest, WaitReturnsOnceEveryItemHasRun)
{
    const cxx_dispatch_queue_t queue = concurrentQueue();
    const cxx_dispatch_group_t group = cxx_dispatch_group_create();
    std::atomic<int> ran{0};
    // The short sleep makes it likely that the wait below starts while many of the 200 items are
    // still pending.
    for (int i = 0; i < 200; ++i)
        cxx_dispatch_group_async_unretained(group, queue, [&ran] {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++ran;
        });
    EXPECT_EQ(cxx_dispatch_group_wait(group, kDispatchTimeForever), 0);
    // No polling is needed: a wait that returned 0 promises that the items have already run.
    EXPECT_EQ(ran.load(), 200);
}

// When the last item finishes, every thread waiting on the group wakes, not only one.
TEST(DispatchGroupTest, WakeUpReachesEveryWaiter)
{
    constexpr int kWaiters = 6;
    // A waiter the wake-up missed runs out this wait, and the bound below tells it from one woken.
    constexpr std::int64_t kLongWait = 60000 * kOneMillisecond;
    const cxx_dispatch_queue_t queue = concurrentQueue();
    const cxx_dispatch_group_t group = cxx_dispatch_group_create();
    Gate gate;
    cxx_dispatch_group_async(group, queue, [&gate] { gate.pass(); });
    std::atomic<int> results[kWaiters];
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Set before the thread starts, so a waiter that stored nothing shows up as -1 and not as
        // a successful 0.
        results[i] = -1;
        waiters.emplace_back([&, i] { results[i] = cxx_dispatch_group_wait(group, kLongWait); });
    }
    // The pause is only a best effort. A waiter that arrives after the release finds an idle group
    // and also gets 0, so slow scheduling cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let them all block
    const auto released = Clock::now();
    gate.open();
    for (std::thread& waiter : waiters)
        waiter.join();
    for (int i = 0; i < kWaiters; ++i)
        EXPECT_EQ(results[i].load(), 0) << "waiter " << i;
    EXPECT_LT(Clock::now() - released, std::chrono::seconds(30));
}

// The work item keeps the group alive, so the caller may drop its handle right away.
TEST(DispatchGroupTest, DroppedGroupHandleIsSafe)
{
    const cxx_dispatch_queue_t queue = concurrentQueue();
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        cxx_dispatch_group_t group = cxx_dispatch_group_create();
        cxx_dispatch_group_async(group, queue, [&ran] { ++ran; });
        group.reset();
    }
    // On a concurrent queue this sync does not prove that the earlier items are done, as other
    // workers may still be running some of them; hence the polling on the next line.
    cxx_dispatch_sync(queue, 0, [] {});
    EXPECT_TRUE(testing_threads::eventually([&] { return ran.load() == 100; }));
    // An empty group handle is refused by the async call, while a wait on one reports idle at
    // once, even with no time limit.
    EXPECT_FALSE(cxx_dispatch_group_async(cxx_dispatch_group_t(), queue, [] {}));
    EXPECT_EQ(cxx_dispatch_group_wait(cxx_dispatch_group_t(), kDispatchTimeForever), 0);
}

TEST(DispatchSemaphoreTest, WaitTakesUnitsOrTimesOut)
{
    const cxx_dispatch_semaphore_t semaphore = cxx_dispatch_semaphore_create(0);
    auto started = Clock::now();
    EXPECT_FALSE(cxx_dispatch_semaphore_wait(semaphore, kOneMillisecond));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1));

    // The result says whether a waiter was woken. It is false here, yet the unit is kept for the
    // next wait.
    EXPECT_FALSE(cxx_dispatch_semaphore_signal(semaphore)); // nobody waits
    started = Clock::now();
    // The unit is there: the wait takes it at once rather than running out its minute.
    EXPECT_TRUE(cxx_dispatch_semaphore_wait(semaphore, 60000 * kOneMillisecond));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    // The single unit was taken by the wait above, so a test-only wait fails and the value is back
    // at 0.
    EXPECT_FALSE(cxx_dispatch_semaphore_wait(semaphore, kDispatchTimeNow));
    EXPECT_EQ(semaphore->value(), 0);
    EXPECT_EQ(semaphore->initialValue(), 0);

    const cxx_dispatch_semaphore_t two = cxx_dispatch_semaphore_create(2);
    EXPECT_TRUE(cxx_dispatch_semaphore_wait(two, kDispatchTimeNow));
    // Negative time-outs other than forever still take a unit if one is there: the two units go to
    // the first two waits and the third gets nothing.
    EXPECT_TRUE(cxx_dispatch_semaphore_wait(two, -3));
    EXPECT_FALSE(cxx_dispatch_semaphore_wait(two, -3));

    // An empty handle fails straight away, even when asked to wait forever.
    EXPECT_FALSE(cxx_dispatch_semaphore_wait(cxx_dispatch_semaphore_t(), kDispatchTimeForever));
    EXPECT_FALSE(cxx_dispatch_semaphore_signal(cxx_dispatch_semaphore_t()));
}

TEST(DispatchSemaphoreTest, SignalWakesAWaiterAndSaysSo)
{
    const cxx_dispatch_semaphore_t semaphore = cxx_dispatch_semaphore_create(0);
    std::atomic<bool> taken{false};
    std::thread waiter([&] { taken = cxx_dispatch_semaphore_wait(semaphore, kDispatchTimeForever); });
    // The signal must come after the waiter is registered. Sent earlier, it would find nobody
    // waiting and return false.
    ASSERT_TRUE(testing_threads::eventually([&] { return semaphore->waiterCount() == 1; }));
    EXPECT_TRUE(cxx_dispatch_semaphore_signal(semaphore));
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(semaphore->waiterCount(), 0);
}

// A semaphore of 3 guarding a section: never more than 3 threads inside, every wait served.
TEST(DispatchSemaphoreStressTest, BoundsConcurrency)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    constexpr int kUnits = 3;
    const cxx_dispatch_semaphore_t semaphore = cxx_dispatch_semaphore_create(kUnits);
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> passes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each of the 8 threads must pass 400 times, 3200 passes in all. Even sums of round
            // and thread number wait at most 50 microseconds, odd ones without limit.
            for (int round = 0; round < kRounds; ++round) {
                // Mix time-outs so both wait paths run; a timed-out wait retries.
                const std::int64_t timeout = (round + t) % 2 ? kDispatchTimeForever : 50000;
                if (!cxx_dispatch_semaphore_wait(semaphore, timeout)) {
                    // Cancels the loop's increment, so the same round is tried again with the same
                    // time-out. In round 0 the counter drops to -1 for a moment, which is why it
                    // is signed.
                    --round;
                    continue;
                }
                const int now = ++inside;
                int seen = mostInside.load();
                // Raises the maximum without a lock. A failed exchange reloads `seen`, and the
                // loop ends once this thread has stored its count or another has stored one at
                // least as large.
                while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
                }
                ++passes;
                // The count must drop before the unit is returned. The other way round, a thread
                // let in by the signal could be counted together with this one, and the maximum
                // could read 4 with only 3 units.
                --inside;
                cxx_dispatch_semaphore_signal(semaphore);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(passes.load(), kThreads * kRounds);
    EXPECT_LE(mostInside.load(), kUnits);
    // Each successful wait was matched by one signal, so all units are back.
    EXPECT_EQ(semaphore->value(), kUnits);
}

using Chunk = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

TEST(DispatchApplyTest, SplitsTheRangeIntoChunks)
{
    struct Case
    {
        std::uint64_t begin;
        std::int32_t end;
        std::uint32_t chunks;
        std::set<Chunk> expected;
    };
    // Chunks are begin, end and chunk number. The size is the length divided by the chunk count,
    // rounded down, and the last chunk takes the rest: 5..15 in 4 gives size 2, so three chunks of
    // 2 and a last one of 4, from 11 to 15. With fewer indices than chunks, each index gets its
    // own. An end at or below the begin gives no chunk, and the signed end must not turn into a
    // huge unsigned number when it is negative.
    const Case cases[] = {
        {5, 15, 4, {{5, 7, 0}, {7, 9, 1}, {9, 11, 2}, {11, 15, 3}}},
        {0, 10, 4, {{0, 2, 0}, {2, 4, 1}, {4, 6, 2}, {6, 10, 3}}},
        {0, 3, 8, {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}}},
        {0, 8, 8, {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}, {4, 5, 4}, {5, 6, 5}, {6, 7, 6}, {7, 8, 7}}},
        {3, 4, 1, {{3, 4, 0}}},
        {0, 5, 0, {{0, 5, 0}}}, // no hardware thread count: one chunk
        {0, 0, 4, {}},
        {10, 5, 4, {}},
        {0, -4, 4, {}},
        {std::uint64_t(1) << 40, 5, 4, {}},
    };
    const cxx_dispatch_queue_t queue = concurrentQueue();
    for (const Case& c : cases) {
        std::mutex mutex;
        // A multiset keeps a chunk that was delivered twice. The set comparison below would hide
        // the repeat, but the size check after it would not.
        std::multiset<Chunk> seen;
        cxx_dispatch_apply_chunked(c.begin, c.end, c.chunks, queue,
                                   [&](std::uint64_t b, std::uint64_t e, std::uint64_t i) {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       seen.insert({b, e, i});
                                   });
        EXPECT_EQ(std::set<Chunk>(seen.begin(), seen.end()), c.expected) << c.begin << ".." << c.end;
        EXPECT_EQ(seen.size(), c.expected.size());
    }
}

TEST(DispatchApplyTest, CoversEveryIndexOnceWithTheMachinesChunkCount)
{
    const cxx_dispatch_queue_t queue = concurrentQueue();
    // One counter per index, starting at zero; atomic because chunks run at the same time, and a
    // count of 2 would reveal overlapping chunks.
    std::vector<std::atomic<int>> hits(1000);
    cxx_dispatch_apply(0, 1000, queue, [&hits](std::uint64_t b, std::uint64_t e, std::uint64_t) {
        for (std::uint64_t i = b; i < e; ++i)
            ++hits[i];
    });
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h == 1; }));
}

// A parallel loop inside a parallel loop on the same queue finishes, also with every worker busy
// in an outer chunk.
TEST(DispatchApplyTest, NestedLoopsOnOneQueueFinish)
{
    const cxx_dispatch_queue_t queue = concurrentQueue();
    std::atomic<std::uint64_t> sum{0};
    // The 16 outer chunks each start inner loops on the same queue. If a chunk merely blocked
    // until its inner loop was done, all workers could end up waiting for inner chunks that no
    // thread is left to run.
    cxx_dispatch_apply_chunked(0, 64, 16, queue, [&](std::uint64_t b, std::uint64_t e, std::uint64_t) {
        for (std::uint64_t outer = b; outer < e; ++outer)
            cxx_dispatch_apply_chunked(0, 100, 8, queue, [&](std::uint64_t ib, std::uint64_t ie, std::uint64_t) {
                for (std::uint64_t inner = ib; inner < ie; ++inner)
                    sum += outer * 100 + inner;
            });
    });
    // outer * 100 + inner takes each value from 0 to 6399 once, so the sum must be 6400 * 6399 / 2
    // = 20476800.
    std::uint64_t expected = 0;
    for (std::uint64_t v = 0; v < 6400; ++v)
        expected += v;
    EXPECT_EQ(sum.load(), expected);
}

// Every index runs once whatever the count and the helpers; without helpers all on the caller.
TEST(DispatchApplyTest, DynamicApplyRunsEveryIndexOnce)
{
    const cxx_dispatch_queue_t queue = concurrentQueue();
    for (const std::uint64_t count : {0u, 1u, 2u, 37u, 1000u}) {
        for (const std::uint32_t helpers : {0u, 1u, 3u, 64u}) {
            std::vector<std::atomic<int>> hits(count);
            std::atomic<bool> allOnCaller{true};
            const std::thread::id caller = std::this_thread::get_id();
            cxx_dispatch_apply_dynamic(count, helpers, queue, [&](std::uint64_t i) {
                // The checked access throws on an index outside the range, which matters most for
                // count 0, where no index is valid.
                ++hits.at(i);
                if (std::this_thread::get_id() != caller)
                    allOnCaller = false;
            });
            EXPECT_TRUE(std::all_of(hits.begin(), hits.end(),
                                    [](const std::atomic<int>& h) { return h == 1; }))
                << count << " indices, " << helpers << " helpers";
            // With helpers there is no claim about who ran what, as the caller may still be quick
            // enough to take each index itself.
            if (helpers == 0) {
                EXPECT_TRUE(allOnCaller) << count;
            }
        }
    }
    bool ran = false;
    cxx_dispatch_apply_dynamic(5, 2, cxx_dispatch_queue_t(), [&ran](std::uint64_t) { ran = true; });
    EXPECT_TRUE(ran); // no queue: the caller runs them
}

// With every worker of the queue held by other work the caller runs every index itself and
// returns; the helpers it asked for find nothing left once they start.
TEST(DispatchApplyTest, DynamicApplyDoesNotWaitForBusyWorkers)
{
    cxx_dispatch_queue_t queue = concurrentQueue();
    const std::size_t workers = queue->workerCount();
    ASSERT_GE(workers, 1u);
    Gate release;
    std::atomic<std::size_t> held{0};
    ASSERT_TRUE(holdEveryWorker(queue, release, held));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<bool> allOnCaller{true};
    cxx_dispatch_apply_dynamic(100, static_cast<std::uint32_t>(workers), queue,
                               [&](std::uint64_t) {
                                   ++calls;
                                   if (std::this_thread::get_id() != caller)
                                       allOnCaller = false;
                               });
    // A call that waited for its helpers could not get this far, because the gate is opened only
    // by the next statement.
    const bool returnedWhileHeld = held == workers; // the gate is still shut
    release.open();
    queue.reset(); // runs the late helpers, then joins the workers
    EXPECT_TRUE(returnedWhileHeld);
    // Checked after the queue is gone, so a late helper that still ran an index would be caught
    // here or by the call count.
    EXPECT_TRUE(allOnCaller);
    EXPECT_EQ(calls.load(), 100);
}

// Threads brought alongside take indices from the same counter; with the queue's workers held
// elsewhere they run every index, each once, and the call returns once they are done.
TEST(DispatchApplyTest, DynamicApplyTakesThreadsAlongside)
{
    cxx_dispatch_queue_t queue = concurrentQueue();
    Gate release;
    std::atomic<std::size_t> held{0};
    ASSERT_TRUE(holdEveryWorker(queue, release, held));
    std::mutex mutex;
    std::set<std::thread::id> alongside;
    // Holds one entry per index run, so its size must equal the number of indices even though few
    // distinct threads appear in it.
    std::multiset<std::thread::id> ranOn;
    std::vector<std::atomic<int>> hits(300);
    cxx_dispatch_apply_dynamic(
        hits.size(), 2, queue,
        [&](std::uint64_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            ++hits.at(i);
            std::lock_guard<std::mutex> lock(mutex);
            ranOn.insert(std::this_thread::get_id());
        },
        [&](const cxx_dispatch_helping& help) {
            // The helping object is a copyable callable; each thread runs its own copy, and both
            // draw from the same set of indices.
            std::thread a(help), b(help);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The ids must be read before the joins, since a joined std::thread reports an
                // empty id.
                alongside = {a.get_id(), b.get_id()};
            }
            a.join();
            b.join();
        });
    release.open();
    queue.reset();
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h == 1; }));
    ASSERT_EQ(ranOn.size(), hits.size());
    for (const std::thread::id& id : ranOn)
        EXPECT_EQ(alongside.count(id), 1u); // neither the caller nor a held worker
}

// Dynamic applies nested in the blocks of one on the same queue finish, also from its workers.
TEST(DispatchApplyTest, NestedDynamicAppliesFinish)
{
    const cxx_dispatch_queue_t queue = concurrentQueue();
    const auto helpers = static_cast<std::uint32_t>(queue->workerCount());
    std::atomic<std::uint64_t> sum{0};
    cxx_dispatch_apply_dynamic(64, helpers, queue, [&](std::uint64_t outer) {
        cxx_dispatch_apply_dynamic(100, helpers, queue,
                                   [&](std::uint64_t inner) { sum += outer * 100 + inner; });
    });
    std::uint64_t expected = 0;
    for (std::uint64_t v = 0; v < 6400; ++v)
        expected += v;
    EXPECT_EQ(sum.load(), expected);
    // And from a block running on one of the queue's workers.
    std::atomic<int> fromWorker{0};
    // The calling block occupies a worker while asking for as many helpers as the queue has
    // workers, so the apply must make progress on the calling thread.
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [&] {
        cxx_dispatch_apply_dynamic(50, helpers, queue, [&](std::uint64_t) { ++fromWorker; });
    });
    EXPECT_EQ(fromWorker.load(), 50);
}

TEST(DispatchApplyTest, SequentialApplyRunsIndicesOneAfterTheOther)
{
    const cxx_dispatch_queue_t queue = concurrentQueue();
    std::vector<std::uint64_t> order; // plain: each index starts after the previous one finished
    std::atomic<bool> allOnWorkers{true};
    cxx_dispatch_apply_sequential(50, queue, [&](std::uint64_t i) {
        // Stretches each block, so that indices run side by side would be likely to finish out of
        // order.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        order.push_back(i);
        // Unlike the dynamic apply without helpers, the blocks are expected on the queue's workers
        // and not on the calling thread.
        if (!queue->isCurrentWorker())
            allOnWorkers = false;
    });
    ASSERT_EQ(order.size(), 50u);
    for (std::uint64_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnWorkers);
    bool ran = false;
    // With a count of zero the call returns without running the block.
    cxx_dispatch_apply_sequential(0, queue, [&ran](std::uint64_t) { ran = true; });
    EXPECT_FALSE(ran);
}

} // namespace
