/*
 * Builds time-ordered inertial samples from separate gyroscope and accelerometer readings and
 * carries a pose record across them. mergeImuReadings fills the buffer, findFirstSampleAfter
 * locates a time in it, and refreshSampleOrientations caches an orientation and a world
 * acceleration term in the samples. The two ImuSample steps read those caches instead of rotating
 * the accelerometer values again, so the refresh has to come first, with the same biases, gravity
 * and noise. Freshly merged samples hold NaN in both caches.
 */
#include "slam/fusion/ImuSample.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "slam/fusion/TrimToNewest.h"

#include <algorithm>

namespace bv {
namespace {

// q ← q ⊗ exp(rate·dt), not renormalised.
void advanceImuAttitude(double q[4], const double rate[3], double dt)
{
    const BVVector4<double> step =
        quaternionFromRotationVector3d(BVVector3<double>{rate[0] * dt, rate[1] * dt, rate[2] * dt});
    const double e[4] = {step.x, step.y, step.z, step.w};
    // The step multiplies from the right because the rate is measured in the IMU's own axes.
    quaternionProduct3d(q, e, q);
}

// The gyroscope rate between previous and next at time t: weight (next.t − t)/(next.t − prev.t)
// on the earlier rate.
void interpolatedImuRate(const ImuSample& previous, const ImuSample& next, double t, double out[3])
{
    // Example: with samples at 0 and 10 ms and t at 2.5 ms, h is 0.75, so rates of 0 and 4 rad/s
    // give 1 rad/s. The two samples need distinct times.
    const double h = (next.time - t) / (next.time - previous.time);
    for (int i = 0; i < 3; ++i)
        out[i] = (1.0 - h) * next.gyro[i] + h * previous.gyro[i];
}

// The world acceleration term between previous and next at time t.
void interpolatedImuWorldTerm(const ImuSample& previous, const ImuSample& next, double t, double out[3])
{
    const double f = (next.time - t) / (next.time - previous.time);
    for (int i = 0; i < 3; ++i)
        out[i] = (1.0 - f) * next.worldAcceleration[i] + f * previous.worldAcceleration[i];
}

// Moves c's translation and velocity over dt with an acceleration changing linearly from a0 to
// a1 (the exact double integral), or with the velocity alone.
void integrateImuMotion(TrackerPoseState& c, const double a0[3], const double a1[3], double dt,
                     bool integrateAcceleration)
{
    for (int i = 0; i < 3; ++i) {
        if (integrateAcceleration) {
            // The translation moves before the velocity, since the formula needs the velocity at
            // the start of the step. Example for one axis: v = 1, a0 = 0, a1 = 6 and dt = 0.1 add
            // 0.1 + 1 · 0.01 = 0.11 to the translation and leave v at 1.3.
            c.translation[i] += c.linearVelocity[i] * dt + (a0[i] / 3.0 + a1[i] / 6.0) * dt * dt;
            c.linearVelocity[i] += (a0[i] + a1[i]) / 2.0 * dt;
            c.linearAcceleration[i] = a1[i];
        } else {
            c.translation[i] += c.linearVelocity[i] * dt;
            c.linearAcceleration[i] = 0.0;
        }
    }
}

} // namespace

void ImuSample::integrateBetweenSamples(const ImuSample& next, TrackerPoseState& c, double x,
                                        const double gyroNoise[3], const double accelNoise[3],
                                        bool integrateAcceleration) const
{
    const ImuSample& previous = *this;
    const double t0 = c.time;
    const double dt = x - t0;
    double rate[3];
    double a1[3];
    // The comparison is exact: the cached end orientation is used only when x is next.time itself,
    // not a value rounded near it.
    if (x != next.time) {
        // For a rate that varies linearly, the value at the middle of the step times dt equals the
        // integral of the rate, so one evaluation per step is enough.
        interpolatedImuRate(previous, next, (t0 + x) / 2.0, rate);
        for (int i = 0; i < 3; ++i)
            rate[i] = rate[i] - c.gyroBias[i] + gyroNoise[i];
        advanceImuAttitude(c.attitude, rate, dt);
        double w[3];
        interpolatedImuWorldTerm(previous, next, x, w);
        for (int i = 0; i < 3; ++i)
            a1[i] = accelNoise[i] - w[i];
    } else {
        // Ending at the sample: its refreshed orientation and its own rate.
        for (int i = 0; i < 4; ++i)
            c.attitude[i] = next.orientation[i];
        for (int i = 0; i < 3; ++i) {
            rate[i] = next.gyro[i] - c.gyroBias[i] + gyroNoise[i];
            a1[i] = accelNoise[i] - next.worldAcceleration[i];
        }
    }
    for (int i = 0; i < 3; ++i)
        c.angularVelocityInImu[i] = rate[i];

    double a0[3];
    if (t0 == previous.time) {
        for (int i = 0; i < 3; ++i)
            a0[i] = accelNoise[i] - previous.worldAcceleration[i];
    } else {
        double w[3];
        interpolatedImuWorldTerm(previous, next, t0, w);
        for (int i = 0; i < 3; ++i)
            a0[i] = accelNoise[i] - w[i];
    }
    integrateImuMotion(c, a0, a1, dt, integrateAcceleration);
    c.time = x;
}

void ImuSample::integrateWithHeldSample(TrackerPoseState& c, double x, const double gyroNoise[3],
                                        const double accelNoise[3], bool integrateAcceleration) const
{
    const double dt = x - c.time;
    double rate[3];
    double a[3];
    for (int i = 0; i < 3; ++i) {
        rate[i] = gyro[i] - c.gyroBias[i] + gyroNoise[i];
        // The cached world term is held as well, so the acceleration keeps its world direction
        // even while the attitude turns during the step.
        a[i] = accelNoise[i] - worldAcceleration[i];
        c.angularVelocityInImu[i] = rate[i];
    }
    advanceImuAttitude(c.attitude, rate, dt);
    // A constant acceleration: a0 = a1 = a gives v·dt + a·dt²/2.
    integrateImuMotion(c, a, a, dt, integrateAcceleration);
    c.time = x;
}

void integrateAttitudeStep(const ImuSample* previous, const ImuSample* next, TimedAttitude& a, double x,
                           const double gyroBias[3], const double gyroNoise[3])
{
    double rate[3];
    if (previous && next) {
        interpolatedImuRate(*previous, *next, (a.time + x) / 2.0, rate);
    } else {
        const ImuSample& only = next ? *next : *previous;
        for (int i = 0; i < 3; ++i)
            rate[i] = only.gyro[i];
    }
    for (int i = 0; i < 3; ++i)
        rate[i] = rate[i] - gyroBias[i] + gyroNoise[i];
    advanceImuAttitude(a.q, rate, x - a.time);
    a.time = x;
}

int findFirstSampleAfter(const std::vector<ImuSample>& samples, double t)
{
    // Invariant: every sample before lo is not later than t; every sample from hi on is.
    size_t lo = 0;
    size_t hi = samples.size();
    while (lo < hi) {
        // Example: times 1, 2, 2, 3 with t = 2 start at mid = 2, which moves lo to 3; then mid = 3
        // moves hi to 3, and index 3 is returned. An empty buffer gives −1.
        const size_t mid = lo + (hi - lo) / 2;
        if (samples[mid].time <= t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < samples.size() ? static_cast<int>(lo) : -1;
}

void cacheSampleOrientation(ImuSample& sample, const double q[4], const TrackerPoseState& c)
{
    for (int i = 0; i < 4; ++i)
        sample.orientation[i] = q[i];
    const BVMatrix3<double> r = rotationMatrixFromQuaternion3d(BVVector4<double>{q[0], q[1], q[2], q[3]});
    const double f[3] = {sample.accel[0] + c.accelBias[0], sample.accel[1] + c.accelBias[1],
                         sample.accel[2] + c.accelBias[2]};
    for (int row = 0; row < 3; ++row)
        sample.worldAcceleration[row] = r(row, 0) * f[0] + r(row, 1) * f[1] + r(row, 2) * f[2] - c.gravity[row];
}

void refreshSampleOrientations(const TrackerPoseState& c, std::vector<ImuSample>& samples, int k0, double t1,
                               const double gyroNoise[3])
{
    const int n = static_cast<int>(samples.size());
    if (k0 >= 0 && k0 < n) {
        TimedAttitude a{c.time, {c.attitude[0], c.attitude[1], c.attitude[2], c.attitude[3]}};
        const ImuSample* next = k0 + 1 < n ? &samples[k0 + 1] : nullptr;
        integrateAttitudeStep(&samples[k0], next, a, samples[k0].time, c.gyroBias, gyroNoise);
        cacheSampleOrientation(samples[k0], a.q, c);
    }
    // The forward pass starts again from c's attitude, not from the one just stepped back to
    // sample k0.
    TimedAttitude a{c.time, {c.attitude[0], c.attitude[1], c.attitude[2], c.attitude[3]}};
    for (int i = k0 + 1; i < n; ++i) {
        // Testing the sample before i lets the first sample later than t1 be refreshed too,
        // because a step ending at t1 interpolates towards it. Example: times 1, 2, 3, 4 with
        // c.time = 1.5, k0 = 0 and t1 = 2.5 refresh the samples at 1, 2 and 3 and leave the one at
        // 4.
        if (i > 0 && t1 < samples[i - 1].time)
            break;
        const ImuSample* previous = i > 0 ? &samples[i - 1] : nullptr;
        integrateAttitudeStep(previous, &samples[i], a, samples[i].time, c.gyroBias, gyroNoise);
        cacheSampleOrientation(samples[i], a.q, c);
    }
}

bool gyroscopeRateAt(const std::vector<ImuReading>& gyro, double t, double out[3])
{
    const auto next = std::upper_bound(gyro.begin(), gyro.end(), t,
                                       [](double time, const ImuReading& r) { return time < r.time; });
    // In time-ordered readings b is strictly later than t and a is not, so the divisor is
    // positive. At t = a.time the weight is 1 and a's value comes back.
    if (next != gyro.end() && next != gyro.begin()) {
        const ImuReading& b = *next;
        const ImuReading& a = *(next - 1);
        const double w = (b.time - t) / (b.time - a.time);
        for (int k = 0; k < 3; ++k)
            out[k] = w * a.value[k] + (1.0 - w) * b.value[k];
        return true;
    }
    // The search finds nothing later than the newest reading's own time, so that case is matched
    // by equality. When false is returned, out is left untouched.
    if (!gyro.empty() && gyro.back().time == t) {
        std::copy(gyro.back().value, gyro.back().value + 3, out);
        return true;
    }
    return false;
}

void mergeImuReadings(const std::vector<ImuReading>& gyro, const std::vector<ImuReading>& accel,
                      std::vector<ImuSample>& samples, size_t maxSamples, size_t keepSamples)
{
    if (gyro.size() < 2)
        return;
    size_t first = 0;
    if (!samples.empty()) {
        const double last = samples.back().time;
        const auto it = std::upper_bound(accel.begin(), accel.end(), last,
                                         [](double t, const ImuReading& r) { return t < r.time; });
        if (it == accel.end())
            return;
        first = static_cast<size_t>(it - accel.begin());
    }
    for (size_t i = first; i < accel.size(); ++i) {
        const ImuReading& a = accel[i];
        ImuSample s;
        // An uncovered reading is skipped rather than ending the loop, because one older than the
        // first rate can be followed by covered ones. A reading newer than the rates can still be
        // merged by a later call that receives it again.
        if (!gyroscopeRateAt(gyro, a.time, s.gyro))
            continue;
        s.time = a.time;
        std::copy(a.value, a.value + 3, s.accel);
        samples.push_back(s);
    }
    // A sample at the newest gyroscope time, between the two newest accelerometer readings.
    const size_t na = accel.size();
    if (na >= 2) {
        const ImuReading& g = gyro.back();
        const ImuReading& a0 = accel[na - 2];
        const ImuReading& a1 = accel[na - 1];
        if (a0.time < g.time && g.time < a1.time) {
            ImuSample s;
            s.time = g.time;
            std::copy(g.value, g.value + 3, s.gyro);
            const double w = (a1.time - g.time) / (a1.time - a0.time);
            for (int k = 0; k < 3; ++k)
                s.accel[k] = w * a0.value[k] + (1.0 - w) * a1.value[k];
            samples.push_back(s);
        }
    }
    // Trimming comes last so that it counts the samples just added; the early returns above skip
    // it. Indices into samples found before this call may no longer hold.
    trimToNewest(samples, maxSamples, keepSamples);
}

} // namespace bv
