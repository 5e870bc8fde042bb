#pragma once

// The sending end of events.

#include <ntk/thread/event_data.h>

#include <mutex>
#include <vector>

namespace ntk {

class EventListener;

// Hands each broadcast payload to every registered listener, in registration order, on the
// broadcasting thread. Listeners share the payload by reference count; it is never copied.
//
// The listener list is guarded by a mutex that is held while listeners are called, so that once
// removeEventListener has returned the listener is no longer called and may be destroyed. A
// listener's newEvent must therefore not add or remove listeners of the broadcaster calling it.
class EventBroadcaster
{
public:
    EventBroadcaster();
    virtual ~EventBroadcaster();

    EventBroadcaster(const EventBroadcaster&) = delete;
    EventBroadcaster& operator=(const EventBroadcaster&) = delete;

    // Appends `listener` unless it is already registered (null is ignored).
    virtual void addEventListener(EventListener* listener);
    // Removes `listener` if present, keeping the others' order.
    virtual void removeEventListener(EventListener* listener);
    virtual void removeAllEventListeners();

    // Calls newEvent(this, data) on every listener in order.
    virtual void broadcastEvent(const Ptr<EventData>& data);

    int listenerCount() const;

private:
    mutable std::mutex m_listenersMutex;
    std::vector<EventListener*> m_listeners;
};

} // namespace ntk
