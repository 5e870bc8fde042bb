#pragma once

#include <KV/Export.h>

#include <memory>

namespace bv {
struct RunningStatistics;
}

namespace KV {

// Measures a rate or a duration: running statistics of timed samples (value count, mean and
// range, and the spacing of the sample time stamps), over every sample since construction or the
// last startNewSequenceFromLastSample(). Time stamps are seconds of KV::getTimestampNow().
// Not thread-safe: feed and read one monitor from one thread or under a lock of your own.
class KV_EXPORT PerformanceMonitor
{
public:
    PerformanceMonitor();
    // Takes ownership of an existing record (a new one when null).
    explicit PerformanceMonitor(bv::RunningStatistics* statistics);
    ~PerformanceMonitor();
    PerformanceMonitor(const PerformanceMonitor& other);
    PerformanceMonitor& operator=(const PerformanceMonitor& other);
    PerformanceMonitor(PerformanceMonitor&&) noexcept;
    PerformanceMonitor& operator=(PerformanceMonitor&&) noexcept;

    // Adds a sample time-stamped now.
    void addSample(double value);
    // Adds a sample with its own time stamp in seconds.
    void addSampleWithTimestamp(double timestampSeconds, double value);

    int numSamples() const;
    double meanValue() const;
    // 0 while there is no sample.
    double minValue() const;
    double maxValue() const;

    // Mean, shortest and longest spacing between consecutive time stamps, in seconds. Shortest and
    // longest are 0 while there is no sample; with a single sample they are the largest finite
    // double and its negative (no period yet).
    double meanPeriod() const;
    double minPeriod() const;
    double maxPeriod() const;

    // The latest period (seconds), the latest value and the first time stamp (seconds); NaN
    // before they exist.
    double periodOfLastSample() const;
    double valueOfLastSample() const;
    double timestampOfFirstSample() const;

    // Seconds from the first to the last time stamp (the span of the samples, not their
    // spacing); 0 before the first sample.
    double samplingPeriodInSeconds() const;
    // Samples per second over that span: 0 with fewer than two samples, else count / span.
    double averageFpsFromFrameCount() const;

    // Restarts the statistics from the last sample: the next period is measured from it and the
    // span begins there.
    void startNewSequenceFromLastSample();

private:
    std::unique_ptr<bv::RunningStatistics> m_statistics;
};

} // namespace KV
