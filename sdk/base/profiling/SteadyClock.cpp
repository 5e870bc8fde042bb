#include "base/profiling/SteadyClock.h"

#include <chrono>

namespace bv {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr std::int64_t kNanosecondsPerMicrosecond = 1000;
constexpr double kMillisecondsPerMicrosecond = 0.001;
constexpr double kSecondsPerMillisecond = 0.001;

} // namespace

std::int64_t counterTicksToNanoseconds(std::int64_t ticks, std::int64_t frequency)
{
    if (frequency <= 0)
        return 0;
    return (ticks / frequency) * kNanosecondsPerSecond + ((ticks % frequency) * kNanosecondsPerSecond) / frequency;
}

std::int64_t steadyClockNanoseconds()
{
    using Clock = std::chrono::steady_clock;
    static_assert(Clock::period::num == 1, "the steady clock counts fractions of a second");
    const std::int64_t ticks = Clock::now().time_since_epoch().count();
    return counterTicksToNanoseconds(ticks, static_cast<std::int64_t>(Clock::period::den));
}

double nowInMilliseconds()
{
    return static_cast<double>(steadyClockNanoseconds() / kNanosecondsPerMicrosecond) * kMillisecondsPerMicrosecond;
}

double timestampNowSeconds() { return nowInMilliseconds() * kSecondsPerMillisecond; }

} // namespace bv
