// Building a two-camera 1280 × 960 multi-camera colour frame from one shared "openvr_yuyv"
// buffer, and its shared-memory round trip (copying and borrowing), against a plain copy of the
// same bytes.

#include "frames/color/MultiCameraColorFrameThat.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr int kCameras = 2;

// One buffer holds both images: 1280 × 960 pixels × 2 cameras × 2 bytes = 4,915,200 bytes. It is
// filled on the first call and lives until the process ends, so sample buffers can point into it
// without owning it.
const std::vector<uint8_t>& yuyvBuffer()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(size_t(kWidth) * kHeight * kCameras * 2);
        // Multiplicative hashing gives repeatable, noise-like bytes without a random generator.
        // The cast keeps bits 24 to 31 of the product: i = 1 gives 0x9E (158), i = 2 gives 0x3C
        // (60).
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t((i * 2654435761u) >> 24);
        return b;
    }();
    return bytes;
}

KV::MultiCameraColorFrame builtFrame()
{
    KV::MultiCameraColorFrame frame;
    const KV::SampleBuffer buffer{yuyvBuffer().data(), yuyvBuffer().size()};
    KV::createMultiCameraColorFrame(frame, kCameras, kWidth, kHeight, &buffer, "openvr_yuyv", 1.0, 0);
    return frame;
}

void BM_BuildYuyvTwoCameras(benchmark::State& state)
{
    const KV::SampleBuffer buffer{yuyvBuffer().data(), yuyvBuffer().size()};
    for (auto _ : state) {
        KV::MultiCameraColorFrame frame;
        benchmark::DoNotOptimize(KV::createMultiCameraColorFrame(frame, kCameras, kWidth, kHeight,
                                                                 &buffer, "openvr_yuyv", 1.0, 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(yuyvBuffer().size()));
}

void BM_SharedMemoryRoundTrip(benchmark::State& state)
{
    const KV::Ownership ownership = static_cast<KV::Ownership>(state.range(0));
    const KV::MultiCameraColorFrame frame = builtFrame();
    // The call with a null block and size 0 returns the number of bytes needed, which sizes the
    // block. The round brackets matter: braces would ask for a vector holding that number as its
    // one element.
    std::vector<uint8_t> block(frame.serializeToSharedMemory(nullptr, 0, kCameras, KV::OwnImage));
    for (auto _ : state) {
        // Writing is the same for both arguments; the ownership mode affects only the read below.
        // With borrowed pixels the frame depends on the block, so it is declared inside the loop
        // and is gone before the next pass overwrites these bytes.
        frame.serializeToSharedMemory(block.data(), block.size(), kCameras, KV::OwnImage);
        KV::MultiCameraColorFrame read;
        benchmark::DoNotOptimize(read.deserializeFromSharedMemory(block.data(), block.size(), ownership));
    }
    // Each pass counts the block once, although it is both written and read.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}

// The reference: one copy of the YUYV bytes.
void BM_PlainCopy(benchmark::State& state)
{
    std::vector<uint8_t> target(yuyvBuffer().size());
    for (auto _ : state) {
        std::memcpy(target.data(), yuyvBuffer().data(), target.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(target.size()));
}

BENCHMARK(BM_BuildYuyvTwoCameras)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedMemoryRoundTrip)->Arg(KV::CopyPixels)->Arg(KV::BorrowPixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

} // namespace
