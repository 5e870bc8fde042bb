/*
 * Runs named tasks on the World's dispatch queue while the caller waits, and drains deferred work
 * through that same path. A thread-local pointer, set around each task, gives the running task's
 * name. A task's exception is caught on the queue and carried to the caller as an exception_ptr.
 */
#include "slam/world/WorldQueue.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace {

// The drain task's name.
const char* const kDrainTaskName = "drainDeferredWork";

thread_local const std::string* t_currentTaskName = nullptr;

// Makes `name` the current task name of this thread for the scope.
class TaskNameScope
{
public:
    explicit TaskNameScope(const std::string& name) : m_previous(t_currentTaskName)
    {
        // Only the address is kept, so the string must outlive the scope; the saved previous
        // pointer lets scopes nest.
        t_currentTaskName = &name;
    }
    ~TaskNameScope() { t_currentTaskName = m_previous; }
    TaskNameScope(const TaskNameScope&) = delete;
    TaskNameScope& operator=(const TaskNameScope&) = delete;

private:
    const std::string* m_previous;
};

cxx_dispatch_queue_t queueOf(World* world)
{
    if (!world)
        throw std::invalid_argument("World queue: no World");
    cxx_dispatch_queue_t queue = world->worldQueue; // kept alive for the call
    if (!queue)
        throw std::logic_error("World queue: the World has no queue");
    return queue;
}

} // namespace

void runOnWorldQueue(const SparseConfig& config, World* world, int32_t priority,
                     const std::string& name, const WorldTask& task)
{
    const cxx_dispatch_queue_t queue = queueOf(world);
    std::exception_ptr failure;
    // Capturing locals by reference works only because this dispatch blocks until the lambda has
    // finished.
    cxx_dispatch_sync(queue, priority, [&config, world, &name, &task, &failure] {
        TaskNameScope scope(name);
        try {
            task(config, world);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

void waitForWorldQueue(const SparseConfig& config, World* world)
{
    const cxx_dispatch_queue_t queue = queueOf(world);
    // The temporary string made from the drain task's name lives until this blocking call ends, so
    // the thread-local pointer to it stays valid.
    runOnWorldQueue(config, world, kWorldOperationPriority, kDrainTaskName, drainDeferredWork);
    cxx_dispatch_sync(queue, kWorldOperationPriority, [] {});
}

void drainDeferredWork(const SparseConfig& config, World* world)
{
    if (!world)
        throw std::invalid_argument("drainDeferredWork: no World");
    // The size is tested after the slots are finished, so tasks queued by either step count. If
    // the only task queues another, the first pass ends with size 1 and a second runs it; an empty
    // list still gets one pass, which finishes the slots.
    do {
        runAllTasks(config, world, world->lowPriorityTasks);
        finishAllTaskSlots(config, world);
    } while (world->lowPriorityTasks.size() != 0);
}

void finishAllTaskSlots(const SparseConfig& config, World* world)
{
    if (!world)
        throw std::invalid_argument("finishAllTaskSlots: no World");
    for (BackgroundTaskSlot* slot : world->taskSlots()) {
        if (!slot)
            continue;
        if (config.synchronousProcessing())
            slot->waitAndApply(config, world);
        else
            slot->waitForJobs();
    }
}

const std::string& currentWorldTaskName()
{
    static const std::string kNone;
    return t_currentTaskName ? *t_currentTaskName : kNone;
}

} // namespace slam
} // namespace bv
