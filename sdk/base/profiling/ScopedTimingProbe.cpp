#include "base/profiling/ScopedTimingProbe.h"

#include "base/profiling/MonitorLevel.h"
#include "base/profiling/SteadyClock.h"

#include <cmath>

namespace bv {

ScopedTimingProbe::ScopedTimingProbe(RunningStatistics* statistics, double reportInterval,
                                     Reporter reporter, int32_t minimumLevel)
    : m_statistics(statistics), m_startTime(timestampNowSeconds()), m_reportInterval(reportInterval),
      m_reporter(std::move(reporter)), m_minimumLevel(minimumLevel)
{
}

ScopedTimingProbe::~ScopedTimingProbe()
{
    if (!m_statistics || performanceMonitorLevel() < m_minimumLevel)
        return;
    const double now = timestampNowSeconds();
    m_statistics->addSample(now, now - m_startTime);
    const double span = std::isnan(m_statistics->firstTimestamp)
                            ? 0.0
                            : m_statistics->lastTimestamp - m_statistics->firstTimestamp;
    if (span > m_reportInterval) {
        if (m_reporter)
            m_reporter(*m_statistics);
        m_statistics->reset();
    }
}

} // namespace bv
