// What the World adds to each frame of the per-frame road, beside the live-frame creation (with
// the keypoint extraction inside it) and the stages: the 240 recorded TUM freiburg1_rpy frames
// through processFrame and finishFrame once, with the library's front end. Counters are
// milliseconds per frame.

#include "tum_road_fixture.h"

#include <benchmark/benchmark.h>

namespace {

void BM_PerFrameRoadOnRecordedFrames(benchmark::State& state)
{
    tumroad::TumRoad road;
    if (!road.open()) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < road.stretch.size(); ++i) {
            state.PauseTiming();
            const bool loaded = road.loadInput(i);
            state.ResumeTiming();
            if (!loaded) {
                state.SkipWithError("a recorded frame cannot be read");
                return;
            }
            road.runFrame();
        }
    }
    const double frames = double(road.times.frames);
    state.counters["frame_ms"] = road.times.totalMs / frames;
    state.counters["creation_ms"] = road.times.creationMs / frames;
    state.counters["extraction_ms"] = road.times.extractionMs / frames;
    state.counters["stages_ms"] = road.times.stagesMs / frames;
    state.counters["world_ms"] = road.times.worldMs() / frames;
}
BENCHMARK(BM_PerFrameRoadOnRecordedFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
