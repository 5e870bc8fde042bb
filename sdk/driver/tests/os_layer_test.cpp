#include "driver/OsLayer.h"

#include "kvtest/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Polls `done` for up to `limitMs`.
template <typename Pred>
bool eventually(Pred done, int limitMs = 5000)
{
    const auto start = Clock::now();
    while (!done()) {
        if (msSince(start) > limitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(OsLayerEvent, WaitAfterSetReturnsAtOnceThenTimesOut)
{
    OS_LYRG_event event = OS_LYRG_createEvent();
    ASSERT_EQ(OS_LYRG_setEvent(event), 0);
    const auto start = Clock::now();
    EXPECT_EQ(OS_LYRG_waitEvent(event, 10000), 0);
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(OS_LYRG_waitEvent(event, 20), 1) << "the first wait must have cleared the flag";
    EXPECT_GE(msSince(start), 20);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        OS_LYRG_setEvent(event);
    });
    EXPECT_EQ(OS_LYRG_waitEvent(event, 10000), 0);
    setter.join();
    EXPECT_EQ(OS_LYRG_releaseEvent(event), 0);
}

TEST(OsLayerMutex, NullHandleFails)
{
    OS_LYRG_mutexT none;
    EXPECT_EQ(OS_LYRG_lockMutex(&none), 1);
    EXPECT_EQ(OS_LYRG_unlockMutex(&none), 1);
    EXPECT_EQ(OS_LYRG_releaseMutex(&none), 1);
    OS_LYRG_mutexT mutex;
    ASSERT_EQ(OS_LYRG_createMutex(&mutex), 0);
    EXPECT_EQ(OS_LYRG_lockMutex(&mutex), 0);
    EXPECT_EQ(OS_LYRG_unlockMutex(&mutex), 0);
    EXPECT_EQ(OS_LYRG_releaseMutex(&mutex), 0);
    EXPECT_EQ(mutex.handle, nullptr);
}

TEST(OsLayerQueue, FullQueueRefusesAtOnceAndSmallBufferLosesTheMessage)
{
    OS_LYRG_msgQueT que;
    que.maxMsgs = 2;
    ASSERT_EQ(OS_LYRG_createMsgQue(&que), 0);
    const char big[] = "a message of some length";
    EXPECT_EQ(OS_LYRG_sendMsg(&que, big, sizeof big), 0);
    EXPECT_EQ(OS_LYRG_sendMsg(&que, "xy", 3), 0);
    const auto start = Clock::now();
    EXPECT_EQ(OS_LYRG_sendMsg(&que, "z", 2), 1);
    EXPECT_LT(msSince(start), 1000);

    char small[8];
    std::uint32_t length = sizeof small;
    EXPECT_EQ(OS_LYRG_recvMsg(&que, small, &length, 100), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(OS_LYRG_msgCount(&que), 1u) << "the oversized message is gone";

    length = sizeof small;
    EXPECT_EQ(OS_LYRG_recvMsg(&que, small, &length, 100), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(small, "xy");

    length = sizeof small;
    EXPECT_EQ(OS_LYRG_recvMsg(&que, small, &length, 20), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(OS_LYRG_deleteMsgQue(&que), 0);
    EXPECT_EQ(que.queue, nullptr);
    EXPECT_EQ(OS_LYRG_sendMsg(&que, "z", 2), 1);
}

TEST(OsLayerQueue, DeleteWakesAWaitingReceiver)
{
    OS_LYRG_msgQueT que;
    que.maxMsgs = 4;
    ASSERT_EQ(OS_LYRG_createMsgQue(&que), 0);
    std::atomic<int> result{-1};
    OS_LYRG_msgQueImpl* impl = que.queue;
    std::thread receiver([&] {
        OS_LYRG_msgQueT view;
        view.queue = impl;
        char buffer[4];
        std::uint32_t length = sizeof buffer;
        result = OS_LYRG_recvMsg(&view, buffer, &length, 60000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    EXPECT_EQ(OS_LYRG_deleteMsgQue(&que), 0);
    receiver.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_LT(msSince(start), 30000);
}

TEST(OsLayerClock, DeltaMsec)
{
    struct Case
    {
        std::uint32_t sec;
        std::uint16_t msec;
        std::uint32_t nowSec;
        std::uint16_t nowMsec;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {5, 900, 7, 100, 1200},
        {5, 100, 5, 350, 250},
        {9, 0, 5, 0, 0},          // a reading from the future
        {0, 0, 70, 0, 70000 % 65536}, // modulo 65,536
    };
    for (const Case& c : cases)
        EXPECT_EQ(OS_LYRG_deltaMsecAt(c.sec, c.msec, c.nowSec, c.nowMsec), c.expected)
            << c.sec << "." << c.msec << " at " << c.nowSec << "." << c.nowMsec;

    std::uint32_t sec = 0;
    std::uint16_t msec = 0;
    OS_LYRG_getTime(&sec, &msec);
    EXPECT_LT(msec, 1000);
    OS_LYRG_usleep(30000);
    EXPECT_GE(OS_LYRG_deltaMsec(sec, msec), 29);
}

TEST(OsLayerThread, NullParametersAndSelfJoinFail)
{
    EXPECT_THROW(OS_LYRG_createThread(nullptr), std::runtime_error);
    OS_LYRG_threadParams params;
    EXPECT_THROW(OS_LYRG_createThread(&params), std::runtime_error);

    struct Self
    {
        OS_LYRG_threadT* thread = nullptr;
        std::atomic<bool> ready{false};
        int result = 0;
    } self;
    params.func = [](void* arg) {
        auto* s = static_cast<Self*>(arg);
        while (!s->ready.load())
            std::this_thread::yield();
        s->result = OS_LYRG_waitForThread(s->thread);
        return 0;
    };
    params.param = &self;
    self.thread = OS_LYRG_createThread(&params);
    self.ready = true;
    EXPECT_EQ(OS_LYRG_waitForThread(self.thread), 0);
    EXPECT_EQ(self.result, EDEADLK);
}

struct TimerProbe
{
    std::atomic<int> calls{0};
};

void countCall(void* arg)
{
    ++static_cast<TimerProbe*>(arg)->calls;
}

TEST(OsLayerTimer, OneShotFiresOnce)
{
    TimerProbe probe;
    OS_LYRG_timerT timer;
    timer.funcCb = countCall;
    timer.argP = &probe;
    timer.firstExpiry = {0, 500000000};
    const auto start = Clock::now();
    ASSERT_EQ(OS_LYRG_setTimer(&timer), 0);
    ASSERT_TRUE(eventually([&] { return probe.calls.load() > 0; }));
    EXPECT_GE(msSince(start), 490);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_EQ(OS_LYRG_cancelTimer(&timer), 0);
}

TEST(OsLayerTimer, PeriodicRepeatsUntilCancelled)
{
    TimerProbe probe;
    OS_LYRG_timerT timer;
    timer.funcCb = countCall;
    timer.argP = &probe;
    timer.firstExpiry = {1, 0};
    timer.interval = {1, 0};
    ASSERT_EQ(OS_LYRG_setTimer(&timer), 0);
    ASSERT_TRUE(eventually([&] { return probe.calls.load() >= 2; }, 20000));
    EXPECT_EQ(OS_LYRG_cancelTimer(&timer), 0);
    const int calls = probe.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(probe.calls.load(), calls);
}

class OsLayerTimerStop : public ::testing::TestWithParam<bool>
{
};

// Cancelling, or setting the record anew (here with neither delay nor period), waits for a
// callback in progress.
TEST_P(OsLayerTimerStop, WaitsForACallbackInProgress)
{
    const bool bySet = GetParam();
    struct Slow
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
    } slow;
    OS_LYRG_timerT timer;
    timer.funcCb = [](void* arg) {
        auto* s = static_cast<Slow*>(arg);
        s->entered = true;
        while (!s->release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->finished = true;
    };
    timer.argP = &slow;
    timer.firstExpiry = {0, 1000000};
    timer.interval = {0, 1000000};
    ASSERT_EQ(OS_LYRG_setTimer(&timer), 0);
    ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));

    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        if (bySet) {
            timer.firstExpiry = {};
            timer.interval = {};
            OS_LYRG_setTimer(&timer);
        } else {
            OS_LYRG_cancelTimer(&timer);
        }
        cancelled = true;
        EXPECT_TRUE(slow.finished.load()) << "cancel returned while the callback still ran";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(cancelled.load());
    slow.release = true;
    canceller.join();
    EXPECT_TRUE(cancelled.load());
}

INSTANTIATE_TEST_SUITE_P(Stops, OsLayerTimerStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SetTimer" : "CancelTimer"; });

TEST(OsLayerTimer, CancelFromInsideTheCallbackOnlyMarksIt)
{
    struct Self
    {
        OS_LYRG_timerT timer;
        std::atomic<int> calls{0};
    } self;
    self.timer.funcCb = [](void* arg) {
        auto* s = static_cast<Self*>(arg);
        OS_LYRG_cancelTimer(&s->timer);
        ++s->calls; // after the cancel, so that the test sees the record's last change
    };
    self.timer.argP = &self;
    self.timer.firstExpiry = {0, 1000000};
    self.timer.interval = {0, 1000000};
    ASSERT_EQ(OS_LYRG_setTimer(&self.timer), 0);
    ASSERT_TRUE(eventually([&] { return self.calls.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(self.calls.load(), 1);
}

TEST(OsLayerRatelimit, SummarisesAFloodOncePerInterval)
{
    kvtest::LogCapture log;
    LOGG_ratelimitT record;
    std::strcpy(record.text, "frame dropped\nsecond line");
    std::uint32_t now = 100000;
    record.count++;
    LOGG_ratelimitAt(LOG_ERROR_E, "streamCb", &record, 100, now);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("streamCb: frame dropped [x1]"), std::string::npos) << log.lines()[0];
    EXPECT_EQ(log.lines()[0].find("second line"), std::string::npos);
    EXPECT_EQ(record.count, 0u);

    for (int i = 0; i < 49; ++i) {
        record.count++;
        LOGG_ratelimitAt(LOG_ERROR_E, "streamCb", &record, 100, now + 1 + std::uint32_t(i) * 2);
    }
    EXPECT_EQ(log.lines().size(), 1u);
    LOGG_ratelimitAt(LOG_ERROR_E, "streamCb", &record, 100, now + 101);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[1].find("[x49]"), std::string::npos) << log.lines()[1];
    EXPECT_EQ(record.count, 0u);

    LOGG_ratelimitAt(LOG_ERROR_E, "streamCb", &record, -1, now + 100000);
    EXPECT_EQ(log.lines().size(), 2u);
}

} // namespace
