// A 1280 × 960 10-bit mosaic to YCbCr 4:2:0 in each demosaic mode (10-bit to 8-bit, white
// balance, demosaic, spike filter, chroma gain), and RGB and RGBA to YCbCr 4:2:0 against OpenCV's
// cvtColor to I420 on the same image (our conversions also by their SSSE3/SSE4.1 block path alone,
// as on processors without AVX2).

#include "calibration/kernels/CameraKernels.h"
#include "calibration/kernels/Demosaic.h"
#include "frames/kernels/ColorConversion.h"
#include "frames/kernels/ColorConversionBlocks.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 960;
// 1228800 pixels; the cast makes the product a size_t, the type the buffer sizes are computed in.
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// A slope to the right and downwards with a little noise, from a fixed seed so that every
// benchmark gets the same mosaic. The largest possible value is 200 + 426 + 239 + 15 = 880, so the
// 10-bit mask never alters one.
std::vector<uint16_t> tenBitMosaic()
{
    std::mt19937 random(8);
    std::vector<uint16_t> v(kPixels);
    for (size_t i = 0; i < kPixels; ++i)
        v[i] = uint16_t((200 + (i % kWidth) / 3 + (i / kWidth) / 4 + random() % 16) & 0x3FF);
    return v;
}

// mode 0 bilinear, 1 directional, 2 straight to YCbCr.
void BM_MosaicToYCbCr(benchmark::State& state)
{
    const int mode = int(state.range(0));
    const std::vector<uint16_t> raw = tenBitMosaic();
    // Allocated once, outside the timed loop. The chroma plane has 480 rows of 1280 bytes, half as
    // many bytes as there are pixels.
    std::vector<uint8_t> mosaic(kPixels), rgb(kPixels * 3), luma(kPixels), chroma(kPixels / 2);
    for (auto _ : state) {
        // Refills the mosaic from the untouched raw data in each pass; otherwise the white balance
        // below, which works in place, would be applied again to its own result.
        tenBitToEightBit(raw.data(), mosaic.data(), kPixels);
        whiteBalanceMosaic(mosaic.data(), mosaic.data(), kWidth, kHeight);
        if (mode == 2) {
            // Fills luma and chroma itself, so the separate RGB conversion of the other two modes
            // is left out.
            demosaicToYCbCr(mosaic.data(), rgb.data(), luma.data(), chroma.data(), kWidth, kHeight);
        } else {
            if (mode == 0)
                demosaicBilinear(mosaic.data(), rgb.data(), kWidth, kHeight);
            else
                demosaicDirectional(mosaic.data(), rgb.data(), kWidth, kHeight);
            convertRgbToYCbCr(kWidth, kHeight, rgb.data(), kWidth * 3, PixelOrder::RGB, luma.data(),
                              kWidth, chroma.data(), kWidth);
        }
        // Both chroma steps work in place and run in every mode, so the modes differ only in how
        // luma and chroma are produced.
        spikeFilter(chroma.data(), chroma.data(), kWidth, kHeight / 2);
        chromaGain(chroma.data(), chroma.data(), 1.25f, chroma.size());
        benchmark::DoNotOptimize(luma.data());
    }
}
BENCHMARK(BM_MosaicToYCbCr)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The directional demosaic alone: arg 1 the block form, 0 its scalar reference.
void BM_DemosaicDirectional(benchmark::State& state)
{
    const std::vector<uint16_t> raw = tenBitMosaic();
    std::vector<uint8_t> mosaic(kPixels), rgb(kPixels * 3);
    // Done once before the loop, so only the demosaic is timed; no white balance is applied here.
    tenBitToEightBit(raw.data(), mosaic.data(), kPixels);
    for (auto _ : state) {
        if (state.range(0) == 1)
            demosaicDirectional(mosaic.data(), rgb.data(), kWidth, kHeight);
        else
            demosaicDirectionalScalar(mosaic.data(), rgb.data(), kWidth, kHeight);
        benchmark::DoNotOptimize(rgb.data());
    }
}
// Reported in wall time, unlike the other benchmarks here, which matters when comparing figures.
BENCHMARK(BM_DemosaicDirectional)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Noise from a fixed seed: each call returns the same 3686400 bytes, so our conversions and
// OpenCV's work on equal input.
std::vector<uint8_t> rgbImage()
{
    std::mt19937 random(3);
    std::vector<uint8_t> v(kPixels * 3);
    for (uint8_t& b : v)
        b = uint8_t(random());
    return v;
}

// The four-byte path on the same colours with an alpha byte.
std::vector<uint8_t> rgbaImage()
{
    const std::vector<uint8_t> rgb = rgbImage();
    // Starts with 255 everywhere, and the copy replaces three bytes of each four. For pixel 2,
    // bytes 6 to 8 go to 8 to 10 and byte 11 stays 255 as alpha.
    std::vector<uint8_t> v(kPixels * 4, 255);
    for (size_t i = 0; i < kPixels; ++i)
        std::copy(rgb.begin() + std::ptrdiff_t(3 * i), rgb.begin() + std::ptrdiff_t(3 * i + 3),
                  v.begin() + std::ptrdiff_t(4 * i));
    return v;
}

// The bytes per pixel, and so the stride, come from the image's size: 3686400 / 1228800 = 3, or 4
// for RGBA. The order passed in has to match that image.
void convertToYCbCr(benchmark::State& state, std::vector<uint8_t> image, PixelOrder order)
{
    const int bytes = int(image.size() / kPixels);
    std::vector<uint8_t> luma(kPixels), chroma(kPixels / 2);
    for (auto _ : state) {
        convertRgbToYCbCr(kWidth, kHeight, image.data(), int64_t(kWidth) * bytes, order, luma.data(),
                          kWidth, chroma.data(), kWidth);
        benchmark::DoNotOptimize(luma.data());
    }
}

