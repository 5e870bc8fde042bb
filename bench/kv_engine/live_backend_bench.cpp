// The live back end's frame path on the slower recorded TUM stretch (240 frames, a handheld
// Kinect over a desk), played from a BVR recording by KV::CaptureSession as a user's program gets
// it: LiveEngineBackend::processRgbdFrame with one dense depth tracker, its loop closer in
// threading mode 2 (frame tasks admitted once the work queue is idle) against mode 0 (every
// posting call waits for its task and the detection work). One iteration is one frame; the
// stretch restarts (a new back end, untimed) when it runs out.

#include "engine/tests/LiveTumRun.h"
#include "engine/tests/PlayedStretch.h"

#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Frames {
    enginetest::PlayedFrames played;
    std::vector<bv::DeviceMotionEvent> gravity; // per frame; unset time when unknown
};

const Frames& frames()
{
    static const Frames f = [] {
        Frames out;
        kvtest::TumStretch stretch;
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
            return out;
        out.played =
            enginetest::playRegistered(stretch, "/tmp/kv_live_backend_bench_" + std::to_string(getpid()) + ".bvr");
        for (const std::shared_ptr<ColorFrameData>& colour : out.played.colour) {
            const double time = colour->metadata.timestamp;
            BVVector3<float> down;
            out.gravity.push_back(stretch.gravityDirection(time, down) ? livetumrun::gravitySample(time, down)
                                                                       : bv::DeviceMotionEvent());
        }
        return out;
    }();
    return f;
}

std::unique_ptr<bv::LiveEngineBackend> makeBackEnd(bv::MeshRendererVboGLES2& renderer, int32_t mode)
{
    std::unique_ptr<bv::LiveEngineBackend> backEnd = livetumrun::createBackEnd(&renderer);
    // The loop closer reads its mode from the back end's options at every posting call.
    backEnd->state->options.loopCloser.loopCloserMode = mode;
    return backEnd;
}

// Arg: the loop closer's threading mode.
void BM_LiveBackendFrame(benchmark::State& state)
{
    const Frames& f = frames();
    if (f.played.depth.empty()) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    kvgltest::OffscreenGL gl{16, 16};
    bv::MeshRendererVboGLES2 renderer;
    if (!gl.ready() || !renderer.initialize(gl.context())) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    const int32_t mode = int32_t(state.range(0));
    std::unique_ptr<bv::LiveEngineBackend> backEnd = makeBackEnd(renderer, mode);
    size_t i = 0, frames = 0;
    int64_t fused = 0;
    for (auto _ : state) {
        if (i == f.played.depth.size()) {
            state.PauseTiming();
            backEnd->state->loopCloser->waitForTasks(2);
            fused += backEnd->state->loopCloser->integratedFrameCount();
            backEnd = makeBackEnd(renderer, mode);
            i = 0;
            state.ResumeTiming();
        }
        if (!std::isnan(f.gravity[i].timestamp))
            backEnd->handleDeviceMotionEvent(f.gravity[i]);
        TrackedPose pose;
        benchmark::DoNotOptimize(backEnd->processRgbdFrame(f.played.depth[i], f.played.colour[i], pose));
        ++i;
        ++frames;
    }
    backEnd->state->loopCloser->waitForTasks(2);
    fused += backEnd->state->loopCloser->integratedFrameCount();
    // The share of the frames the loop closer fused (the rest were bad or refused).
    state.counters["fused"] = frames ? double(fused) / double(frames) : 0.0;
    state.SetLabel("loop closer mode " + std::to_string(mode));
}
BENCHMARK(BM_LiveBackendFrame)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
