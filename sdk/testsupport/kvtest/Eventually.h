#pragma once

// Waiting in tests for what another thread brings about: polls a condition rather than sleeping a
// fixed time, so a loaded machine only makes the test slower.

#include <chrono>
#include <thread>

namespace kvtest {

// Polls `done` every 2 ms until it holds (true) or `limit` has passed (false).
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kvtest
