// The public engine's own work around each frame, without the core's tracking: the frame tail
// (timing statistics, the internal-state snapshot, the HUD and latency windows) and the RGB-D
// payloads it hands the core, shared or with the colour image undistorted (640 × 480).

#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineFacadeInput.h"
#include "xr/engine/PontraEngineThat.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameThat.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

void BM_EngineFrameTail(benchmark::State& state)
{
    bv::VisualLogger::instance().setVerbosity(0);
    KV::PontraEngine engine(0, 0);
    for (auto _ : state)
        engine.that()->frameTail(0.0, 0.004, 0.0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineFrameTail);

KV::ColorFrame vgaFrame()
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(640, 480);
    std::fill(payload->planes->luma.pixels.data(), payload->planes->luma.pixels.data() + 640 * 480, uint8_t(90));
    ImageMetadata metadata;
    metadata.intrinsics = KV::Intrinsics(640, 480, 520, 520, 320, 240, 0.05f, -0.01f, 0, 0, 0);
    payload->setMetadata(metadata);
    return KV::ColorFrame(new KV::ColorFrame::That(payload));
}

void BM_EngineRgbdPayloads(benchmark::State& state)
{
    const bool undistort = state.range(0) != 0;
    const KV::ColorFrame colour = vgaFrame();
    const KV::DepthFrame depth;
    for (auto _ : state) {
        PE::RgbdPayloads payloads = PE::rgbdPayloadsOf(depth, colour, undistort);
        benchmark::DoNotOptimize(payloads.colour);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineRgbdPayloads)->Arg(0)->Arg(1)->ArgName("undistort");

} // namespace
