#include <ntk/utils/debug.h>

#include <benchmark/benchmark.h>

// A suppressed log line must cost no more than an integer comparison, so that verbose calls can
// stay in per-frame code.
static void BM_SuppressedLogLine(benchmark::State& state)
{
    ntk::logLevel = 2;
    int frame = 0;
    for (auto _ : state) {
        ntk_log_verbose("frame %d fused in %f ms", frame++, 1.5);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_SuppressedLogLine);
