#pragma once

// Running statistics over timed samples: each sample carries a value and a time stamp (seconds
// of the SDK clock). The record keeps the values' count, mean, variance and range and the spacing
// of the time stamps (the periods), over every sample since construction or the last reset;
// there is no sliding window. A plain value without a lock: feed and read it from one thread or
// under the owner's lock.

namespace bv {

struct RunningStatistics
{
    double count = 0;          // samples since the last reset
    double mean = 0;           // of the values
    double sumOfSquares = 0;   // of the deviations from the mean (Welford)
    double variance = 0;       // sumOfSquares / (count - 1); NaN with one sample
    double minimum;            // of the values; the largest finite double before any sample
    double maximum;            // of the values; minus the largest finite double before any sample
    double periodCount = 0;    // time stamp differences since the last reset
    double meanPeriod = 0;     // seconds
    double minimumPeriod;      // seconds; initial value as minimum
    double maximumPeriod;      // seconds; initial value as maximum
    double firstTimestamp;     // NaN before the first sample
    double lastTimestamp;      // NaN before the first sample
    double lastValue;          // NaN before the first sample
    double lastPeriod;         // NaN before the second sample

    RunningStatistics() { init(); }

    // Back to the state of a new record.
    void init();
    // Adds the sample (t seconds, v).
    void addSample(double t, double v);
    // Starts a new sequence from the last sample: the statistics restart, but the next period
    // is measured from the last sample's time stamp, where the new span also begins.
    void reset();
};

} // namespace bv
