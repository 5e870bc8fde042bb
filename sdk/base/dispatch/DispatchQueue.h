#pragma once

// Dispatch queues: named worker threads that take blocks (callables without arguments or result)
// from a queue and run them. Three kinds exist:
//   serial       one thread, blocks run first in, first out;
//   prioritized  one thread, urgent blocks (negative priority) may overtake ordinary ones;
//   concurrent   several threads (hardware threads minus one, at least one), no order between
//                blocks beyond the order in which they start.
// A queue is created started and shared through reference-counted handles; dropping the last
// handle runs every block queued before, then stops and joins the workers.
//
// A block that throws ends itself only: the worker logs what it threw and runs the next block
// (a synchronous dispatch throws it again on the caller). A block may dispatch asynchronously onto its own queue. Synchronous
// dispatch from a queue's own worker runs the block inline (waiting for itself would never end),
// and dropping the last handle on a worker of the same queue stops the queue without waiting.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum cxx_dispatch_queue_kind : std::int32_t
{
    cxx_dispatch_queue_kind_serial = 0,
    cxx_dispatch_queue_kind_prioritized = 1,
    cxx_dispatch_queue_kind_concurrent = 2,
};

// Thread priority level of a queue's workers: 0 highest, 1 above normal, 2 normal, 3 below normal,
// 4 lowest (Linux nice values -10, -5, 0, 5, 10 of the worker thread). Any other level leaves the
// thread's priority as it is; this is the level of the predefined attributes.
inline constexpr std::int32_t kDispatchPriorityUnchanged = 5;

// Priorities of work items. Only prioritized queues look at them: -1 and -2 are urgent classes.
inline constexpr std::int32_t kDispatchPriorityOrdinary = 0;

using cxx_dispatch_block = std::function<void()>;

class cxx_dispatch_group;
using cxx_dispatch_group_t = std::shared_ptr<cxx_dispatch_group>;

// One queued unit of work. The group, when set, was counted up at enqueue and is counted down
// once the block has run.
struct cxx_dispatch_work_item
{
    std::int32_t priority = kDispatchPriorityOrdinary;
    cxx_dispatch_block block;
    cxx_dispatch_group_t group;
};

// A run of work items. A deque grows in small chunks and never moves its items, so a long
// backlog costs no reallocation, and swapping two runs is constant time.
using DispatchWorkItems = std::deque<cxx_dispatch_work_item>;

// Kind and thread priority level of a queue to create. Immutable once made.
struct cxx_dispatch_queue_attr
{
    std::int32_t kind = cxx_dispatch_queue_kind_serial;
    std::int32_t priority = kDispatchPriorityUnchanged;
};
using cxx_dispatch_queue_attr_t = std::shared_ptr<const cxx_dispatch_queue_attr>;

// The three predefined attributes (kinds 0, 1 and 2, priority level 5). They live until the
// process ends, so static initialisers and destructors may use them.
const cxx_dispatch_queue_attr_t& cxx_dispatch_queue_attr_serial();
const cxx_dispatch_queue_attr_t& cxx_dispatch_queue_attr_prioritized();
const cxx_dispatch_queue_attr_t& cxx_dispatch_queue_attr_concurrent();
// A new attribute of `attr`'s kind with thread priority level `priority`. Throws
// std::invalid_argument when `attr` is empty.
cxx_dispatch_queue_attr_t cxx_dispatch_queue_attr_make_with_priority(const cxx_dispatch_queue_attr_t& attr,
                                                                     std::int32_t priority);

// What a queue's handle and its workers share. Workers keep it alive while they run, so a worker
// never reads freed memory, also when the queue object went away on that very worker.
struct DispatchQueueState
{
    DispatchQueueState(std::string label, std::int32_t kind, std::int32_t priority,
                       std::vector<std::int32_t> processors);

    const std::string label;
    const std::int32_t kind;
    const std::int32_t priority;
    const std::vector<std::int32_t> processors;

    std::mutex mutex;                           // guards pending and the writes of stop
    std::condition_variable work;               // waited on by idle workers
    DispatchWorkItems pending;                  // in arrival order
    std::atomic<bool> stop{false};              // set once, when the queue is destroyed
};

// Base of the three queue kinds.
class cxx_dispatch_queue
{
public:
    cxx_dispatch_queue(const cxx_dispatch_queue&) = delete;
    cxx_dispatch_queue& operator=(const cxx_dispatch_queue&) = delete;
    // Runs every block queued before, then stops and joins the workers; blocks still pending
    // after that are destroyed unrun.
    virtual ~cxx_dispatch_queue();

    // Launches the workers and returns once one of them has taken and run a first (empty) block.
    // Called once, by cxx_dispatch_queue_create.
    virtual void start() = 0;

    const std::string& label() const { return m_state->label; }
    std::int32_t kind() const { return m_state->kind; }
    std::int32_t priority() const { return m_state->priority; }
    // Number of worker threads once started.
    std::size_t workerCount() const { return m_workers.size(); }
    // True when the calling thread is one of this queue's workers.
    bool isCurrentWorker() const;

    DispatchQueueState& state() { return *m_state; }

protected:
    cxx_dispatch_queue(const char* label, std::int32_t kind, std::int32_t priority,
                       std::vector<std::int32_t> processors);

    std::shared_ptr<DispatchQueueState> m_state;
    std::vector<std::thread> m_workers;
};
using cxx_dispatch_queue_t = std::shared_ptr<cxx_dispatch_queue>;

// Creates and starts a queue. No attribute: a serial queue at level 5. An attribute of unknown
// kind: an empty handle. processorList (may be null) pins serial and prioritized workers to
// those processors; concurrent queues ignore it.
cxx_dispatch_queue_t cxx_dispatch_queue_create(const char* label,
                                               const cxx_dispatch_queue_attr_t& attr,
                                               const std::vector<std::int32_t>* processorList);

// Appends a block and returns at once. False (nothing queued) for an empty handle or block.
bool cxx_dispatch_async(cxx_dispatch_queue_t queue, std::int32_t priority, cxx_dispatch_block block);

// Appends a block and returns after it has run; its effects are visible to the caller, and what it
// threw is thrown again here. False (nothing run) for an empty handle or block.
bool cxx_dispatch_sync(cxx_dispatch_queue_t queue, std::int32_t priority, cxx_dispatch_block block);

// The common append step: queues the block, counting it into group when one is given.
bool cxx_dispatch_enqueue(cxx_dispatch_queue& queue, cxx_dispatch_block block, std::int32_t priority,
                          const cxx_dispatch_group_t& group);

// The common synchronous step: queues the block and waits until it has run. On one of the queue's
// own workers the block runs inline instead.
bool cxx_dispatch_enqueue_and_wait(cxx_dispatch_queue& queue, cxx_dispatch_block block,
                                   std::int32_t priority);

namespace bv {

// Prepares a new serial or prioritized worker: names it, pins it to the processor list when one
// is given, and applies the thread priority level (see kDispatchPriorityUnchanged).
void prepareDispatchWorkerThread(const DispatchQueueState& state);

// Runs a taken work item: calls its block (logging what it throws), then counts its group down.
void runDispatchWorkItem(cxx_dispatch_work_item& item);

// Marks the calling thread as a worker of `state` (null: of no queue).
void setCurrentDispatchWorker(const DispatchQueueState* state);

} // namespace bv
