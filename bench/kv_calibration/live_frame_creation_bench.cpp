// Live frame creation against the sensor's 33 ms frame period: a 1280 × 960 10-bit mosaic to a
// visible colour frame in each demosaic mode (with the tone curve), and a side-by-side pair of
// 640 × 480 images to a multi-camera frame in each stereo format. Each iteration is one whole
// frame: the kernels, the result's allocation and the metadata.

#include "calibration/live/FrameCreator.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int kVisibleWidth = 1280;
constexpr int kVisibleHeight = 960;
constexpr int kStereoWidth = 640;
constexpr int kStereoHeight = 480;

template <typename T>
std::vector<T> scene(size_t count, int rowLength, unsigned mask)
{
    std::mt19937 random(11);
    std::vector<T> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = T((100 + (i % size_t(rowLength)) / 3 + (i / size_t(rowLength)) / 4 + random() % 16) &
                 mask);
    return v;
}

// Argument: demosaic mode 1 bilinear, 2 straight to YCbCr, 3 directional.
void BM_VisibleMosaicFrame(benchmark::State& state)
{
    const std::vector<uint16_t> raw =
        scene<uint16_t>(size_t(kVisibleWidth) * kVisibleHeight, kVisibleWidth, 0x3FF);
    bv::VisibleFrameInput input;
    input.kind = bv::kVisibleMosaic10;
    input.width = kVisibleWidth;
    input.height = kVisibleHeight;
    input.pixels = raw.data();
    input.imageType = 1;
    input.toneCurve = true;
    input.demosaicMode = int32_t(state.range(0));
    bv::FrameCreator creator;
    for (auto _ : state) {
        std::shared_ptr<ColorFrameData> frame = creator.createVisibleFrame(input);
        benchmark::DoNotOptimize(frame.get());
    }
    state.counters["frame_period_ms"] = 33.0;
}
BENCHMARK(BM_VisibleMosaicFrame)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: stereo format 9 (10-bit grey), 10 (grey), 11 (B, G, R), 12 (mosaic).
void BM_StereoPairFrame(benchmark::State& state)
{
    const int kind = int(state.range(0));
    const size_t samples = size_t(2 * kStereoWidth) * kStereoHeight;
    const std::vector<uint16_t> tenBit = scene<uint16_t>(samples, 2 * kStereoWidth, 0x3FF);
    const std::vector<uint8_t> bytes =
        scene<uint8_t>(samples * (kind == bv::kStereoBgr ? 3 : 1), 2 * kStereoWidth, 0xFF);
    bv::StereoFrameInput input;
    input.kind = kind;
    input.width = kStereoWidth;
    input.height = kStereoHeight;
    input.pixels = kind == bv::kStereoMono10 ? static_cast<const void*>(tenBit.data())
                                             : static_cast<const void*>(bytes.data());
    input.cameraCount = 2;
    input.rowPixels = 2 * kStereoWidth;
    input.toneCurve = 1;
    input.blackLevel = 64;
    bv::FrameCreator creator;
    for (auto _ : state) {
        std::shared_ptr<bv::MultiCameraColorFrame> frame = creator.createStereoFrame(input);
        benchmark::DoNotOptimize(frame.get());
    }
    state.counters["frame_period_ms"] = 33.0;
}
BENCHMARK(BM_StereoPairFrame)->DenseRange(9, 12)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
