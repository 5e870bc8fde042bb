/*
 * Keeps a count of free units and a count of waiters under one mutex, with a condition variable
 * for the sleepers. A signal reserves its unit for no particular thread: whichever waiter next
 * holds the mutex and sees a positive count takes it.
 */
#include "base/dispatch/DispatchSemaphore.h"

#include "base/dispatch/DispatchTime.h"

#include <limits>

cxx_dispatch_semaphore::cxx_dispatch_semaphore(std::int32_t value) : m_initialValue(value), m_value(value) {}

bool cxx_dispatch_semaphore::signal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // At the maximum the count stays as it is, since one more increment would overflow.
    if (m_value < std::numeric_limits<std::int32_t>::max())
        ++m_value;
    const bool hadWaiters = m_waiters > 0;
    m_available.notify_one();
    return hadWaiters;
}

bool cxx_dispatch_semaphore::wait(std::int64_t timeoutNanoseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiters;
    // Checked again after every wake-up, so a spurious one, or a unit another thread took first,
    // does not end the wait.
    const auto available = [this] { return m_value > 0; };
    bool taken;
    if (timeoutNanoseconds == kDispatchTimeForever) {
        m_available.wait(lock, available);
        taken = true;
    } else {
        taken = m_available.wait_until(lock, bv::dispatchDeadline(timeoutNanoseconds), available);
    }
    if (taken)
        --m_value;
    --m_waiters;
    return taken;
}

std::int32_t cxx_dispatch_semaphore::value() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
}

std::int32_t cxx_dispatch_semaphore::waiterCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiters;
}

cxx_dispatch_semaphore_t cxx_dispatch_semaphore_create(std::int32_t value)
{
    return std::make_shared<cxx_dispatch_semaphore>(value);
}

bool cxx_dispatch_semaphore_signal(const cxx_dispatch_semaphore_t& semaphore)
{
    return semaphore && semaphore->signal();
}

// The handle is taken by value, so the semaphore outlives the wait even if every other handle is
// dropped meanwhile.
bool cxx_dispatch_semaphore_wait(cxx_dispatch_semaphore_t semaphore, std::int64_t timeoutNanoseconds)
{
    return semaphore && semaphore->wait(timeoutNanoseconds);
}
