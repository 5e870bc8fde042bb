// IMU pre-integration of one 0.4 s interval at 400 Hz (161 samples, 160 steps), without and with
// the two covariances and their square-root informations, against the 33 ms frame budget (the
// World integrates one interval per frame for its prediction, the window one per frame pair).
// Reports the time per sample.
#include "slam/inertial/ImuPreintegrator.h"
#include "slam/records/ImuSettings.h"
#include "slam/records/InertialState.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using bv::slam::IMUData;

constexpr double kInterval = 0.4; // seconds
constexpr double kRate = 400.0;   // Hz
constexpr int kSamples = 161;

ImuEventValues imuSample(double t, double x, double y, double z)
{
    ImuEventValues s;
    s.x = x;
    s.y = y;
    s.z = z;
    s.setTimestamp(t, 0.0);
    return s;
}

// A device swinging about every axis while it moves: rates in rad/s, readings in g.
IMUData swingingSamples()
{
    IMUData samples;
    for (int k = 0; k < kSamples; ++k) {
        const double t = k / kRate;
        samples.gyroscope.push_back(
            imuSample(t, 0.5 * std::sin(3.0 * t), 0.4 * std::cos(2.0 * t), 0.3));
        samples.accelerometer.push_back(
            imuSample(t, 0.1 * std::cos(4.0 * t), -1.0 + 0.05 * std::sin(5.0 * t), 0.2 * t));
    }
    return samples;
}

void preintegrate(benchmark::State& state, bool covariances)
{
    const IMUData samples = swingingSamples();
    bv::slam::InertialState inertial;
    inertial.applyNoiseSettings(bv::ImuSettings());
    bv::slam::ImuBiases biases;
    biases.gyroBias = {0.01, -0.01, 0.0};
    biases.accelBias = {0.05, 0.0, -0.05};
    bv::slam::ImuPreintegration record;
    for (auto _ : state) {
        const int result =
            bv::slam::preintegrateImu(0.0, kInterval, samples, inertial, biases, covariances, record);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(record.deltaVelocity);
    }
    // The inverted rate of samples: seconds per sample, printed with its SI prefix (n, u).
    state.counters["per_sample"] = benchmark::Counter(
        kSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PreintegrateWithoutCovariances(benchmark::State& state) { preintegrate(state, false); }
void BM_PreintegrateWithCovariances(benchmark::State& state) { preintegrate(state, true); }

BENCHMARK(BM_PreintegrateWithoutCovariances)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreintegrateWithCovariances)->Unit(benchmark::kMicrosecond);

} // namespace
