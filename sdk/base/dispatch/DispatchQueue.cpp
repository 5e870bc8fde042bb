#include "base/dispatch/DispatchQueue.h"

#include "base/dispatch/ConcurrentDispatchQueue.h"
#include "base/dispatch/DispatchGroup.h"
#include "base/Log.h"
#include "base/dispatch/SerialDispatchQueue.h"
#include "base/threads/ThreadName.h"

#include <stdexcept>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace {

// Linux nice value of each thread priority level, from highest (level 0) to lowest (level 4).
constexpr int kNiceOfPriorityLevel[] = {-10, -5, 0, 5, 10};
constexpr std::int32_t kPriorityLevelCount =
    static_cast<std::int32_t>(sizeof kNiceOfPriorityLevel / sizeof kNiceOfPriorityLevel[0]);

// The queue whose worker the calling thread is, or null.
thread_local const DispatchQueueState* t_currentWorkerQueue = nullptr;

cxx_dispatch_queue_attr_t makeAttr(std::int32_t kind)
{
    return std::make_shared<const cxx_dispatch_queue_attr>(
        cxx_dispatch_queue_attr{kind, kDispatchPriorityUnchanged});
}

void pinToProcessors(const DispatchQueueState& state)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int usable = 0;
    for (const std::int32_t processor : state.processors) {
        if (processor >= 0 && processor < CPU_SETSIZE) {
            CPU_SET(processor, &set);
            ++usable;
        }
    }
    if (usable == 0) {
        BV_LOG_WARNING("Queue %s: no usable processor in its processor list.", state.label.c_str());
        return;
    }
    const int error = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (error != 0)
        BV_LOG_WARNING("Queue %s: cannot pin its thread to its processors: %s", state.label.c_str(),
                       std::strerror(error));
}

void applyPriorityLevel(const DispatchQueueState& state)
{
    if (state.priority < 0 || state.priority >= kPriorityLevelCount)
        return;
    // On Linux the nice value of a thread id applies to that thread alone.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNiceOfPriorityLevel[state.priority]) != 0)
        BV_LOG_WARNING("Queue %s: cannot set its thread priority level %d: %s", state.label.c_str(),
                       static_cast<int>(state.priority), std::strerror(errno));
}

} // namespace

const cxx_dispatch_queue_attr_t& cxx_dispatch_queue_attr_serial()
{
    // Never destroyed: static destructors of other units may still create queues.
    static const auto* attr = new cxx_dispatch_queue_attr_t(makeAttr(cxx_dispatch_queue_kind_serial));
    return *attr;
}

const cxx_dispatch_queue_attr_t& cxx_dispatch_queue_attr_prioritized()
{
    static const auto* attr = new cxx_dispatch_queue_attr_t(makeAttr(cxx_dispatch_queue_kind_prioritized));
    return *attr;
}

const cxx_dispatch_queue_attr_t& cxx_dispatch_queue_attr_concurrent()
{
    static const auto* attr = new cxx_dispatch_queue_attr_t(makeAttr(cxx_dispatch_queue_kind_concurrent));
    return *attr;
}

cxx_dispatch_queue_attr_t cxx_dispatch_queue_attr_make_with_priority(const cxx_dispatch_queue_attr_t& attr,
                                                                     std::int32_t priority)
{
    if (!attr)
        throw std::invalid_argument("cxx_dispatch_queue_attr_make_with_priority: no attribute was given");
    return std::make_shared<const cxx_dispatch_queue_attr>(cxx_dispatch_queue_attr{attr->kind, priority});
}

DispatchQueueState::DispatchQueueState(std::string label_, std::int32_t kind_, std::int32_t priority_,
                                       std::vector<std::int32_t> processors_)
    : label(std::move(label_)), kind(kind_), priority(priority_), processors(std::move(processors_))
{
}

cxx_dispatch_queue::cxx_dispatch_queue(const char* label, std::int32_t kind, std::int32_t priority,
                                       std::vector<std::int32_t> processors)
    : m_state(std::make_shared<DispatchQueueState>(label ? label : "", kind, priority, std::move(processors)))
{
}

cxx_dispatch_queue::~cxx_dispatch_queue()
{
    if (m_workers.empty())
        return;
    DispatchQueueState* state = m_state.get();
    const auto requestStop = [state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stop = true;
        state->work.notify_all();
    };
    if (isCurrentWorker()) {
        // The last handle went on one of our own workers: it cannot wait for itself. The workers
        // hold the shared state and end by themselves once they see the stop flag.
        requestStop();
        for (std::thread& worker : m_workers)
            worker.detach();
        return;
    }
    cxx_dispatch_enqueue_and_wait(*this, requestStop, kDispatchPriorityOrdinary);
    for (std::thread& worker : m_workers)
        worker.join();
}

