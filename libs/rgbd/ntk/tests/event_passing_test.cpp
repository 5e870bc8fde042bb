/*
 * Tests how ntk passes events, from its reference-counted pointer up to processing blocks with
 * threads of their own. The payloads are Frame objects whose shared live counter shows when a
 * pointer or queue lets one go. Events reach a listener through a broadcaster or a direct
 * newEvent() call, and are then taken out either by waitForNewEvent() or by the Qt event loop of
 * the owner's thread. Tests that rely on the Qt loop call qtApplication() first and pump it from
 * the test thread. The live counts are compared as absolute numbers, so a frame kept alive by one
 * test would upset the next.
 */
#include <ntk/thread/async_event_listener.h>
#include <ntk/thread/event_broadcaster.h>
#include <ntk/thread/event_processing_block.h>
#include <ntk/thread/event_processing_block_debugger.h>
#include <ntk/thread/sync_event_listener.h>
#include <ntk/utils/time.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// A payload that counts its live instances, to show when the queue releases one.
struct Frame : ntk::EventData
{
    // Atomic because sender threads create and release frames as well as the test thread.
    static std::atomic<int> live;
    explicit Frame(int i) : index(i) { ++live; }
    ~Frame() override { --live; }
    int index;
};
std::atomic<int> Frame::live{0};

// The returned pointer is the frame's sole holder, so a test that passes frame(n) straight into a
// call keeps no reference of its own.
ntk::Ptr<ntk::EventData> frame(int index)
{
    return ntk::Ptr<ntk::EventData>(new Frame(index));
}

// Gives -1 both for a null payload and for one that is not a Frame, which is why the tests number
// their frames from 1 up.
int indexOf(const ntk::Event& event)
{
    auto f = ntk::dynamicPtrCast<Frame>(event.data);
    return f ? f->index : -1;
}

QCoreApplication* qtApplication()
{
    // Static because QCoreApplication keeps referring to argc and argv for as long as it lives,
    // which here is beyond this call.
    static int argc = 1;
    static char name[] = "ntk_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    return QCoreApplication::instance();
}

TEST(PtrTest, CountsCopiesAndDeletesThroughVirtualDestructorOnce)
{
    ASSERT_EQ(Frame::live, 0);
    ntk::Ptr<ntk::EventData> null;
    EXPECT_EQ(null.useCount(), 0);
    {
        ntk::Ptr<Frame> owner(new Frame(7));
        EXPECT_EQ(owner.useCount(), 1);
        ntk::Ptr<ntk::EventData> base = owner;
        EXPECT_EQ(owner.useCount(), 2);
        auto back = ntk::dynamicPtrCast<Frame>(base);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->index, 7);
        EXPECT_EQ(owner.useCount(), 3);
        EXPECT_FALSE(ntk::dynamicPtrCast<ntk::EventProcessingBlockInOwnThreadDebugger>(null));

        // Copies and releases from several threads at once leave the count exact.
        std::vector<std::thread> threads;
        // Each of the 4 x 20000 rounds takes a reference and gives it back. A count that was not
        // updated atomically would lose some of these steps and end up off 3.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([base] {
                for (int i = 0; i < 20000; ++i) {
                    ntk::Ptr<ntk::EventData> copy = base;
                    ntk::Ptr<ntk::EventData> moved = std::move(copy);
                }
            });
        for (auto& t : threads)
            t.join();
        // The copies captured by the threads went with them, leaving owner, base and back.
        EXPECT_EQ(owner.useCount(), 3);

        owner.reset();
        back = nullptr;
        EXPECT_EQ(Frame::live, 1);
        EXPECT_EQ(base.useCount(), 1);
    }
    // The last holder was a Ptr<EventData>: Frame's destructor still ran.
    EXPECT_EQ(Frame::live, 0);
}

TEST(SyncEventListenerTest, NewestPayloadOfASenderTakesTheQueuedOnesPlace)
{
    // One entry is kept per sender. The queue goes from a:1 to a:1, b:2 and then to a:3, b:2, so a
    // busy sender can neither lengthen the queue nor lose its turn.
    ntk::EventBroadcaster a, b;
    ntk::SyncEventListener listener;
    listener.newEvent(&a, frame(1));
    listener.newEvent(&b, frame(2));
    listener.newEvent(&a, frame(3)); // replaces 1, ahead of b's event
    EXPECT_EQ(listener.queueSize(), 2);
    EXPECT_EQ(Frame::live, 2) << "the replaced payload is released at once";

    ntk::Event first = listener.waitForNewEvent(0);
    ntk::Event second = listener.waitForNewEvent(0);
    EXPECT_EQ(first.sender, &a);
    EXPECT_EQ(indexOf(first), 3);
    EXPECT_EQ(second.sender, &b);
    EXPECT_EQ(indexOf(second), 2);
    EXPECT_TRUE(listener.waitForNewEvent(0).isNull());

    // A null payload is an event too.
    listener.newEvent(&a, nullptr);
    // The sender shows that an entry was really queued; going by the missing payload alone, it
    // would look like a time-out.
    ntk::Event empty = listener.waitForNewEvent(0);
    EXPECT_EQ(empty.sender, &a);
    EXPECT_FALSE(empty.data);
}

