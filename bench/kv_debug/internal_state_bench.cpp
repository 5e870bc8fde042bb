// The tracking page of the internal-state view (preset 2, ten seconds of samples at 30 Hz) drawn
// at 640 × 480 on the machine's OpenGL (llvmpipe here), against the 33 ms frame budget.

#include "base/profiling/SteadyClock.h"
#include "debug/state/InternalStateView.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

namespace {

// Ten seconds of samples are fed in before the timed loop, so an iteration covers the drawing of
// page 2 from a full history and not the cost of adding samples.
void BM_TrackingPage640x480(benchmark::State& state)
{
    bv::OpenGLContextWrapper* context = bv::createSharedGLContext(nullptr);
    // The context has to be current before initializeGL, and must stay so until releaseGL and
    // release have run. The inner block makes sure of the end: view and target are destroyed
    // before the context is given up.
    if (!context || !bv::makeGLContextCurrent(context)) {
        state.SkipWithError("no OpenGL");
        bv::destroyGLContext(context);
        return;
    }
    {
        bv::RenderTarget target;
        bv::InternalStateView view;
        view.initializeGL();
        const double now = bv::nowInSeconds();
        constexpr int kSamples = 300;
        for (int i = 0; i < kSamples; ++i) {
            KV::PontraEngineInternalState s;
            // Spreads the samples evenly up to now: i = 0 lies at now - 10.0 and i = 299 at about
            // now - 0.033, a spacing of 1/30 s.
            s.sampleTime() = now - 10.0 + 10.0 * i / kSamples;
            s.trackingStrategy() = 1 + i % 3;
            s.inlierCount() = 200 + i % 50;
            s.keyframeCount() = i / 20;
            s.bundleAdjustmentStamp() = i / 45;
            s.kltReferenceIds()[0] = i / 10;
            s.kltReferenceIds()[1] = 1;
            view.addSample(s, now);
        }
        if (!target.create(640, 480)) {
            state.SkipWithError("no render target");
        } else {
            for (auto _ : state) {
                target.begin(false);
                view.renderState(2, 640, 480);
                target.end();
                // GL calls may return before the drawing is done; glFinish blocks until it is, so
                // that the iteration's time includes the rendering.
                glFinish();
            }
        }
        view.releaseGL();
        target.release();
        state.counters["budget_ms"] = 33;
    }
    bv::makeGLContextCurrent(nullptr);
    bv::destroyGLContext(context);
}
BENCHMARK(BM_TrackingPage640x480)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
