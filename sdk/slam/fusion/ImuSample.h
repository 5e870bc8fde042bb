#pragma once

// One merged IMU sample of the fusion filter's buffer and the integration steps that move a
// working TrackerPoseState from one sample to the next. Units: seconds, rad/s, m/s², metres.
//
// Every step uses the working record's own gyroscope bias, accelerometer bias and gravity (fixed
// over an interval) plus a gyroscope noise n_g and an accelerometer noise n_a, which the process
// model draws per sigma point (zero in a noise-free propagation). Attitudes advance by
// q ← q ⊗ exp(θ) without renormalisation. The steps allocate nothing.

#include "tracking/inertial/TrackerPoseState.h"

#include <cmath>
#include <vector>

namespace bv {

struct ImuSample {
    double time = NAN;
    double gyro[3] = {NAN, NAN, NAN};  // rad/s, IMU axes
    double accel[3] = {NAN, NAN, NAN}; // m/s², IMU axes
    // Cached by refreshSampleOrientations: the IMU orientation in the world at this sample and
    // the world acceleration term w = R(q)·(accel + accelBias) − gravity.
    double orientation[4] = {NAN, NAN, NAN, NAN};
    double worldAcceleration[3] = {NAN, NAN, NAN};

    // Two-sample step on this (previous) sample and next: advances c to time x, with
    // c.time ≤ x ≤ next.time. With integrateAcceleration clear the translation moves with the
    // velocity only.
    void integrateBetweenSamples(const ImuSample& next, TrackerPoseState& c, double x,
                                 const double gyroNoise[3], const double accelNoise[3],
                                 bool integrateAcceleration) const;
    // Single-sample step: advances c to time x with this sample held constant.
    void integrateWithHeldSample(TrackerPoseState& c, double x, const double gyroNoise[3],
                                 const double accelNoise[3], bool integrateAcceleration) const;
};

// One raw IMU reading: time (s) and three values.
struct ImuReading {
    double time;
    double value[3];
};

// The gyroscope rate at t interpolated linearly between the readings around it (the newest reading
// itself at its own time); false when the readings do not cover t.
bool gyroscopeRateAt(const std::vector<ImuReading>& gyro, double t, double out[3]);

// Merges the readings into samples on the accelerometer's time base: every accelerometer reading
// later than the newest sample whose time the gyroscope covers becomes a sample with the
// interpolated rate, and a sample at the newest gyroscope time (accelerometer interpolated) follows
// when that time lies between the two newest accelerometer readings. Past maxSamples only the
// newest keepSamples stay. Needs two gyroscope readings.
void mergeImuReadings(const std::vector<ImuReading>& gyro, const std::vector<ImuReading>& accel,
                      std::vector<ImuSample>& samples, size_t maxSamples, size_t keepSamples);

// An attitude at a time.
struct TimedAttitude {
    double time;
    double q[4]; // x, y, z, w
};

// Advances a to time x by the rate of previous and next (either may be null, not both): only one
// given, its rate; both, the rate interpolated at the step's mid-point. θ = (ω − gyroBias + n_g)·dt
// and a.q ← a.q ⊗ exp(θ); a step to an earlier time rotates backwards.
void integrateAttitudeStep(const ImuSample* previous, const ImuSample* next, TimedAttitude& a, double x,
                           const double gyroBias[3], const double gyroNoise[3]);

// Index of the first sample whose time is strictly greater than t (a NaN comparison counts as
// later), or −1 when there is none. Bisection over a time-ordered buffer.
int findFirstSampleAfter(const std::vector<ImuSample>& samples, double t);

// Sets the sample's cached orientation to q and its world acceleration term from c's accelerometer
// bias and gravity.
void cacheSampleOrientation(ImuSample& sample, const double q[4], const TrackerPoseState& c);

// Re-derives the cached orientation and world term of the samples from index k0 (may be −1) up to
// the first sample later than t1, from c's attitude at c.time and c's biases and gravity: sample
// k0 by a step back from c.time, the later ones by stepping forward sample by sample.
void refreshSampleOrientations(const TrackerPoseState& c, std::vector<ImuSample>& samples, int k0, double t1,
                               const double gyroNoise[3]);

} // namespace bv
