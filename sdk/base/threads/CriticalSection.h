#pragma once

// A lock that the thread holding it may take again (recursive), as the trackers, their motion
// models and their pose histories use it: an operation that holds the lock may call another public
// operation of the same object. Lockable, so std::lock_guard and std::unique_lock work with it.

#include <memory>
#include <mutex>

namespace bv {

class CriticalSection
{
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

using CriticalSectionLock = std::lock_guard<CriticalSection>;

// A new critical section, owned by the caller.
inline std::unique_ptr<CriticalSection> createCriticalSection()
{
    return std::make_unique<CriticalSection>();
}

} // namespace bv
