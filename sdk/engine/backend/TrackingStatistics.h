#pragma once

// The tracking back end's statistics: the time each frame took, and, against the biases injected
// by synthetic IMU errors, the absolute error of the IMU fusion's bias estimates per frame. On
// request they become metrics beside the tracker's own: "stmsNumProcessedFrames",
// "averageTimePerFrame", the six error series and their medians.
//
// Threads: the back end's, under the engine core's lock.

#include "base/metrics/MetricsRegistry.h"

#include <array>
#include <cstdint>
#include <limits>

namespace bv {

class Tracker;

// The IMU fusion's current bias estimates: gyroscope in rad/s, accelerometer in m/s². NaN where
// the tracker estimates none.
struct ImuBiasEstimate {
    std::array<double, 3> gyro{{NAN, NAN, NAN}};
    std::array<double, 3> accel{{NAN, NAN, NAN}};
};

// The estimates of the active tracker: a tracker wrapper's post-tracking filter state; else the
// live biases of the sparse tracker (or the multi-tracker's sparse member); else NaN.
ImuBiasEstimate estimatedImuBiases(Tracker* activeTracker);

// Count, mean, minimum and maximum of the per-frame processing time, milliseconds.
struct FrameTimeStatistics {
    double count = 0.0;
    double mean = 0.0;
    double minimum = std::numeric_limits<double>::max();
    double maximum = -std::numeric_limits<double>::max();

    void add(double milliseconds);
};

// The names of the bias error series, in the order their medians are written.
inline constexpr const char* kImuFusionBiasErrorSeries[6] = {
    "imuFusionGyroBiasAbsoluteErrorXDegreesPerSecond",
    "imuFusionGyroBiasAbsoluteErrorYDegreesPerSecond",
    "imuFusionGyroBiasAbsoluteErrorZDegreesPerSecond",
    "imuFusionAccelBiasAbsoluteErrorXMetersPerSecondSquared",
    "imuFusionAccelBiasAbsoluteErrorYMetersPerSecondSquared",
    "imuFusionAccelBiasAbsoluteErrorZMetersPerSecondSquared",
};
inline constexpr double kRadiansToDegrees = 57.29577951308232;

class TrackingStatistics
{
public:
    // The injected truth: gyroscope bias in rad/s, accelerometer bias in m/s². NaN until set.
    void setSyntheticBiases(const std::array<float, 3>& gyro, const std::array<float, 3>& accel);
    const std::array<float, 3>& syntheticGyroBias() const { return m_syntheticGyro; }
    const std::array<float, 3>& syntheticAccelBias() const { return m_syntheticAccel; }

    void addFrameTime(double milliseconds) { m_frameTime.add(milliseconds); }
    const FrameTimeStatistics& frameTime() const { return m_frameTime; }

    // Appends (timestamp, |truth − estimate|) to each of the six series of the back end's own
    // registry; gyroscope errors in degrees per second.
    void recordImuBiasErrors(const ImuBiasEstimate& estimate, double timestamp);

    // Fills registry: the tracker's metrics (Tracker::clearMetrics, which starts it afresh), the
    // processed frame count and the mean frame time, the back end's own registry merged in, and
    // for each error series it holds "median" + the series name with its first letter in upper
    // case (NaN errors skipped). False, the registry untouched, when it is null or neither kind of
    // statistics is collected.
    bool addTo(MetricsRegistry* registry, Tracker* tracker, int32_t processedFrames, bool collectTracking,
               bool collectImuFusion);

    // What a tracking reset clears: the back end's registry (the frame times stay).
    void clearMetrics() { m_metrics.clear(); }

private:
    FrameTimeStatistics m_frameTime;
    std::array<float, 3> m_syntheticGyro{{NAN, NAN, NAN}};
    std::array<float, 3> m_syntheticAccel{{NAN, NAN, NAN}};
    MetricsRegistry m_metrics;
};

// "median" + name with its first letter in upper case.
std::string medianMetricName(const std::string& seriesName);

} // namespace bv
