// The relative-pose fusion filter's step (a time update over 77 sigma points walking the IMU
// samples of one 30 Hz frame, then the 6-value measurement update) and one floor estimate on a
// 640 × 480 point image, each against the 33 ms frame budget. Lock-step: the IMU of a frame is
// handed over outside the timed region.

#include "slam/fusion/RelativePoseFusionFilter.h"

#include "base/geometry/FloorHeightEstimator.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "kvtest/ImuFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// The first benchmark steps a filter through simulated frames in order, handing it the IMU events
// of each frame while the timer is paused and feeding each resulting pose into the next step. The
// second fits a floor plane to one generated point image again and again. They share only the
// frame budget, which is reported beside the results.
constexpr double kStart = 100.0;
constexpr double kDuration = 600.0;
constexpr double kFrameStep = 1.0 / 30.0;
constexpr double kImuLead = 0.01;
constexpr double kFrameBudgetMs = 33.0;

kvtest::ImuFixtureSettings motion()
{
    kvtest::ImuFixtureSettings s;
    s.startTime = kStart;
    s.duration = kDuration;
    s.gyroRate = 200.0;
    s.accelRate = 200.0;
    s.motionRate = 0.0;
    s.spinRate = 0.3;
    s.wobbleAmplitude = 0.4;
    s.wobbleFrequency = 0.4;
    s.velocity[0] = 0.2;
    s.sway[1] = 0.1;
    s.swayFrequency = 0.5;
    s.gyroNoise = 0.005;
    s.accelNoise = 0.002;
    return s;
}

void BM_RelativeFusionStep(benchmark::State& state)
{
    // Static, so the 600 s of samples are generated once even if the function is entered again.
    static const kvtest::ImuFixture fixture(motion());
    const double gyro[3] = {0.01, 0.01, 0.01}, accel[3] = {0.01962, 0.01962, 0.01962};
    auto filter = std::make_unique<bv::RelativePoseFusionFilter>(Pose3d::identity(), gyro, accel);
    const auto& events = fixture.events();
    // Index of the first event not yet handed over. It only moves forward, so each event reaches
    // the filter at most once; this relies on events being in time order.
    size_t next = 0;
    int frame = 1;
    // The device's attitude at the first frame in the filter's world (gravity +y, the fixture's −z):
    // turned by Rx(90°).
    double device[4], attitude[4];
    fixture.orientationAt(kStart + 0.05, device);
    // Stored as x, y, z, w from the half angle: 45° here gives the 90° turn. As the left factor it
    // applies after the device's own attitude.
    const double turn[4] = {std::sin(M_PI / 4.0), 0.0, 0.0, std::cos(M_PI / 4.0)};
    bv::quaternionProduct3d(turn, device, attitude);
    const Eigen::Matrix3d rotationNoise = 1e-6 * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d translationNoise = 2.5e-7 * Eigen::Matrix3d::Identity();
    Pose3f pose = Pose3f::identity();
    double worstMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        // Times come from the frame number rather than a running sum, so rounding does not build
        // up. Frame 1 spans 100.05 to about 100.083.
        const double t0 = kStart + 0.05 + kFrameStep * (frame - 1), t1 = t0 + kFrameStep;
        if (t1 + kImuLead > kStart + kDuration) {
            state.SkipWithError("the fixture ran out of frames");
            break;
        }
        // Delivers samples up to 10 ms beyond the frame's end, so the step has IMU data on both
        // sides of t1.
        for (; next < events.size() && events[next].time <= t1 + kImuLead; ++next) {
            const auto& e = events[next];
            if (e.kind == kvtest::ImuFixture::Gyroscope)
                filter->handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
            else if (e.kind == kvtest::ImuFixture::Accelerometer)
                filter->handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
        }
        // Motion over the frame: the device pose at t1 expressed in the device frame at t0.
        const Pose3d motion = fixture.devicePoseAt(t0).inversed() * fixture.devicePoseAt(t1);
        ++frame;
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        Pose3f out;
        benchmark::DoNotOptimize(filter->predictAndUpdate(motion, Pose3d::identity(), t0, attitude, t1, rotationNoise,
                                                          translationNoise, false, pose, out));
        // Measured separately from the library's timer to find the slowest single step, which an
        // average would hide.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        worstMs = std::max(worstMs, ms);
        pose = out;
    }
    state.counters["worst_ms"] = worstMs;
    state.counters["budget_ms"] = kFrameBudgetMs;
}
// 3000 frames use about 100 s of the 600 s fixture, so the end check above is not reached with
// this count.
BENCHMARK(BM_RelativeFusionStep)->Iterations(3000)->Unit(benchmark::kMillisecond);

void BM_FloorEstimateVga(benchmark::State& state)
{
    constexpr int32_t kW = 640, kH = 480;
    const float a = 30.0f * float(M_PI) / 180.0f;
    // A unit gravity direction tilted 30° from the image's y axis towards the viewing direction,
    // about (0, 0.866, 0.5).
    const float g[3] = {0.0f, std::cos(a), std::sin(a)};
    std::vector<float> points(size_t(kW) * kH * 3, NAN);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            // The viewing ray of the pixel at depth 1; multiplying it by z gives the 3-D point.
            const float r[3] = {(float(x) - 319.5f) / 525.0f, (float(y) - 239.5f) / 525.0f, 1.0f};
            const float along = g[0] * r[0] + g[1] * r[1] + g[2] * r[2];
            // Leaves NaN where a ray does not point clearly downwards, which also bounds the depth
            // at about 1.2 / 0.05 = 24. At this tilt even the top row passes, with along near
            // 0.105 and a depth of about 11.4.
            if (!(along > 0.05f))
                continue;
            // Puts the floor at distance 1.2 along gravity, since z × along = 1.2: near the image
            // centre along is 0.5 and z is 2.4. The sine adds a repeatable ripple of up to 0.002
            // in depth.
            const float z = 1.2f / along + 0.002f * std::sin(float(7 * x + 13 * y));
            for (int k = 0; k < 3; ++k)
                points[(size_t(y) * kW + size_t(x)) * 3 + size_t(k)] = z * r[k];
        }
    bv::FloorHeightEstimator estimator;
    float plane[4];
    int32_t count = 0;
    for (auto _ : state) {
        estimator.estimate(plane, count, points.data(), kW, kH, g);
        benchmark::DoNotOptimize(plane);
    }
    // A NaN in the plane's last value is taken as no floor found, so a run without a result is
    // reported as an error rather than as a timing.
    if (std::isnan(plane[3]))
        state.SkipWithError("no floor found");
    state.counters["budget_ms"] = kFrameBudgetMs;
}
BENCHMARK(BM_FloorEstimateVga)->Unit(benchmark::kMillisecond);

} // namespace
