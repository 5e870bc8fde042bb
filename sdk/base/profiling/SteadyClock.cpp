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

void storeSecondsAsMilliseconds(std::atomic<std::int64_t>& slot, double seconds)
{
    slot.exchange(static_cast<std::int64_t>(seconds * 1000.0));
}

double loadMillisecondsAsSeconds(const std::atomic<std::int64_t>& slot)
{
    return static_cast<double>(static_cast<std::uint64_t>(slot.load())) * kSecondsPerMillisecond;
}

void clearMillisecondsSlot(std::atomic<std::int64_t>& slot) { slot.exchange(0); }

} // namespace bv
