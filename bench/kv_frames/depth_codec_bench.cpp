// The depth codecs and the registration of a 640 × 480 depth frame, against the 33 ms frame
// period of a 30 Hz sensor.

#include "frames/codecs/DepthCodecs.h"
#include "frames/depth/DepthRegistration.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Times packing and unpacking of 640 × 480 samples in three formats, and the projection of a depth
// image into a second camera. The input frames are generated, the random parts from fixed seeds,
// so runs can be compared. The shift and split decoders work on a stream that the matching encoder
// produced before the timed loop, while the two-bit benchmark times both directions together.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kCount = size_t(kWidth) * kHeight;

// Shift values of a textured tilted plane with holes: what a pattern-projection sensor sends.
std::vector<uint16_t> shiftFrame()
{
    std::mt19937 random(3);
    std::vector<uint16_t> v(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        const int x = int(i % kWidth), y = int(i / kWidth);
        // The holes are whole blocks of 40 × 30 pixels, about one in seven, lying on diagonals:
        // the block at x = 280, y = 0 gives 7 % 7 = 0. Elsewhere the values rise from 700 to at
        // most 700 + 91 + 95 + 2 = 888, with noise of up to 2 so that neighbours are not simply
        // equal.
        v[i] = (x / 40 + y / 30) % 7 == 0 ? 0 : uint16_t(700 + x / 7 + y / 5 + int(random() % 3));
    }
    return v;
}

// Fixed-point disparities (sub-pixel bits set).
std::vector<uint16_t> disparityFrame()
{
    std::mt19937 random(5);
    std::vector<uint16_t> v(kCount);
    for (size_t i = 0; i < kCount; ++i)
        v[i] = uint16_t(8000 + 3 * (i % kWidth) + i / kWidth + random() % 40);
    return v;
}

void BM_ShiftEncode(benchmark::State& state)
{
    const std::vector<uint16_t> frame = shiftFrame();
    // Two bytes per sample, the size of the raw frame.
    std::vector<uint8_t> out(kCount * 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeShiftValues(frame.data(), kCount, out.data(), out.size()));
}
BENCHMARK(BM_ShiftEncode)->Unit(benchmark::kMillisecond);

void BM_ShiftDecode(benchmark::State& state)
{
    const std::vector<uint16_t> frame = shiftFrame();
    std::vector<uint8_t> stream(kCount * 2);
    // The encoder returns the length it used, and the stream is cut to it, so the decoder sees the
    // encoded bytes and not the unused rest of the buffer.
    stream.resize(size_t(encodeShiftValues(frame.data(), kCount, stream.data(), stream.size())));
    std::vector<uint16_t> decoded(kCount);
    for (auto _ : state) {
        decodeShiftValues(stream.data(), stream.size(), decoded.data(), kCount);
        benchmark::DoNotOptimize(decoded.data());
    }
}
BENCHMARK(BM_ShiftDecode)->Unit(benchmark::kMillisecond);

void BM_SplitEncode(benchmark::State& state)
{
    const std::vector<uint16_t> frame = disparityFrame();
    ByteBuffer out;
    // The row stride is given in bytes, hence kWidth * 2 for 16-bit samples.
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeSplitDepth(frame.data(), kWidth, kHeight, kWidth * 2, out));
}
BENCHMARK(BM_SplitEncode)->Unit(benchmark::kMillisecond);

void BM_SplitDecode(benchmark::State& state)
{
    const std::vector<uint16_t> frame = disparityFrame();
    ByteBuffer stream;
    // Encoded once before the loop, so that the decoder alone is timed.
    encodeSplitDepth(frame.data(), kWidth, kHeight, kWidth * 2, stream);
    std::vector<uint16_t> out(kCount);
    // The capacity of the output is passed in bytes too, twice the number of samples.
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeSplitDepth(stream.data(), stream.size(), out.data(),
                                                  out.size() * 2));
}
BENCHMARK(BM_SplitDecode)->Unit(benchmark::kMillisecond);

void BM_TwoBitPackAndUnpack(benchmark::State& state)
{
    std::vector<uint8_t> confidence(kCount);
    // The values stay within 0 to 3, which is what two bits can hold, and the pattern moves on by
    // one from row to row.
    for (size_t i = 0; i < kCount; ++i)
        confidence[i] = uint8_t((i * 7 + i / kWidth) % 4);
    for (auto _ : state) {
        // The packed buffer is a new object in each iteration, so its allocation is part of the
        // time.
        const ByteBuffer packed = packTwoBitSamples(confidence.data(), kCount);
        benchmark::DoNotOptimize(unpackTwoBitSamples(packed.data(), packed.size(), kWidth, kHeight));
    }
}
BENCHMARK(BM_TwoBitPackAndUnpack)->Unit(benchmark::kMillisecond);

void BM_RegisterIntoSecondCamera(benchmark::State& state)
{
    // The two cameras differ in focal length, centre and distortion, so the projection cannot
    // collapse to a plain copy.
    const KV::Intrinsics depth(kWidth, kHeight, 570, 570, 320, 240, -0.05f, 0.01f, 0, 0, 0);
    const KV::Intrinsics colour(kWidth, kHeight, 525, 525, 318, 242, 0.02f, 0, 0, 0, 0);
    DepthImage source;
    source.allocate(kWidth, kHeight);
    // A smooth slope from 1000 to 1878.5 without holes, so each source pixel carries a depth to
    // project.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            source.row(y)[x] = 1000.0f + float(x) + 0.5f * float(y);
    const float extrinsics[7] = {-0.025f, 0.001f, 0, 0, 0, 0, 1};
    const DepthConversionParameters conversion{{6.5f, 90.0f, 0.078f}, 1, 0};
    // Fetched once before the loop, so the lookup in the pool is not timed; the reference is used
    // again for each projection.
    RayTables& entry = RayTablePool::instance().tablesFor(depth);
    std::vector<float> mm, shift;
    for (auto _ : state) {
        projectDepthIntoCamera(entry, source, conversion, colour, extrinsics, mm, shift, true);
        benchmark::DoNotOptimize(mm.data());
    }
}
BENCHMARK(BM_RegisterIntoSecondCamera)->Unit(benchmark::kMillisecond);

} // namespace
