// Borrowing pooled scratch containers against making fresh ones: a 500-entry vector and a
// 200-entry hash set filled per call, as the per-frame searches do.
#include "base/pools/ObjectPool.h"

#include "base/pools/PoolRegistry.h"
#include "base/pools/PooledHashContainers.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace {

using Registry = bv::PoolRegistry;

constexpr int kVectorEntries = 500;
constexpr int kSetEntries = 200;

void BM_PooledVector(benchmark::State& state)
{
    // Outlives the loop, so what the pool keeps from one iteration can serve the next, and
    // building the registry is not timed.
    Registry registry;
    for (auto _ : state) {
        auto values = registry.acquire<std::vector<double>>();
        for (int i = 0; i < kVectorEntries; ++i)
            values->push_back(i * 0.25);
        benchmark::DoNotOptimize(values->data());
    }
}
BENCHMARK(BM_PooledVector);

void BM_FreshVector(benchmark::State& state)
{
    for (auto _ : state) {
        // Nothing is reserved, so the repeated growth up to 500 entries and the final release are
        // part of each iteration's cost.
        std::vector<double> values;
        for (int i = 0; i < kVectorEntries; ++i)
            values.push_back(i * 0.25);
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_FreshVector);

void BM_PooledHashSet(benchmark::State& state)
{
    Registry registry;
    for (auto _ : state) {
        auto set = registry.acquire<bv::PooledHashSet<uint64_t>>();
        // The 64-bit index keeps the product from wrapping at 32 bits: i = 2 gives 5308871522, and
        // all 200 keys are distinct.
        for (uint64_t i = 0; i < kSetEntries; ++i)
            set->insert(i * 2654435761u);
        benchmark::DoNotOptimize(set->size());
    }
}
BENCHMARK(BM_PooledHashSet);

void BM_FreshHashSet(benchmark::State& state)
{
    for (auto _ : state) {
        // Every iteration pays for the nodes, the rehashing as the set grows and the release of it
        // all.
        std::unordered_set<uint64_t> set;
        for (uint64_t i = 0; i < kSetEntries; ++i)
            set.insert(i * 2654435761u);
        benchmark::DoNotOptimize(set.size());
    }
}
BENCHMARK(BM_FreshHashSet);

} // namespace
