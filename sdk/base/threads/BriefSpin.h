#pragma once

// Waiting a few microseconds without giving the processor away. A thread that blocks on a
// condition variable or a mutex loses its processor; on a machine with more runnable threads than
// processors it may then wait a whole scheduler slice (milliseconds) before it runs again, far
// longer than the last share of a parallel run it was waiting for. The fork-join waits of the
// pools therefore spin for a bounded time before they block.

#include <chrono>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bv {

// How long a fork-join wait spins before it blocks: about one share of the short runs that are
// split at all (a few tens of microseconds of work each).
constexpr std::chrono::microseconds kBriefSpinLimit{100};

inline void spinPause()
{
#if defined(__SSE2__)
    _mm_pause();
#endif
}

// Polls done() until it returns true or the limit has passed; returns its last answer. The clock
// is read every few dozen polls only.
template <typename Done>
bool spinBriefly(Done&& done, std::chrono::microseconds limit = kBriefSpinLimit)
{
    constexpr int kPollsPerClockRead = 64;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int k = 0; k < kPollsPerClockRead; ++k) {
            if (done())
                return true;
            spinPause();
        }
        if (std::chrono::steady_clock::now() >= until)
            return done();
    }
}

} // namespace bv
