#include "tracking/dense/accumulation/DepthFrameAccumulator.h"
#include "tracking/dense/registration/RigidRansac.h"

#include "kvtest/RoomFrames.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// addFrame on a 640x480 room frame, fused into the double-size canvas of the engine's settings.
// Argument 0: running mean with the count image; 1: depth-noise model.
void BM_AccumulatorAddFrame(benchmark::State& state)
{
    DepthAccumulatorSettings settings;
    settings.countImageEnabled = state.range(0) == 0;
    DepthFrameAccumulator accumulator(settings);
    kvtest::RoomRgbdFrame room;
    DepthFrameData first, next;
    kvtest::renderRoomFrame(room, kvtest::roomOrbitPose(0.0));
    first.millimeterImage.copyFrom(room.depth);
    accumulator.begin(first, room.cameraToWorld);
    const Pose3f pose = kvtest::roomOrbitPose(4.0);
    kvtest::renderRoomFrame(room, pose);
    next.millimeterImage.copyFrom(room.depth);
    for (auto _ : state)
        accumulator.addFrame(next, pose);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccumulatorAddFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 1000 hypotheses on 500 pairs, half of them outliers (the stop count is out of reach).
void BM_RigidRansac(benchmark::State& state)
{
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<RansacPoint3> source(500), target(500);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = {coordinate(generator), coordinate(generator), 2.0f + coordinate(generator)};
        target[i] = {source[i][0] + 0.1f, source[i][1], source[i][2] - 0.2f};
        if (i % 2 == 1)
            target[i] = {coordinate(generator), coordinate(generator), coordinate(generator)};
    }
    RigidRansac ransac;
    ransac.setSourcePoints(source.data(), source.data() + source.size());
    ransac.setTargetPoints(target.data(), target.data() + target.size());
    ransac.setMaxIterations(1000);
    ransac.setStopInliers(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(ransac.run());
}
BENCHMARK(BM_RigidRansac)->Unit(benchmark::kMillisecond);

} // namespace
