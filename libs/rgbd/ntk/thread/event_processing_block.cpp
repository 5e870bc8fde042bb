#include "event_processing_block.h"

#include "event_processing_block_debugger.h"

namespace ntk {

EventProcessingBlockInOwnThread::EventProcessingBlockInOwnThread(const QString& name) : m_name(name)
{
    EventProcessingBlockInOwnThreadDebugger* debugger = EventProcessingBlockInOwnThreadDebugger::blockConstructed();
    // Direct connections: the thread's signals come from the block's own thread, which runs no
    // event loop, and the debugger's slots only take a mutex.
    using Debugger = EventProcessingBlockInOwnThreadDebugger;
    using Block = EventProcessingBlockInOwnThread;
    m_connections[0] = connect(this, &Block::dbg_started, debugger, &Debugger::started, Qt::DirectConnection);
    m_connections[1] = connect(this, &Block::dbg_finished, debugger, &Debugger::finished, Qt::DirectConnection);
    m_connections[2] = connect(this, &Block::dbg_terminated, debugger, &Debugger::terminated, Qt::DirectConnection);
    m_connections[3] = connect(this, &QThread::started, this, &Block::on_started, Qt::DirectConnection);
    m_connections[4] = connect(this, &QThread::finished, this, &Block::on_finished, Qt::DirectConnection);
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

void EventProcessingBlockInOwnThread::on_terminated()
{
    emit dbg_terminated(this);
}

} // namespace ntk
