#pragma once

// Decides when a frame sample arrives too late to be worth delivering: a sample is late when
// more than tolerance × one frame period has passed since its reference time; among
// consecutive late samples every (limit + 1)-th is dropped, and a sample on time restarts the
// count. So a client that falls behind loses a frame now and then instead of a growing delay.

#include <cstdint>
#include <mutex>

namespace KV {

class LateSampleMonitor {
public:
    static constexpr double kDefaultTolerance = 0.5; // frame periods
    static constexpr int kDefaultLimit = 10;

    // time and now in seconds of the SDK clock, rate in frames per second. A NaN time or
    // period never drops.
    bool shouldDrop(double time, double rate, double now);

private:
    mutable std::mutex m_mutex;
    double m_tolerance = kDefaultTolerance;
    int m_limit = kDefaultLimit;
    int m_consecutiveLate = 0;
};

} // namespace KV
