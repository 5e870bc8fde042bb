#include "async_event_listener.h"

#include <QCoreApplication>

namespace ntk {

EventBroadcasterUpdated::~EventBroadcasterUpdated() = default;

AsyncEventListener::AsyncEventListener(QObject* parent) : QObject(parent) {}

AsyncEventListener::~AsyncEventListener() = default;

void AsyncEventListener::newEvent(EventBroadcaster* sender, const Ptr<EventData>& data)
{
    Ptr<EventData> released;
    EventBroadcasterUpdated* toPost = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!queueLocked(sender, data, released))
            return;
        if (!m_posted) {
            m_posted = true;
            if (!m_handling)
                toPost = new EventBroadcasterUpdated(sender, data);
        }
    }
    m_condition.notify_all();
    if (toPost)
        QCoreApplication::postEvent(this, toPost, Qt::LowEventPriority);
}

void AsyncEventListener::customEvent(QEvent* event)
{
    // Our events are built under the mutex: taking it first orders their construction before
    // this thread reads them (the order Qt's event queue gives is invisible to race checkers, as
    // Qt itself is not instrumented).
    { std::lock_guard<std::mutex> lock(m_mutex); }
    if (event->type() != EventBroadcasterUpdated::kType) {
        QObject::customEvent(event);
        return;
    }
    event->accept();
    int pending = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handling = true;
        m_posted = false;
        pending = int(m_queue.size());
    }
    for (int i = 0; i < pending; ++i)
        handleAsyncEvent(waitForNewEvent(kDrainWaitMsecs));

    // Events that arrived while draining stay queued; post again for them, or they would wait
    // until some later arrival.
    EventBroadcasterUpdated* toPost = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handling = false;
        if (!m_queue.empty()) {
            m_posted = true;
            toPost = new EventBroadcasterUpdated(m_queue.front().sender, m_queue.front().data);
        } else {
            m_posted = false;
        }
    }
    if (toPost)
        QCoreApplication::postEvent(this, toPost, Qt::LowEventPriority);
}

} // namespace ntk
