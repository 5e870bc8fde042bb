// Buffer pools and pointer rings against the general-purpose alternatives they replace:
// pool take + chain release against new/delete, and a pointer ring between two threads against
// a mutex-guarded std::deque.

#include "driver/chip/MemPool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr std::uint32_t kBufferSize = 3000; // the control channels' buffer size
constexpr std::uint32_t kBuffers = 128;

void BM_PoolTakeAndChainRelease(benchmark::State& state)
{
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
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        delete[] b;
        delete[] a;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_NewDelete);

constexpr int kHandOvers = 100000;

void BM_PointerRingTwoThreads(benchmark::State& state)
{
    for (auto _ : state) {
        PTR_RINGG_ringT ring;
        PTR_RINGG_init(&ring, kPtrRingCapacity);
        std::thread consumer([&] {
            int received = 0;
            void* p = nullptr;
            while (received < kHandOvers) {
                if (PTR_RINGG_pop(&ring, &p) == 0)
                    ++received;
                else
                    std::this_thread::yield();
            }
        });
        static int token;
        for (int sent = 0; sent < kHandOvers;) {
            if (PTR_RINGG_push(&ring, &token) == 0)
                ++sent;
            else
                std::this_thread::yield();
        }
        consumer.join();
        PTR_RINGG_destroy(&ring);
    }
    state.SetItemsProcessed(state.iterations() * kHandOvers);
}
BENCHMARK(BM_PointerRingTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MutexDequeTwoThreads(benchmark::State& state)
{
    for (auto _ : state) {
        std::mutex mutex;
        std::deque<void*> queue;
        std::thread consumer([&] {
            int received = 0;
            while (received < kHandOvers) {
                std::unique_lock<std::mutex> lock(mutex);
                if (!queue.empty()) {
                    queue.pop_front();
                    ++received;
                } else {
                    lock.unlock();
                    std::this_thread::yield();
                }
            }
        });
        static int token;
        for (int sent = 0; sent < kHandOvers;) {
            std::unique_lock<std::mutex> lock(mutex);
            if (queue.size() < std::size_t(kPtrRingCapacity)) {
                queue.push_back(&token);
                ++sent;
            } else {
                lock.unlock();
                std::this_thread::yield();
            }
        }
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kHandOvers);
}
BENCHMARK(BM_MutexDequeTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
