#pragma once

// A listener that hands its events to the thread owning it (the GUI thread, typically) through a
// posted Qt event.

#include <ntk/thread/sync_event_listener.h>

#include <QEvent>
#include <QObject>

namespace ntk {

// The Qt event posted to an AsyncEventListener: the first user event type (1000), carrying the
// sender and payload that caused it.
class EventBroadcasterUpdated : public QEvent
{
public:
    static constexpr QEvent::Type kType = QEvent::User;

    EventBroadcasterUpdated(EventBroadcaster* sender, const Ptr<EventData>& data)
        : QEvent(kType), m_sender(sender), m_data(data)
    {
    }
    ~EventBroadcasterUpdated() override;

    const Ptr<EventData>& data() const { return m_data; }

private:
    EventBroadcaster* m_sender;
    Ptr<EventData> m_data;
};

// Events are queued as in SyncEventListener (one per sender, newest wins) and drained in the
// thread that owns this QObject, which calls handleAsyncEvent for each. At most one Qt event is
// outstanding per listener, so a slow owner thread drops events instead of piling them up.
class AsyncEventListener : public QObject, public SyncEventListener
{
    Q_OBJECT

public:
    explicit AsyncEventListener(QObject* parent = nullptr);
    ~AsyncEventListener() override;

    void newEvent(EventBroadcaster* sender, const Ptr<EventData>& data) override;

protected:
    void customEvent(QEvent* event) override;

    // Called in the owner's thread for every entry taken from the queue (an empty entry, when the
    // queue was emptied meanwhile, is passed on as such).
    virtual void handleAsyncEvent(Event event) = 0;

private:
    static constexpr int kDrainWaitMsecs = 100;

    // Guarded by m_mutex: a Qt event is on its way, or an arrival was noted while handling.
    bool m_posted = false;
    // Guarded by m_mutex: the owner thread is draining the queue.
    bool m_handling = false;
};

} // namespace ntk
