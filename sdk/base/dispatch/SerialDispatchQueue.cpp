/*
 * Runs each queue's blocks on a single worker thread, which start() launches with one of two
 * loops. Producers and worker meet in the shared state: its mutex guards the pending list, and its
 * condition variable wakes the worker for new work or a stop. Both loops swap the pending list out
 * under the lock and run blocks with the lock released, so a block may itself enqueue more work.
 */
#include "base/dispatch/SerialDispatchQueue.h"

#include "base/dispatch/PrioritizedBacklog.h"

#include <memory>
#include <mutex>
#include <utility>

namespace {

// Takes the whole backlog under one lock by swapping it with a spare run, runs it in arrival order,
// then destroys the blocks.
void serialThreadLoop(std::shared_ptr<DispatchQueueState> state)
{
    bv::setCurrentDispatchWorker(state.get());
    bv::prepareDispatchWorkerThread(*state);
    DispatchWorkItems batch;
    // Tested between batches only: a batch already taken runs to its end even if stop is set
    // meanwhile.
    while (!state->stop) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->work.wait(lock, [&state] { return !state->pending.empty() || state->stop; });
            batch.swap(state->pending);
        }
        for (cxx_dispatch_work_item& item : batch)
            bv::runDispatchWorkItem(item);
        // The batch must be empty before the next swap, or the finished items would go back into
        // the pending list and run again.
        batch.clear();
    }
    bv::setCurrentDispatchWorker(nullptr);
}

// Moves newly arrived items into a private backlog (one lock per item run, so urgent arrivals are
// seen at once) and runs the item the backlog's rule picks.
void prioritizedThreadLoop(std::shared_ptr<DispatchQueueState> state)
{
    bv::setCurrentDispatchWorker(state.get());
    bv::prepareDispatchWorkerThread(*state);
    bv::PrioritizedBacklog backlog;
    DispatchWorkItems arrived;
    std::int32_t lastPriority = kDispatchPriorityOrdinary;
    while (!state->stop) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            // A non-empty backlog ends the wait at once, so the worker never sleeps on items it
            // has already taken over.
            state->work.wait(lock, [&] { return !state->pending.empty() || !backlog.empty() || state->stop; });
            arrived.swap(state->pending);
        }
        for (cxx_dispatch_work_item& item : arrived)
            backlog.push(std::move(item));
        arrived.clear();
        // The wait ended with neither new nor kept items, so stop was what ended it; takeNext must
        // not see an empty backlog.
        if (backlog.empty())
            break;
        cxx_dispatch_work_item item = backlog.takeNext(lastPriority);
        bv::runDispatchWorkItem(item);
        lastPriority = item.priority;
    }
    bv::setCurrentDispatchWorker(nullptr);
}

} // namespace

cxx_serial_dispatch_queue::cxx_serial_dispatch_queue(const char* label, std::int32_t priority,
                                                     std::vector<std::int32_t> processors)
    : cxx_serial_dispatch_queue(label, cxx_dispatch_queue_kind_serial, priority, std::move(processors))
{
}

cxx_serial_dispatch_queue::cxx_serial_dispatch_queue(const char* label, std::int32_t kind,
                                                     std::int32_t priority,
                                                     std::vector<std::int32_t> processors)
    : cxx_dispatch_queue(label, kind, priority, std::move(processors))
{
}

void cxx_serial_dispatch_queue::start()
{
    // A second start does nothing; a second worker would break the one-at-a-time order.
    if (!m_workers.empty())
        return;
    // The thread holds its own shared pointer to the state, which therefore lives as long as the
    // loop runs. The worker has to exist before the empty block below is waited for.
    m_workers.emplace_back(serialThreadLoop, m_state);
    cxx_dispatch_enqueue_and_wait(*this, [] {}, kDispatchPriorityOrdinary);
}

cxx_prioritized_dispatch_queue::cxx_prioritized_dispatch_queue(const char* label, std::int32_t priority,
                                                               std::vector<std::int32_t> processors)
    : cxx_serial_dispatch_queue(label, cxx_dispatch_queue_kind_prioritized, priority, std::move(processors))
{
}

void cxx_prioritized_dispatch_queue::start()
{
    // Does not call the base start(), which would launch the plain serial loop instead.
    if (!m_workers.empty())
        return;
    m_workers.emplace_back(prioritizedThreadLoop, m_state);
    cxx_dispatch_enqueue_and_wait(*this, [] {}, kDispatchPriorityOrdinary);
}
