// The IMU fusion filter's two core steps against the 33 ms frame budget: one time update over an
// interval of 7 IMU samples (67 sigma points at N = 18, 79 at N = 24, each integrated across the
// samples) and one 7-value pose update (37 and 49 sigma points).
#include "slam/fusion/FusionModels.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Times single filter steps that start from the same state and covariance in every iteration, so
// no iteration inherits the result of the one before. Both benchmarks get their filter from
// makeFilter and a fresh nominal pose from makeNominal; only the time update also consumes the
// synthetic IMU samples. Each is instantiated for state sizes 18 and 24, and N alone decides
// whether the extrinsics are included.
constexpr int kSamples = 7;
constexpr double kSamplePeriod = 0.005; // 200 Hz

std::vector<bv::ImuSample> makeSamples()
{
    std::vector<bv::ImuSample> samples(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        bv::ImuSample& s = samples[i];
        s.time = i * kSamplePeriod;
        for (int k = 0; k < 3; ++k) {
            s.gyro[k] = 0.1 * std::sin(0.3 * i + k);
            // The constant 9.81 sits on the y axis only, and k shifts the phase so the axes
            // differ: i = 0, k = 1 gives 9.81 + 0.2 cos(1), about 9.918.
            s.accel[k] = (k == 1 ? 9.81 : 0.0) + 0.2 * std::cos(0.2 * i + k);
        }
    }
    return samples;
}

bv::TrackerPoseState makeNominal()
{
    bv::TrackerPoseState s;
    const double q[4] = {0.0, 0.0, 0.0, 1.0};
    std::memcpy(s.attitude, q, sizeof q);
    for (int i = 0; i < 3; ++i) {
        s.translation[i] = 0.0;
        s.imuTranslation[i] = s.imuRotation[i] = 0.0;
    }
    s.time = 0.0;
    return s;
}

template <int N>
std::unique_ptr<bv::UnscentedKalmanFilter<N, bv::kFusionNoiseSize>> makeFilter()
{
    auto filter = std::make_unique<bv::UnscentedKalmanFilter<N, bv::kFusionNoiseSize>>();
    filter->state.setZero();
    filter->state(13) = 9.81;
    // A variance of 1e-4 is a standard deviation of 0.01 per component. The positive diagonal
    // keeps the matrix positive definite, as drawing sigma points from its square root requires.
    filter->covariance = 1e-4 * Eigen::Matrix<double, N, N>::Identity();
    return filter;
}

template <int N>
void BM_FusionTimeUpdate(benchmark::State& state)
{
    auto filter = makeFilter<N>();
    // auto makes these copies rather than references, so they keep the starting values while the
    // filter changes.
    const auto initialState = filter->state;
    const auto initialCovariance = filter->covariance;
    std::vector<bv::ImuSample> samples = makeSamples();
    // Without eval() this stays an Eigen expression, whereas additive below is a stored matrix.
    const auto processNoise = 1e-4 * bv::UnscentedKalmanFilter<N, bv::kFusionNoiseSize>::NoiseMatrix::Identity();
    const auto additive = Eigen::Matrix<double, N, N>::Zero().eval();
    const bool extrinsics = N == bv::kFusionStateSizeWithExtrinsics;
    for (auto _ : state) {
        // The resets are inside the timed region, so each result includes copying the state and an
        // N x N covariance.
        bv::TrackerPoseState nominal = makeNominal();
        filter->state = initialState;
        filter->covariance = initialCovariance;
        // Predicts from the nominal time 0 to the last sample, 6 x 0.005 = 0.030 s.
        const bool ok = filter->predict(
            bv::makeFusionProcessModel<N>(nominal, samples.back().time, samples, extrinsics), additive,
            processNoise, bv::makeFusionFixUp<N>(nominal, extrinsics));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(filter->state.data());
    }
}
BENCHMARK_TEMPLATE(BM_FusionTimeUpdate, 18)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_FusionTimeUpdate, 24)->Unit(benchmark::kMicrosecond);

template <int N>
void BM_FusionPoseUpdate(benchmark::State& state)
{
    auto filter = makeFilter<N>();
    const auto initialState = filter->state;
    const auto initialCovariance = filter->covariance;
    Eigen::Matrix<double, 7, 1> z;
    // The last value equals the 9.81 in state(13); the others lie within 0.01 of zero.
    z << 0.001, -0.002, 0.0, 0.01, 0.0, -0.01, 9.81;
    const Eigen::Matrix<double, 7, 7> noise = 1e-4 * Eigen::Matrix<double, 7, 7>::Identity();
    const bool extrinsics = N == bv::kFusionStateSizeWithExtrinsics;
    for (auto _ : state) {
        bv::TrackerPoseState nominal = makeNominal();
        // Without this reset, repeated updates with the same z would keep shrinking the
        // covariance.
        filter->state = initialState;
        filter->covariance = initialCovariance;
        // The filter's type depends on N, so the template keyword is needed for < to open an
        // argument list.
        const bool ok = filter->template update<7>(
            z, noise, [](const bv::FusionState<N>& x) { return bv::measurePose<N>(x); },
            bv::makeFusionFixUp<N>(nominal, extrinsics));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(filter->state.data());
    }
}
BENCHMARK_TEMPLATE(BM_FusionPoseUpdate, 18)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_FusionPoseUpdate, 24)->Unit(benchmark::kMicrosecond);

} // namespace
