// One line landmark refined against the live frame from ten observations, and the 100 Monte
// Carlo trials of one line's endpoint uncertainty (ten samples), against the 33 ms frame budget.

#include "line_refinement_scene.h"

#include "slam/matching/LineRefinement.h"
#include "slam/matching/LineUncertainty.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int32_t kBenchViews = 10;

line_refinement_scene::SceneOptions tenViews()
{
    line_refinement_scene::SceneOptions o;
    o.keyframes = kBenchViews;
    return o;
}

void BM_RefineLineLandmark(benchmark::State& state)
{
    line_refinement_scene::LineRefinementScene scene(tenViews());
    bv::slam::LineFeature& line = scene.feature();
    // Copies of the initial endpoints, taken before the first refinement can move the line.
    const bv::slam::Vector3 start = line.start();
    const bv::slam::Vector3 end = line.end();
    const std::shared_ptr<bv::slam::Frame> home = scene.keyframes.front();
    bool accepted = false;
    for (auto _ : state) {
        // Restoring the endpoints and recomputing the two points stays outside the timing. Without
        // the reset, later iterations would start from an already refined line and measure a
        // different problem.
        state.PauseTiming();
        line.assignEndpoints(start, end);
        // The endpoints go through the home keyframe's pose. The results land in fresh arrays in
        // each iteration, since the refinement receives them as writable pointers.
        const Eigen::Vector3d a = line_refinement_scene::transformed(home->pose, {start[0], start[1], start[2]});
        const Eigen::Vector3d b = line_refinement_scene::transformed(home->pose, {end[0], end[1], end[2]});
        double pa[3] = {a.x(), a.y(), a.z()};
        double pb[3] = {b.x(), b.y(), b.z()};
        state.ResumeTiming();
        benchmark::DoNotOptimize(bv::slam::refineLineLandmark(scene.config, scene.world,
                                                              scene.liveMatch(), true, accepted,
                                                              home, line, pa, pb));
    }
    // Ten keyframe views plus the live frame's match, 11 in total.
    state.counters["observations"] = kBenchViews + 1;
    // Reports the flag as the last iteration left it, which shows whether the timed work ended in
    // an accepted refinement.
    state.counters["accepted"] = accepted ? 1.0 : 0.0;
}
BENCHMARK(BM_RefineLineLandmark)->Unit(benchmark::kMillisecond);

void BM_LineMonteCarloTrials(benchmark::State& state)
{
    line_refinement_scene::SceneOptions o = tenViews();
    // Unlike the refinement benchmark, this one starts with the landmark at zero offset.
    o.landmarkOffset = 0.0;
    line_refinement_scene::LineRefinementScene scene(o);
    scene.config.lineUncertaintyMode() = 0;
    // The line has to be queued before the jobs are collected, as the collection is handed only
    // the configuration, the world and the output list.
    scene.world.map.queuePendingLine(scene.line);
    bv::slam::LineUncertaintyJobs jobs;
    bv::slam::collectLineUncertaintyJobs(scene.config, scene.world, jobs);
    // The loop below times exactly one job. With none, jobs[0] would be out of range, and with
    // several the figure would cover just the first, so the benchmark reports an error instead.
    if (jobs.size() != 1) {
        state.SkipWithError("no job for the line");
        return;
    }
    const bv::slam::LineUncertaintyJob job = jobs[0];
    for (auto _ : state) {
        // The spreads are reloaded from the job in each iteration, so that no run begins with
        // values left by the one before.
        double a = job.spreadA;
        double b = job.spreadB;
        bv::slam::estimateLineEndpointUncertainty(scene.config, a, b, job.endpointA, job.endpointB,
                                                  job, job.referenceIndex);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    // Taken from the job rather than from kBenchViews, so the counter shows how many observations
    // the trials really had.
    state.counters["samples"] = double(job.observations.size());
    state.counters["trials"] = bv::slam::kLineUncertaintyTrials;
}
BENCHMARK(BM_LineMonteCarloTrials)->Unit(benchmark::kMillisecond);

} // namespace
