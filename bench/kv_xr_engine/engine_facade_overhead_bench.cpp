// The public engine's overhead per RGB-D frame over the bare engine core: the same 640 x 480 frame
// through PontraEngineCore::provideRgbdFrame (BM_BareCoreFrame) and through
// KV::PontraEngine::provideRgbdFrame over an equal core (BM_EngineFrame), both over a back end
// whose tracker does nothing, at visual-logging verbosity 0. The engine's share is the difference:
// its guards, the RGB-D payloads (the colour image shared, or undistorted into a new payload: arg
// undistort), the frame tail (timing statistics, the internal-state snapshot, the HUD and latency
// windows) and the pose matrix. The core's prediction-quality window is emptied, untimed, every
// 10,000 frames in both.

#include <KV/PontraEngine.h>

#include "NoOpEngineBackend.h"

#include "xr/engine/PontraEngineCore.h"
#include "xr/engine/PontraEngineThat.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace {

constexpr size_t kWindowFrames = 10000;

std::unique_ptr<PE::PontraEngineCore> noOpCore()
{
    auto core = std::make_unique<PE::PontraEngineCore>();
    core->setup.backendKind = 4;
    core->state().trackingBackend = std::make_unique<xrenginebench::NoOpBackend>();
    core->state().backendKind = 1;
    return core;
}

// A VGA colour frame with a mild lens distortion (the undistorting path has work to do).
std::shared_ptr<ColorFrameData> vgaColour()
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(640, 480);
    std::fill(payload->planes->luma.pixels.data(), payload->planes->luma.pixels.data() + 640 * 480, uint8_t(90));
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(640, 480, 525.0f, 525.0f, 320.0f, 240.0f, 0.05f, -0.01f, 0, 0, 0);
    m.cameraKind = 4;
    m.timestamp = 1.0;
    payload->setMetadata(m);
    return payload;
}

struct QuietLogging {
    QuietLogging() : previous(bv::VisualLogger::instance().verbosity()) { bv::VisualLogger::instance().setVerbosity(0); }
    ~QuietLogging() { bv::VisualLogger::instance().setVerbosity(previous); }
    int previous;
};

void BM_BareCoreFrame(benchmark::State& state)
{
    QuietLogging quiet;
    const std::unique_ptr<PE::PontraEngineCore> core = noOpCore();
    const std::shared_ptr<ColorFrameData> colour = vgaColour();
    const auto depth = std::make_shared<DepthFrameData>();
    size_t frames = 0;
    for (auto _ : state) {
        if (++frames % kWindowFrames == 0) {
            state.PauseTiming();
            core->state().trackedWindow = TrackingSampleLog();
            state.ResumeTiming();
        }
        Pose3f pose = Pose3f::identity();
        benchmark::DoNotOptimize(core->provideRgbdFrame(depth, colour, pose));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCoreFrame)->Unit(benchmark::kMicrosecond);

void BM_EngineFrame(benchmark::State& state)
{
    QuietLogging quiet;
    KV::PontraEngine engine(0, 0);
    KV::PontraEngine::That& that = *engine.that();
    that.core = noOpCore();
    that.effectiveMode = 7;
    that.options.mode = 7;
    that.privateOptions.preUndistortColor = state.range(0) != 0;
    const KV::ColorFrame colour(new KV::ColorFrame::That(vgaColour()));
    const KV::DepthFrame depth(new KV::DepthFrame::That(std::make_shared<DepthFrameData>()));
    size_t frames = 0;
    for (auto _ : state) {
        if (++frames % kWindowFrames == 0) {
            state.PauseTiming();
            that.core->state().trackedWindow = TrackingSampleLog();
            state.ResumeTiming();
        }
        KV::Matrix4 pose;
        benchmark::DoNotOptimize(engine.provideRgbdFrame(depth, colour, pose));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineFrame)->Arg(0)->Arg(1)->ArgName("undistort")->Unit(benchmark::kMicrosecond);

} // namespace
