#pragma once

// Times the scope it lives in: when it goes, the time since its construction (seconds of the SDK
// clock) becomes a sample of a timing statistics record, provided the process-wide monitor level
// (performanceMonitorLevel) is at least the probe's own level. Once the record's samples span
// more than the report interval, the reporter (if any) is called with the record and the record
// restarts. The record is not owned and not locked: one thread at a time, or the owner's lock.

#include "base/profiling/RunningStatistics.h"

#include <cstdint>
#include <functional>

namespace bv {

class ScopedTimingProbe
{
public:
    using Reporter = std::function<void(RunningStatistics&)>;

    // reportInterval: seconds of samples between two reports; minimumLevel: the monitor level
    // from which the probe records.
    ScopedTimingProbe(RunningStatistics* statistics, double reportInterval, Reporter reporter,
                      int32_t minimumLevel);
    ~ScopedTimingProbe();
    ScopedTimingProbe(const ScopedTimingProbe&) = delete;
    ScopedTimingProbe& operator=(const ScopedTimingProbe&) = delete;

private:
    RunningStatistics* m_statistics;
    double m_startTime;
    double m_reportInterval;
    Reporter m_reporter;
    int32_t m_minimumLevel;
};

} // namespace bv
