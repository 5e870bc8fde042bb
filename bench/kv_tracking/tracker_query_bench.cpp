#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/tracker/Tracker.h"

#include "kvtest/ImuFixture.h"
#include "kvtrack/ReplayTracker.h"

#include <benchmark/benchmark.h>

#include <memory>

// What a pose query costs through the tracker base, on the device-motion path (answered by the
// motion model) and on the IMU-history path (answered by the pose history), against asking the
// motion model and the pose history directly: the difference is the base's own overhead.

namespace {

const kvtest::ImuFixture& benchFixture()
{
    static const kvtest::ImuFixture fixture([] {
        kvtest::ImuFixtureSettings settings;
        settings.duration = 3.0;
        settings.spinRate = 0.5;
        settings.wobbleAmplitude = 0.2;
        settings.wobbleFrequency = 1.0;
        settings.velocity[0] = 0.2;
        return settings;
    }());
    return fixture;
}

// A replay tracker fed the whole fixture with a tracked frame every 1/30 s.
std::unique_ptr<kvtest::ReplayTracker> fedTracker(int32_t imuMode)
{
    auto tracker = std::make_unique<kvtest::ReplayTracker>(benchFixture(), kvtest::ReplayScript());
    tracker->configure(true, true, imuMode, false, true);
    tracker->setSynchronousImuIntake(true);
    double nextFrame = benchFixture().settings().startTime + 0.1;
    for (const kvtest::ImuFixture::Event& e : benchFixture().events()) {
        if (e.kind == kvtest::ImuFixture::Gyroscope)
            tracker->handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
        else if (e.kind == kvtest::ImuFixture::Accelerometer)
            tracker->handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
        else
            tracker->handleDeviceMotionEvent(e.motion);
        if (e.time >= nextFrame) {
            auto depth = kvtest::replayDepthFrame(e.time);
            Pose3f pose;
            tracker->trackFrames(depth.get(), nullptr, pose);
            nextFrame += 1.0 / 30.0;
        }
    }
    return tracker;
}

// Query times sweep the last half second, 10 ms past the newest data included.
double queryTime(int64_t i)
{
    const kvtest::ImuFixtureSettings& s = benchFixture().settings();
    return s.startTime + s.duration - 0.5 + 0.00051 * static_cast<double>(i % 1000);
}

void BM_TrackerPoseAtTime(benchmark::State& state)
{
    const auto tracker = fedTracker(static_cast<int32_t>(state.range(0)));
    Pose3f pose;
    int64_t i = 0, answered = 0;
    for (auto _ : state) {
        answered += tracker->poseAtTime(pose, queryTime(i++), nullptr) ? 1 : 0;
        benchmark::DoNotOptimize(pose);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(i);
    state.SetLabel(state.range(0) == 0 ? "device-motion path" : "IMU-history path");
}
BENCHMARK(BM_TrackerPoseAtTime)->Arg(0)->Arg(1);

void BM_MotionModelStateAtDirect(benchmark::State& state)
{
    const auto tracker = fedTracker(0);
    bv::ReferencedPose out;
    int64_t i = 0;
    for (auto _ : state) {
        tracker->motionModel().stateAt(out, queryTime(i++), false);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MotionModelStateAtDirect);

void BM_PoseHistoryFullSampleAtDirect(benchmark::State& state)
{
    const auto tracker = fedTracker(1);
    bv::PoseQueryStatus status;
    int64_t i = 0;
    for (auto _ : state) {
        bv::PoseSample sample = tracker->poseHistory()->fullSampleAt(queryTime(i++), 2, 5, 3, &status);
        benchmark::DoNotOptimize(sample);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoseHistoryFullSampleAtDirect);

} // namespace
