#pragma once

// Time-outs of the dispatch waits: signed 64-bit nanoseconds. -1 waits without limit; a positive
// value waits at most that long; 0 and other negative values do not wait, so the call only tests
// the state. Deadlines are measured on the monotonic clock, so a change of the wall clock neither
// shortens nor stretches a wait.

#include <chrono>
#include <cstdint>

inline constexpr std::int64_t kDispatchTimeForever = -1;
inline constexpr std::int64_t kDispatchTimeNow = 0;

namespace bv {

// The moment a wait of `timeoutNanoseconds` that starts now gives up (not for kDispatchTimeForever).
inline std::chrono::steady_clock::time_point dispatchDeadline(std::int64_t timeoutNanoseconds)
{
    const auto now = std::chrono::steady_clock::now();
    if (timeoutNanoseconds <= 0)
        return now;
    return now + std::chrono::nanoseconds(timeoutNanoseconds);
}

} // namespace bv
