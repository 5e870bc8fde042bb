// Undistorting a 1280 × 960 YCbCr frame through the cached float-weight table (its rows spread over
// the process's CPUs), against OpenCV's remap on the same maps (luma and chroma planes in both;
// wall-clock time, as both split rows over threads).

#include "frames/camera/RemapTables.h"
#include "frames/color/ColorFrameThat.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 960;

// The two cameras share size, focal lengths and centre and differ only in the distortion
// coefficients, so the table between them corrects the lens without zooming or shifting.
KV::Intrinsics lens() { return KV::Intrinsics(kWidth, kHeight, 1000, 1000, 640, 480, -0.2f, 0.05f, 0, 0, 0); }
KV::Intrinsics ideal() { return KV::Intrinsics(kWidth, kHeight, 1000, 1000, 640, 480, 0, 0, 0, 0, 0); }

struct Frame {
    std::vector<uint8_t> luma, chroma, lumaOut, chromaOut;
    // Chroma is half as wide and half as high with two interleaved bytes per pixel: 640 × 480 × 2
    // = 614,400 bytes, half of luma. The output sizes are read from luma and chroma, which works
    // because those members are declared, and so initialised, first.
    Frame()
        : luma(size_t(kWidth) * kHeight), chroma(size_t(kWidth) * kHeight / 2),
          lumaOut(luma.size()), chromaOut(chroma.size())
    {
        // The fixed seed gives every benchmark that uses this struct the same pixels.
        std::mt19937 rng(3);
        for (uint8_t& v : luma)
            v = uint8_t(rng());
        for (uint8_t& v : chroma)
            v = uint8_t(rng());
    }
};