TEST(SyncEventListenerTest, DisabledListenerDropsAndReturnsAtOnce)
{
    ntk::EventBroadcaster sender;
    ntk::SyncEventListener listener;
    listener.setEnabled(false);
    listener.newEvent(&sender, frame(1));
    EXPECT_EQ(Frame::live, 0);
    const uint64_t start = ntk::currentTimeMsecs();
    // -1 waits without limit on an enabled listener, so a disabled one has to return without
    // waiting at all.
    EXPECT_TRUE(listener.waitForNewEvent(-1).isNull());
    EXPECT_LT(ntk::currentTimeMsecs() - start, 50u);

    listener.setEnabled(true);
    listener.newEvent(&sender, frame(2));
    EXPECT_EQ(indexOf(listener.waitForNewEvent(0)), 2);
}

TEST(SyncEventListenerTest, WaitEndsOnEventTimeOutOrSetEnabled)
{
    ntk::EventBroadcaster sender;
    ntk::SyncEventListener listener;

    uint64_t start = ntk::currentTimeMsecs();
    EXPECT_TRUE(listener.waitForNewEvent(30).isNull());
    // One millisecond less than the wait is accepted, as the wait and the clock need not round
    // alike.
    EXPECT_GE(ntk::currentTimeMsecs() - start, 29u);

    std::thread producer([&] {
        ntk::sleepMsecs(20);
        listener.newEvent(&sender, frame(5));
    });
    EXPECT_EQ(indexOf(listener.waitForNewEvent(-1)), 5);
    producer.join();

    // setEnabled wakes a consumer that waits without limit; it gets an empty entry.
    std::atomic<bool> returned{false};
    std::thread consumer([&] {
        ntk::Event e = listener.waitForNewEvent(-1);
        EXPECT_TRUE(e.isNull());
        returned = true;
    });
    ntk::sleepMsecs(30);
    EXPECT_FALSE(returned);
    // On a loaded machine the consumer may not be waiting yet when the first wake-up comes:
    // repeat it until the wait ends (bounded, so a wait that never wakes fails the test).
    for (int i = 0; i < 2000 && !returned; ++i) {
        // The listener is enabled already; the call is repeated just for its wake-up. 2000 rounds
        // of 5 ms give the consumer about 10 s.
        listener.setEnabled(true);
        ntk::sleepMsecs(5);
    }
    EXPECT_TRUE(returned);
    // A real event frees a consumer that no wake-up reached, so that join() below can return and
    // the failure gets reported.
    if (!returned)
        listener.newEvent(&sender, frame(6));
    consumer.join();
}

TEST(EventBroadcasterTest, ListenersAreUniqueOrderedAndShareOnePayload)
{
    ntk::EventBroadcaster broadcaster;
    ntk::SyncEventListener first, second;

    // No listener: the payload is released with its last holder.
    broadcaster.broadcastEvent(frame(1));
    EXPECT_EQ(Frame::live, 0);

    broadcaster.addEventListener(&first);
    broadcaster.addEventListener(&second);
    broadcaster.addEventListener(&first);
    broadcaster.addEventListener(nullptr);
    // Neither the second add of the same listener nor the null pointer counts.
    EXPECT_EQ(broadcaster.listenerCount(), 2);
    ntk::SyncEventListener stranger;
    broadcaster.removeEventListener(&stranger);
    EXPECT_EQ(broadcaster.listenerCount(), 2);

    broadcaster.broadcastEvent(frame(2));
    EXPECT_EQ(Frame::live, 1) << "one payload, shared by both listeners";
    ntk::Event a = first.waitForNewEvent(0);
    ntk::Event b = second.waitForNewEvent(0);
    EXPECT_EQ(a.sender, &broadcaster);
    EXPECT_EQ(a.data.get(), b.data.get());

    broadcaster.removeEventListener(&first);
    broadcaster.broadcastEvent(frame(3));
    EXPECT_EQ(first.queueSize(), 0);
    EXPECT_EQ(indexOf(second.waitForNewEvent(0)), 3);

    // The listeners are declared after the broadcaster and so destroyed before it; they are
    // unregistered while they still exist.
    broadcaster.removeAllEventListeners();
    EXPECT_EQ(broadcaster.listenerCount(), 0);
}

