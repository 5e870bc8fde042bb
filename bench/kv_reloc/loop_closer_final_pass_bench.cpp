// Wall time of the loop closer's final pass (LoopCloser::finish) over a map of 30 keyframes of the
// test-support box room at 320 × 240 (one keyframe every 12 degrees of the orbit, two fused frames
// each, 2 cm voxels, volumes kept). Building the map is not timed; one iteration is one pass on a
// fresh map.
//
// BM_FinalPass/0: no tracker refines the trajectory: keyframes whose pose was corrected move their
// volumes and every keyframe volume is added into the reset global volume. BM_FinalPass/1: a
// tracker hands a refined trajectory (the true poses) and the 60 frames are fused again one by one
// at their corrected poses (correction mode 0). Both end with the final mesh extracted, uploaded,
// published and cleaned; "ms" is the time per pass.

#include "loop_closer_final_pass.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

constexpr int kKeyframes = 30;
constexpr double kStepDegrees = 12.0;

void BM_FinalPass(benchmark::State& state)
{
    const bool refined = state.range(0) != 0;
    double totalSeconds = 0.0;
    int64_t passes = 0;
    for (auto _ : state) {
        kvloop::FinalPassScene scene([](LoopCloserOptions& o) {
            o.verifyFarLoops = false;
            o.autoLoopDetection = false;
        });
        if (!scene.engine.ready || !scene.ready) {
            state.SkipWithError("no OpenGL scene on this machine");
            return;
        }
        auto log = std::make_shared<std::vector<std::string>>();
        kvloop::TrajectoryTracker tracker("refining", log);
        if (refined)
            scene.host.entries = {{&tracker, 0}};
        scene.onWorkQueue([&] {
            for (int i = 0; i < kKeyframes; ++i) {
                for (int j = 0; j < 2; ++j) {
                    const double t = 10.0 + i + 0.5 * j;
                    const TrackedFrameResult result = kvloop::roomResult(kStepDegrees * i + 4.0 * j, t);
                    tracker.trajectory.push_back({result.pose.pose, t});
                    if (j == 0)
                        kvloop::changeKeyframe(*scene.closer, result);
                    scene.closer->integrateFrame(result);
                }
            }
        });
        scene.closer->waitForTasks(2);
        const auto start = std::chrono::steady_clock::now();
        scene.closer->finish(false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        ++passes;
        if (scene.host.finalModel.faces.empty()) {
            state.SkipWithError("the final pass left no final mesh");
            return;
        }
    }
    state.counters["ms"] = 1000.0 * totalSeconds / double(passes);
}
BENCHMARK(BM_FinalPass)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
