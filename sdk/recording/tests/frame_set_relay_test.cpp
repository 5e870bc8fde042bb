// The synchronized frame-set relay: newest-wins slots for complete and partial sets, delivery on
// the consumer's queue, forwarding on the caller's thread and destruction with jobs queued.

#include "recording/SynchronizedFrameSetRelay.h"

#include "base/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Bounds a failing test only: the waits end as soon as their condition holds, and a timeout makes
// them return false, which the tests assert on.
constexpr auto kPatience = 20s;

// A set told apart by its depth frame; partial sets carry the partial flag.
KV::SynchronizedFrameSet makeSet(bool partial = false)
{
    // The address of the depth frame serves as the identity of the set, so the copies the relay
    // makes must still point to the same frame.
    KV::SynchronizedFrameSet set;
    set.depthFrame = std::make_shared<KV::DepthFrame>();
    set.partial = partial;
    return set;
}

// Records what reaches it; can hold the first delivery until released.
class RecordingTarget : public KV::FramePairingCallbacks
{
public:
    std::mutex mutex;
    std::condition_variable changed;
    // Addresses are only compared, not dereferenced. A test that compares them keeps its own sets
    // alive, since a freed frame's address could be used again by a later one.
    std::vector<const KV::DepthFrame*> delivered;
    std::vector<const KV::DepthFrame*> dropped;
    std::vector<std::thread::id> dropThreads;
    int earlyColor = 0;
    bool holdFirst = false;
    bool holding = false;
    bool released = false;

    void onPairedFrames(const KV::SynchronizedFrameSet& set) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.push_back(set.depthFrame.get());
        changed.notify_all();
        if (holdFirst && delivered.size() == 1) {
            holding = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the producer can still report drops here while the
            // delivery is stuck. The predicate also covers a release that comes before the wait.
            changed.wait(lock, [&] { return released; });
        }
    }
    void onDroppedPartialFrames(const KV::SynchronizedFrameSet& set) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.push_back(set.depthFrame.get());
        dropThreads.push_back(std::this_thread::get_id());
    }
    void onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++earlyColor;
    }

    // Once this returns true, the relay has taken the first set out of its slot and cleared its
    // scheduling flag, so the sets a test sends next start from empty slots and queue a new job.
    bool waitUntilHolding()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return holding; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Runs every job queued so far.
void drain(const cxx_dispatch_queue_t& queue)
{
    cxx_dispatch_sync(queue, 0, [] {});
}

class FrameSetRelay : public ::testing::Test {
protected:
    cxx_dispatch_queue_t queue = cxx_dispatch_queue_create("relay_test", nullptr, nullptr);
    RecordingTarget target;
};

