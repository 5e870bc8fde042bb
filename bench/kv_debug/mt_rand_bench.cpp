// MT19937 draws per second: ours against the standard library's engine.

#include "debug/random/MTRand.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// 65536 draws per iteration make the benchmark loop's own overhead negligible beside the
// generator's cost.
constexpr int kDrawsPerIteration = 1 << 16;

void BM_MTRandDraws(benchmark::State& state)
{
    MTRand generator(7);
    for (auto _ : state) {
        // The sum uses every draw, so the compiler can't drop the calls; being unsigned, it simply
        // wraps modulo 2^32.
        uint32_t sum = 0;
        for (int i = 0; i < kDrawsPerIteration; ++i)
            sum += generator.nextUint32();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDrawsPerIteration);
}
BENCHMARK(BM_MTRandDraws);

void BM_StdMt19937Draws(benchmark::State& state)
{
    // Same seed, draw count and summing as in BM_MTRandDraws, which leaves the engine as the
    // difference between the two.
    std::mt19937 generator(7);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int i = 0; i < kDrawsPerIteration; ++i)
            sum += uint32_t(generator());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDrawsPerIteration);
}
BENCHMARK(BM_StdMt19937Draws);

// An item here is one double, however many 32-bit draws nextDouble needs for it.
void BM_MTRandDoubles(benchmark::State& state)
{
    MTRand generator(7);
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kDrawsPerIteration; ++i)
            sum += generator.nextDouble();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDrawsPerIteration);
}
BENCHMARK(BM_MTRandDoubles);

} // namespace
