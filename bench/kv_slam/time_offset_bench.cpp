// The two passes of the camera-IMU time-offset estimation: the coarse grid (81 candidates) and the
// fine grid with the rotation fit and the bias (17 candidates) over a 10 s chain of 30 Hz camera
// poses and 400 Hz gyroscope samples, against the stage's share of a 33 ms frame (the stage runs
// once per keyframe task until the offset settles).
#include "slam/inertial/GyroRateEstimator.h"

#include "base/geometry/Rotations.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::slam::GyroRateEstimator;
using bv::slam::IMUData;

constexpr double kDuration = 10.0;  // seconds
constexpr double kImuRate = 400.0;  // Hz
constexpr double kCameraRate = 30.0;
constexpr double kOffset = 0.012;   // seconds, the IMU clock ahead

// A body rotating about a slowly turning axis: its rate (rad/s) and the rotation vector of its
// orientation, integrated in closed form per axis (rates about fixed axes that change slowly).
BVVector3<double> rateAt(double t)
{
    return {0.6 * std::cos(1.1 * t), 0.5 * std::sin(0.7 * t), 0.4 * std::cos(1.9 * t)};
}

struct Chain {
    std::shared_ptr<IMUData> samples = std::make_shared<IMUData>();
    std::vector<Pose3d> poses;
    std::vector<double> times;
};

Chain makeChain()
{
    Chain chain;
    for (int k = 0; k <= static_cast<int>(kDuration * kImuRate); ++k) {
        const double t = k / kImuRate;
        const BVVector3<double> w = rateAt(t);
        ImuEventValues s;
        s.x = w.x;
        s.y = w.y;
        s.z = w.z;
        s.setTimestamp(t + kOffset, 0.0);
        chain.samples->gyroscope.push_back(s);
    }
    // Orientation by small steps of the rate, one pose per camera frame.
    BVMatrix3<double> r = rotationMatrixFromQuaternion3d({0.0, 0.0, 0.0, 1.0});
    const double step = 1e-4;
    double t = 0.1;
    for (double frame = 0.1; frame < kDuration - 0.1; frame += 1.0 / kCameraRate) {
        for (; t < frame; t += step) {
            const BVVector3<double> w = rateAt(t + 0.5 * step);
            const BVMatrix3<double> d = rotationMatrixFromQuaternion3d(
                quaternionFromRotationVector3d({w.x * step, w.y * step, w.z * step}));
            BVMatrix3<double> next;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    next(i, j) = r(i, 0) * d(0, j) + r(i, 1) * d(1, j) + r(i, 2) * d(2, j);
            r = next;
        }
        chain.poses.push_back(Pose3d::fromRotationAndTranslation(r, {0.0, 0.0, 0.0}));
        chain.times.push_back(t);
    }
    return chain;
}

void BM_TimeOffsetCoarseAndFinePasses(benchmark::State& state)
{
    const Chain chain = makeChain();
    GyroRateEstimator estimator;
    estimator.setSamples(chain.samples);
    double offset = 0.0;
    for (auto _ : state) {
        estimator.configure(Pose3d::identity(), 0.08, 0.002, false, false, 0.0);
        for (size_t k = 0; k < chain.poses.size(); ++k)
            estimator.addPose(chain.poses[k], chain.times[k]);
        estimator.evaluate();
        estimator.configure(Pose3d::identity(), 0.004, 0.0005, true, true, estimator.bestOffset());
        for (size_t k = 0; k < chain.poses.size(); ++k)
            estimator.addPose(chain.poses[k], chain.times[k]);
        estimator.evaluate();
        offset = estimator.bestOffset();
        benchmark::DoNotOptimize(offset);
    }
    state.counters["offset_ms"] = offset * 1000.0;
    state.counters["poses"] = static_cast<double>(chain.poses.size());
}
BENCHMARK(BM_TimeOffsetCoarseAndFinePasses)->Unit(benchmark::kMillisecond);

} // namespace
