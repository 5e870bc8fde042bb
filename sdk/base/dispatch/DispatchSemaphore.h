#pragma once

// Counting semaphores: signal adds a unit, wait takes one, waiting up to a time-out for it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class cxx_dispatch_semaphore
{
public:
    explicit cxx_dispatch_semaphore(std::int32_t value);

    // Adds one unit and wakes one waiter. True when some thread was inside a wait at that moment
    // (advisory: that thread may have timed out meanwhile).
    bool signal();
    // Takes one unit; true when it got one before the time-out (see DispatchTime.h) passed.
    bool wait(std::int64_t timeoutNanoseconds);

    std::int32_t initialValue() const { return m_initialValue; }
    std::int32_t value() const;
    // Threads inside wait() now.
    std::int32_t waiterCount() const;

private:
    const std::int32_t m_initialValue;
    mutable std::mutex m_mutex; // guards value and waiters
    std::condition_variable m_available;
    std::int32_t m_value;
    std::int32_t m_waiters = 0;
};
using cxx_dispatch_semaphore_t = std::shared_ptr<cxx_dispatch_semaphore>;

cxx_dispatch_semaphore_t cxx_dispatch_semaphore_create(std::int32_t value);
// False for an empty handle.
bool cxx_dispatch_semaphore_signal(const cxx_dispatch_semaphore_t& semaphore);
// False for an empty handle.
bool cxx_dispatch_semaphore_wait(cxx_dispatch_semaphore_t semaphore, std::int64_t timeoutNanoseconds);
