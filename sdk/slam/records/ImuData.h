#pragma once

// IMU samples as the sparse SLAM keeps them: the gyroscope samples (rad/s) and the accelerometer
// samples (g), index-aligned, each with its time in seconds (the corrected timestamp of the
// sample). Every operation treats the two lists alike, each by its own sample times.

#include "frames/session/ImuEventValues.h"

#include <vector>

namespace bv {
namespace slam {

struct IMUData {
    std::vector<ImuEventValues> gyroscope;
    std::vector<ImuEventValues> accelerometer;

    // The time of a sample, seconds.
    static double timeOf(const ImuEventValues& sample) { return sample.correctedTimestamp; }

    // No sample in either list.
    bool empty() const { return gyroscope.empty() && accelerometer.empty(); }
    void clear();
    void reserve(size_t count);
    // Time of the first and of the last sample (the gyroscope's, the accelerometer's when there
    // is no gyroscope sample); NaN when empty.
    double firstTime() const;
    double lastTime() const;

    // Appends all samples of other; only its first samples; only its last samples; its samples
    // later than t; its samples with from <= time <= to.
    void appendAll(const IMUData& other);
    void appendFirst(const IMUData& other);
    void appendLast(const IMUData& other);
    void appendLaterThan(const IMUData& other, double t);
    void appendInRange(const IMUData& other, double from, double to);

    // True when both lists hold at least two samples, their first is not later than start and
    // their last not earlier than end.
    bool covers(double start, double end) const;
};

} // namespace slam
} // namespace bv
