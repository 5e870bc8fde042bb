/*
 * Funnels the three tracker callbacks into one bounded queue, which a consumer empties in a single
 * step; one mutex guards both the queue and the drop count.
 */
#include "xr/engine/TrajectoryRecorder.h"

#include <iterator>
#include <utility>

namespace PE {

void TrajectoryRecorder::onInputKind0(const bv::slam::TrackerInputEvent& event) { queue(0, event); }
void TrajectoryRecorder::onInputKind2(const bv::slam::TrackerInputEvent& event) { queue(2, event); }
void TrajectoryRecorder::onInputKind1(const bv::slam::TrackerInputEvent& event) { queue(1, event); }

void TrajectoryRecorder::queue(int32_t kind, const bv::slam::TrackerInputEvent& event)
{
    QueuedEvent queued{kind, event}; // copied outside the lock
    std::lock_guard<std::mutex> guard(m_mutex);
    // Evicting before the push keeps the size at 2048 or less: the 2049th untaken event removes
    // the first and raises m_dropped by one.
    if (m_queued.size() >= kMaxQueued) {
        m_queued.pop_front();
        ++m_dropped;
    }
    m_queued.push_back(std::move(queued));
}

std::vector<TrajectoryRecorder::QueuedEvent> TrajectoryRecorder::takeQueued()
{
    std::deque<QueuedEvent> taken;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The lock covers just this swap; moving the events into the vector happens after it is
        // released, so callbacks wait briefly.
        taken.swap(m_queued);
    }
    return std::vector<QueuedEvent>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

size_t TrajectoryRecorder::queuedCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_queued.size();
}

uint64_t TrajectoryRecorder::droppedCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dropped;
}

} // namespace PE
