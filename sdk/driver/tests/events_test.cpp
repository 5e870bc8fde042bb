#include "driver/Events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace KelvoraCore::Events;

void signal(const RecurringEvent& event)
{
    SyncPoint::Lock lock(event.syncPoint().mutex());
    event.signal(lock);
}

TEST(SyncPointEvents, ListenerSeesEachBurstOnce)
{
    SyncPoint sync;
    RecurringEvent event(sync);
    signal(event);
    signal(event);
    EventListener listener(event);
    EXPECT_FALSE(listener.waitForEvent(0)) << "firings before the listener existed";
    signal(event);
    EXPECT_TRUE(listener.waitForEvent(0));
    EXPECT_FALSE(listener.waitForEvent(0));
    signal(event);
    signal(event);
    EXPECT_TRUE(listener.waitForEvent(-1)) << "a negative wait returns at once after a firing";
    EXPECT_FALSE(listener.waitForEvent(0));
}

TEST(SyncPointEvents, WaitForTimesOutWithoutSignal)
{
    SyncPoint sync;
    RecurringEvent event(sync);
    EventListener listener(event);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.waitForEvent(33));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(33));
}

TEST(SyncPointEvents, WaiterWakesOnSignalFromAnotherThread)
{
    SyncPoint sync;
    RecurringEvent event(sync);
    EventListener listener(event);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        signal(event);
    });
    EXPECT_TRUE(listener.waitForEvent(-1));
    signaller.join();
}

TEST(SyncPointEvents, ForeignLockIsRefusedAndChangesNothing)
{
    SyncPoint sync;
    SyncPoint other;
    RecurringEvent event(sync);
    OneshotEvent oneshot(sync);
    EventListener listener(event);
    {
        SyncPoint::Lock foreign(other.mutex());
        EXPECT_THROW(
            {
                try {
                    event.signal(foreign);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Bad mutex locking in SyncPoint API call");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_THROW(oneshot.signal(foreign), std::runtime_error);
        SyncPoint::Lock unlocked(sync.mutex(), std::defer_lock);
        EXPECT_THROW(event.signal(unlocked), std::runtime_error);
    }
    EXPECT_FALSE(listener.waitForEvent(0));
    SyncPoint::Lock lock(sync.mutex());
    EXPECT_FALSE(oneshot.fired(lock));
    oneshot.signal(lock);
    EXPECT_TRUE(oneshot.fired(lock));
}

} // namespace
