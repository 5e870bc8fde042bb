#include <KV/PerformanceMonitor.h>

#include "base/profiling/RunningStatistics.h"
#include "base/profiling/SteadyClock.h"

#include <cmath>

namespace KV {

PerformanceMonitor::PerformanceMonitor() : m_statistics(std::make_unique<bv::RunningStatistics>()) {}

PerformanceMonitor::PerformanceMonitor(bv::RunningStatistics* statistics)
    : m_statistics(statistics ? statistics : new bv::RunningStatistics)
{
}

PerformanceMonitor::~PerformanceMonitor() = default;

PerformanceMonitor::PerformanceMonitor(const PerformanceMonitor& other)
    : m_statistics(std::make_unique<bv::RunningStatistics>(*other.m_statistics))
{
}

PerformanceMonitor& PerformanceMonitor::operator=(const PerformanceMonitor& other)
{
    if (this != &other)
        *m_statistics = *other.m_statistics;
    return *this;
}

// A moved-from monitor gets a fresh record, so it stays usable.
PerformanceMonitor::PerformanceMonitor(PerformanceMonitor&& other) noexcept
    : m_statistics(std::move(other.m_statistics))
{
    other.m_statistics.reset(new bv::RunningStatistics);
}

PerformanceMonitor& PerformanceMonitor::operator=(PerformanceMonitor&& other) noexcept
{
    if (this != &other)
        std::swap(m_statistics, other.m_statistics);
    return *this;
}

void PerformanceMonitor::addSample(double value) { m_statistics->addSample(bv::timestampNowSeconds(), value); }

void PerformanceMonitor::addSampleWithTimestamp(double timestampSeconds, double value)
{
    m_statistics->addSample(timestampSeconds, value);
}

int PerformanceMonitor::numSamples() const { return static_cast<int>(m_statistics->count); }

double PerformanceMonitor::meanValue() const { return m_statistics->mean; }

double PerformanceMonitor::minValue() const { return m_statistics->count == 0 ? 0.0 : m_statistics->minimum; }

double PerformanceMonitor::maxValue() const { return m_statistics->count == 0 ? 0.0 : m_statistics->maximum; }

double PerformanceMonitor::meanPeriod() const { return m_statistics->meanPeriod; }

double PerformanceMonitor::minPeriod() const
{
    return m_statistics->count == 0 ? 0.0 : m_statistics->minimumPeriod;
}

double PerformanceMonitor::maxPeriod() const
{
    return m_statistics->count == 0 ? 0.0 : m_statistics->maximumPeriod;
}

double PerformanceMonitor::periodOfLastSample() const { return m_statistics->lastPeriod; }

double PerformanceMonitor::valueOfLastSample() const { return m_statistics->lastValue; }

double PerformanceMonitor::timestampOfFirstSample() const { return m_statistics->firstTimestamp; }

double PerformanceMonitor::samplingPeriodInSeconds() const
{
    if (std::isnan(m_statistics->firstTimestamp))
        return 0.0;
    return m_statistics->lastTimestamp - m_statistics->firstTimestamp;
}

double PerformanceMonitor::averageFpsFromFrameCount() const
{
    if (m_statistics->count < 2)
        return 0.0;
    return m_statistics->count / samplingPeriodInSeconds();
}

void PerformanceMonitor::startNewSequenceFromLastSample() { m_statistics->reset(); }

} // namespace KV
