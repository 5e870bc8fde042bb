#include <ntk/thread/physical_cores.h>
#include <ntk/thread/worker_thread_pool.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

// A parallel loop over the worker pool against the same loop on the calling thread, for a
// compute-bound body (a few transcendental functions per element, like a per-voxel TSDF update)
// and a memory-bound one (one multiply-add per element).

namespace {

constexpr int kElements = 1 << 22; // 4 Mi floats: 16 MiB per array, well beyond the caches

struct Arrays
{
    Arrays() : in(kElements), out(kElements)
    {
        for (int i = 0; i < kElements; ++i)
            in[size_t(i)] = float(i % 1000) * 0.001f;
    }
    std::vector<float> in;
    std::vector<float> out;
};

Arrays& arrays()
{
    static Arrays data;
    return data;
}

void computeBound(const float* in, float* out, int begin, int end)
{
    for (int i = begin; i < end; ++i) {
        const float x = in[i];
        out[i] = std::sqrt(x + 1.0f) * std::sin(x) + std::exp(-x * x) * std::cos(3.0f * x);
    }
}

void memoryBound(const float* in, float* out, int begin, int end)
{
    for (int i = begin; i < end; ++i)
        out[i] = 2.0f * in[i] + 1.0f;
}

using Body = void (*)(const float*, float*, int, int);

// state.range(0): 0 = the plain loop on this thread, N > 0 = the pool with N workers,
// -1 = the pool with one worker per physical core.
template <Body body>
void BM_Loop(benchmark::State& state)
{
    Arrays& data = arrays();
    const float* in = data.in.data();
    float* out = data.out.data();
    const int workers = int(state.range(0));
    std::unique_ptr<vortk::WorkerThreadPool> pool;
    if (workers != 0)
        pool = std::make_unique<vortk::WorkerThreadPool>("bench", workers);
    for (auto _ : state) {
        if (pool)
            pool->parallelFor(0, kElements, [&](int b, int e) { body(in, out, b, e); });
        else
            body(in, out, 0, kElements);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.counters["workers"] = pool ? pool->threadCount() : 1;
    state.SetItemsProcessed(state.iterations() * int64_t(kElements));
}

void loopArguments(benchmark::internal::Benchmark* b)
{
    b->ArgName("workers")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(-1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK_TEMPLATE(BM_Loop, computeBound)->Apply(loopArguments);
BENCHMARK_TEMPLATE(BM_Loop, memoryBound)->Apply(loopArguments);

// One empty pass: the cost of waking every worker and waiting for all of them.
static void BM_EmptyPass(benchmark::State& state)
{
    vortk::WorkerThreadPool pool("bench", int(state.range(0)));
    for (auto _ : state)
        pool.parallelFor(0, 0, [](int, int) {});
}
BENCHMARK(BM_EmptyPass)->Arg(1)->Arg(4)->Arg(-1)->UseRealTime()->Unit(benchmark::kMicrosecond);
