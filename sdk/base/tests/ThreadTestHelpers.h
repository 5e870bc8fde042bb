#pragma once

// Helpers of the concurrency tests: a gate that holds threads until it opens, and a wait for a
// condition with a bound, so a broken implementation fails a test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_threads {

// How long a test waits for something that should happen at once before it calls it a failure.
inline constexpr std::chrono::seconds kPatience{10};

class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_condition.notify_all();
    }
    // Waits until the gate opens; false when it stays shut for kPatience.
    bool pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, kPatience, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_open = false;
};

// Polls `condition` until it holds; false when it does not within kPatience.
inline bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testing_threads
