/*
 * Drives one recorder from three threads through its observer interface, then takes the queue on
 * the main thread and checks it event by event. Each event carries its sequence number and a
 * vector whose length encodes its kind, so lost, repeated or misfiled events show up.
 */
#include "xr/engine/TrajectoryRecorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using bv::slam::TrackerInputEvent;

// Three tracker threads, one per callback, each queuing numbered events: everything arrives once,
// with its kind, in each thread's order; the recorder goes through its observer interface.
TEST(TrajectoryRecorder, QueuesEveryCallbackInOrder)
{
    constexpr int kEvents = 200;
    auto recorder = std::make_unique<PE::TrajectoryRecorder>();
    // Taken before the move, which leaves recorder empty; the observer then owns the object.
    PE::TrajectoryRecorder* raw = recorder.get();
    std::unique_ptr<bv::TrackerObserver> observer = std::move(recorder);

    std::vector<std::thread> threads;
    for (int kind = 0; kind < 3; ++kind) {
        threads.emplace_back([&observer, kind] {
            for (int i = 0; i < kEvents; ++i) {
                TrackerInputEvent event;
                event.identifier = i;
                event.first.assign(size_t(kind + 1), double(i));
                if (kind == 0)
                    observer->onInputKind0(event);
                else if (kind == 1)
                    observer->onInputKind1(event);
                else
                    observer->onInputKind2(event);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(raw->queuedCount(), size_t(3 * kEvents));
    const std::vector<PE::TrajectoryRecorder::QueuedEvent> queued = raw->takeQueued();
    ASSERT_EQ(queued.size(), size_t(3 * kEvents));
    // One counter per kind, since the threads may interleave in any way.
    int next[3] = {0, 0, 0};
    for (const auto& q : queued) {
        // These bounds must stop the test, as kind indexes next below.
        ASSERT_GE(q.kind, 0);
        ASSERT_LE(q.kind, 2);
        EXPECT_EQ(q.event.identifier, next[q.kind]++);
        EXPECT_EQ(q.event.first.size(), size_t(q.kind + 1));
    }
    EXPECT_EQ(raw->queuedCount(), 0u);
    EXPECT_TRUE(raw->takeQueued().empty());
}

} // namespace
