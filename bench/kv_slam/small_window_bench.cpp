// The small-window refinement per frame on the visual-inertial generator: one refine of a
// three-frame window (map points fixed, IMU at 200 Hz, frames at 30 Hz), against the 33 ms
// frame budget. The live frames are made outside the timing.

#include "small_window_rig.h"

#include <benchmark/benchmark.h>

namespace small_window_bench {

void BM_SmallWindowRefinePerFrame(benchmark::State& state)
{
    smallwindowtest::SmallWindowRig rig(smallwindowtest::swConfig(), 60.0);
    rig.refiner.requestRestart();
    // Fill the window first: the timed steps all marginalise.
    for (int k = 0; k < 3; ++k)
        rig.step();
    for (auto _ : state) {
        state.PauseTiming();
        if (rig.next + 1 >= rig.generator.frameTimes().size()) {
            state.SkipWithError("generator ran out of frames");
            break;
        }
        const auto slot = rig.nextLiveFrame();
        state.ResumeTiming();
        const bool refined = rig.refiner.refine(rig.config, rig.world);
        benchmark::DoNotOptimize(refined);
        if (refined)
            rig.last = slot->frame;
    }
    state.counters["frame_budget_ms"] = 1000.0 / 30.0;
}
BENCHMARK(BM_SmallWindowRefinePerFrame)->Unit(benchmark::kMillisecond)->Iterations(500);

} // namespace small_window_bench
