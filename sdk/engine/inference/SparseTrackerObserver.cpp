/*
 * Three callbacks tag an input event with its kind number and pass it to forward, which queues it
 * on the tracker only when that is a SparseTracker.
 */
#include "engine/inference/SparseTrackerObserver.h"

#include "slam/tracker/SparseTracker.h"

namespace bv {

namespace {

// The observer forwarding on this thread, while it is inside enqueueInput.
thread_local const SparseTrackerObserver* t_forwarding = nullptr;

enum InputKind : int32_t { kAdded = 0, kRemoved = 1, kUpdated = 2 };

} // namespace

void SparseTrackerObserver::onInputKind0(const slam::TrackerInputEvent& event)
{
    forward(kAdded, event);
}

void SparseTrackerObserver::onInputKind2(const slam::TrackerInputEvent& event)
{
    forward(kUpdated, event);
}

void SparseTrackerObserver::onInputKind1(const slam::TrackerInputEvent& event)
{
    forward(kRemoved, event);
}

void SparseTrackerObserver::forward(int32_t kind, const slam::TrackerInputEvent& event)
{
    auto* sparse = dynamic_cast<SparseTracker*>(m_tracker);
    // The marker is per thread and names one observer, so a different observer nested inside this
    // one still forwards.
    if (!sparse || t_forwarding == this)
        return;
    const SparseTrackerObserver* outer = t_forwarding;
    t_forwarding = this;
    try {
        sparse->enqueueInput(kind, event);
    } catch (...) {
        // Restored on a throw too, or this thread would go on dropping this observer's events.
        t_forwarding = outer;
        throw;
    }
    t_forwarding = outer;
}

} // namespace bv