bool cxx_dispatch_queue::isCurrentWorker() const { return t_currentWorkerQueue == m_state.get(); }

cxx_dispatch_queue_t cxx_dispatch_queue_create(const char* label, const cxx_dispatch_queue_attr_t& attr,
                                               const std::vector<std::int32_t>* processorList)
{
    std::vector<std::int32_t> processors;
    if (processorList)
        processors = *processorList;
    cxx_dispatch_queue_t queue;
    if (!attr) {
        queue = std::make_shared<cxx_serial_dispatch_queue>(label, kDispatchPriorityUnchanged,
                                                            std::move(processors));
    } else {
        switch (attr->kind) {
        case cxx_dispatch_queue_kind_serial:
            queue = std::make_shared<cxx_serial_dispatch_queue>(label, attr->priority, std::move(processors));
            break;
        case cxx_dispatch_queue_kind_prioritized:
            queue = std::make_shared<cxx_prioritized_dispatch_queue>(label, attr->priority,
                                                                     std::move(processors));
            break;
        case cxx_dispatch_queue_kind_concurrent:
            queue = std::make_shared<cxx_concurrent_dispatch_queue>(label, attr->priority);
            break;
        default:
            return cxx_dispatch_queue_t();
        }
    }
    queue->start();
    return queue;
}

bool cxx_dispatch_async(cxx_dispatch_queue_t queue, std::int32_t priority, cxx_dispatch_block block)
{
    if (!queue)
        return false;
    return cxx_dispatch_enqueue(*queue, std::move(block), priority, cxx_dispatch_group_t());
}

bool cxx_dispatch_sync(cxx_dispatch_queue_t queue, std::int32_t priority, cxx_dispatch_block block)
{
    if (!queue)
        return false;
    return cxx_dispatch_enqueue_and_wait(*queue, std::move(block), priority);
}

bool cxx_dispatch_enqueue(cxx_dispatch_queue& queue, cxx_dispatch_block block, std::int32_t priority,
                          const cxx_dispatch_group_t& group)
{
    if (!block)
        return false;
    DispatchQueueState& state = queue.state();
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (group)
            group->enter();
        wasEmpty = state.pending.empty();
        state.pending.push_back(cxx_dispatch_work_item{priority, std::move(block), group});
    }
    // Workers only sleep on an empty queue, so an item that joins others needs no wake-up: the
    // worker woken for the first one takes them all, and a concurrent worker that leaves items
    // behind wakes the next. Woken after the unlock, a worker takes the item at once instead of
    // blocking on the lock. The caller holds the queue, so its state outlives this call.
    if (wasEmpty)
        state.work.notify_one();
    return true;
}

bool cxx_dispatch_enqueue_and_wait(cxx_dispatch_queue& queue, cxx_dispatch_block block, std::int32_t priority)
{
    if (!block)
        return false;
    if (queue.isCurrentWorker()) {
        block();
        return true;
    }
    // The completion record lives here; the worker does not touch it after unlocking it. What the
    // block throws is carried back and thrown again here, on the caller's thread.
    struct Completion
    {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
        std::exception_ptr failure;
    } completion;
    std::unique_lock<std::mutex> lock(completion.mutex);
    cxx_dispatch_enqueue(
        queue,
        [&completion, &block] {
            std::exception_ptr failure;
            try {
                block();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> doneLock(completion.mutex);
            completion.failure = failure;
            completion.done = true;
            completion.condition.notify_one();
        },
        priority, cxx_dispatch_group_t());
    completion.condition.wait(lock, [&completion] { return completion.done; });
    if (completion.failure)
        std::rethrow_exception(completion.failure);
    return true;
}

namespace bv {

void prepareDispatchWorkerThread(const DispatchQueueState& state)
{
    setCurrentThreadName(state.label.c_str());
    if (!state.processors.empty())
        pinToProcessors(state);
    applyPriorityLevel(state);
}

void runDispatchWorkItem(cxx_dispatch_work_item& item)
{
    // A block that throws ends that block only: the worker logs it and goes on with the next one,
    // and a group still counts the block as done. Owners that must see the failure catch it in
    // their own block (or dispatch synchronously, which throws it again on the caller).
    try {
        item.block();
    } catch (const std::exception& e) {
        const DispatchQueueState* state = t_currentWorkerQueue;
        BV_LOG_ERROR("Queue %s: a task failed: %s", state ? state->label.c_str() : "", e.what());
    } catch (...) {
        const DispatchQueueState* state = t_currentWorkerQueue;
        BV_LOG_ERROR("Queue %s: a task failed with an unknown exception.", state ? state->label.c_str() : "");
    }
    if (item.group)
        item.group->leave();
}

void setCurrentDispatchWorker(const DispatchQueueState* state) { t_currentWorkerQueue = state; }

} // namespace bv
