#pragma once

// A listener that queues events for a thread waiting on it, keeping at most one pending event per
// sender.

#include <ntk/thread/event_listener.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ntk {

// The queue between two processing stages. A newer event of a sender replaces that sender's
// queued event in its place, so the queue never holds more than one entry per sender and a slow
// consumer drops frames instead of falling behind. Any thread may queue; one consumer thread
// waits.
class SyncEventListener : public EventListener
{
public:
    SyncEventListener();
    ~SyncEventListener() override;

    // Queues (sender, data), or replaces the sender's queued payload; dropped while disabled.
    void newEvent(EventBroadcaster* sender, const Ptr<EventData>& data) override;

    // Takes the oldest queued entry, waiting up to `timeoutMsecs` (negative: without limit) when
    // the queue is empty. Returns an empty entry on time-out, at once while disabled, and when
    // setEnabled wakes the waiter.
    Event waitForNewEvent(int timeoutMsecs = -1);

    // Switches queueing on or off and wakes every waiting thread. Events already queued stay.
    void setEnabled(bool enabled);
    bool isEnabled() const;

    // Number of queued entries (one per sender at most).
    int queueSize() const;

protected:
    // Queues under m_mutex, which the caller holds. Returns false when disabled. A replaced
    // payload is moved into `released`, for the caller to drop after unlocking.
    bool queueLocked(EventBroadcaster* sender, const Ptr<EventData>& data, Ptr<EventData>& released);

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Event> m_queue;

private:
    bool m_enabled = true;
    // Bumped by setEnabled so that a waiter returns even when the queue stays empty.
    unsigned m_wakeGeneration = 0;
};

} // namespace ntk
