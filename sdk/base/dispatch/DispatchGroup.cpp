/*
 * Keeps a locked count of outstanding work items and lets threads block until it reaches 0.
 * cxx_dispatch_enqueue raises the count as it queues an item, and the worker lowers it after the
 * block has run or thrown. The count may rise again after reaching 0, so a group can be reused.
 */
#include "base/dispatch/DispatchGroup.h"

#include "base/dispatch/DispatchTime.h"

void cxx_dispatch_group::enter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
}

void cxx_dispatch_group::leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count > 0)
        --m_count;
    // Waiters only care about the count reaching 0; all of them must see it.
    if (m_count == 0)
        m_finished.notify_all();
}

std::int32_t cxx_dispatch_group::wait(std::int64_t timeoutNanoseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Tested under the lock at each wake-up, so a waiter sleeps on if new items entered before it
    // ran.
    const auto idle = [this] { return m_count == 0; };
    if (timeoutNanoseconds == kDispatchTimeForever)
        m_finished.wait(lock, idle);
    else
        m_finished.wait_until(lock, bv::dispatchDeadline(timeoutNanoseconds), idle);
    // A count that reaches 0 just as the time runs out still gives 0.
    return m_count == 0 ? 0 : 1;
}

std::int32_t cxx_dispatch_group::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

cxx_dispatch_group_t cxx_dispatch_group_create() { return std::make_shared<cxx_dispatch_group>(); }

bool cxx_dispatch_group_async(const cxx_dispatch_group_t& group, const cxx_dispatch_queue_t& queue,
                              cxx_dispatch_block block)
{
    // An empty block is refused by cxx_dispatch_enqueue before it enters the group, leaving the
    // count unchanged.
    if (!group || !queue)
        return false;
    return cxx_dispatch_enqueue(*queue, std::move(block), kDispatchPriorityOrdinary, group);
}

bool cxx_dispatch_group_async_unretained(const cxx_dispatch_group_t& group,
                                         const cxx_dispatch_queue_t& queue, cxx_dispatch_block block)
{
    return cxx_dispatch_group_async(group, queue, std::move(block));
}

std::int32_t cxx_dispatch_group_wait(const cxx_dispatch_group_t& group, std::int64_t timeoutNanoseconds)
{
    if (!group)
        return 0;
    return group->wait(timeoutNanoseconds);
}

std::int32_t cxx_dispatch_group_wait_copy(cxx_dispatch_group_t group, std::int64_t timeoutNanoseconds)
{
    return cxx_dispatch_group_wait(group, timeoutNanoseconds);
}
