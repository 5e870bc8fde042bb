#pragma once

// Collects the tracker outputs that the trajectory evaluation works on. The engine core creates
// one with the tracking back end and installs it as the back end's tracker observer; the
// tracker's threads call the three callbacks, which only queue a copy of the event with its
// kind. The evaluation side takes the queued events out in arrival order.
//
// The queue holds the latest kMaxQueued events: an engine that runs for hours with no one taking
// them out keeps a fixed amount, the oldest events going first (droppedCount says how many went).

#include "slam/tracker/TrackerObserver.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace PE {

class TrajectoryRecorder : public bv::TrackerObserver
{
public:
    // A keyframe annotation is added, updated and removed once each: some 3 events a keyframe,
    // so this keeps the last several hundred keyframes of a session.
    static constexpr size_t kMaxQueued = 2048;

    struct QueuedEvent {
        int32_t kind; // 0, 1 or 2: the callback that received it
        bv::slam::TrackerInputEvent event;
    };

    void onInputKind0(const bv::slam::TrackerInputEvent& event) override;
    void onInputKind2(const bv::slam::TrackerInputEvent& event) override;
    void onInputKind1(const bv::slam::TrackerInputEvent& event) override;

    // Everything queued since the last call, oldest first; the queue is then empty.
    std::vector<QueuedEvent> takeQueued();
    size_t queuedCount() const;
    // Events dropped, oldest first, because the queue was full; never reset.
    uint64_t droppedCount() const;

private:
    void queue(int32_t kind, const bv::slam::TrackerInputEvent& event);

    mutable std::mutex m_mutex;
    std::deque<QueuedEvent> m_queued;
    uint64_t m_dropped = 0;
};

} // namespace PE
