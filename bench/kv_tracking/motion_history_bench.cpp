#include "tracking/history/PoseHistory.h"
#include "tracking/motion/TrackerMotionModel.h"

#include "kvtest/ImuFixture.h"

#include <benchmark/benchmark.h>

#include <vector>

// The trackers' two motion memories against the IMU rate they must keep up with: a 400 Hz
// sensor (gyroscope and accelerometer together) and one prediction per tracked frame and per
// alignment iteration. The "headroom" counter is the measured rate divided by 400 samples per
// second: how many sensors of that rate one core could serve.

namespace {

constexpr double kSensorRate = 400.0;

// A turning, swaying device: ten seconds of IMU samples.
const kvtest::ImuFixture& benchFixture()
{
    static const kvtest::ImuFixture fixture([] {
        kvtest::ImuFixtureSettings settings;
        settings.duration = 10.0;
        settings.spinRate = 0.4;
        settings.wobbleAmplitude = 0.2;
        settings.wobbleFrequency = 1.0;
        settings.sway[0] = 0.02;
        settings.swayFrequency = 1.0;
        settings.gyroNoise = 0.002;
        settings.accelNoise = 0.002;
        return settings;
    }());
    return fixture;
}

template <typename Event>
std::vector<Event> eventsOf(kvtest::ImuFixture::Kind kind)
{
    std::vector<Event> out;
    for (const kvtest::ImuFixture::Event& e : benchFixture().events()) {
        if (e.kind != kind)
            continue;
        if constexpr (std::is_same<Event, KV::GyroscopeEvent>::value)
            out.push_back(kvtest::ImuFixture::gyroscopeEvent(e.values));
        else
            out.push_back(kvtest::ImuFixture::accelerometerEvent(e.values));
    }
    return out;
}

void reportHeadroom(benchmark::State& state, int64_t items)
{
    state.SetItemsProcessed(items);
    state.counters["headroom"] =
        benchmark::Counter(static_cast<double>(items) / kSensorRate, benchmark::Counter::kIsRate);
}

// Gyroscope intake of a history whose filter is ready (smoothed orientations on every second
// sample), per gyroscope sample, while the sensor thread also posts the accelerometer samples to
// the history's queue as a tracker does; the time runs until the queue is drained.
void BM_PoseHistoryGyroscopeIntake(benchmark::State& state)
{
    const auto gyro = eventsOf<KV::GyroscopeEvent>(kvtest::ImuFixture::Gyroscope);
    const auto accel = eventsOf<KV::AccelerometerEvent>(kvtest::ImuFixture::Accelerometer);
    const double warmUpEnd = benchFixture().settings().startTime + 3.0;
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bv::PoseHistory history;
        // Three seconds to make the filter ready, then the timed samples.
        size_t g = 0, a = 0;
        for (; g < gyro.size() && gyro[g].timestamp() < warmUpEnd; ++g) {
            history.addGyroscope(gyro[g]);
            for (; a < accel.size() && accel[a].timestamp() <= gyro[g].timestamp(); ++a)
                history.addAccelerometer(accel[a], true);
        }
        const size_t timedFrom = g;
        state.ResumeTiming();
        for (; g < gyro.size(); ++g) {
            history.addGyroscope(gyro[g]);
            for (; a < accel.size() && accel[a].timestamp() <= gyro[g].timestamp(); ++a)
                history.addAccelerometer(accel[a], false);
        }
        history.resetDerivedData(); // waits for the queue
        items += static_cast<int64_t>(gyro.size() - timedFrom);
    }
    reportHeadroom(state, items);
}
BENCHMARK(BM_PoseHistoryGyroscopeIntake)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same streams with the accelerometer processed on the sensor thread (synchronous intake):
// the computing cost of one gyroscope or accelerometer sample without the queue's hand-over.
void BM_PoseHistorySynchronousImuIntake(benchmark::State& state)
{
    const auto gyro = eventsOf<KV::GyroscopeEvent>(kvtest::ImuFixture::Gyroscope);
    const auto accel = eventsOf<KV::AccelerometerEvent>(kvtest::ImuFixture::Accelerometer);
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bv::PoseHistory history;
        state.ResumeTiming();
        size_t a = 0;
        for (const auto& g : gyro) {
            history.addGyroscope(g);
            for (; a < accel.size() && accel[a].timestamp() <= g.timestamp(); ++a)
                history.addAccelerometer(accel[a], true);
        }
        items += static_cast<int64_t>(gyro.size() + accel.size());
    }
    reportHeadroom(state, items);
}
BENCHMARK(BM_PoseHistorySynchronousImuIntake)->Unit(benchmark::kMillisecond);

// Accelerometer samples posted to the history's queue and processed there (filter update, device
// and world frame), with the gyroscope buffer filled: per sample, until the queue is drained.
void BM_PoseHistoryQueuedAccelerometerIntake(benchmark::State& state)
{
    const auto gyro = eventsOf<KV::GyroscopeEvent>(kvtest::ImuFixture::Gyroscope);
    const auto accel = eventsOf<KV::AccelerometerEvent>(kvtest::ImuFixture::Accelerometer);
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bv::PoseHistory history;
        bv::ReferencedPose pose;
        pose.pose = Pose3f::identity();
        pose.frameId = 0;
        history.addSampleF(pose, benchFixture().settings().startTime, 2);
        for (const auto& g : gyro)
            history.addGyroscope(g);
        state.ResumeTiming();
        for (const auto& a : accel)
            history.addAccelerometer(a, false);
        history.resetDerivedData(); // waits for the queue
        items += static_cast<int64_t>(accel.size());
    }
    reportHeadroom(state, items);
}
BENCHMARK(BM_PoseHistoryQueuedAccelerometerIntake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Motion-model predictions at times spread over the window after a tracked frame.
void BM_MotionModelPrediction(benchmark::State& state)
{
    bv::TrackerMotionModel model;
    const double start = benchFixture().settings().startTime;
    for (const kvtest::ImuFixture::Event& e : benchFixture().events())
        if (e.kind == kvtest::ImuFixture::DeviceMotion && e.time < start + 1.0)
            model.addDeviceMotion(e.motion);
    bv::ReferencedPose tracked;
    tracked.pose = Pose3f::identity();
    tracked.frameId = 0;
    model.updateWithTrackedState(tracked, start + 0.5);
    int64_t items = 0;
    double offset = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.poseAt(start + 0.5 + offset, false));
        offset = offset > 0.1 ? 0.0 : offset + 0.0007;
        ++items;
    }
    reportHeadroom(state, items);
}
BENCHMARK(BM_MotionModelPrediction);

} // namespace
