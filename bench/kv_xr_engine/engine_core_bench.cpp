// The engine core's own cost around a frame and its pose prediction under load.
//
// BM_CoreFrameOverhead: one RGB-D frame (640 × 480 colour) through PontraEngineCore::provideRgbdFrame
// over a back end whose tracker does nothing and reports good tracking, so that every step of the
// frame path runs (mode check, frame lock, HUD page at verbosity 1 into a discarding sink or
// skipped at verbosity 0, schedule, pending pose, status sample, prediction-quality window). The
// back end's own work is nil: the time is the core's overhead. The window is emptied, untimed,
// every 10,000 frames.
//
// BM_PredictCameraPose: predictCameraPose as a render thread calls it (the record flag set, as the
// public engine does), with the core idle (arg 0) or tracking on a second thread (arg 1): the
// faster recorded TUM stretch, played from a BVR recording by KV::CaptureSession, through
// provideRgbdFrame with the rgbd-a tracker on a tracking back end, forwards and backwards without
// end. One iteration is one prediction (timed on its own too, for the slowest one).

#include "xr/engine/PontraEngineCore.h"

#include "xr/engine/tests/RgbdTrackingBackend.h"
#include "NoOpEngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "slam/tests/tum_capture_playback.h"
#include "tracking/tracker/Tracker.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class DiscardingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string&, const std::string&, const std::string&) override {}
};

// Arg: the visual logger's verbosity (0 no HUD page, 1 the page into a discarding sink).
void BM_CoreFrameOverhead(benchmark::State& state)
{
    DiscardingSink sink;
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    bv::VisualLogSink* previousSink = logger.sink();
    const int previousVerbosity = logger.verbosity();
    logger.setSink(&sink);
    logger.setVerbosity(int(state.range(0)));

    PE::PontraEngineCore core;
    core.setup.backendKind = 4;
    core.state().trackingBackend = std::make_unique<xrenginebench::NoOpBackend>();
    core.state().backendKind = 1;
    auto colour = ColorFrameData::create();
    colour->allocatePlanes(640, 480);
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(640, 480, 525.0f, 525.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    m.cameraKind = 4;
    m.timestamp = 1.0;
    colour->setMetadata(m);
    auto depth = std::make_shared<DepthFrameData>();
    size_t frames = 0;
    for (auto _ : state) {
        if (++frames % 10000 == 0) {
            state.PauseTiming();
            core.state().trackedWindow = TrackingSampleLog();
            state.ResumeTiming();
        }
        Pose3f pose;
        benchmark::DoNotOptimize(core.provideRgbdFrame(depth, colour, pose));
    }
    logger.setSink(previousSink);
    logger.setVerbosity(previousVerbosity);
    state.SetLabel(state.range(0) ? "HUD page on" : "HUD page off");
}
BENCHMARK(BM_CoreFrameOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The faster TUM stretch as played sets, the depth registered to the colour camera; empty without
// the shared data.
struct PlayedFrames {
    std::vector<std::shared_ptr<DepthFrameData>> depth;
    std::vector<std::shared_ptr<ColorFrameData>> colour;
    Pose3f firstTruth;
};

const PlayedFrames& played()
{
    static const PlayedFrames p = [] {
        PlayedFrames out;
        kvtest::TumStretch stretch;
        if (!stretch.open(kvtest::TumStretch::fastStretchPath()) ||
            !stretch.groundTruthPose(stretch.frame(0).colourTime, out.firstTruth))
            return out;
        const std::string path = "/tmp/kv_engine_core_bench_" + std::to_string(getpid()) + ".bvr";
        for (const KV::CaptureSessionSample& set : tumplayback::playStretch(stretch, path)) {
            const xrenginetest::PlayedFrame frame = xrenginetest::payloadsOf(set);
            if (!frame.depth)
                continue;
            out.depth.push_back(frame.depth);
            out.colour.push_back(frame.colour);
        }
        return out;
    }();
    return p;
}

// Frames tracked before the predictions start.
constexpr size_t kWarmUpFrames = 20;

// Arg 0: the core idle; 1: tracking the stretch on a second thread.
void BM_PredictCameraPose(benchmark::State& state)
{
    settest::ScopedFusionFilters filters;
    const PlayedFrames& p = played();
    if (p.depth.size() < 10) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    PE::PontraEngineCore core;
    core.setup.backendKind = 4;
    core.state().trackingBackend = xrenginetest::rgbdTrackingBackend();
    core.state().backendKind = 1;
    core.setInitialPose(false, p.firstTruth);
    // Frames first, until the pose filter has a state to predict from.
    double lastTime = 0.0;
    for (size_t i = 0; i < kWarmUpFrames; ++i) {
        Pose3f pose;
        core.provideRgbdFrame(p.depth[i], p.colour[i], pose);
        lastTime = p.colour[i]->metadata.timestamp;
    }

    std::atomic<double> latestTime{lastTime};
    std::atomic<bool> stop{false};
    std::atomic<size_t> tracked{0};
    std::thread frames;
    if (state.range(0) != 0) {
        frames = std::thread([&] {
            // Forwards, then backwards, so that the motion stays continuous.
            size_t i = kWarmUpFrames;
            int step = 1;
            while (!stop.load()) {
                Pose3f pose;
                core.provideRgbdFrame(p.depth[i], p.colour[i], pose);
                latestTime = p.colour[i]->metadata.timestamp;
                ++tracked;
                if ((step > 0 && i + 1 == p.depth.size()) || (step < 0 && i == 0))
                    step = -step;
                i = size_t(int64_t(i) + step);
            }
        });
    }
    bv::StateQuery query;
    size_t answered = 0;
    double slowest = 0.0; // seconds
    for (auto _ : state) {
        // The pose at the latest frame's time.
        query.time = latestTime.load();
        bv::StateQueryAnswer answer;
        const auto start = std::chrono::steady_clock::now();
        answered += core.predictCameraPose(query, answer, true) ? 1 : 0;
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    if (frames.joinable())
        frames.join();
    state.counters["answered"] = benchmark::Counter(double(answered) / double(state.iterations()));
    state.counters["frames"] = double(tracked.load());
    state.counters["slowest_us"] = slowest * 1e6;
    state.SetLabel(state.range(0) ? "tracking on a second thread" : "idle");
}
BENCHMARK(BM_PredictCameraPose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
