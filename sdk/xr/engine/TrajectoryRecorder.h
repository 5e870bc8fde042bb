#pragma once

// Collects the tracker outputs that the trajectory evaluation works on. The engine core creates
// one with the tracking back end and installs it as the back end's tracker observer; the
// tracker's threads call the three callbacks, which only queue a copy of the event with its
// kind. The evaluation side takes the queued events out in arrival order.

#include "slam/tracker/TrackerObserver.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace PE {

class TrajectoryRecorder : public bv::TrackerObserver
{
public:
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

private:
    void queue(int32_t kind, const bv::slam::TrackerInputEvent& event);

    mutable std::mutex m_mutex;
    std::vector<QueuedEvent> m_queued;
};

} // namespace PE
