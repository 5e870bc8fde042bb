// Background dispatchers and the capture channel table that posts through them.

#include "capture/CaptureChannelQueues.h"
#include "capture/Dispatcher.h"
#include "frames/color/ColorFrameThat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Long enough never to be reached on a working build, even on a loaded machine.
constexpr auto kPatience = 20s;

KV::CaptureMessage sampleOfKind(int64_t kind)
{
    KV::CaptureSampleMessage sample;
    // The tests recognise a message by this number when it comes back from a consumer; the
    // payload's content is not read.
    sample.kind = kind;
    sample.payload = std::make_shared<int>(0);
    return KV::CaptureMessage::sample(sample);
}

// What the consumers of a table received, per channel, in order.
struct Deliveries {
    // Consumers run on dispatcher threads while the test thread reads, so every access to the
    // lists goes through this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int32_t, std::vector<int64_t>> kinds;

    KV::CaptureChannelQueues::Handler consumer()
    {
        return [this](int32_t channel, const KV::CaptureMessage& m) {
            std::lock_guard<std::mutex> lock(mutex);
            // A message that is not a sample is recorded as -1, so it still counts as received.
            kinds[channel].push_back(m.asSample() ? m.asSample()->kind : -1);
            changed.notify_all();
        };
    }
    // Waits until the channel has received `count` messages.
    bool waitFor(int32_t channel, size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Tests for at least count, as more messages may arrive before this thread wakes. Returns
        // false if the time runs out.
        return changed.wait_for(lock, kPatience, [&] { return kinds[channel].size() >= count; });
    }
    std::vector<int64_t> of(int32_t channel)
    {
        // The list is copied under the lock, so the caller can compare it while consumers go on
        // adding. An unused channel gives an empty list.
        std::lock_guard<std::mutex> lock(mutex);
        return kinds[channel];
    }
};

TEST(BackgroundDispatcher, StartStopRules)
{
    KV::BackgroundDispatcher dispatcher;
    dispatcher.stop(); // never started: returns at once
    EXPECT_FALSE(dispatcher.running());
    EXPECT_TRUE(dispatcher.start());
    EXPECT_FALSE(dispatcher.start());
    dispatcher.stop();
    EXPECT_FALSE(dispatcher.running());
    EXPECT_TRUE(dispatcher.start()); // a stopped dispatcher starts again
    // Two threads stop the same dispatcher at once. Both calls must return, whichever gets there
    // first.
    std::thread other([&] { dispatcher.stop(); });
    dispatcher.stop();
    other.join();
    EXPECT_FALSE(dispatcher.running());
}

TEST(BackgroundDispatcher, PicksUpWorkAddedWithoutWake)
{
    KV::BackgroundDispatcher dispatcher;
    bool work = false;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    // The first callback tells whether there is work and the second does it. The second locks the
    // dispatcher's mutex itself, so it must be called with that mutex free: a std::mutex cannot be
    // locked twice by one thread.
    dispatcher.setCallbacks({[&](KV::Dispatcher&) { return work; },
                             [&](KV::Dispatcher& d) {
                                 std::lock_guard<std::mutex> lock(d.mutex());
                                 work = false;
                                 std::lock_guard<std::mutex> doneLock(doneMutex);
                                 done = true;
                                 doneChanged.notify_all();
                             }});
    ASSERT_TRUE(dispatcher.start());
    {
        std::lock_guard<std::mutex> lock(dispatcher.mutex());
        work = true; // no wake: the bounded wait finds it
    }
    std::unique_lock<std::mutex> lock(doneMutex);
    EXPECT_TRUE(doneChanged.wait_for(lock, kPatience, [&] { return done; }));
    // The work callback takes doneMutex, so stopping with it still held could leave the worker
    // stuck.
    lock.unlock();
    dispatcher.stop();
}

TEST(BackgroundDispatcher, StoppedFromItsOwnWork)
{
    KV::BackgroundDispatcher dispatcher;
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool work = true;
    dispatcher.setCallbacks({[&](KV::Dispatcher&) { return work; },
                             [&](KV::Dispatcher& d) {
                                 {
                                     // The lock ends with the inner block, so stop is called
                                     // without the dispatcher's mutex held.
                                     std::lock_guard<std::mutex> lock(d.mutex());
                                     work = false;
                                 }
                                 d.stop(); // a consumer ending the stream
                                 std::lock_guard<std::mutex> lock(mutex);
                                 // Counted only after stop has returned, so a count of 1 shows
                                 // that the worker did not wait for itself to end.
                                 ++calls;
                                 changed.notify_all();
                             }});
    ASSERT_TRUE(dispatcher.start());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return calls == 1; }));
    }
    EXPECT_FALSE(dispatcher.running());
    // It starts again, and the old worker does not come back to work.
    {
        std::lock_guard<std::mutex> lock(dispatcher.mutex());
        // Set before the start, so the new worker finds work waiting.
        work = true;
    }
    ASSERT_TRUE(dispatcher.start());
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return calls == 2; }));
}

