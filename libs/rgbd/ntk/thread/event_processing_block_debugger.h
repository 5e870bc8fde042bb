#pragma once

// A hook for instrumenting the processing blocks: it hears of every block's life and its
// thread's start and end. One instance exists while at least one block exists.

#include <QObject>

#include <mutex>

namespace ntk {

class EventProcessingBlockInOwnThread;

class EventProcessingBlockInOwnThreadDebugger : public QObject
{
    Q_OBJECT

public:
    // Registers a new block, creating the instance for the first one; returns the instance.
    static EventProcessingBlockInOwnThreadDebugger* blockConstructed();
    // Unregisters a block, deleting the instance after the last one.
    static void blockDestroyed();

    static EventProcessingBlockInOwnThreadDebugger* instance();
    static int liveBlockCount();

public slots:
    void constructed(ntk::EventProcessingBlockInOwnThread* block);
    void destroyed(ntk::EventProcessingBlockInOwnThread* block);
    // Called on the block's own thread; they only take and release the global mutex.
    void started(ntk::EventProcessingBlockInOwnThread* block);
    void finished(ntk::EventProcessingBlockInOwnThread* block);

private:
    EventProcessingBlockInOwnThreadDebugger() = default;
};

} // namespace ntk
