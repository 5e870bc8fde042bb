#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/DispatchQueue.h"
#include "base/threads/ThreadName.h"
#include "base/threads/ThreadPool.h"

#include <cpuaffinity/ScopedCpuAffinity.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Share = std::tuple<std::int64_t, std::int64_t>; // [begin, end)

TEST(ThreadPoolTest, RangeRunGivesEachWorkerOneShare)
{
    struct Case
    {
        int workers;
        std::int32_t begin;
        std::int32_t end;
        std::vector<Share> expected; // by worker index
    };
    const Case cases[] = {
        {4, 0, 10, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {4, 0, 2, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
        {4, 0, 8, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {3, 5, 5, {{5, 5}, {5, 5}, {5, 5}}},
        {2, -3, 4, {{-3, 1}, {1, 4}}},
        {1, 7, 1000, {{7, 1000}}},
        {3, 10, 0, {{0, 0}, {0, 0}, {0, 0}}}, // reversed range: all empty
    };
    for (const Case& c : cases) {
        const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("ranges", c.workers);
        ASSERT_EQ(pool->threadCount(), c.workers);
        std::mutex mutex;
        std::map<std::int64_t, Share> shares;
        std::map<std::int64_t, int> calls;
        pool->enqueue(c.begin, c.end, [&](std::int64_t worker, std::int64_t b, std::int64_t e) {
            std::lock_guard<std::mutex> lock(mutex);
            shares[worker] = {b, e};
            ++calls[worker];
        });
        ASSERT_EQ(shares.size(), c.expected.size()) << c.begin << ".." << c.end;
        for (int i = 0; i < c.workers; ++i) {
            EXPECT_EQ(shares[i], c.expected[static_cast<std::size_t>(i)]) << "worker " << i << " of " << c.begin << ".." << c.end;
            EXPECT_EQ(calls[i], 1);
        }
    }
}

TEST(ThreadPoolTest, IndexRunCallsEachIndexOnce)
{
    struct Case
    {
        std::int32_t begin;
        std::int32_t end;
        std::vector<int> expected; // indices, sorted
    };
    std::vector<int> hundred(100);
    for (int i = 0; i < 100; ++i)
        hundred[static_cast<std::size_t>(i)] = i + 20;
    const Case cases[] = {
        {5, 5, {}},
        {20, 120, hundred},
        {0, 1, {0}},
        {9, 3, {}},
        {-5, 5, {}},  // indices are unsigned
        {0, -1, {}},  // never a run over the whole unsigned range
    };
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("indices", 4);
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<int> seen;
        pool->enqueueBatch(c.begin, c.end, [&](std::uint64_t index) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(static_cast<int>(index));
        });
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.expected) << c.begin << ".." << c.end;
    }
}

// Each index runs once whether or not another one throws; the caller sees the failure of the
// lowest failing index, and without a pool (or with one index) the indices run in order.
TEST(ThreadPoolTest, EachIndexRunsAndTheLowestFailureIsRaised)
{
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("each", 4);
    struct Case
    {
        bv::ThreadPool* pool;
        std::int32_t count;
        std::vector<int> failing;
        std::vector<int> expectedRun; // sorted for the pool, in call order without one
        int expectedFailure;          // -1: none
    };
    const Case cases[] = {
        {pool.get(), 8, {}, {0, 1, 2, 3, 4, 5, 6, 7}, -1},
        {pool.get(), 8, {5, 3}, {0, 1, 2, 3, 4, 5, 6, 7}, 3},
        {pool.get(), 1, {}, {0}, -1},
        {pool.get(), 0, {}, {}, -1},
        {nullptr, 4, {}, {0, 1, 2, 3}, -1},
        {nullptr, 4, {2}, {0, 1, 2}, 2}, // in order: the indices after a failure do not run
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<int> run;
        int failure = -1;
        try {
            bv::runEachIndex(c.pool, c.count, [&](std::int32_t i) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    run.push_back(i);
                }
                if (std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end())
                    throw i;
            });
        } catch (int i) {
            failure = i;
        }
        if (c.pool)
            std::sort(run.begin(), run.end());
        EXPECT_EQ(run, c.expectedRun) << c.count << (c.pool ? " on the pool" : " inline");
        EXPECT_EQ(failure, c.expectedFailure) << c.count << (c.pool ? " on the pool" : " inline");
    }
}

// Index runs too short for every worker to wake: the caller takes the indices, withdraws the
// shares of the workers still asleep and returns. Range runs in between need every worker again,
// so a withdrawn share left behind, or a worker counted twice, shows up as a missed, repeated or
// hanging share.
TEST(ThreadPoolTest, ShortIndexRunsLeaveEveryWorkerReadyForTheNextRun)
{
    constexpr int kWorkers = 6;
    constexpr int kRounds = 2000;
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("short runs", kWorkers);
    for (int round = 0; round < kRounds; ++round) {
        const int indices = 1 + round % 3;
        std::vector<std::atomic<int>> calls(static_cast<std::size_t>(indices));
        pool->enqueueBatch(0, indices, [&](std::uint64_t index) { ++calls[index]; });
        for (int i = 0; i < indices; ++i)
            ASSERT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "round " << round << " index " << i;
        if (round % 10 != 0)
            continue;
        std::vector<std::atomic<int>> shares(kWorkers);
        pool->enqueue(0, kWorkers, [&](std::int64_t worker, std::int64_t, std::int64_t) {
            ++shares[static_cast<std::size_t>(worker)];
        });
        for (int w = 0; w < kWorkers; ++w)
            ASSERT_EQ(shares[static_cast<std::size_t>(w)].load(), 1) << "round " << round << " worker " << w;
    }
}

