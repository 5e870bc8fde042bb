#pragma once

// Dispatch groups count the work items dispatched into them that have not finished, so that a
// thread can wait until all of them have run.

#include "base/dispatch/DispatchQueue.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class cxx_dispatch_group
{
public:
    // Counts one more outstanding item.
    void enter();
    // Counts one item as finished; every waiter wakes when the count reaches 0.
    void leave();
    // 0 once the count is 0, 1 when the time-out (see DispatchTime.h) passed with work outstanding.
    std::int32_t wait(std::int64_t timeoutNanoseconds);
    // Outstanding items now.
    std::int32_t count() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    std::int32_t m_count = 0;
};

cxx_dispatch_group_t cxx_dispatch_group_create();

// Queues the block with priority 0, counted into the group. The work item holds its own reference
// to the group, so dropping the caller's handle early is safe. False (nothing queued) for an
// empty group, queue or block.
bool cxx_dispatch_group_async(const cxx_dispatch_group_t& group, const cxx_dispatch_queue_t& queue,
                              cxx_dispatch_block block);
// The same as cxx_dispatch_group_async.
bool cxx_dispatch_group_async_unretained(const cxx_dispatch_group_t& group,
                                         const cxx_dispatch_queue_t& queue, cxx_dispatch_block block);

// 0 when every item of the group has run, 1 when the time-out passed first. Several threads may
// wait on one group at once. An empty handle counts as an idle group.
std::int32_t cxx_dispatch_group_wait(const cxx_dispatch_group_t& group, std::int64_t timeoutNanoseconds);
std::int32_t cxx_dispatch_group_wait_copy(cxx_dispatch_group_t group, std::int64_t timeoutNanoseconds);
