// The covisibility table on a graph of 500 keyframes holding 50,000 shared observations: edge
// updates per second (one add and one remove per iteration, the weights staying above zero) and
// the strongest-neighbour query of the local keyframe selection.

#include "slam/records/covisibility/CovisibilityTable.h"

#include <benchmark/benchmark.h>

#include <random>
#include <utility>
#include <vector>

namespace covisibility_bench {

using bv::slam::CovisibilityTable;
using bv::slam::FrameId;

constexpr uint64_t kKeyframes = 500;
constexpr int kSharedObservations = 50000;
// Each keyframe shares landmarks with keyframes up to this many steps away.
constexpr uint64_t kReach = 12;

std::vector<std::pair<FrameId, FrameId>> sharedPairs()
{
    std::mt19937 random(11);
    std::uniform_int_distribution<uint64_t> pickFrame(0, kKeyframes - 1);
    std::uniform_int_distribution<uint64_t> pickStep(1, kReach);
    std::vector<std::pair<FrameId, FrameId>> pairs;
    pairs.reserve(kSharedObservations);
    for (int i = 0; i < kSharedObservations; ++i) {
        const uint64_t a = pickFrame(random);
        const uint64_t b = (a + pickStep(random)) % kKeyframes;
        pairs.emplace_back(FrameId{1, a}, FrameId{1, b});
    }
    return pairs;
}

CovisibilityTable filledTable(const std::vector<std::pair<FrameId, FrameId>>& pairs)
{
    CovisibilityTable table;
    for (uint64_t k = 0; k < kKeyframes; ++k)
        table.addFrame(FrameId{1, k});
    for (const auto& pair : pairs)
        table.addEdge(pair.first, pair.second);
    return table;
}

void BM_CovisibilityEdgeUpdates(benchmark::State& state)
{
    const auto pairs = sharedPairs();
    CovisibilityTable table = filledTable(pairs);
    size_t i = 0;
    for (auto _ : state) {
        const auto& pair = pairs[i];
        table.addEdge(pair.first, pair.second);
        table.removeEdge(pair.second, pair.first);
        i = (i + 1) % pairs.size();
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_CovisibilityEdgeUpdates);

void BM_CovisibilityBestNeighbours(benchmark::State& state)
{
    const CovisibilityTable table = filledTable(sharedPairs());
    std::vector<FrameId> out;
    uint64_t k = 0;
    for (auto _ : state) {
        out.clear();
        table.bestCovisibleFrames(FrameId{1, k}, static_cast<size_t>(state.range(0)), 15, out);
        benchmark::DoNotOptimize(out.data());
        k = (k + 1) % kKeyframes;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CovisibilityBestNeighbours)->Arg(10)->Arg(0);

} // namespace covisibility_bench
