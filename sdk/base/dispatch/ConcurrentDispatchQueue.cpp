/*
 * Runs the workers of a concurrent queue, which share one locked list of pending items with the
 * threads that enqueue. Each worker sleeps until an item or the stop flag appears, takes the
 * oldest item and runs it unlocked. start() launches the workers; the base destructor sets the
 * flag, then joins or detaches them.
 */
#include "base/dispatch/ConcurrentDispatchQueue.h"

#include "base/Log.h"
#include "base/threads/ThreadName.h"

#include <memory>
#include <mutex>
#include <string>

namespace {

void concurrentThreadLoop(std::shared_ptr<DispatchQueueState> state, int index)
{
    bv::setCurrentDispatchWorker(state.get());
    bv::setCurrentThreadName((state->label + "_" + std::to_string(index)).c_str());
    BV_LOG_INFO("Concurrent queue thread #%d has started.", index);
    while (!state->stop) {
        cxx_dispatch_work_item item;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->work.wait(lock, [&state] { return !state->pending.empty() || state->stop; });
            // Waking with nothing pending means stop was set.
            if (state->pending.empty())
                break;
            item = std::move(state->pending.front());
            state->pending.pop_front();
            // Hand the remaining work on to another idle worker.
            if (!state->pending.empty())
                state->work.notify_one();
        }
        // Run after the unlock, so other workers can take items meanwhile and the block may
        // enqueue on this queue without deadlocking.
        bv::runDispatchWorkItem(item);
    }
    BV_LOG_INFO("Concurrent queue thread #%d is stopping.", index);
    bv::setCurrentDispatchWorker(nullptr);
}

} // namespace

cxx_concurrent_dispatch_queue::cxx_concurrent_dispatch_queue(const char* label, std::int32_t priority)
    : cxx_dispatch_queue(label, cxx_dispatch_queue_kind_concurrent, priority, {})
{
}

void cxx_concurrent_dispatch_queue::start()
{
    if (!m_workers.empty())
        return;
    const std::size_t count = bv::processConcurrentDispatchWorkerCount();
    m_workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        m_workers.emplace_back(concurrentThreadLoop, m_state, static_cast<int>(i));
    cxx_dispatch_enqueue_and_wait(*this, [] {}, kDispatchPriorityOrdinary);
}

namespace bv {

std::size_t concurrentDispatchWorkerCount(unsigned hardwareThreads)
{
    // 8 gives 7; 0 and 1 give 1, and testing before subtracting keeps an unsigned 0 from wrapping.
    return hardwareThreads > 1 ? hardwareThreads - 1 : 1;
}

std::size_t processConcurrentDispatchWorkerCount()
{
    static const std::size_t count = concurrentDispatchWorkerCount(hardwareThreadCount());
    return count;
}

} // namespace bv
