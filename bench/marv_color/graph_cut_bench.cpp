// Alpha expansion of the texture labelling against the node count: square grids of 1k, 10k and
// 100k nodes, 10 labels, Potts seams of 100 per neighbour, random data costs, 2 cycles.

#include <graphcut/graph_cut.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kLabels = 10;

void BM_GraphCutTwoCycles(benchmark::State& state)
{
    const int nodes = int(state.range(0));
    const int side = int(std::sqrt(double(nodes)));
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> cost(0, 200);
    std::vector<int> data(size_t(side * side * kLabels));
    for (int& c : data)
        c = cost(rng);
    std::vector<int> smooth(kLabels * kLabels);
    for (int a = 0; a < kLabels; ++a)
        for (int b = 0; b < kLabels; ++b)
            smooth[size_t(a * kLabels + b)] = a == b ? 0 : 100;
    for (auto _ : state) {
        GCoptimizationGeneralGraph graph(side * side, kLabels);
        graph.setDataCost(data.data());
        graph.setSmoothCost(smooth.data());
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                if (x + 1 < side)
                    graph.setNeighbors(y * side + x, y * side + x + 1, 1);
                if (y + 1 < side)
                    graph.setNeighbors(y * side + x, (y + 1) * side + x, 1);
            }
        benchmark::DoNotOptimize(graph.expansion(2));
    }
    state.counters["nodes"] = side * side;
}
BENCHMARK(BM_GraphCutTwoCycles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
