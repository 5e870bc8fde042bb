// Synchronous World operations per second: a named task through runOnWorldQueue (the wrapping,
// the task-name scope and the failure hand-back), against a bare synchronous dispatch of an
// empty block on the same World queue.
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <benchmark/benchmark.h>

namespace {

void BM_RunOnWorldQueue(benchmark::State& state)
{
    const bv::SparseConfig config;
    bv::slam::World world(config);
    int64_t runs = 0;
    const bv::slam::WorldTask task = [&runs](const bv::SparseConfig&, bv::slam::World*) { ++runs; };
    for (auto _ : state)
        bv::slam::runOnWorldQueue(config, &world, bv::slam::kWorldOperationPriority, "operation",
                                  task);
    benchmark::DoNotOptimize(runs);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunOnWorldQueue)->UseRealTime();

void BM_BareSyncDispatch(benchmark::State& state)
{
    const bv::SparseConfig config;
    bv::slam::World world(config);
    int64_t runs = 0;
    for (auto _ : state)
        cxx_dispatch_sync(world.worldQueue, bv::slam::kWorldOperationPriority, [&runs] { ++runs; });
    benchmark::DoNotOptimize(runs);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSyncDispatch)->UseRealTime();

} // namespace
