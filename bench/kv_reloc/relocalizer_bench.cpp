// The relocaliser's two heavy operations on the box room (320 x 240 views of its orbit):
// estimatePose with 1024 hypotheses over batches of 500 samples (5,000 samples descended through
// five trees) on one worker and on one worker per hardware thread, and the growth of one tree
// with the default training options (5,000 samples from each of 20 keyframes, depth 16, 10
// candidate features per node).

#include "reloc/forest/ForestTraining.h"
#include "reloc/relocalizer/PoseEstimation.h"

#include "base/threads/ThreadPool.h"
#include "relocalizer_room.h"

#include <benchmark/benchmark.h>

namespace {

using namespace bv::reloc;

const TrainingKeyframeList& keyframes()
{
    static const TrainingKeyframeList list = [] {
        TrainingKeyframeList all;
        for (int i = 0; i < 20; ++i) {
            relocalizer_test::RoomView v;
            relocalizer_test::renderRoomView(18.0 * i, v);
            all.push_back(std::make_shared<TrainingKeyframe>(
                v.depth, v.grey, v.rgb, RollMatrix::fromGravity(v.up[0], v.up[1], v.up[2]), v.pose));
        }
        return all;
    }();
    return list;
}

void BM_EstimatePose(benchmark::State& state)
{
    static const RegressionForest forest = [] {
        RegressionForest f;
        TrainingOptions options;
        options.samplesPerFrame = 1000;
        ForestEngine engine(0);
        trainForestFromKeyframes(f, 0, options, keyframes(), engine);
        return f;
    }();
    relocalizer_test::RoomView view;
    relocalizer_test::renderRoomView(99.0, view);
    EstimationOptions o = relocalizer_test::roomEstimation();
    o.hypothesisCount = 1024;
    o.batchSize = 500;
    bv::ThreadPool::Ptr pool = bv::ThreadPool::create("relocalizer_bench", int(state.range(0)));
    size_t good = 0;
    for (auto _ : state) {
        const bv::RelocalizerResult r =
            estimatePose(&forest, o, *pool, nullptr, view.depth, view.grey, view.rgb, view.up, nullptr);
        good += !r.cameraPose.hasNaN();
    }
    state.counters["workers"] = pool->threadCount();
    state.counters["found"] = double(good) / double(state.iterations());
}
BENCHMARK(BM_EstimatePose)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_TrainOneTree(benchmark::State& state)
{
    const TrainingOptions options;
    for (auto _ : state) {
        TreeNode root;
        ForestEngine engine(1);
        trainTreeFromKeyframes(root, 0, options, keyframes(), engine);
        benchmark::DoNotOptimize(root.split.get());
    }
}
BENCHMARK(BM_TrainOneTree)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
