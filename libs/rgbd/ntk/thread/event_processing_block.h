#pragma once

// ntk::EventProcessingBlockInOwnThread: one processing stage of a pipeline, a thread that takes
// events from its own queue, processes them and broadcasts the results.

#include <ntk/thread/event_broadcaster.h>
#include <ntk/thread/sync_event_listener.h>
#include <ntk/thread/thread.h>

#include <QMetaObject>
#include <QString>

namespace ntk {

// A concrete block overrides run() with the shared pattern:
//
//     setStopRequested(false);
//     while (!stopRequested()) {
//         Event event = waitForNewEvent(kEventWaitMsecs);
//         if (!event.data) continue;
//         ... process, broadcastEvent(result), tick();
//     }
//
// Owners start it with start() and stop it with stopAndWait() before destroying it; the 100 ms
// wait bounds how long a stop request waits for an idle block.
class EventProcessingBlockInOwnThread : public Thread, public SyncEventListener, public EventBroadcaster
{
    Q_OBJECT

public:
    // The wait of the run loop pattern above, in milliseconds.
    static constexpr int kEventWaitMsecs = 100;

    explicit EventProcessingBlockInOwnThread(const QString& name);
    ~EventProcessingBlockInOwnThread() override;

    const QString& name() const { return m_name; }

signals:
    void dbg_started(ntk::EventProcessingBlockInOwnThread* block);
    void dbg_finished(ntk::EventProcessingBlockInOwnThread* block);

public slots:
    void on_started();
    void on_finished();

private:
    QString m_name;
    QMetaObject::Connection m_connections[4];
};

} // namespace ntk