TEST_F(FrameSetRelay, SetsArrivingDuringADeliveryKeepOnlyTheNewestOfEachKind)
{
    // Sets arriving in order while the first (A) is being delivered; then what is dropped and
    // what follows A.
    struct Case {
        const char* what;
        std::vector<bool> partialFlags;
        std::vector<int> droppedIndices;
        std::vector<int> deliveredAfterA;
    };
    // Indices count the sets sent after A. In the third case set 0 is complete and set 1 partial:
    // both wait, the next job delivers 0, and a further job delivers 1. In the last case set 2
    // pushes out both, and the relay reports the complete one first, hence dropped {0, 1}.
    const Case cases[] = {
        {"three complete sets", {false, false, false}, {0, 1}, {2}},
        {"a complete set drops a waiting partial one", {true, false}, {0}, {1}},
        {"a partial set waits behind a complete one", {false, true}, {}, {0, 1}},
        {"a partial set replaces a partial one", {true, true}, {0}, {1}},
        {"a complete set replaces both", {false, true, false}, {0, 1}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh target for each case, because the hold applies only while one delivery has been
        // recorded. It stands outside the inner block so that it outlives the relay.
        RecordingTarget t;
        t.holdFirst = true;
        {
            SynchronizedFrameSetRelay relay;
            relay.setQueue(queue);
            relay.setTarget(&t);
            const KV::SynchronizedFrameSet a = makeSet();
            relay.onPairedFrames(a);
            ASSERT_TRUE(t.waitUntilHolding());
            std::vector<KV::SynchronizedFrameSet> sets;
            // The first of these sets queues the job that will run after A; the later ones find it
            // queued and only change the slots.
            for (bool partial : c.partialFlags) {
                sets.push_back(makeSet(partial));
                relay.onPairedFrames(sets.back());
            }
            t.release();
            drain(queue);
            drain(queue); // a partial set is delivered by a second job
            // Declared after the relay and so unlocked before the relay is destroyed, whose
            // destructor waits for a running delivery that might need this mutex.
            std::lock_guard<std::mutex> lock(t.mutex);
            std::vector<const KV::DepthFrame*> expectedDropped, expectedDelivered{a.depthFrame.get()};
            for (int i : c.droppedIndices)
                expectedDropped.push_back(sets[size_t(i)].depthFrame.get());
            for (int i : c.deliveredAfterA)
                expectedDelivered.push_back(sets[size_t(i)].depthFrame.get());
            EXPECT_EQ(t.dropped, expectedDropped);
            EXPECT_EQ(t.delivered, expectedDelivered);
            // Drops are reported at once, on the producing thread.
            for (const auto& id : t.dropThreads)
                EXPECT_EQ(id, std::this_thread::get_id());
        }
    }
}

TEST_F(FrameSetRelay, WithoutATargetEverythingIsIgnored)
{
    SynchronizedFrameSetRelay relay;
    relay.setQueue(queue);
    // Returns before touching a slot, so nothing is stored that the later setTarget could bring
    // out.
    relay.onPairedFrames(makeSet());
    relay.onDroppedPartialFrames(makeSet(true));
    relay.onEarlyColorFrame(std::make_shared<KV::ColorFrame>());
    drain(queue);
    relay.setTarget(&target); // a set ignored before stays ignored
    drain(queue);
    relay.onEarlyColorFrame(std::make_shared<KV::ColorFrame>());
    std::lock_guard<std::mutex> lock(target.mutex);
    EXPECT_TRUE(target.delivered.empty());
    EXPECT_TRUE(target.dropped.empty());
    // Counts only the call made after setTarget; the earlier one had no target to reach.
    EXPECT_EQ(target.earlyColor, 1);
}

TEST_F(FrameSetRelay, DiscardingEmptiesOnlyTheCompleteSlot)
{
    target.holdFirst = true;
    SynchronizedFrameSetRelay relay;
    relay.setQueue(queue);
    relay.setTarget(&target);
    const KV::SynchronizedFrameSet a = makeSet(), complete = makeSet(), partial = makeSet(true);
    relay.onPairedFrames(a);
    ASSERT_TRUE(target.waitUntilHolding());
    relay.onPairedFrames(complete);
    relay.onPairedFrames(partial);
    // The job queued for the complete set is still waiting behind A. When it runs it finds the
    // complete slot empty and takes the partial set instead. The discarded set is not reported, so
    // dropped stays empty.
    relay.discardPendingSet();
    target.release();
    drain(queue);
    drain(queue);
    std::lock_guard<std::mutex> lock(target.mutex);
    EXPECT_EQ(target.delivered, (std::vector<const KV::DepthFrame*>{a.depthFrame.get(), partial.depthFrame.get()}));
    EXPECT_TRUE(target.dropped.empty());
}

TEST_F(FrameSetRelay, SetsWaitForAQueue)
{
    SynchronizedFrameSetRelay relay;
    relay.setTarget(&target);
    const KV::SynchronizedFrameSet first = makeSet(), second = makeSet();
    relay.onPairedFrames(first); // nowhere to run yet
    // Setting the queue does not itself start a delivery. The failed attempt cleared the
    // scheduling flag, so it is the second set that queues a job, after pushing the first out of
    // the complete slot.
    relay.setQueue(queue);
    relay.onPairedFrames(second);
    drain(queue);
    std::lock_guard<std::mutex> lock(target.mutex);
    EXPECT_EQ(target.dropped, (std::vector<const KV::DepthFrame*>{first.depthFrame.get()}));
    EXPECT_EQ(target.delivered, (std::vector<const KV::DepthFrame*>{second.depthFrame.get()}));
}

TEST_F(FrameSetRelay, DestroyingTheRelayWithJobsQueuedDeliversNothing)
{
    // Hold the queue so that the relay's jobs wait behind a blocked job.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool blocked = false, open = false;
    // The job uses the gate variables by reference, so the test must drain the queue before they
    // go out of scope.
    cxx_dispatch_async(queue, 0, [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        blocked = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    });
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, kPatience, [&] { return blocked; }));
    }
    {
        SynchronizedFrameSetRelay relay;
        relay.setQueue(queue);
        relay.setTarget(&target);
        // One set of each kind fills both slots, behind a single job. The relay's destructor does
        // not block at the end of this scope, because that job has not started and holds no lock;
        // when it runs, it finds the state marked destroyed.
        relay.onPairedFrames(makeSet());
        relay.onPairedFrames(makeSet(true));
    }
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    drain(queue);
    drain(queue);
    std::lock_guard<std::mutex> lock(target.mutex);
    EXPECT_TRUE(target.delivered.empty());
}

TEST_F(FrameSetRelay, ProducersNeverWaitForASlowConsumer)
{
    target.holdFirst = true;
    SynchronizedFrameSetRelay relay;
    relay.setQueue(queue);
    relay.setTarget(&target);
    relay.onPairedFrames(makeSet());
    ASSERT_TRUE(target.waitUntilHolding());
    // The consumer is blocked; a thousand sets still pass straight through the producer's calls.
    KV::SynchronizedFrameSet last;
    // Index 999 gives 999 % 3 = 0, a complete set, which empties both slots of older ones. A
    // partial last set would leave a complete one waiting beside it, and three deliveries instead
    // of two. The release comes after the loop, so a producer that waited for the consumer would
    // never get there.
    for (int i = 0; i < 1000; ++i) {
        last = makeSet(i % 3 == 1); // the last one complete
        relay.onPairedFrames(last);
    }
    target.release();
    drain(queue);
    drain(queue);
    std::lock_guard<std::mutex> lock(target.mutex);
    ASSERT_EQ(target.delivered.size(), 2u);
    EXPECT_EQ(target.delivered.back(), last.depthFrame.get());
    // All but the last of the thousand: set 2 pushes out 0 and 1, set 3 pushes out 2, set 5 pushes
    // out 3 and 4, and so on until 999 pushes out 998.
    EXPECT_EQ(target.dropped.size(), 999u);
}

} // namespace
