#include "xr/engine/TrajectoryRecorder.h"

#include <utility>

namespace PE {

void TrajectoryRecorder::onInputKind0(const bv::slam::TrackerInputEvent& event) { queue(0, event); }
void TrajectoryRecorder::onInputKind2(const bv::slam::TrackerInputEvent& event) { queue(2, event); }
void TrajectoryRecorder::onInputKind1(const bv::slam::TrackerInputEvent& event) { queue(1, event); }

void TrajectoryRecorder::queue(int32_t kind, const bv::slam::TrackerInputEvent& event)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_queued.push_back(QueuedEvent{kind, event});
}

std::vector<TrajectoryRecorder::QueuedEvent> TrajectoryRecorder::takeQueued()
{
    std::vector<QueuedEvent> taken;
    std::lock_guard<std::mutex> guard(m_mutex);
    taken.swap(m_queued);
    return taken;
}

size_t TrajectoryRecorder::queuedCount() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_queued.size();
}

} // namespace PE