class ChannelTable : public ::testing::Test {
protected:
    // Two dispatchers let a test put channels on separate workers; most tests here use only the
    // first.
    std::shared_ptr<KV::BackgroundDispatcher> first = std::make_shared<KV::BackgroundDispatcher>();
    std::shared_ptr<KV::BackgroundDispatcher> second = std::make_shared<KV::BackgroundDispatcher>();
    Deliveries deliveries;
    std::vector<int64_t> hooked;

    void TearDown() override
    {
        // Stopped here as well as in the tests, because a failed ASSERT leaves a test early. The
        // deliveries are destroyed before the dispatchers, so no worker may still be running by
        // then.
        first->stop();
        second->stop();
    }
};

TEST_F(ChannelTable, NewestPendingMessageWins)
{
    // A channel is given as its name, consumer, hook for each post, dispatcher and whether it
    // starts enabled.
    KV::CaptureChannelQueues table({
        {"depth", deliveries.consumer(),
         [&](int32_t, const KV::CaptureMessage& m) { hooked.push_back(m.asSample()->kind); },
         first, true},
    });
    // The dispatcher is not running yet, so both messages are pending at the same slot and the 2
    // replaces the 1.
    table.post(0, sampleOfKind(1));
    table.post(0, sampleOfKind(2));
    // The hook runs inside post, on the posting thread, and also for the message that is replaced.
    // It has therefore seen both before the dispatcher starts.
    EXPECT_EQ(hooked, (std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(deliveries.waitFor(0, 1));
    // Posted only once the 2 has arrived; any earlier it could have replaced it.
    table.post(0, sampleOfKind(3));
    ASSERT_TRUE(deliveries.waitFor(0, 2));
    EXPECT_EQ(deliveries.of(0), (std::vector<int64_t>{2, 3}));
    first->stop();
}

TEST_F(ChannelTable, DisabledChannelsHoldTheirMessage)
{
    KV::CaptureChannelQueues table({
        {"depth", deliveries.consumer(), nullptr, first, true},
        {"infrared", deliveries.consumer(), nullptr, first, false},
    });
    EXPECT_EQ(table.enabledCount(), 1);
    ASSERT_TRUE(first->start());
    // The held 7 goes in before the 5 on the same dispatcher, so by the time the 5 arrives the
    // worker has run with the 7 already pending.
    table.post(1, sampleOfKind(7));
    table.post(0, sampleOfKind(5));
    ASSERT_TRUE(deliveries.waitFor(0, 1));
    EXPECT_TRUE(deliveries.of(1).empty());
    // Enabling alone must deliver the 7, with no further post.
    table.setEnabled(1, true);
    ASSERT_TRUE(deliveries.waitFor(1, 1));
    EXPECT_EQ(deliveries.of(1), (std::vector<int64_t>{7}));
    EXPECT_EQ(table.enabledCount(), 2);

    // Emptied slots deliver nothing after enabling.
    table.setEnabled(1, false);
    // Disabling twice must lower the count once, from 2 to 1.
    table.setEnabled(1, false);
    EXPECT_EQ(table.enabledCount(), 1);
    table.post(1, sampleOfKind(8));
    table.clearPending();
    table.setEnabled(1, true);
    // Gives the test something to wait for: once the 6 has arrived, channel 1 must still show only
    // the 7, without the cleared 8.
    table.post(0, sampleOfKind(6));
    ASSERT_TRUE(deliveries.waitFor(0, 2));
    EXPECT_EQ(deliveries.of(1), (std::vector<int64_t>{7}));
    first->stop();
}

TEST_F(ChannelTable, OutOfRangeChannelsThrow)
{
    // With one channel only index 0 is valid, so 1 is the first index past the end and -1 the
    // first below.
    KV::CaptureChannelQueues table({{"depth", deliveries.consumer(), nullptr, first, true}});
    EXPECT_THROW(table.post(1, sampleOfKind(1)), std::out_of_range);
    EXPECT_THROW(table.setEnabled(-1, true), std::out_of_range);
    EXPECT_THROW(table.isEnabled(1), std::out_of_range);
    EXPECT_EQ(table.enabledCount(), 1);
}

TEST_F(ChannelTable, BlockedConsumerHoldsUpOnlyItsDispatcher)
{
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    KV::CaptureChannelQueues table({
        {"slow", [&](int32_t, const KV::CaptureMessage&) {
             // Blocks the first dispatcher's worker until the test opens the gate. The fast
             // channel is on the second dispatcher and must be served meanwhile.
             std::unique_lock<std::mutex> lock(gateMutex);
             gateChanged.wait(lock, [&] { return open; });
         }, nullptr, first, true},
        {"fast", deliveries.consumer(), nullptr, second, true},
    });
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(second->start());
    table.post(0, sampleOfKind(1));
    table.post(1, sampleOfKind(2));
    // An EXPECT and not an ASSERT, because leaving here would keep the gate closed with the slow
    // consumer still waiting in it.
    EXPECT_TRUE(deliveries.waitFor(1, 1));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        // Must come before first is stopped, as its worker cannot leave the consumer while the
        // gate is closed.
        open = true;
    }
    gateChanged.notify_all();
    first->stop();
    second->stop();
}

TEST_F(ChannelTable, ManyPostersOnOneChannel)
{
    constexpr int kPosters = 4;
    constexpr int kPosts = 500;
    // Atomic because hooks run on the posting threads, four at a time here.
    std::atomic<int> hookCalls{0};
    KV::CaptureChannelQueues table({
        {"imu", deliveries.consumer(), [&](int32_t, const KV::CaptureMessage&) { ++hookCalls; },
         first, true},
    });
    ASSERT_TRUE(first->start());
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            // The kind holds both the poster and its position: post 37 of poster 2 is 200037, and
            // dividing by 100000 gives back 2. With 500 posts each, the ranges do not meet.
            for (int i = 0; i < kPosts; ++i)
                table.post(0, sampleOfKind(p * 100000 + i));
        });
    for (auto& t : posters)
        t.join();
    // Posted after all posters have joined, so nothing can replace it and its arrival marks the
    // end. Waiting for a number of deliveries would not work, since pending messages may be
    // replaced.
    table.post(0, sampleOfKind(-7));
    std::unique_lock<std::mutex> lock(deliveries.mutex);
    ASSERT_TRUE(deliveries.changed.wait_for(lock, kPatience, [&] {
        return !deliveries.kinds[0].empty() && deliveries.kinds[0].back() == -7;
    }));
    // Each poster's messages arrive in its own order, each at most once.
    std::vector<int64_t> last(kPosters, -1);
    for (int64_t kind : deliveries.kinds[0]) {
        if (kind == -7)
            continue;
        const int p = int(kind / 100000);
        // Strictly greater catches a repeat as well as a swap. Starting from -1 lets poster 0's
        // first kind, 0, pass.
        ASSERT_GT(kind, last[p]);
        last[p] = kind;
    }
    // The hook sees replaced messages too, so the count is exact: 4 * 500 posts and the end mark
    // make 2001.
    EXPECT_EQ(hookCalls, kPosters * kPosts + 1);
    // Consumers need this mutex, so it is given up before the dispatcher is stopped.
    lock.unlock();
    first->stop();
}

