#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/rolling/RollingShutterCorrection.h"

#include "kvtest/ImuFixture.h"
#include "kvtest/SyntheticDepthScene.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

// What trackers ask of their pose history per frame and per image row: pose queries from a
// tracking thread while the sensor thread keeps feeding the IMU, and the rolling-shutter
// correction of a VGA depth frame (one row-rotation query for all 480 rows) against 480 separate
// rotation queries and the 33 ms frame budget.

namespace {

const kvtest::ImuFixture& queryFixture()
{
    static const kvtest::ImuFixture fixture([] {
        kvtest::ImuFixtureSettings settings;
        settings.duration = 40.0;
        settings.motionRate = 0.0;
        settings.spinRate = 0.5;
        settings.wobbleAmplitude = 0.2;
        settings.wobbleFrequency = 1.0;
        settings.sway[0] = 0.01;
        settings.swayFrequency = 1.0;
        settings.gyroNoise = 0.001;
        settings.accelNoise = 0.001;
        return settings;
    }());
    return fixture;
}

// Feeds one fixture sample, and a tracked pose (the fixture's device pose) once the sample time
// reaches nextPose, which then moves on by 1/30 s.
void feedEvent(bv::PoseHistory& history, const kvtest::ImuFixture::Event& e, double& nextPose,
               bool synchronousAccelerometer)
{
    if (e.kind == kvtest::ImuFixture::Gyroscope)
        history.addGyroscope(kvtest::ImuFixture::gyroscopeEvent(e.values));
    else if (e.kind == kvtest::ImuFixture::Accelerometer)
        history.addAccelerometer(kvtest::ImuFixture::accelerometerEvent(e.values), synchronousAccelerometer);
    if (e.time >= nextPose) {
        bv::PoseSample sample;
        sample.pose = queryFixture().devicePoseAt(e.time);
        sample.frameId = 0;
        history.addSample(sample, e.time, 2);
        nextPose += 1.0 / 30.0;
    }
}

// A history holding the first `seconds` of the fixture with 30 Hz poses.
void fillHistory(bv::PoseHistory& history, double seconds)
{
    const double start = queryFixture().settings().startTime;
    double nextPose = start;
    for (const kvtest::ImuFixture::Event& e : queryFixture().events()) {
        if (e.time > start + seconds)
            break;
        feedEvent(history, e, nextPose, true);
    }
}

// sampleAt (rotation mode 2, translation mode 5, n = 3) 20 ms past the newest data, from this
// thread, while a second thread feeds the rest of the fixture at ten times the sensor's pace:
// gyroscope and accelerometer samples and a tracked pose every 1/30 s of sensor time.
void BM_SampleAtDuringImuIntake(benchmark::State& state)
{
    bv::PoseHistory history;
    fillHistory(history, 3.0);
    const kvtest::ImuFixture& fixture = queryFixture();
    const double from = fixture.settings().startTime + 3.0;
    std::atomic<bool> stop{false};
    std::atomic<double> newest{from};
    std::thread sensor([&] {
        double nextPose = from;
        for (const kvtest::ImuFixture::Event& e : fixture.events()) {
            if (stop.load())
                break;
            if (e.time <= from)
                continue;
            feedEvent(history, e, nextPose, false);
            if (e.kind == kvtest::ImuFixture::Gyroscope)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            newest.store(e.time);
        }
    });
    int64_t items = 0;
    bv::PoseQueryStatus status;
    for (auto _ : state) {
        benchmark::DoNotOptimize(history.sampleAt(newest.load() + 0.02, 2, 5, 3, &status));
        ++items;
    }
    stop = true;
    sensor.join();
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_SampleAtDuringImuIntake)->UseRealTime();

struct RollingFrame {
    DepthFrameData frame;
    bv::PoseHistory history;
    double start;

    RollingFrame()
    {
        fillHistory(history, 3.0);
        start = queryFixture().settings().startTime + 2.95;
        const kvtest::DepthSceneCamera camera = kvtest::vgaDepthCamera();
        kvtest::DepthScene scene;
        scene.planes.push_back({0.3f, 0.1f, -0.95f, 2.0f});
        scene.spheres.push_back({0.2f, -0.1f, 1.4f, 0.25f});
        kvtest::depthFrameFromMillimetres(frame, camera, kvtest::renderDepthMillimetres(camera, scene), start);
    }
};

RollingFrame& rollingFrame()
{
    static RollingFrame instance;
    return instance;
}

// The row rotations of a 480-row frame in one time-ordered integration.
void BM_RowRotations480(benchmark::State& state)
{
    RollingFrame& r = rollingFrame();
    std::vector<double> times(480);
    for (int i = 0; i < 480; ++i)
        times[i] = r.start + double(float(i) * float(0.033 / 480));
    std::vector<BVVector4<float>> out;
    for (auto _ : state)
        benchmark::DoNotOptimize(r.history.rowRotations(times, out));
}
BENCHMARK(BM_RowRotations480)->Unit(benchmark::kMicrosecond);

// The same rotations asked one row at a time.
void BM_RotationBetween480(benchmark::State& state)
{
    RollingFrame& r = rollingFrame();
    float q[4];
    for (auto _ : state)
        for (int i = 0; i < 480; ++i)
            r.history.rotationBetween(r.start, r.start + double(float(i) * float(0.033 / 480)), 2, q, nullptr);
}
BENCHMARK(BM_RotationBetween480)->Unit(benchmark::kMicrosecond);

// Row transforms plus the re-projection of the 640 × 480 frame (the correction a tracker runs per
// frame); the frame budget is 33 ms.
void BM_RollingShutterCorrection640x480(benchmark::State& state)
{
    RollingFrame& r = rollingFrame();
    DepthFrameData target;
    for (auto _ : state)
        benchmark::DoNotOptimize(bv::correctRollingShutterWithHistory(r.frame, r.history, target, 0.0f));
    state.counters["budget_fraction"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / 30.3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RollingShutterCorrection640x480)->Unit(benchmark::kMillisecond);

} // namespace
