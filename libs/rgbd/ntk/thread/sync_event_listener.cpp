/*
 * Passes events from broadcasting threads to a waiting consumer through a queue guarded by one
 * mutex. newEvent() stores the event under the mutex and notifies after releasing it;
 * waitForNewEvent() sleeps until there is an entry, a time-out or a call of setEnabled(), then
 * takes the front entry if there is one.
 */
#include "sync_event_listener.h"

#include <chrono>

namespace ntk {

SyncEventListener::SyncEventListener() = default;

SyncEventListener::~SyncEventListener() = default;

bool SyncEventListener::queueLocked(EventBroadcaster* sender, const Ptr<EventData>& data,
                                    Ptr<EventData>& released)
{
    if (!m_enabled)
        return false;
    for (Event& entry : m_queue) {
        if (entry.sender == sender) {
            // The newer payload takes the queued one's place.
            released = std::move(entry.data);
            // The entry keeps its position: with A1, B1 queued, A2 gives A2, B1, so a busy sender
            // does not lose its turn.
            entry.data = data;
            return true;
        }
    }
    m_queue.push_back(Event{sender, data});
    return true;
}

void SyncEventListener::newEvent(EventBroadcaster* sender, const Ptr<EventData>& data)
{
    Ptr<EventData> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!queueLocked(sender, data, released))
            return;
    }
    m_condition.notify_all();
    // `released` (an older frame, perhaps) is freed here, outside the lock.
}

Event SyncEventListener::waitForNewEvent(int timeoutMsecs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_enabled)
        return Event();
    if (m_queue.empty() && timeoutMsecs != 0) {
        // Comparing against this number lets the waiter notice setEnabled() even when the flag
        // went off and on again before it woke.
        const unsigned generation = m_wakeGeneration;
        auto ready = [&] { return !m_queue.empty() || !m_enabled || m_wakeGeneration != generation; };
        if (timeoutMsecs < 0)
            m_condition.wait(lock, ready);
        else
            m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMsecs), ready);
    }
    // When disabled during the wait, queued entries stay for a later call.
    if (m_queue.empty() || !m_enabled)
        return Event();
    Event entry = std::move(m_queue.front());
    m_queue.pop_front();
    return entry;
}

void SyncEventListener::setEnabled(bool enabled)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enabled = enabled;
        ++m_wakeGeneration;
    }
    m_condition.notify_all();
}

bool SyncEventListener::isEnabled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enabled;
}

int SyncEventListener::queueSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_queue.size());
}

} // namespace ntk
