#pragma once

// IMU samples as the sparse SLAM keeps them: the gyroscope samples (rad/s) and the accelerometer
// samples (g), each with its time in seconds (the corrected timestamp of the sample). Inside an
// interval the two lists are parallel (same length, element i of each at the same time, in time
// order): the range operations search the gyroscope times by bisection and apply the same index
// range to both lists. The other operations treat the two lists alike, each by its own times.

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

    // Appends all samples of source; only its first sample pair; only its last sample pair.
    void append(const IMUData& source);
    void appendFirstOf(const IMUData& source);
    void appendLastOf(const IMUData& source);
    // Appends the source samples later than x; nothing when source is empty or x is not before
    // its last sample.
    void appendAfter(const IMUData& source, double x);
    // Appends the source samples with a <= time < b.
    void appendRange(const IMUData& source, double a, double b);
    // Appends the source samples with from <= time <= to.
    void appendInRange(const IMUData& source, double from, double to);
    // Removes the samples earlier than x (all of them when x is after the last).
    void eraseBefore(double x);

    // Moves the source samples with a <= time < b out of source. Without windows (c NaN) all of
    // them are appended here; with windows only those earlier than c (the start window) and those
    // at or after d (the end window); the samples between the windows are dropped from source
    // all the same.
    void moveSamples(IMUData& source, double a, double b, double c, double d);

    // True when both lists hold at least two samples, their first is not later than start and
    // their last not earlier than end.
    bool covers(double start, double end) const;
};

// The IMU sample at time t between an earlier sample a and a later sample b: b's fields, with the
// device and corrected timestamps t, offset 0, no device code, and x, y, z linearly interpolated,
// (1 − c)·b + c·a with c = (time(b) − t) / (time(b) − time(a)).
ImuEventValues interpolateImuSample(const ImuEventValues& a, const ImuEventValues& b, double t);

// True when the gyroscope list holds at least two samples, the first not later than t0 and the
// last not earlier than t1 (false for a NaN time).
bool imuSamplesCover(double t0, double t1, const IMUData& samples);

} // namespace slam
} // namespace bv
