// Serialising and parsing a two-camera 1280 × 960 multi-camera colour frame (JPEG images), with
// the per-camera images coded on the two-thread pools against one after the other.

#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 960;

using bv::MultiCameraColorFrame;

// The seed shifts a checkerboard of 16-pixel tiles by one tile, so cameras 0 and 1 get inverted
// patterns and differ in content. The largest luma value is 160 + 63 = 223, so the cast to a byte
// never wraps.
std::shared_ptr<ColorFrameData> camera(int seed)
{
    auto frame = ColorFrameData::create();
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(kWidth, kHeight, 900, 900, 640, 480, 0, 0, 0, 0, 0);
    m.timestamp = seed;
    frame->setMetadata(m);
    frame->allocatePlanes(kWidth, kHeight);
    // Rows are addressed through the plane's stride rather than kWidth, so the pattern stays right
    // if rows are padded.
    CameraImage& luma = frame->planes->luma;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            luma.pixels.data()[y * luma.stride + x] =
                static_cast<uint8_t>(((x / 16 + y / 16 + seed) % 2) * 160 + (x * y) % 64);
    // 128 is the zero point of both chroma channels, which leaves the picture grey.
    std::memset(frame->planes->chroma.pixels.data(), 128, frame->planes->chroma.pixels.size());
    return frame;
}

MultiCameraColorFrame& sharedFrame()
{
    static MultiCameraColorFrame frame;
    // The frame outlives the call, so the count check keeps later calls from adding two more
    // cameras; both benchmarks pass exactly two encoding options.
    if (frame.cameraCount() == 0) {
        frame.addCamera(camera(0));
        frame.addCamera(camera(1));
    }
    return frame;
}

void BM_SerializeTwoCameras(benchmark::State& state)
{
    const auto coding = static_cast<MultiCameraColorFrame::Coding>(state.range(0));
    const std::vector<ImageEncodingOptions> options(2);
    for (auto _ : state) {
        // A new buffer for each pass makes every serialisation start from empty storage, so its
        // growth is part of the measured time.
        ByteBuffer bytes;
        bv::MemoryBlockBuffer buffer(bytes);
        benchmark::DoNotOptimize(sharedFrame().serialize(buffer, options, coding));
    }
}

void BM_ParseTwoCameras(benchmark::State& state)
{
    const auto coding = static_cast<MultiCameraColorFrame::Coding>(state.range(0));
    ByteBuffer bytes;
    bv::MemoryBlockBuffer buffer(bytes);
    // Serialised once ahead of the loop and without a coding argument, so the benchmark argument
    // changes only how the bytes are parsed.
    sharedFrame().serialize(buffer, std::vector<ImageEncodingOptions>(2));
    std::vector<ColorImageDecodeRecord> records;
    for (auto _ : state) {
        MultiCameraColorFrame frame;
        benchmark::DoNotOptimize(frame.deserialize(bytes, 0, records, coding));
    }
}

} // namespace

// Argument 0: parallel on the pools; 1: sequential on the calling thread.
BENCHMARK(BM_SerializeTwoCameras)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time is needed because CPU time is taken from the benchmark's own thread by default
// and would miss the work done on the pool threads.
BENCHMARK(BM_ParseTwoCameras)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
