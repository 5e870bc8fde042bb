// Buffer pools against the general-purpose allocation they replace: pool take + chain release
// against new/delete.

#include "driver/chip/MemPool.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

constexpr std::uint32_t kBufferSize = 3000; // the control channels' buffer size
constexpr std::uint32_t kBuffers = 128;

// Takes two buffers, links them and frees the head, which returns the whole chain. At most two of
// the 128 buffers are out at a time, so the pool doesn't run dry however many iterations are run.
void BM_PoolTakeAndChainRelease(benchmark::State& state)
{
    // The pool table is initialised before a pool is created in it.
    MEM_POOLG_initTbl();
    MEM_POOLG_cfgT cfg;
    cfg.bufferSize = kBufferSize;
    cfg.numBuffers = kBuffers;
    MEM_POOLG_handleT pool = nullptr;
    MEM_POOLG_initPool(&pool, MEM_POOLG_TYPE_ALLOC_HEAP_E, &cfg);
    for (auto _ : state) {
        MEM_POOLG_bufDescH head = nullptr;
        MEM_POOLG_bufDescH tail = nullptr;
        MEM_POOLG_alloc(pool, kBufferSize, &head);
        MEM_POOLG_alloc(pool, kBufferSize, &tail);
        head->dataP[0] = 1;
        MEM_POOLG_chain(head, tail);
        benchmark::DoNotOptimize(head->dataP);
        MEM_POOLG_free(head);
    }
    // Two items per iteration, one for each buffer, as in BM_NewDelete, so the two rates compare
    // directly.
    state.SetItemsProcessed(state.iterations() * 2);
    MEM_POOLG_closePool(pool);
}
BENCHMARK(BM_PoolTakeAndChainRelease);

void BM_NewDelete(benchmark::State& state)
{
    for (auto _ : state) {
        auto* a = new std::uint8_t[kBufferSize];
        auto* b = new std::uint8_t[kBufferSize];
        a[0] = 1;
        // Without these uses of the pointers the compiler would be allowed to remove the
        // new/delete pairs altogether.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        delete[] b;
        delete[] a;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_NewDelete);


} // namespace
