// The tracking transition log: entries in the order they were appended, each with its time and
// kind, and appends from several threads that all arrive.

#include "engine/backend/TrackingTransitionLog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using bv::TrackingTransitionLog;

TEST(TrackingTransitionLog, KeepsEntriesInAppendOrder)
{
    // The log is held through a shared_ptr from create(), and a new one starts with no entries.
    const std::shared_ptr<TrackingTransitionLog> log = TrackingTransitionLog::create();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->size(), 0u);
    log->append(12.5, TrackingTransitionLog::kTracked);
    log->append(13.25, TrackingTransitionLog::kLost);
    log->append(11.0, TrackingTransitionLog::kTracked); // not sorted: kept as given

    // The kinds below are compared with plain 1 and 2, which pins the numeric values of kTracked
    // and kLost as well as the order.
    const std::vector<TrackingTransitionLog::Entry> entries = log->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_DOUBLE_EQ(entries[0].time, 12.5);
    EXPECT_EQ(entries[0].kind, 1);
    EXPECT_DOUBLE_EQ(entries[1].time, 13.25);
    EXPECT_EQ(entries[1].kind, 2);
    EXPECT_DOUBLE_EQ(entries[2].time, 11.0);
    EXPECT_EQ(entries[2].kind, 1);
}

TEST(TrackingTransitionLog, AppendsFromSeveralThreadsAllArrive)
{
    const std::shared_ptr<TrackingTransitionLog> log = TrackingTransitionLog::create();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // Thread t appends the times t * 500 to t * 500 + 499, so thread 2 writes 1000 to
            // 1499. The ranges do not overlap, which lets the time alone tell later which thread
            // an entry came from.
            for (int i = 0; i < kPerThread; ++i)
                log->append(t * kPerThread + i, t % 2 ? TrackingTransitionLog::kLost : TrackingTransitionLog::kTracked);
        });
    // A reader meanwhile sees a consistent prefix.
    size_t seen = 0;
    while (seen < size_t(kThreads * kPerThread)) {
        const size_t now = log->entries().size();
        // Two reads may find the same count, so equality passes; a smaller count would mean
        // entries had vanished.
        ASSERT_GE(now, seen);
        seen = now;
        if (seen == size_t(kThreads * kPerThread))
            break;
        std::this_thread::yield();
    }
    // The last entry can be visible before its thread has returned, and destroying a joinable
    // std::thread ends the program.
    for (std::thread& thread : threads)
        thread.join();

    std::vector<int> perThread(kThreads, 0);
    for (const TrackingTransitionLog::Entry& entry : log->entries()) {
        // Time 1499 gives 1499 / 500 = 2, an even thread, hence kind 1. The bounds are checked
        // before t indexes perThread.
        const int t = int(entry.time) / kPerThread;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(entry.kind, t % 2 ? 2 : 1);
        ++perThread[t];
    }
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kPerThread));
}