void BM_CachedRemapTable(benchmark::State& state)
{
    Frame frame;
    for (auto _ : state) {
        // The lookup is inside the loop, so each pass pays for finding the table as a caller would
        // for each frame. kWidth serves as the row length in bytes of both planes: 1280 one-byte
        // luma pixels or 640 two-byte chroma pixels.
        const auto table = remapTableCache().findOrCreate(kWidth, kWidth, lens(), ideal());
        applyRemapTable(*table, frame.luma.data(), frame.chroma.data(), frame.lumaOut.data(),
                        frame.chromaOut.data(), kWidth, kWidth);
        benchmark::DoNotOptimize(frame.lumaOut.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRemapTable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildRemapTable(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(buildRemapTable(kWidth, kWidth, lens(), ideal()));
}
BENCHMARK(BM_BuildRemapTable)->Unit(benchmark::kMillisecond);

// Turns one coordinate of a table plane back into the absolute float map that OpenCV expects, so
// that both sides sample the same positions. An entry's index is a byte offset into the source
// plane and its weights are the fractions beyond that pixel. With 1280 bytes per row, 2 bytes per
// pixel, index 2570 and weights 0.25 (column) and 0.5 (row): row 2570 / 1280 = 2, remainder 10,
// column 10 / 2 = 5, so x = 5.25 and y = 2.5.
cv::Mat mapOf(const PlaneRemap& plane, int bytesPerPixel, bool y)
{
    cv::Mat map(plane.height, plane.width, CV_32F);
    for (int r = 0; r < plane.height; ++r)
        for (int c = 0; c < plane.width; ++c) {
            const RemapEntry& e = plane.entries[size_t(r) * plane.width + c];
            // The divisions must stay in integers: they drop the part of the offset that belongs
            // to the other coordinate before the fraction is added.
            map.at<float>(r, c) = y ? float(e.index / plane.rowBytes) + e.rowWeight
                                    : float((e.index % plane.rowBytes) / bytesPerPixel) +
                                          e.columnWeight;
        }
    return map;
}

void BM_OpenCvRemapSameMaps(benchmark::State& state)
{
    Frame frame;
    const auto table = buildRemapTable(kWidth, kWidth, lens(), ideal());
    cv::Mat lumaX, lumaY, chromaX, chromaY;
    // OpenCV's fixed-point form holds whole coordinates in one map and an index of the
    // interpolation weights in the other, with fractions rounded to 1/32 pixel. It is faster to
    // apply than float maps, and the conversion stays outside the measured loop.
    cv::convertMaps(mapOf(table->luma, 1, false), mapOf(table->luma, 1, true), lumaX, lumaY,
                    CV_16SC2);
    cv::convertMaps(mapOf(table->chroma, 2, false), mapOf(table->chroma, 2, true), chromaX,
                    chromaY, CV_16SC2);
    // These matrices wrap the vectors of the frame without copying, so the frame must outlive
    // them. The outputs already have the size and type of the result, so cv::remap writes into
    // them instead of allocating.
    cv::Mat luma(kHeight, kWidth, CV_8U, frame.luma.data());
    cv::Mat chroma(kHeight / 2, kWidth / 2, CV_8UC2, frame.chroma.data());
    cv::Mat lumaOut(kHeight, kWidth, CV_8U, frame.lumaOut.data());
    cv::Mat chromaOut(kHeight / 2, kWidth / 2, CV_8UC2, frame.chromaOut.data());
    for (auto _ : state) {
        // Positions outside the source take the nearest edge pixel.
        cv::remap(luma, lumaOut, lumaX, lumaY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::remap(chroma, chromaOut, chromaX, chromaY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(lumaOut.data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenCvRemapSameMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on one OpenCV thread: the table is applied on the caller's thread alone.
void BM_OpenCvRemapSameMapsOneThread(benchmark::State& state)
{
    // OpenCV's thread count is a process-wide setting, so it is put back for the benchmarks that
    // run afterwards.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    BM_OpenCvRemapSameMaps(state);
    cv::setNumThreads(threads);
}
// The work stays on the calling thread here, so the default CPU time covers it and wall-clock time
// is not requested.
BENCHMARK(BM_OpenCvRemapSameMapsOneThread)->Unit(benchmark::kMillisecond);

// The plain entry-by-entry form, for the gain of the four-entry path.
void BM_CachedRemapTableScalar(benchmark::State& state)
{
    Frame frame;
    // The table is fetched before the loop, so only its application is timed.
    const auto table = remapTableCache().findOrCreate(kWidth, kWidth, lens(), ideal());
    for (auto _ : state) {
        applyRemapTableScalar(*table, frame.luma.data(), frame.chroma.data(), frame.lumaOut.data(),
                              frame.chromaOut.data(), kWidth, kWidth);
        benchmark::DoNotOptimize(frame.lumaOut.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRemapTableScalar)->Unit(benchmark::kMillisecond);

// A colour frame whose payload receives a new frame before every call.
std::shared_ptr<ColorFrameData> colourPayload(float k1)
{
    // The payload carries distorted intrinsics whose first radial coefficient is the argument, so
    // a caller chooses the lens through k1 alone; the pixels are the same for every call.
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(kWidth, kHeight);
    std::mt19937 rng(4);
    for (uint64_t i = 0; i < payload->planes->luma.pixels.size(); ++i)
        payload->planes->luma.pixels.data()[i] = uint8_t(rng());
    for (uint64_t i = 0; i < payload->planes->chroma.pixels.size(); ++i)
        payload->planes->chroma.pixels.data()[i] = uint8_t(rng());
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(kWidth, kHeight, 1000, 1000, 640, 480, k1, 0.05f, 0, 0, 0);
    m.cameraKind = 1;
    m.timestamp = 0;
    payload->setMetadata(m);
    return payload;
}

// First call for a new lens: fitting the ideal intrinsics and building the table included.
void BM_ColorFrameUndistortFirstCall(benchmark::State& state)
{
    float k1 = -0.2f;
    for (auto _ : state) {
        // Filling the planes with random pixels is kept out of the measured time. k1 is raised
        // before its first use, so the first lens has about -0.1999.
        state.PauseTiming();
        k1 += 1e-4f; // another lens every time: the table is built anew
        KV::ColorFrame frame(new KV::ColorFrame::That(colourPayload(k1)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(frame.undistorted().yData());
    }
}
BENCHMARK(BM_ColorFrameUndistortFirstCall)->Unit(benchmark::kMillisecond);

// Every further frame of the same camera: the cached table applied to both planes.
void BM_ColorFrameUndistortCached(benchmark::State& state)
{
    auto payload = colourPayload(-0.2f);
    KV::ColorFrame frame(new KV::ColorFrame::That(payload));
    double t = 0;
    for (auto _ : state) {
        // The frame was built on this same payload, so changing the payload is how it receives new
        // input. Only the timestamp moves, in steps of 0.033 from the initial 0; the intrinsics
        // stay as they are, so one table serves all passes.
        ImageMetadata m = payload->metadata;
        m.timestamp = (t += 0.033);
        payload->setMetadata(m);
        benchmark::DoNotOptimize(frame.undistorted().yData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColorFrameUndistortCached)->Unit(benchmark::kMillisecond);

} // namespace
