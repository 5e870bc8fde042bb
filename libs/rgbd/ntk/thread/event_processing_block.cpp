#include "event_processing_block.h"

#include "event_processing_block_debugger.h"

namespace ntk {

EventProcessingBlockInOwnThread::EventProcessingBlockInOwnThread(const QString& name) : m_name(name)
{
    EventProcessingBlockInOwnThreadDebugger* debugger = EventProcessingBlockInOwnThreadDebugger::blockConstructed();
    // Direct connections: the thread's signals come from the block's own thread, which runs no
    // event loop, and the debugger's slots only take a mutex. Connections by name keep their slot
    // objects inside Qt.
    const auto direct = Qt::DirectConnection;
    m_connections[0] = connect(this, SIGNAL(dbg_started(ntk::EventProcessingBlockInOwnThread*)), debugger,
                               SLOT(started(ntk::EventProcessingBlockInOwnThread*)), direct);
    m_connections[1] = connect(this, SIGNAL(dbg_finished(ntk::EventProcessingBlockInOwnThread*)), debugger,
                               SLOT(finished(ntk::EventProcessingBlockInOwnThread*)), direct);
    m_connections[2] = connect(this, SIGNAL(started()), this, SLOT(on_started()), direct);
    m_connections[3] = connect(this, SIGNAL(finished()), this, SLOT(on_finished()), direct);
}

EventProcessingBlockInOwnThread::~EventProcessingBlockInOwnThread()
{
    // Owners stop blocks before destroying them; a block still running here would use members of
    // its already destroyed subclass, so this is only a last resort.
    stopAndWait();
    for (QMetaObject::Connection& connection : m_connections)
        disconnect(connection);
    EventProcessingBlockInOwnThreadDebugger::blockDestroyed();
}

void EventProcessingBlockInOwnThread::on_started()
{
    emit dbg_started(this);
}

void EventProcessingBlockInOwnThread::on_finished()
{
    emit dbg_finished(this);
}

} // namespace ntk
