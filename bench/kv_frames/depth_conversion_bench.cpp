// Metres, 16-bit and RGBA conversions of a 1280 × 960 depth frame: the library's eight-wide
// vector paths against plain scalar loops of the same formulas.

#include "frames/depth/DepthFrameThat.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Measures how fast whole frames of depth values are converted, with library calls on one side and
// local loops kept scalar on the other. Both sides read the same values, since millimetres()
// starts from a fixed seed on each call, and write into a buffer allocated before the timed loop.
// These four benchmarks report bytes of input per second; the RGBA one goes through a
// KV::DepthFrame and reports pixels per second.
constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr size_t kCount = size_t(kWidth) * kHeight;

std::vector<float> millimetres()
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> depth(300.0f, 6000.0f);
    std::vector<float> values(kCount);
    // Every 17th value is NaN, starting with the first. As 17 is one more than a multiple of
    // eight, the NaN moves by one place from one group of eight to a later one (index 0, then 17,
    // then 34), so a vector path meets it in each position.
    for (size_t i = 0; i < kCount; ++i)
        values[i] = (i % 17 == 0) ? NAN : depth(rng);
    return values;
}

// The attribute keeps GCC from turning the loop into vector code by itself; without it the
// baseline could be as wide as the path it is compared with.
__attribute__((optimize("no-tree-vectorize"))) void scalarMetres(const float* in, size_t n,
                                                                  float* out)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = in[i] * 0.001f;
}

__attribute__((optimize("no-tree-vectorize"))) void scalarShorts(const float* in, size_t n,
                                                                  uint16_t* out)
{
    for (size_t i = 0; i < n; ++i) {
        const float v = in[i];
        // NaN, zero and negative values fail the first test and give 0. The upper bound is the
        // largest float below 2^31, which keeps the cast to int32_t defined. The fraction is cut
        // off and larger values keep their low 16 bits: 1234.9 becomes 1234, and 70000 becomes
        // 70000 - 65536 = 4464. The depths used here, 300 to 6000, do not reach the wrap.
        out[i] = (v > 0 && v < 2147483520.0f) ? uint16_t(uint32_t(int32_t(v)) & 0xFFFFu) : 0;
    }
}

void BM_MetresVector(benchmark::State& state)
{
    const std::vector<float> in = millimetres();
    std::vector<float> out(kCount);
    for (auto _ : state) {
        convertMillimetresToMetres(in.data(), kCount, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Four bytes per float read, 4,915,200 per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCount) * 4);
}
BENCHMARK(BM_MetresVector);

void BM_MetresScalar(benchmark::State& state)
{
    const std::vector<float> in = millimetres();
    std::vector<float> out(kCount);
    for (auto _ : state) {
        scalarMetres(in.data(), kCount, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCount) * 4);
}
BENCHMARK(BM_MetresScalar);

void BM_ShortsVector(benchmark::State& state)
{
    const std::vector<float> in = millimetres();
    std::vector<uint16_t> out(kCount);
    for (auto _ : state) {
        convertMillimetresToUShort(in.data(), kCount, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the float input and not the 2-byte output, so the rate can be set beside that of the
    // metres benchmarks.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCount) * 4);
}
BENCHMARK(BM_ShortsVector);

void BM_ShortsScalar(benchmark::State& state)
{
    const std::vector<float> in = millimetres();
    std::vector<uint16_t> out(kCount);
    for (auto _ : state) {
        scalarShorts(in.data(), kCount, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCount) * 4);
}
BENCHMARK(BM_ShortsScalar);

// The colour ramp of a whole frame through the public call (table lookup per pixel).
void BM_RgbaRamp(benchmark::State& state)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.recordedIntrinsics =
        KV::Intrinsics(kWidth, kHeight, 1000, 1000, 640, 480, 0, 0, 0, 0, 0);
    payload->shiftImage.allocate(kWidth, kHeight);
    // Random whole numbers from 0 to 2047 make neighbouring pixels look up distant table entries,
    // which is harder on the cache than a smooth depth image.
    std::mt19937 rng(9);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            payload->shiftImage.row(y)[x] = float(rng() % 2048);
    KV::DepthFrame frame(new KV::DepthFrame::That(payload));
    for (auto _ : state)
        benchmark::DoNotOptimize(frame.convertDepthToRgba());
    // Items are pixels here, so this rate is not in the same unit as the byte rates above.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCount));
}
BENCHMARK(BM_RgbaRamp);

} // namespace
