// A pose-graph run (request mode 4) over a 400-keyframe chain with half a metre of drift closed by
// one loop constraint, beside the same graph as a plain Ceres problem with automatic-
// differentiation edges on (quaternion, translation) blocks and the same iteration budget. The run's
// counters say how far its keyframes end from the plain problem's solution.
#include "pose_graph_plain_problem.h"

#include "slam/window/LocalBaDriver.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr posegraph::Loop kLoop{400, 0.5};
constexpr int kIterations = 15; // the two rounds of a run: 5 + 10

// The World is built once, as a tracker's lives: building one starts its queues and pools, and a
// thread that has just waited for them to start is placed afresh by the scheduler, which on a
// shared machine costs the clocked run more than the run itself (plain Ceres clocked after the
// same set-up shows the same loss). Each pass restores the drifted poses and the pending loop.
void BM_PoseGraphRun(benchmark::State& state)
{
    bv::SparseConfig config;
    localba::WindowWorld window(kLoop.keyframes, config);
    kLoop.prepare(window);
    const auto constraint = kLoop.closingConstraint();
    for (auto _ : state) {
        state.PauseTiming();
        kLoop.reset(window, constraint);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bv::slam::runLocalBundleAdjustment(
            config, window.world, bv::slam::kLocalBaPoseGraph, bv::slam::FrameId(), NAN));
    }
    // How far the run's keyframes end from the plain problem's solution: the largest distance of
    // the camera centres (metres) and the largest rotation angle between them (radians).
    std::vector<Pose3d> poses;
    for (int i = 0; i < kLoop.keyframes; ++i)
        poses.push_back(window.frame(uint64_t(i))->pose);
    double centreGap = 0.0, angleGap = 0.0;
    posegraph::solvePlain(kLoop, kIterations).gaps(poses, centreGap, angleGap);
    state.counters["centre_gap_m"] = centreGap;
    state.counters["angle_gap_rad"] = angleGap;
}
BENCHMARK(BM_PoseGraphRun)->Unit(benchmark::kMillisecond);

void BM_PlainCeresPoseGraph(benchmark::State& state)
{
    for (auto _ : state) {
        const posegraph::PlainSolution solution = posegraph::solvePlain(kLoop, kIterations);
        benchmark::DoNotOptimize(solution.summary.final_cost);
    }
}
BENCHMARK(BM_PlainCeresPoseGraph)->Unit(benchmark::kMillisecond);

} // namespace
