#pragma once

// Events-per-second meter of an event listener.

#include <atomic>
#include <cstdint>

namespace ntk {

// Counts processed events and refreshes the rate once more than a second has passed since the
// last refresh. tick() is called by the one consuming thread; rate() may be read from any thread.
class FrameRateCounter
{
public:
    // Counts one processed event.
    void tick();
    // Same rule with the current time given, in milliseconds of ntk::currentTimeMsecs.
    void tickAt(uint64_t nowMsecs);

    // Events per second over the last refresh period (0 before the first refresh).
    double rate() const { return m_rate.load(std::memory_order_relaxed); }

private:
    static constexpr uint64_t kRefreshPeriodMsecs = 1000;

    uint64_t m_lastUpdateMsecs = 0;
    std::atomic<double> m_rate{0.0};
    int m_count = 0;
};

} // namespace ntk
