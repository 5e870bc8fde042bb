#include "evaluation/AlignmentErrors.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// The per-window relative errors of an alignment's error figures: N windows from 0.02 s to
// N · 0.02 s over 2,000 pairs 10 ms apart (every start has a segment in every window that fits).

namespace {

bv::PoseTrajectory walk(int n, double dt)
{
    bv::PoseTrajectory out;
    for (int i = 0; i < n; ++i) {
        StampedPose s;
        s.pose = Pose3f::identity();
        const float angle = 0.001f * float(i);
        s.pose.r(0, 0) = std::cos(angle);
        s.pose.r(0, 1) = -std::sin(angle);
        s.pose.r(1, 0) = std::sin(angle);
        s.pose.r(1, 1) = std::cos(angle);
        s.pose.m[10] = 0.1f * float(i);
        s.timestamp = i * dt;
        out.push_back(s);
    }
    return out;
}

void BM_RelativeErrorWindows(benchmark::State& state)
{
    const bv::PoseTrajectory a = walk(2000, 0.01);
    bv::PoseTrajectory b = a;
    for (StampedPose& s : b)
        s.pose.m[9] += 0.01f;
    std::vector<double> windows;
    for (int k = 1; k <= int(state.range(0)); ++k)
        windows.push_back(0.02 * k);
    for (auto _ : state) {
        bv::TrajectoryAlignmentResult result;
        result.relativeErrorWindows = windows;
        bv::computeErrorFigures(a, b, Pose3f::identity(), Pose3f::identity(), 1.0, result);
        benchmark::DoNotOptimize(result.relativeErrorWindowResults.data());
    }
}
BENCHMARK(BM_RelativeErrorWindows)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
