#pragma once

#include <KV/Export.h>

#include <cstddef>
#include <memory>

namespace KV {

// Estimates the offset between a device clock and the host clock from repeated offset
// measurements: the estimate is the median of the collected samples, robust against the
// occasional sample delayed by a busy bus. All members may be called from any thread.
class KV_EXPORT ClockSynchronizerToHost
{
public:
    ClockSynchronizerToHost();
    ~ClockSynchronizerToHost();
    ClockSynchronizerToHost(const ClockSynchronizerToHost&) = delete;
    ClockSynchronizerToHost& operator=(const ClockSynchronizerToHost&) = delete;

    // Adds one measured offset (host time minus device time, in seconds). A NaN or infinite
    // sample is ignored and false is returned.
    bool addClockOffsetSample(double offsetSeconds);
    std::size_t numClockOffsetSamples() const;

    // Sorts the samples and publishes their median (the upper middle one for an even count) as
    // the estimated offset, then marks the estimate valid. Without any sample there is nothing
    // to estimate: an error line is logged, false is returned and the previous estimate stays.
    bool estimateClockOffset();

    // True once an estimate was published.
    bool hasClockOffsetEstimate() const;
    // The published estimate in seconds; NaN before the first one.
    double estimatedClockOffset() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace KV
