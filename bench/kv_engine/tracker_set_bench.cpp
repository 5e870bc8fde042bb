// One frame of a tracker set of three trackers that each work about 5 ms per frame (a busy loop
// on the steady clock, as a tracker's arithmetic would keep a core busy), tracked one after the
// other and concurrently on the global concurrent queue. The per-frame time includes the set's
// own work: the frame time, the results, the choice by votes and the alignment calls.

#include "engine/trackers/TrackerSet.h"

#include "frames/depth/DepthFrameData.h"
#include "kvtrack/ReplayTracker.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr auto kTrackerWork = std::chrono::milliseconds(5);
constexpr int kTrackers = 3;
constexpr double kFrameInterval = 1.0 / 30.0;

class BusyTracker : public bv::Tracker
{
public:
    BusyTracker() : bv::Tracker(nullptr, nullptr, nullptr) {}
    bool trackDepthFrame(DepthFrameData&, std::shared_ptr<CameraImage>, Pose3f& pose) override
    {
        const auto end = std::chrono::steady_clock::now() + kTrackerWork;
        while (std::chrono::steady_clock::now() < end) {
        }
        m_lastStatusCode = 4;
        m_lastStatusDetails = bv::TrackerStatusDetails::cleared();
        pose = Pose3f::identity();
        return true;
    }
};

void BM_TrackerSetFrame(benchmark::State& state)
{
    bv::TrackerSetConfig config;
    config.chooser = &bv::TrackerSet::chooseByVotes;
    config.concurrentTracking = state.range(0) != 0;
    bv::TrackerSet set(config);
    for (int i = 0; i < kTrackers; ++i)
        set.addTracker(std::make_unique<BusyTracker>(), "busy", 1, nullptr, nullptr, nullptr, false,
                       false);
    double time = 100.0;
    bv::ReferencedPose pose;
    for (auto _ : state) {
        time += kFrameInterval;
        const std::shared_ptr<const DepthFrameData> frame = kvtest::replayDepthFrame(time);
        benchmark::DoNotOptimize(set.track(frame, nullptr, pose));
    }
    state.SetLabel(config.concurrentTracking ? "concurrent" : "sequential");
}
BENCHMARK(BM_TrackerSetFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
