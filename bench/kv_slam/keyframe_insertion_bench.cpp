// The keyframe road's cost per keyframe at 1,000 keypoints: insertion into a map whose previous
// keyframe holds 1,000 landmarks (half of the new keyframe's keypoints match them, the others
// have depths of 0.5 to 9 m and become landmarks within the depth limit) with the queueing of its
// fourteen tasks, and the same followed by running the tasks with the default gates.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeInsertionStage.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/TaskList.h"
#include "slam/world/World.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using namespace keyframe_road_fixture;

constexpr size_t kKeypoints = 1000;

std::vector<KeypointSample> randomKeypoints(std::mt19937& random)
{
    std::uniform_real_distribution<float> x(0.0f, float(kWidth));
    std::uniform_real_distribution<float> y(0.0f, float(kHeight));
    std::uniform_real_distribution<double> depth(0.5, 9.0);
    std::vector<KeypointSample> out;
    for (size_t i = 0; i < kKeypoints; ++i)
        out.push_back({x(random), y(random), depth(random)});
    return out;
}

struct Road {
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    std::shared_ptr<LiveFrameSlot> candidate;

    explicit Road(std::mt19937& random)
    {
        world = std::make_unique<bv::slam::World>(config);
        auto first = makeFrame(1, 0.0, randomKeypoints(random));
        bv::slam::insertKeyframeAndQueueStages(config, *world, slotOf(first, 3));
        world->lowPriorityTasks.clear();
        auto frame = makeFrame(2, 0.3, randomKeypoints(random), offsetPose(0.3, 0, 0));
        candidate = slotOf(frame, 1);
        for (size_t i = 0; i < kKeypoints / 2; ++i)
            candidate->matchesA.push_back(
                matchOf(frame->id, int32_t(i), first->pointFeatures[i].ref));
    }
};

void runInsertion(benchmark::State& state, bool runTasks)
{
    std::mt19937 random(7);
    for (auto _ : state) {
        state.PauseTiming();
        Road road(random);
        state.ResumeTiming();
        bv::slam::insertKeyframeAndQueueStages(road.config, *road.world, road.candidate);
        if (runTasks)
            bv::slam::runAllTasks(road.config, road.world.get(), road.world->lowPriorityTasks);
        benchmark::DoNotOptimize(road.world->map.frameCount());
        state.PauseTiming();
        road.world.reset();
        state.ResumeTiming();
    }
}

void BM_KeyframeInsertion(benchmark::State& state) { runInsertion(state, false); }
void BM_KeyframeInsertionWithTasks(benchmark::State& state) { runInsertion(state, true); }

BENCHMARK(BM_KeyframeInsertion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyframeInsertionWithTasks)->Unit(benchmark::kMillisecond);

} // namespace
