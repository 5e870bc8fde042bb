// The IMU fusion filter as the tracker wrapper runs it: two threads deliver the gyroscope and
// the accelerometer of a simulated device at 200 Hz in real time, while the tracking thread adds a
// vision pose per 30 Hz frame (10 ms after the frame) and asks one blended pose query. Only the
// filter calls are timed, against the 33 ms frame budget (addVisionPose) and the 2 ms query
// budget; the intake threads contend for the filter's lock meanwhile.

#include "slam/fusion/ImuFusionFilter.h"

#include "base/geometry/Rotations.h"
#include "kvtest/ImuFixture.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Intake threads replay a simulated device in real time into one shared filter, while the
// benchmark thread plays the tracker. Each pass waits until both streams have passed the frame
// time plus the latency, then times one pose update and one query. The simulated time each thread
// publishes is the only signal between them and the loop. Manual timing leaves the waiting out of
// the result.
constexpr double kStart = 100.0;
constexpr double kDuration = 60.0;
constexpr double kFrameStep = 1.0 / 30.0;
constexpr double kTrackingLatency = 0.01;
constexpr double kFrameBudgetMs = 33.0;
constexpr double kQueryBudgetMs = 2.0;

kvtest::ImuFixtureSettings motion()
{
    kvtest::ImuFixtureSettings s;
    s.startTime = kStart;
    s.duration = kDuration;
    s.gyroRate = 200.0;
    s.accelRate = 200.0;
    s.motionRate = 0.0;
    s.axis[0] = 0.3;
    s.axis[1] = 0.5;
    // Completes a unit axis: 0.3² + 0.5² = 0.34, which leaves the square root of 0.66, about 0.81.
    s.axis[2] = std::sqrt(1.0 - 0.34);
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

// The same transform goes into the filter's settings and into the fixture's camera poses, so the
// vision measurements agree with the extrinsics the filter starts from.
Pose3d cameraToImu()
{
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{0.3, -0.2, 1.4});
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.03, -0.02, 0.01});
}

// Delivers one stream of the fixture in real time from the moment it starts; `delivered` is the
// simulated time reached.
class IntakeThread
{
public:
    IntakeThread(bv::ImuFusionFilter& filter, const kvtest::ImuFixture& fixture, kvtest::ImuFixture::Kind kind)
        : m_thread([this, &filter, &fixture, kind] {
            const auto start = std::chrono::steady_clock::now();
            for (const kvtest::ImuFixture::Event& e : fixture.events()) {
                // Checked once per fixture event, of either kind. A sleep is not interrupted, so
                // stopping can take until the pending event is due.
                if (m_stop)
                    return;
                if (e.kind != kind)
                    continue;
                // Deadlines are counted from the thread's start, so a late delivery does not push
                // back the later ones. An event at simulated time 100.005 is due 5 ms after the
                // start.
                std::this_thread::sleep_until(start + std::chrono::duration<double>(e.time - kStart));
                if (kind == kvtest::ImuFixture::Gyroscope)
                    filter.handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
                else
                    filter.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
                // Published after the filter call returns, so whoever reads this time knows the
                // filter has already been given the event.
                m_delivered = e.time;
            }
        })
    {
    }
    // The flag has to be set before the join, or the join would last until the whole fixture had
    // been replayed.
    ~IntakeThread()
    {
        m_stop = true;
        m_thread.join();
    }
    double delivered() const { return m_delivered; }

private:
    // Members are initialised in declaration order, so both atomics must stay above m_thread: its
    // function uses them as soon as it starts. The initial 0.0 lies below any frame time and keeps
    // the benchmark loop waiting until the first delivery.
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_delivered{0.0};
    std::thread m_thread;
};

template <bool kEstimateExtrinsics>
void BM_FusionFilterLive(benchmark::State& state)
{
    const kvtest::ImuFixture fixture(motion());
    bv::ImuFusionFilterSettings settings;
    settings.cameraToImu = cameraToImu();
    settings.estimateExtrinsics = kEstimateExtrinsics;
    for (int i = 0; i < 3; ++i) {
        settings.attitudeSigma[i] = 0.1;
        settings.gyroBiasSigma[i] = 0.01;
        settings.gyroNoiseSigma[i] = 0.01;
        settings.translationSigma[i] = 0.1;
        settings.velocitySigma[i] = 0.5;
        settings.accelBiasSigma[i] = 0.05;
        settings.accelNoiseSigma[i] = 0.02;
        settings.gravitySigma[i] = 0.05;
    }
    settings.gravity[1] = 0.0;
    settings.gravity[2] = -9.81;
    bv::ImuFusionFilter filter(settings);
    // Declared after the filter and the fixture, so the threads are joined before the objects they
    // refer to are destroyed.
    IntakeThread gyro(filter, fixture, kvtest::ImuFixture::Gyroscope);
    IntakeThread accel(filter, fixture, kvtest::ImuFixture::Accelerometer);

    double worstUpdateMs = 0.0, worstQueryMs = 0.0, updateSum = 0.0, querySum = 0.0;
    int frames = 0;
    double frameTime = kStart + 0.05;
    for (auto _ : state) {
        // Untimed: wait until the IMU has moved past the frame.
        while (std::min(gyro.delivered(), accel.delivered()) < frameTime + kTrackingLatency)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        bv::VisionPoseMeasurement m;
        m.pose = fixture.cameraPoseAt(frameTime, settings.cameraToImu);
        m.time = frameTime;
        for (int i = 0; i < 3; ++i) {
            // Variances, not deviations: the square roots are about 0.0032 for rotation and 0.005
            // for translation.
            m.rotationVariance[i] = 1e-5;
            m.translationVariance[i] = 2.5e-5;
        }
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(filter.addVisionPose(m));
        // Ends the update's time and starts the query's, so the two spans do not overlap.
        const auto t1 = std::chrono::steady_clock::now();
        bv::FusionQueryState answer;
        benchmark::DoNotOptimize(
            filter.predictedPoseAtTime(bv::StateQuery{frameTime + kTrackingLatency, true, NAN}, answer));
        const auto t2 = std::chrono::steady_clock::now();
        const double updateMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
        const double queryMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
        // The library expects seconds, while the two spans are in milliseconds.
        state.SetIterationTime((updateMs + queryMs) / 1000.0);
        worstUpdateMs = std::max(worstUpdateMs, updateMs);
        worstQueryMs = std::max(worstQueryMs, queryMs);
        updateSum += updateMs;
        querySum += queryMs;
        ++frames;
        frameTime += kFrameStep;
    }
    state.counters["update_ms"] = updateSum / frames;
    state.counters["update_worst_ms"] = worstUpdateMs;
    state.counters["update_share_of_frame"] = updateSum / frames / kFrameBudgetMs;
    state.counters["query_ms"] = querySum / frames;
    state.counters["query_worst_ms"] = worstQueryMs;
    state.counters["query_share_of_budget"] = querySum / frames / kQueryBudgetMs;
}
// 150 frames at 30 Hz cover about 5 s of the 60 s fixture. The fixed count matters: past the end
// of the fixture the delivered times stop growing, and the wait for the next frame would not end.
BENCHMARK_TEMPLATE(BM_FusionFilterLive, false)->Name("FusionFilterLive/N18")->UseManualTime()->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FusionFilterLive, true)->Name("FusionFilterLive/N24")->UseManualTime()->Iterations(150)->Unit(benchmark::kMillisecond);

} // namespace
