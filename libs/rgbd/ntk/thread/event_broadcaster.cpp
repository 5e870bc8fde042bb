/*
 * Keeps an ordered list of raw listener pointers and delivers payloads to them synchronously.
 * Registration, removal, counting and delivery take the same mutex, so a slow newEvent delays them
 * all. Listeners are not owned, so each must be removed before it is destroyed.
 */
#include "event_broadcaster.h"

#include "event_listener.h"

#include <algorithm>

namespace ntk {

EventBroadcaster::EventBroadcaster() = default;

EventBroadcaster::~EventBroadcaster() = default;

void EventBroadcaster::addEventListener(EventListener* listener)
{
    if (!listener)
        return;
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void EventBroadcaster::removeEventListener(EventListener* listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    // Registration keeps pointers unique, so erasing one match is enough; an unknown or null
    // pointer matches nothing.
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

void EventBroadcaster::removeAllEventListeners()
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    m_listeners.clear();
}

void EventBroadcaster::broadcastEvent(const Ptr<EventData>& data)
{
    // Even listenerCount() must not be called from newEvent here, because std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    for (EventListener* listener : m_listeners)
        listener->newEvent(this, data);
}

int EventBroadcaster::listenerCount() const
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    return int(m_listeners.size());
}

} // namespace ntk
