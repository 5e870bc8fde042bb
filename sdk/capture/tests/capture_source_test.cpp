// The start and stop machine of capture sources, their events and delivery counting.

#include "capture/CaptureSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// The control queue, run by hand.
struct ManualQueue {
    // Blocks wait here until runAll, which lets a test act between the request for a start and the
    // start itself.
    std::deque<std::function<void()>> blocks;
    KV::CaptureSource::ControlQueue poster()
    {
        // The poster keeps a pointer to this queue, so the queue must outlive the source. The
        // tests declare it first, and it is therefore destroyed last.
        return [this](std::function<void()> block) { blocks.push_back(std::move(block)); };
    }
    void runAll()
    {
        while (!blocks.empty()) {
            // The block leaves the queue before it runs, so a block that posts another one does
            // not disturb the loop, and the new one runs in the same call.
            auto block = std::move(blocks.front());
            blocks.pop_front();
            block();
        }
    }
};

// A source whose start answer is chosen and whose stop can be held at a gate.
class ScriptedSource : public KV::CaptureSource {
public:
    using KV::CaptureSource::CaptureSource;
    // The stop has to finish here, while this class's gate and its stopStreamingNow still exist.
    // In the base destructor a virtual call would no longer reach them.
    ~ScriptedSource() override { stopStreaming(true); }

    bool startAnswer = true;
    int starts = 0;
    int stops = 0;
    std::vector<KV::CaptureSessionEventId> events;

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool holdStop = false;
    bool stopEntered = false;

    bool startStreamingNow() override
    {
        // Counts attempts, including those that answer false.
        ++starts;
        return startAnswer;
    }
    void stopStreamingNow() override
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ++stops;
        stopEntered = true;
        gateChanged.notify_all();
        // Waiting gives up the mutex, so release can get in and open the gate. With holdStop false
        // the wait returns at once.
        gateChanged.wait(lock, [&] { return !holdStop; });
    }
    bool initialize() override { return true; }
    bool reboot() override { return true; }
    void release()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        holdStop = false;
        gateChanged.notify_all();
    }
    void addDispatcherForTest(std::shared_ptr<KV::Dispatcher> d) { addDispatcher(std::move(d)); }
};

std::shared_ptr<ScriptedSource> makeSource(ManualQueue& queue)
{
    auto source = std::make_shared<ScriptedSource>(queue.poster());
    // Captures a plain pointer because a shared_ptr would make the source keep itself alive for as
    // long as it holds the callback.
    source->setEventCallback([s = source.get()](KV::CaptureSessionEventId e) { s->events.push_back(e); });
    return source;
}

TEST(CaptureSource, StartsOnceAndStopsBackToIdle)
{
    ManualQueue queue;
    auto source = makeSource(queue);
    source->stopStreaming(true); // idle: the stop operation is not called
    EXPECT_EQ(source->stops, 0);

    EXPECT_TRUE(source->startStreaming(nullptr));
    // A repeated start is accepted but posts nothing, so one block remains and the start operation
    // runs once.
    EXPECT_TRUE(source->startStreaming(nullptr));
    EXPECT_EQ(queue.blocks.size(), 1u);
    queue.runAll();
    EXPECT_TRUE(source->running());
    source->stopStreaming(true);
    EXPECT_EQ(source->stops, 1);
    EXPECT_FALSE(source->running());
    EXPECT_FALSE(source->startRequested());
    EXPECT_FALSE(source->stopRequested());
    // The finished stop cleared both request flags. That is why this start posts a new block,
    // where the repeated one above did not.
    EXPECT_TRUE(source->startStreaming(nullptr));
    EXPECT_EQ(queue.blocks.size(), 1u);
    queue.runAll();
    EXPECT_EQ(source->starts, 2);
}

TEST(CaptureSource, FailedStartClearsTheRequestAndReportsError)
{
    ManualQueue queue;
    auto source = makeSource(queue);
    auto dispatcher = std::make_shared<KV::BackgroundDispatcher>();
    source->addDispatcherForTest(dispatcher);
    source->startAnswer = false;
    ASSERT_TRUE(source->startStreaming(nullptr));
    // Dispatchers are started by startStreaming itself, before the queued block runs. A failing
    // start operation must therefore stop them again, as checked below.
    EXPECT_TRUE(dispatcher->running());
    queue.runAll();
    EXPECT_FALSE(source->running());
    EXPECT_FALSE(source->startRequested());
    EXPECT_FALSE(dispatcher->running());
    // Comparing the whole list also shows that the failed start reported no other event.
    EXPECT_EQ(source->events, (std::vector<KV::CaptureSessionEventId>{KV::CaptureSessionEventError}));
    // A later start tries again, its dispatchers with it.
    source->startAnswer = true;
    ASSERT_TRUE(source->startStreaming(nullptr));
    queue.runAll();
    EXPECT_TRUE(source->running());
    EXPECT_TRUE(dispatcher->running());
    source->stopStreaming(true);
}