// The SSSE3/SSE4.1 block path row pair by row pair (1280 columns are whole blocks, so this is the
// whole conversion on a processor without AVX2).
void convertBySse41Blocks(benchmark::State& state, std::vector<uint8_t> image, PixelLayout layout)
{
    std::vector<uint8_t> luma(kPixels), chroma(kPixels / 2);
    const int64_t stride = int64_t(kWidth) * layout.bytes;
    for (auto _ : state) {
        // Each step takes two image rows and writes two luma rows and one chroma row. The last, r
        // = 479, covers rows 958 and 959, so the height has to be even.
        for (int r = 0; 2 * r < kHeight; ++r) {
            const uint8_t* row0 = image.data() + 2 * r * stride;
            uint8_t* luma0 = luma.data() + size_t(2 * r) * kWidth;
            forwardBlocksSimd(layout, row0, row0 + stride, luma0, luma0 + kWidth,
                              chroma.data() + size_t(r) * kWidth, kWidth);
        }
        benchmark::DoNotOptimize(luma.data());
    }
}

// OpenCV's conversion to I420 of the same image; with `oneThread` on one OpenCV thread, as our
// kernels run on the caller's thread alone.
void openCvToI420(benchmark::State& state, std::vector<uint8_t> image, int code, bool oneThread)
{
    // OpenCV's thread count is a process-wide setting, so it is saved here and put back at the
    // end; otherwise the benchmarks that follow would also run on one thread.
    const int threads = cv::getNumThreads();
    if (oneThread)
        cv::setNumThreads(1);
    const int bytes = int(image.size() / kPixels);
    // Wraps the image's memory without copying it; the by-value parameter keeps that memory alive
    // through the loop.
    const cv::Mat source(kHeight, kWidth, CV_8UC(bytes), image.data());
    // Kept outside the loop: cvtColor allocates it in the first pass and reuses it afterwards, as
    // the size stays at 1440 rows of 1280 bytes.
    cv::Mat i420;
    for (auto _ : state) {
        cv::cvtColor(source, i420, code);
        benchmark::DoNotOptimize(i420.data);
    }
    cv::setNumThreads(threads);
}

void BM_RgbToYCbCr420(benchmark::State& state)
{
    convertToYCbCr(state, rgbImage(), PixelOrder::RGB);
}
BENCHMARK(BM_RgbToYCbCr420)->Unit(benchmark::kMillisecond);

void BM_RgbToYCbCr420Scalar(benchmark::State& state)
{
    std::vector<uint8_t> rgb = rgbImage(), luma(kPixels), chroma(kPixels / 2);
    // The job holds raw pointers into the three vectors, so none of them may be resized while it
    // is in use.
    const ColorConversionJob job{kWidth, kHeight, rgb.data(), kWidth * 3, luma.data(), kWidth,
                                 chroma.data(), kWidth, PixelOrder::RGB};
    for (auto _ : state) {
        forwardConversionScalar(job);
        benchmark::DoNotOptimize(luma.data());
    }
}
BENCHMARK(BM_RgbToYCbCr420Scalar)->Unit(benchmark::kMillisecond);

void BM_RgbToYCbCr420Sse41(benchmark::State& state)
{
    // The layout has to describe the image passed with it, because the row stride is taken from
    // its byte count: 1280 × 3 = 3840 here.
    convertBySse41Blocks(state, rgbImage(), PixelLayout{3, 0, 1, 2});
}
BENCHMARK(BM_RgbToYCbCr420Sse41)->Unit(benchmark::kMillisecond);

void BM_OpenCvRgbToI420(benchmark::State& state)
{
    // Leaves OpenCV's thread count as it is; the OneThread variant is the one to set against our
    // single-threaded kernels.
    openCvToI420(state, rgbImage(), cv::COLOR_RGB2YUV_I420, false);
}
BENCHMARK(BM_OpenCvRgbToI420)->Unit(benchmark::kMillisecond);

void BM_OpenCvRgbToI420OneThread(benchmark::State& state)
{
    openCvToI420(state, rgbImage(), cv::COLOR_RGB2YUV_I420, true);
}
BENCHMARK(BM_OpenCvRgbToI420OneThread)->Unit(benchmark::kMillisecond);

void BM_RgbaToYCbCr420(benchmark::State& state)
{
    convertToYCbCr(state, rgbaImage(), PixelOrder::RGBA);
}
BENCHMARK(BM_RgbaToYCbCr420)->Unit(benchmark::kMillisecond);

void BM_RgbaToYCbCr420Sse41(benchmark::State& state)
{
    // Differs from the RGB case only in the leading 4, which gives a stride of 5120 bytes.
    convertBySse41Blocks(state, rgbaImage(), PixelLayout{4, 0, 1, 2});
}
BENCHMARK(BM_RgbaToYCbCr420Sse41)->Unit(benchmark::kMillisecond);

void BM_OpenCvRgbaToI420(benchmark::State& state)
{
    // The conversion code has to agree with the four channels that openCvToI420 derives from the
    // image's size.
    openCvToI420(state, rgbaImage(), cv::COLOR_RGBA2YUV_I420, false);
}
BENCHMARK(BM_OpenCvRgbaToI420)->Unit(benchmark::kMillisecond);

void BM_OpenCvRgbaToI420OneThread(benchmark::State& state)
{
    openCvToI420(state, rgbaImage(), cv::COLOR_RGBA2YUV_I420, true);
}
BENCHMARK(BM_OpenCvRgbaToI420OneThread)->Unit(benchmark::kMillisecond);

} // namespace
