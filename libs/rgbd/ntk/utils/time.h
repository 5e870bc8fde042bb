#pragma once

// Monotonic time, blocking sleeps, a step timer for diagnostic reports and a frame-rate meter.

#include <cstdint>
#include <sstream>
#include <string>

namespace ntk {

// Milliseconds of a monotonic clock.
uint64_t currentTimeMsecs();

// Blocks the calling thread for `msecs` milliseconds (the whole time: nothing wakes it early).
void sleepMsecs(int msecs);

// Records named steps with their elapsed time since construction, when ntk::debugLevel >= level.
class StepTimer
{
public:
    StepTimer(const std::string& name, int level);

    // Milliseconds since construction; appends "[step = Nms]" to the report when the debug level
    // asks for it.
    uint64_t markStep(const std::string& step);

    std::string report() const { return m_report.str(); }

private:
    std::string m_name;
    std::ostringstream m_report;
    uint64_t m_startTime;
    int m_level;
};

// Frames per second over the first ten frames, then over each following block of ten.
// Times are in ticks of the high-resolution counter.
struct FrameRateEstimator
{
    double startTime = 0;
    double lastTime = 0;
    int frameCount = 0;
    float rate = 0;

    void tick();
    // Same rule, with the current time given in ticks (`ticksPerSecond` ticks per second).
    void tickAt(double now, double ticksPerSecond);
};

} // namespace ntk
