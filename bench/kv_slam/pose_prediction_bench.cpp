#include "slam/world/PosePredictionHistory.h"

#include "frames/depth/DepthFrameData.h"
#include "kvtrack/ReplayTracker.h"
#include "pose_prediction_rig.h"

#include <benchmark/benchmark.h>

#include <memory>

// A pose query 10 ms past the newest IMU sample: the sparse tracker's prediction history (the
// buffered samples pre-integrated from the newest snapshot, the last 10 ms turned at the last
// gyroscope rate) against the tracker base's poseAtTime on its IMU-history path, both fed the
// same moving device with frames at 30 Hz.

namespace {

// How far past the newest sample the queries ask, seconds.
constexpr double kQueryLead = 0.010;
constexpr double kFeedSeconds = 1.0;
// The IMU samples at hand when a frame is recorded reach this far past it, seconds.
constexpr double kSampleLatency = 0.02;

struct HistoryBench {
    HistoryBench() : rig(predictiontest::movingDevice(0.01))
    {
        const double start = rig.fixture.settings().startTime;
        for (double t = start + 0.1; t < start + kFeedSeconds;
             t += 1.0 / predictiontest::kFrameRate) {
            rig.feedSamplesUntil(t + kSampleLatency);
            imutest::setFrameTime(*rig.live, t);
            auto summary = std::make_shared<bv::slam::FrameSummary>();
            summary->pose = rig.truePose(t);
            summary->sensorVelocity = rig.imuVelocity(t);
            rig.world->frameSummary = summary;
            history->record(*rig.world, Pose3f::identity(), Pose3f::identity());
        }
        queryTime = history->bufferedSamples().lastTime() + kQueryLead;
    }

    predictiontest::Rig rig;
    std::unique_ptr<bv::slam::PosePredictionHistory> history =
        bv::slam::PosePredictionHistory::create();
    double queryTime = 0.0;
};

void BM_PredictionHistoryQuery(benchmark::State& state)
{
    HistoryBench bench;
    bv::slam::PosePredictionRecord out;
    int64_t answered = 0;
    for (auto _ : state) {
        answered += bench.history->predictAt({bench.queryTime, NAN}, out) ? 1 : 0;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answered"] =
        static_cast<double>(answered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PredictionHistoryQuery);

// The tracker base fed the same device (without gyroscope bias) over the same second.
void BM_TrackerBasePoseAtTime(benchmark::State& state)
{
    const kvtest::ImuFixture fixture(predictiontest::movingDevice(0.0));
    kvtest::ReplayTracker tracker(fixture, kvtest::ReplayScript());
    tracker.configure(true, true, 1, false, true);
    tracker.setSynchronousImuIntake(true);
    const double start = fixture.settings().startTime;
    double nextFrame = start + 0.1;
    double newest = start;
    for (const kvtest::ImuFixture::Event& e : fixture.events()) {
        if (e.time > start + kFeedSeconds)
            break;
        if (e.kind == kvtest::ImuFixture::Gyroscope)
            tracker.handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
        else if (e.kind == kvtest::ImuFixture::Accelerometer)
            tracker.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
        else
            continue;
        newest = e.time;
        if (e.time >= nextFrame) {
            auto depth = kvtest::replayDepthFrame(e.time);
            Pose3f pose;
            tracker.trackFrames(depth.get(), nullptr, pose);
            nextFrame += 1.0 / predictiontest::kFrameRate;
        }
    }
    const double queryTime = newest + kQueryLead;
    Pose3f pose;
    int64_t answered = 0;
    for (auto _ : state) {
        answered += tracker.poseAtTime(pose, queryTime, nullptr) ? 1 : 0;
        benchmark::DoNotOptimize(pose);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answered"] =
        static_cast<double>(answered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackerBasePoseAtTime);

} // namespace
