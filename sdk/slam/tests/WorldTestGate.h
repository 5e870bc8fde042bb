#pragma once

// Helpers of the World tests: a one-shot gate a job waits on, and a wait for a queue's arrivals.
// The tests order threads through these, never through sleeps.

#include "base/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace worldtest {

// Generous limit of a wait that should end at once; reaching it fails the test.
inline constexpr std::chrono::seconds kWaitLimit{60};

class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // True once opened; false when the limit passed first.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitLimit, [this] { return m_open; });
    }
    bool isOpen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Waits until `count` blocks wait on the queue (its worker is busy with another); false when the
// limit passed first.
inline bool waitForArrivals(cxx_dispatch_queue& queue, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(queue.state().mutex);
            if (queue.state().pending.size() >= count)
                return true;
        }
        std::this_thread::yield();
    }
    return false;
}

} // namespace worldtest
