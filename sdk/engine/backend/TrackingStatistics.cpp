/*
 * Reads the tracker's current IMU bias estimate, measures how far it lies from the configured
 * synthetic biases, and gathers those errors and the frame times for a metrics registry. The
 * synthetic biases have to be set before errors are recorded, since each error is taken against
 * the values held at that moment. Export then merges the collected series into the caller's
 * registry and adds a median for each bias series present.
 */
#include "engine/backend/TrackingStatistics.h"

#include "engine/backend/EngineBackend.h"

#include "base/metrics/Quantiles.h"
#include "slam/tracker/SparseTracker.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/inertial/TrackerPoseState.h"
#include "tracking/tracker/Tracker.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace bv {

ImuBiasEstimate estimatedImuBiases(Tracker* activeTracker)
{
    ImuBiasEstimate estimate;
    // A wrapper's filter state takes precedence over a sparse tracker's own biases; with neither,
    // the estimate stays as constructed.
    if (auto* wrapper = dynamic_cast<TrackerWrapper*>(activeTracker)) {
        TrackerPoseState state;
        wrapper->filterState(state);
        std::copy(state.gyroBias, state.gyroBias + 3, estimate.gyro.begin());
        std::copy(state.accelBias, state.accelBias + 3, estimate.accel.begin());
    } else if (SparseTracker* sparse = EngineBackend::sparseTrackerOrMemberOf(activeTracker)) {
        sparse->imuBiases(estimate.gyro.data(), estimate.accel.data());
    }
    return estimate;
}

void FrameTimeStatistics::add(double milliseconds)
{
    // Running mean without stored samples: with count 2 and mean 10, adding 16 gives (2 * 10 + 16)
    // / 3 = 12. It needs the old count, so the increment comes after.
    mean = (count * mean + milliseconds) / (count + 1.0);
    count += 1.0;
    minimum = std::min(minimum, milliseconds);
    maximum = std::max(maximum, milliseconds);
}

std::string medianMetricName(const std::string& seriesName)
{
    std::string name = seriesName;
    // An empty name has no first character to raise; "gyroX" becomes "medianGyroX".
    if (!name.empty())
        name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    return "median" + name;
}

void TrackingStatistics::setSyntheticBiases(const std::array<float, 3>& gyro, const std::array<float, 3>& accel)
{
    m_syntheticGyro = gyro;
    m_syntheticAccel = accel;
}

void TrackingStatistics::recordImuBiasErrors(const ImuBiasEstimate& estimate, double timestamp)
{
    for (size_t axis = 0; axis < 3; ++axis) {
        // Gyro errors are converted from radians to degrees; accelerometer errors keep their unit.
        const double gyroError = std::abs(double(m_syntheticGyro[axis]) - estimate.gyro[axis]) * kRadiansToDegrees;
        const double accelError = std::abs(double(m_syntheticAccel[axis]) - estimate.accel[axis]);
        m_metrics.pairSeries(kImuFusionBiasErrorSeries[axis]).emplace_back(timestamp, gyroError);
        // The series names hold the three gyro axes first, then the three accelerometer axes.
        m_metrics.pairSeries(kImuFusionBiasErrorSeries[3 + axis]).emplace_back(timestamp, accelError);
    }
}

bool TrackingStatistics::addTo(MetricsRegistry* registry, Tracker* tracker, int32_t processedFrames,
                               bool collectTracking, bool collectImuFusion)
{
    // Either flag is enough to export; on false the registry is untouched.
    if (!registry || (!collectTracking && !collectImuFusion))
        return false;
    if (tracker)
        tracker->clearMetrics(registry);
    registry->doubleValue("stmsNumProcessedFrames") = double(processedFrames);
    registry->doubleValue("averageTimePerFrame") = m_frameTime.mean;
    registry->mergeFrom(m_metrics);
    for (const char* series : kImuFusionBiasErrorSeries) {
        // Skips series that were never recorded, so no median is taken of an empty list.
        if (!registry->hasPairSeries(series))
            continue;
        std::vector<double> errors;
        for (const std::pair<double, double>& pair : registry->pairSeries(series))
            errors.push_back(pair.second);
        registry->doubleValue(medianMetricName(series)) = median(errors);
    }
    return true;
}

} // namespace bv
