#pragma once

// Gravity from the accelerometer alone, for the live back end when no tracker of its set has a
// gravity estimate (a visual-only run, or inertial input without a gyroscope). With no gyroscope
// to tell rotation from acceleration, this is the plain form: the mean direction of the readings of
// a short window before the asked time, taken only while the readings stay near their usual
// magnitude (the device accelerates little, so the reading is mostly gravity). During fast turns
// the window lags the camera by up to half its length; during strong accelerations there is no
// answer.
//
// Readings are in the device's IMU axes, in the convention in which a device at rest reads the
// direction of gravity (any unit: only directions and magnitude ratios are used); answers are unit
// directions in the depth camera's axes (imuToCameraRotation).
//
// Threads: readings come from the capture delivery thread, queries from the frame thread; one lock
// guards the readings.

#include "base/geometry/BVVector.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace bv {

class AccelerometerGravity
{
public:
    // The window before the asked time whose readings are averaged, seconds.
    static constexpr double kWindowSeconds = 0.05;
    // Readings after the asked time still taken (the frame's own exposure), seconds.
    static constexpr double kLeadSeconds = 0.01;
    // No answer when the newest reading before the time is older than this, seconds.
    static constexpr double kMaxAgeSeconds = 0.25;
    // Readings kept, seconds before the newest.
    static constexpr double kHistorySeconds = 2.0;
    // A reading counts as gravity while its magnitude is within this fraction of the median
    // magnitude of the kept readings.
    static constexpr double kMagnitudeTolerance = 0.15;
    // Readings of the window that must pass, at least.
    static constexpr size_t kMinReadings = 3;

    // A reading at time (seconds). Readings without a finite time or value, and readings older
    // than the newest one kept, are dropped.
    void add(double time, double x, double y, double z);
    // The unit gravity direction in camera axes at time; false (out untouched) without enough
    // readings near it.
    bool gravityAt(double time, float out[3]) const;
    // Readings taken so far (dropped ones not counted).
    int64_t readingCount() const;

private:
    struct Reading {
        double time;
        double value[3];
        double magnitude;
    };
    mutable std::mutex m_mutex;
    std::deque<Reading> m_readings;
    int64_t m_count = 0;
};

} // namespace bv