TEST(CaptureMessage, Alternatives)
{
    // The empty sample can be told from a real one by kind -2 and a NaN timestamp, and it is not
    // valid. An unknown number such as 42 gives a message at index 0.
    const KV::CaptureMessage sample = KV::CaptureMessage::emptyOfKind(1);
    ASSERT_NE(sample.asSample(), nullptr);
    EXPECT_EQ(sample.asSample()->kind, -2);
    EXPECT_TRUE(std::isnan(sample.asSample()->timestamp));
    EXPECT_FALSE(sample.isValid());
    EXPECT_FALSE(KV::CaptureMessage::emptyOfKind(11).isValid());
    EXPECT_EQ(KV::CaptureMessage::emptyOfKind(42).index(), 0);

    // Assigning a colour frame over a sample shares the colour payload.
    KV::CaptureMessage target = sampleOfKind(3);
    const KV::CaptureMessage color = KV::CaptureMessage::colorFrame(KV::ColorFrame());
    // Assignment must also switch the alternative, so the old sample is no longer reachable. The
    // check below compares payload addresses, as equal contents would not show sharing.
    target = color;
    EXPECT_EQ(target.index(), 7);
    EXPECT_EQ(target.asSample(), nullptr);
    EXPECT_EQ(target.asColorFrame()->that()->payload.get(),
              color.asColorFrame()->that()->payload.get());

    // Swapping an empty message with a set moves the set across.
    KV::SynchronizedFrameSet set;
    set.colorFrame = std::make_shared<KV::ColorFrame>();
    set.partial = true;
    KV::CaptureMessage empty, withSet = KV::CaptureMessage::synchronizedSet(set);
    // The two sides hold different alternatives, so the swap has to move the alternative along
    // with its content.
    empty.swap(withSet);
    EXPECT_TRUE(withSet.empty());
    ASSERT_NE(empty.asSynchronizedSet(), nullptr);
    EXPECT_TRUE(empty.asSynchronizedSet()->partial);
    EXPECT_TRUE(empty.isValid());
    // Resetting leaves index 5 with nothing valid in it, while destroy takes the message back to
    // index 0.
    empty.reset();
    EXPECT_EQ(empty.index(), 5);
    EXPECT_FALSE(empty.isValid());
    empty.destroy();
    EXPECT_EQ(empty.index(), 0);
}

} // namespace
