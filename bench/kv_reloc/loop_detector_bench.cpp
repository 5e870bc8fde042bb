// Milliseconds per keyframe registration and per matching job of the loop detector at 320 × 240,
// on the test-support room: one turn of its orbit (5-degree steps, a drift growing to 0.5 m and
// 5 degrees up the orbit's axis) through the loop closer in threading mode 0, with automatic
// loop detection and closing off so that the graph stays as the turn left it.
//
// BM_KeyframeRegistration: LoopDetector::registerKeyframe on the detection queue for the
// keyframe before the current one, with the global model's mesh and the far candidates the
// turn's end has (the mesh upload, the wide depth render, the colour copy, the one-keyframe
// index and a dense check per far candidate).
// BM_MatchingJob: LoopDetector::tryStartMatching on the work queue (the live view rendered wide
// from the global model, one feature-based relocalisation per far candidate and the dense
// confirmation of the nearest); mode 0 waits for the job.

#include "reloc/loop_closure/LoopCloser.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/scene/SharedMapMesh.h"

#include "loop_closer_scene.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace {

// The scene after the turn; error set when it could not be made.
struct TurnScene {
    std::unique_ptr<kvloop::SceneCloser> scene;
    const char* error = nullptr;
};

TurnScene& turnScene()
{
    static TurnScene turn = [] {
        TurnScene out;
        out.scene = std::make_unique<kvloop::SceneCloser>(0, true, [](LoopCloserOptions& o) {
            o.autoLoopDetection = false;
            o.autoLoopClosing = false;
        });
        if (!out.scene->engine.ready) {
            out.error = "no OpenGL on this machine";
            return out;
        }
        if (!out.scene->ready) {
            out.error = "the loop closer's scene could not be set up";
            return out;
        }
        LoopCloser& closer = *out.scene->closer;
        int32_t frame = 0;
        for (double degrees = 0.0; degrees <= 370.0; degrees += 5.0) {
            const double share = std::min(degrees / 360.0, 1.0);
            const float angle = float(5.0 * share * M_PI / 180.0);
            const Pose3f drift = Pose3f::fromTranslationAndQuaternion(
                {0.0f, float(0.5 * share), 0.0f}, {0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)});
            Pose3f truth;
            std::shared_ptr<CameraImage> grey;
            out.scene->host.frames = ++frame;
            closer.addResult(kvloop::roomTurnResult(degrees, 100.0 + degrees / 10.0, drift, truth, grey), false);
        }
        closer.waitForTasks(2);
        if (closer.poseGraph()->keyframes().size() < 2 || !closer.globalModel() ||
            closer.globalModel()->farCandidates.empty())
            out.error = "the turn left no far candidates";
        return out;
    }();
    return turn;
}

void BM_KeyframeRegistration(benchmark::State& state)
{
    TurnScene& turn = turnScene();
    if (turn.error) {
        state.SkipWithError(turn.error);
        return;
    }
    LoopCloser& closer = *turn.scene->closer;
    const auto& keyframes = closer.poseGraph()->keyframes();
    LoopClosureKeyframe& keyframe = *keyframes[keyframes.size() - 2];
    auto finished = std::make_shared<LoopCloser::FinishedKeyframe>();
    finished->farCandidates = closer.globalModel()->farCandidates;
    finished->globalMesh = std::make_unique<bv::BigMesh>();
    {
        std::lock_guard<std::recursive_mutex> lock(closer.globalModel()->mesh->lock);
        *finished->globalMesh = *closer.globalModel()->mesh;
    }
    finished->firstFrame = keyframe.posedFrames.front();
    double seconds = 0.0;
    for (auto _ : state) {
        cxx_dispatch_sync(closer.detectionQueue(), kDispatchPriorityOrdinary, [&] {
            const auto start = std::chrono::steady_clock::now();
            closer.detector()->registerKeyframe(keyframe, finished);
            const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(spent);
            seconds += spent;
        });
    }
    state.counters["ms_per_registration"] = 1000.0 * seconds / double(state.iterations());
    state.counters["far_candidates"] = double(finished->farCandidates.size());
}
BENCHMARK(BM_KeyframeRegistration)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MatchingJob(benchmark::State& state)
{
    TurnScene& turn = turnScene();
    if (turn.error) {
        state.SkipWithError(turn.error);
        return;
    }
    LoopCloser& closer = *turn.scene->closer;
    double seconds = 0.0;
    for (auto _ : state) {
        bool started = false;
        turn.scene->onWorkQueue([&] {
            const auto start = std::chrono::steady_clock::now();
            started = closer.detector()->tryStartMatching();
            const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(spent);
            seconds += spent;
        });
        if (!started) {
            state.SkipWithError("a matching job was still running");
            return;
        }
    }
    state.counters["ms_per_job"] = 1000.0 * seconds / double(state.iterations());
    state.counters["far_candidates"] = double(closer.globalModel()->farCandidates.size());
}
BENCHMARK(BM_MatchingJob)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
