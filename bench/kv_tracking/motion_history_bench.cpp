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

struct ImuStreams {
    std::vector<KV::GyroscopeEvent> gyro;
    std::vector<KV::AccelerometerEvent> accel;
};

const ImuStreams& benchStreams()
{
    static const ImuStreams streams{eventsOf<KV::GyroscopeEvent>(kvtest::ImuFixture::Gyroscope),
                                    eventsOf<KV::AccelerometerEvent>(kvtest::ImuFixture::Accelerometer)};
    return streams;
}

// Feeds the gyroscope samples [from, to) and, after each, the accelerometer samples from `accel`
// on that are not later than it; returns the index of the first accelerometer sample not fed.
size_t feedInterleaved(bv::PoseHistory& history, size_t from, size_t to, size_t accel,
                       bool synchronousAccelerometer)
{
    const ImuStreams& s = benchStreams();
    for (size_t g = from; g < to; ++g) {
        history.addGyroscope(s.gyro[g]);
        for (; accel < s.accel.size() && s.accel[accel].timestamp() <= s.gyro[g].timestamp(); ++accel)
            history.addAccelerometer(s.accel[accel], synchronousAccelerometer);
    }
    return accel;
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
    const ImuStreams& s = benchStreams();
    const double warmUpEnd = benchFixture().settings().startTime + 3.0;
    size_t warm = 0;
    while (warm < s.gyro.size() && s.gyro[warm].timestamp() < warmUpEnd)
        ++warm;
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bv::PoseHistory history;
        // Three seconds to make the filter ready, then the timed samples.
        const size_t accel = feedInterleaved(history, 0, warm, 0, true);
        state.ResumeTiming();
        feedInterleaved(history, warm, s.gyro.size(), accel, false);
        history.resetDerivedData(); // waits for the queue
        items += static_cast<int64_t>(s.gyro.size() - warm);
    }
    reportHeadroom(state, items);
}
BENCHMARK(BM_PoseHistoryGyroscopeIntake)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same streams with the accelerometer processed on the sensor thread (synchronous intake):
// the computing cost of one gyroscope or accelerometer sample without the queue's hand-over.
void BM_PoseHistorySynchronousImuIntake(benchmark::State& state)
{
    const ImuStreams& s = benchStreams();
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bv::PoseHistory history;
        state.ResumeTiming();
        feedInterleaved(history, 0, s.gyro.size(), 0, true);
        items += static_cast<int64_t>(s.gyro.size() + s.accel.size());
    }
    reportHeadroom(state, items);
}
BENCHMARK(BM_PoseHistorySynchronousImuIntake)->Unit(benchmark::kMillisecond);

// Accelerometer samples posted to the history's queue and processed there (filter update, device
// and world frame), with the gyroscope buffer filled: per sample, until the queue is drained.
void BM_PoseHistoryQueuedAccelerometerIntake(benchmark::State& state)
{
    const ImuStreams& s = benchStreams();
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bv::PoseHistory history;
        bv::ReferencedPose pose;
        pose.pose = Pose3f::identity();
        pose.frameId = 0;
        history.addSampleF(pose, benchFixture().settings().startTime, 2);
        for (const auto& g : s.gyro)
            history.addGyroscope(g);
        state.ResumeTiming();
        for (const auto& a : s.accel)
            history.addAccelerometer(a, false);
        history.resetDerivedData(); // waits for the queue
        items += static_cast<int64_t>(s.accel.size());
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