TEST(ThreadPoolTest, WorkersAreNamedAfterThePool)
{
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("seriaMCC", 2);
    std::mutex mutex;
    std::map<std::int64_t, std::string> names;
    pool->enqueue(0, 2, [&](std::int64_t worker, std::int64_t, std::int64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        names[worker] = bv::currentThreadName();
    });
    EXPECT_EQ(names[0], "seriaMCC 0");
    EXPECT_EQ(names[1], "seriaMCC 1");
}

TEST(ThreadPoolTest, CountOfZeroOrLessMeansHardwareThreads)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof allowed, &allowed), 0);
    EXPECT_EQ(bv::hardwareThreadCount(), static_cast<unsigned>(CPU_COUNT(&allowed)));
    const int expected = static_cast<int>(std::max(1u, bv::hardwareThreadCount()));
    EXPECT_EQ(bv::ThreadPool::create("all", 0)->threadCount(), expected);
    EXPECT_EQ(bv::ThreadPool::create("all", -3)->threadCount(), expected);
}

// Under taskset or a container's CPU set the pools and parallel loops count only the CPUs the
// process may use, whatever the machine has.
TEST(ThreadPoolTest, DefaultCountFollowsTheProcessAffinity)
{
    const testaffinity::ScopedCpuAffinity two(2);
    if (!two.narrowed())
        GTEST_SKIP() << "the process may use fewer than two CPUs";
    EXPECT_EQ(bv::hardwareThreadCount(), 2u);
    EXPECT_EQ(bv::ThreadPool::create("two", 0)->threadCount(), 2);

    const cxx_dispatch_queue_t queue = cxx_dispatch_queue_create("apply", cxx_dispatch_queue_attr_serial(), nullptr);
    std::mutex mutex;
    std::set<std::uint64_t> chunks;
    cxx_dispatch_apply(0, 1000, queue, [&](std::uint64_t, std::uint64_t, std::uint64_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.insert(index);
    });
    EXPECT_EQ(chunks, (std::set<std::uint64_t>{0, 1}));
}

// A job that starts a run of its own pool gets it done on the calling worker.
TEST(ThreadPoolTest, NestedRunFromAJobCompletes)
{
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("nested", 3);
    std::atomic<long> sum{0};
    pool->enqueue(0, 3, [&](std::int64_t, std::int64_t b, std::int64_t e) {
        for (std::int64_t outer = b; outer < e; ++outer) {
            pool->enqueueBatch(0, 10, [&](std::uint64_t inner) { sum += static_cast<long>(outer * 10 + static_cast<long>(inner)); });
            pool->enqueue(0, 0, [](std::int64_t, std::int64_t, std::int64_t) {});
        }
    });
    EXPECT_EQ(sum.load(), 435); // 0 + 1 + ... + 29
}

// The caller takes indices of its own index run: with one worker, index 0 waits until index 1
// has run, which only another thread can do. Without the caller's help the wait gives up (a
// fail-safe that a passing run never reaches) and the test fails instead of hanging.
TEST(ThreadPoolTest, CallerTakesPartInItsIndexRun)
{
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("helped", 1);
    std::mutex mutex;
    std::condition_variable changed;
    bool secondRan = false;
    bool waitedInVain = false;
    std::set<std::thread::id> threads;
    pool->enqueueBatch(0, 2, [&](std::uint64_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (index == 1) {
            secondRan = true;
            changed.notify_all();
            return;
        }
        waitedInVain = !changed.wait_for(lock, std::chrono::seconds(60), [&] { return secondRan; });
    });
    EXPECT_FALSE(waitedInVain);
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);

    // Runs a job starts from the helping caller run inline, also when the caller is itself
    // another pool's worker or helper; every index still runs once.
    const bv::ThreadPool::Ptr outer = bv::ThreadPool::create("outer", 2);
    std::atomic<long> sum{0};
    outer->enqueueBatch(0, 6, [&](std::uint64_t o) {
        pool->enqueueBatch(0, 4, [&](std::uint64_t i) {
            pool->enqueueBatch(0, 3, [&](std::uint64_t j) { sum += long(o * 100 + i * 10 + j); });
            pool->enqueue(0, 2, [&](std::int64_t, std::int64_t b, std::int64_t e) {
                sum += long(e - b) * 1000;
            });
        });
    });
    // Every (o, i, j) once, and each inner range run's two shares.
    long expected = 0;
    for (long o = 0; o < 6; ++o)
        for (long i = 0; i < 4; ++i) {
            for (long j = 0; j < 3; ++j)
                expected += o * 100 + i * 10 + j;
            expected += 2 * 1000;
        }
    EXPECT_EQ(sum.load(), expected);
}

// Several threads share one pool; runs queue on each other and every index is covered exactly
// once per run. Bounded to a fraction of a second; meant for TSan.
TEST(ThreadPoolStressTest, RunsFromSeveralThreadsStayExact)
{
    constexpr int kCallers = 3;
    constexpr int kRuns = 150;
    constexpr int kIndices = 257;
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("stress", 4);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            std::vector<std::atomic<int>> hits(kIndices);
            for (int run = 0; run < kRuns; ++run) {
                for (std::atomic<int>& hit : hits)
                    hit = 0;
                if ((run + c) % 2) {
                    pool->enqueueBatch(0, kIndices, [&hits](std::uint64_t i) { ++hits[i]; });
                } else {
                    pool->enqueue(0, kIndices, [&hits](std::int64_t, std::int64_t b, std::int64_t e) {
                        for (std::int64_t i = b; i < e; ++i)
                            ++hits[static_cast<std::size_t>(i)];
                    });
                }
                if (!std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h == 1; }))
                    ++failures;
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
