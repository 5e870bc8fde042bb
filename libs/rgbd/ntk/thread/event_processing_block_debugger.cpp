/*
 * Keeps one shared QObject alive while processing blocks exist, by counting them under a global
 * mutex. A block's constructor calls blockConstructed and connects its thread signals to the
 * returned object. Its destructor disconnects them before calling blockDestroyed, which deletes
 * the object with the last block.
 */
#include "event_processing_block_debugger.h"

namespace ntk {

namespace {

std::mutex& globalMutex()
{
    // Constructed on first use, so a block created during static initialization still finds a
    // ready mutex.
    static std::mutex mutex;
    return mutex;
}

EventProcessingBlockInOwnThreadDebugger* g_instance = nullptr;
int g_liveBlocks = 0;

} // namespace

EventProcessingBlockInOwnThreadDebugger* EventProcessingBlockInOwnThreadDebugger::blockConstructed()
{
    std::lock_guard<std::mutex> lock(globalMutex());
    if (!g_instance)
        g_instance = new EventProcessingBlockInOwnThreadDebugger();
    ++g_liveBlocks;
    return g_instance;
}

void EventProcessingBlockInOwnThreadDebugger::blockDestroyed()
{
    EventProcessingBlockInOwnThreadDebugger* last = nullptr;
    {
        std::lock_guard<std::mutex> lock(globalMutex());
        // With two live blocks, the first call leaves 1 and keeps the instance; the second reaches
        // 0 and detaches it.
        if (--g_liveBlocks <= 0) {
            g_liveBlocks = 0;
            last = g_instance;
            g_instance = nullptr;
        }
    }
    // Deleted after the lock is released, so QObject teardown does not run under the global mutex.
    delete last;
}

EventProcessingBlockInOwnThreadDebugger* EventProcessingBlockInOwnThreadDebugger::instance()
{
    std::lock_guard<std::mutex> lock(globalMutex());
    // Null while no block is counted.
    return g_instance;
}

int EventProcessingBlockInOwnThreadDebugger::liveBlockCount()
{
    std::lock_guard<std::mutex> lock(globalMutex());
    return g_liveBlocks;
}

void EventProcessingBlockInOwnThreadDebugger::constructed(EventProcessingBlockInOwnThread*)
{
    std::lock_guard<std::mutex> lock(globalMutex());
    ++g_liveBlocks;
}

void EventProcessingBlockInOwnThreadDebugger::destroyed(EventProcessingBlockInOwnThread*)
{
    std::lock_guard<std::mutex> lock(globalMutex());
    --g_liveBlocks;
}

void EventProcessingBlockInOwnThreadDebugger::started(EventProcessingBlockInOwnThread*)
{
    std::lock_guard<std::mutex> lock(globalMutex());
}

void EventProcessingBlockInOwnThreadDebugger::finished(EventProcessingBlockInOwnThread*)
{
    std::lock_guard<std::mutex> lock(globalMutex());
}

} // namespace ntk