TEST(CaptureSource, StartWithdrawnByAStopStartsNothing)
{
    ManualQueue queue;
    auto source = makeSource(queue);
    ASSERT_TRUE(source->startStreaming(nullptr));
    source->stopStreaming(true);
    // The stop operation runs although the start operation has not: a pending request is enough to
    // make the source count as not idle.
    EXPECT_EQ(source->stops, 1);
    queue.runAll(); // the start block runs after the stop
    EXPECT_EQ(source->starts, 0);
    EXPECT_FALSE(source->running());
    EXPECT_FALSE(source->startRequested());
    // A new start is not disturbed by the old block.
    ASSERT_TRUE(source->startStreaming(nullptr));
    queue.runAll();
    EXPECT_TRUE(source->running());
    EXPECT_EQ(source->starts, 1);
}

TEST(CaptureSource, DispatcherThatCannotStartFailsTheStart)
{
    ManualQueue queue;
    auto source = makeSource(queue);
    auto dispatcher = std::make_shared<KV::BackgroundDispatcher>();
    // Running it beforehand makes the source's own attempt to start it return false.
    ASSERT_TRUE(dispatcher->start()); // a second start fails
    source->addDispatcherForTest(dispatcher);
    EXPECT_FALSE(source->startStreaming(nullptr));
    // The dispatchers are tried before anything is posted, so a failure leaves no block behind
    // that could start the source later.
    EXPECT_TRUE(queue.blocks.empty());
    EXPECT_FALSE(source->startRequested());
    dispatcher->stop();
}

TEST(CaptureSource, BackgroundStopThenWaitingStops)
{
    ManualQueue queue;
    auto source = makeSource(queue);
    ASSERT_TRUE(source->startStreaming(nullptr));
    queue.runAll();
    // Must be set before the stop is asked for, or the stop operation would pass straight through
    // the gate.
    source->holdStop = true;
    source->stopStreaming(false); // returns while the stop operation is held
    {
        std::unique_lock<std::mutex> lock(source->gateMutex);
        // Waits until the stop operation has been entered, so the checks below meet a stop in
        // progress and not one still about to begin.
        source->gateChanged.wait(lock, [&] { return source->stopEntered; });
    }
    EXPECT_TRUE(source->stopRequested());
    EXPECT_FALSE(source->startStreaming(nullptr)); // no start during a stop

    std::atomic<int> returned{0};
    std::thread first([&] { source->stopStreaming(true); ++returned; });
    std::thread second([&] { source->stopStreaming(true); ++returned; });
    EXPECT_EQ(returned, 0); // both wait for the held stop
    // The joins below would hang without this. The waiting callers share the stop already under
    // way, so the stop operation has still run only once.
    source->release();
    first.join();
    second.join();
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(source->stops, 1);
    EXPECT_FALSE(source->stopRequested());
    EXPECT_FALSE(source->running());
}

TEST(CaptureSource, WaitForDeliveryAcknowledgesEachDelivery)
{
    ManualQueue queue;
    auto source = makeSource(queue);
    ASSERT_TRUE(source->startStreaming(nullptr));
    queue.runAll();
    // The reader may reach its wait before or after the signal. One acknowledged delivery is
    // expected either way.
    std::thread reader([&] { source->waitForDelivery(); });
    source->signalDelivered();
    reader.join();
    EXPECT_EQ(source->acknowledgedCount(), 1u);
    // A stop in progress ends a wait for a delivery that never comes.
    source->holdStop = true;
    source->stopStreaming(false);
    {
        std::unique_lock<std::mutex> lock(source->gateMutex);
        source->gateChanged.wait(lock, [&] { return source->stopEntered; });
    }
    // Called on the test's own thread with no signal to come, so the test hangs if the stop does
    // not end the wait. The count stays at 1 because nothing was delivered.
    source->waitForDelivery();
    EXPECT_EQ(source->acknowledgedCount(), 1u);
    source->release();
    // Waits for the background stop to finish before the source is destroyed.
    source->stopStreaming(true);
}

TEST(CaptureSource, EventNamesAndDriverStates)
{
    // 14 lies between known numbers and must still give "Unknown", as must 0 and 20 at the edges.
    const struct {
        int32_t value;
        const char* name;
    } names[] = {{1, "Connected"}, {5, "Error"}, {12, "FW Update"}, {14, "Unknown"},
                 {16, "End of File"}, {19, "Detected"}, {20, "Unknown"}, {0, "Unknown"}};
    for (const auto& n : names)
        EXPECT_STREQ(KV::captureSessionEventName(n.value), n.name) << n.value;
    // Each pair is a driver state and its event. The two numberings differ, so a state cannot be
    // passed on as an event: state 4 gives event 5, which the table above names "Error", and state
    // 9 gives 0.
    const int32_t states[][2] = {{1, 2}, {2, 1}, {3, 4}, {4, 5}, {5, 7}, {6, 8}, {7, 9}, {8, 15}, {9, 0}};
    for (const auto& s : states)
        EXPECT_EQ(KV::sessionEventFromDriverState(s[0]), s[1]) << s[0];
}

} // namespace