// Records what it handles and how many posted Qt events it took.
class RecordingAsyncListener : public ntk::AsyncEventListener
{
public:
    // Needs no lock, since it is filled and read in the thread that runs the Qt event loop.
    std::vector<int> handled;
    int passes = 0;
    // Runs in the middle of a pass, which lets a test send further events while one is being
    // handled. May be left empty.
    std::function<void(int)> onHandle;

protected:
    void customEvent(QEvent* event) override
    {
        ntk::AsyncEventListener::customEvent(event);
        if (event->type() == ntk::EventBroadcasterUpdated::kType)
            ++passes;
    }
    void handleAsyncEvent(ntk::Event event) override
    {
        handled.push_back(indexOf(event));
        if (onHandle)
            onHandle(indexOf(event));
    }
};

// Uses up the whole time even when nothing is pending, so that a surplus pass or a late event
// still shows in the checks that follow.
void processEventsFor(int msecs)
{
    const uint64_t end = ntk::currentTimeMsecs() + uint64_t(msecs);
    while (ntk::currentTimeMsecs() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(AsyncEventListenerTest, OnePostedEventDrainsEverySender)
{
    qtApplication();
    RecordingAsyncListener listener;
    ntk::EventBroadcaster s1, s2, s3;
    std::thread sender([&] {
        listener.newEvent(&s1, frame(1));
        listener.newEvent(&s2, frame(2));
        listener.newEvent(&s3, frame(3));
        listener.newEvent(&s1, frame(4));
    });
    sender.join();
    EXPECT_TRUE(listener.handled.empty()) << "handled only in the owner's thread";
    processEventsFor(50);
    EXPECT_EQ(listener.passes, 1);
    // All four events were queued before the loop ran. Frame 4 took over the place of frame 1, as
    // both came from s1, hence 4, 2, 3 in a single pass.
    EXPECT_EQ(listener.handled, (std::vector<int>{4, 2, 3}));
}

TEST(AsyncEventListenerTest, EventArrivingWhileHandlingIsNotStranded)
{
    qtApplication();
    RecordingAsyncListener listener;
    ntk::EventBroadcaster s1, s2;
    // While the first event is handled, another sender's event arrives; no further event comes.
    listener.onHandle = [&](int index) {
        if (index == 1)
            listener.newEvent(&s2, frame(2));
    };
    listener.newEvent(&s1, frame(1));
    processEventsFor(50);
    EXPECT_EQ(listener.handled, (std::vector<int>{1, 2}));
    // Frame 2 came in after the first pass had begun, and a second Qt event was posted for it.
    EXPECT_EQ(listener.passes, 2);
}

TEST(AsyncEventListenerTest, ContinuousStreamEndsWithTheNewestEventHandled)
{
    qtApplication();
    RecordingAsyncListener listener;
    ntk::EventBroadcaster source;
    source.addEventListener(&listener);
    constexpr int kEvents = 300;
    std::thread sender([&] {
        for (int i = 1; i <= kEvents; ++i) {
            source.broadcastEvent(frame(i));
            if (i % 10 == 0)
                ntk::sleepMsecs(1);
        }
    });
    const uint64_t start = ntk::currentTimeMsecs();
    // Ends at the last frame or after 10 s, so a stranded final event fails the checks below
    // instead of hanging the test.
    while ((listener.handled.empty() || listener.handled.back() != kEvents)
           && ntk::currentTimeMsecs() - start < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    sender.join();
    processEventsFor(20);
    source.removeAllEventListeners();

    ASSERT_FALSE(listener.handled.empty());
    EXPECT_EQ(listener.handled.back(), kEvents);
    // Sorted and without equal neighbours means strictly rising: 3, 7, 300 passes, while 3, 3 or
    // 7, 3 does not. Gaps are fine, since a newer frame may replace one not yet handled.
    EXPECT_TRUE(std::is_sorted(listener.handled.begin(), listener.handled.end()));
    EXPECT_EQ(std::adjacent_find(listener.handled.begin(), listener.handled.end()), listener.handled.end());
    EXPECT_EQ(listener.queueSize(), 0);
}

TEST(FrameRateCounterTest, RefreshesOncePerSecond)
{
    ntk::FrameRateCounter meter;
    meter.tickAt(5000); // compares against 0: refreshes at once
    EXPECT_DOUBLE_EQ(meter.rate(), 1 * 1000.0 / 5000.0);
    for (int i = 1; i <= 19; ++i)
        meter.tickAt(5000 + 50 * uint64_t(i)); // up to 5950 ms: no refresh yet
    // Still the first value, 1 event in 5000 ms: only 950 ms have passed since the refresh, and
    // the 19 ticks count towards the next one.
    EXPECT_DOUBLE_EQ(meter.rate(), 0.2);
    meter.tickAt(6001); // 20 events in 1001 ms
    EXPECT_DOUBLE_EQ(meter.rate(), 20 * 1000.0 / 1001.0);
}

// Counts wake-ups of its loop; stops on request.
class PollingThread : public ntk::Thread
{
public:
    std::atomic<int> loops{0};
    // Stops the thread while loops and this class's run() still exist; in a base class destructor
    // it would be too late.
    ~PollingThread() override { stopAndWait(); }

protected:
    void run() override
    {
        // A stop request still set from an earlier run would end the loop before its first round.
        setStopRequested(false);
        while (!stopRequested()) {
            // Far longer than the time limits in the test, so a quick return must come from a
            // wake-up or a stop.
            waitMsecs(10000);
            ++loops;
        }
    }
};

TEST(ThreadTest, WakeUpAndStopReachASleepingThread)
{
    PollingThread thread;
    thread.stopAndWait(); // not running: nothing happens
    EXPECT_FALSE(thread.stopRequested());

    thread.start();
    ntk::sleepMsecs(20);
    EXPECT_EQ(thread.loops, 0);
    thread.wakeUp();
    const uint64_t start = ntk::currentTimeMsecs();
    while (thread.loops == 0 && ntk::currentTimeMsecs() - start < 5000)
        ntk::sleepMsecs(1);
    // One wake-up ends one wait; the loop is asleep again afterwards.
    EXPECT_EQ(thread.loops, 1);

    const uint64_t stopStart = ntk::currentTimeMsecs();
    thread.stopAndWait();
    EXPECT_TRUE(thread.isFinished());
    EXPECT_LT(ntk::currentTimeMsecs() - stopStart, 1000u);

    // A wake-up sent while nobody waits is kept for the next wait, and only for it.
    thread.waitMsecs(0);
    uint64_t waitStart = ntk::currentTimeMsecs();
    thread.waitMsecs(30);
    EXPECT_GE(ntk::currentTimeMsecs() - waitStart, 29u);
    thread.wakeUp();
    waitStart = ntk::currentTimeMsecs();
    thread.waitMsecs(5000);
    EXPECT_LT(ntk::currentTimeMsecs() - waitStart, 1000u);
}

class IdleBlock : public ntk::EventProcessingBlockInOwnThread
{
public:
    using ntk::EventProcessingBlockInOwnThread::EventProcessingBlockInOwnThread;
    ~IdleBlock() override { stopAndWait(); }

protected:
    void run() override
    {
        setStopRequested(false);
        // The wait has a time-out, so the stop request is looked at again even if no event
        // arrives.
        while (!stopRequested())
            waitForNewEvent(kEventWaitMsecs);
    }
};

TEST(EventProcessingBlockTest, DebuggerLivesFromFirstToLastBlock)
{
    using Debugger = ntk::EventProcessingBlockInOwnThreadDebugger;
    EXPECT_EQ(Debugger::instance(), nullptr);
    {
        IdleBlock first("first");
        EXPECT_EQ(first.name(), "first");
        EXPECT_NE(Debugger::instance(), nullptr);
        {
            IdleBlock second("second");
            // Blocks count from construction: the second one has not been started yet.
            EXPECT_EQ(Debugger::liveBlockCount(), 2);
            second.start();
            // An idle block stops within its wait time-out.
            ntk::sleepMsecs(10);
            const uint64_t start = ntk::currentTimeMsecs();
            second.stopAndWait();
            EXPECT_LT(ntk::currentTimeMsecs() - start, 1000u);
        }
        EXPECT_EQ(Debugger::liveBlockCount(), 1);
        EXPECT_NE(Debugger::instance(), nullptr);
    }
    EXPECT_EQ(Debugger::liveBlockCount(), 0);
    EXPECT_EQ(Debugger::instance(), nullptr);
}

TEST(EventDataDeathTest, CloningAPayloadWithoutCloneAborts)
{
    ntk::EventData data;
    // EXPECT_DEATH runs the call in a child process and looks for the text in its error output, so
    // the abort does not end the test run.
    EXPECT_DEATH(data.clone(), "cannot be cloned");
}

} // namespace
