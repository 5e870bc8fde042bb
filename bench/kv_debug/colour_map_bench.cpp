// Colouring a 640 × 480 float image: one mapValue per pixel against OpenCV's own colour map on
// the same values (scaled to 8 bits first, as applyColorMap needs). The mapper colours one value
// at a time and callers loop over their images; OpenCV's call splits the image over threads, so
// beside the caller's plain loop there is the loop a caller with several cores writes, its rows
// split over the SDK's global queue.

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "debug/colormap/ColorMapper.h"
#include "debug/colormap/ColorMaps.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

cv::Mat benchValues()
{
    cv::Mat values(480, 640, CV_32FC1);
    cv::randu(values, cv::Scalar(-3.0), cv::Scalar(3.0));
    return values;
}

void mapRows(const bv::ColorMapper& mapper, const cv::Mat& values, cv::Mat& colours, int begin,
             int end)
{
    for (int y = begin; y < end; ++y) {
        const float* in = values.ptr<float>(y);
        cv::Vec4b* out = colours.ptr<cv::Vec4b>(y);
        for (int x = 0; x < values.cols; ++x) {
            const BVVector4<uint8_t> c = mapper.mapValue(in[x]);
            out[x] = cv::Vec4b(c.x, c.y, c.z, c.w);
        }
    }
}

void BM_MapValueJet(benchmark::State& state)
{
    const cv::Mat values = benchValues();
    const bv::ColorMapper mapper(-2.5f, 2.5f, bv::colormap::COLORMAP_JET);
    cv::Mat colours(values.size(), CV_8UC4);
    for (auto _ : state) {
        mapRows(mapper, values, colours, 0, values.rows);
        benchmark::DoNotOptimize(colours.data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * values.rows * values.cols);
}
BENCHMARK(BM_MapValueJet)->UseRealTime();

void BM_MapValueJetRowsOverTheQueue(benchmark::State& state)
{
    const cv::Mat values = benchValues();
    const bv::ColorMapper mapper(-2.5f, 2.5f, bv::colormap::COLORMAP_JET);
    cv::Mat colours(values.size(), CV_8UC4);
    const cxx_dispatch_queue_t queue = cxx_dispatch_get_global_queue();
    for (auto _ : state) {
        cxx_dispatch_apply(0, values.rows, queue, [&](uint64_t begin, uint64_t end, uint64_t) {
            mapRows(mapper, values, colours, int(begin), int(end));
        });
        benchmark::DoNotOptimize(colours.data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * values.rows * values.cols);
}
BENCHMARK(BM_MapValueJetRowsOverTheQueue)->UseRealTime();

void BM_OpenCvApplyColorMapJet(benchmark::State& state)
{
    const cv::Mat values = benchValues();
    cv::Mat bytes;
    cv::Mat colours;
    for (auto _ : state) {
        values.convertTo(bytes, CV_8UC1, 256.0 / 5.0, 128.0);
        cv::applyColorMap(bytes, colours, cv::COLORMAP_JET);
        benchmark::DoNotOptimize(colours.data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * values.rows * values.cols);
}
BENCHMARK(BM_OpenCvApplyColorMapJet)->UseRealTime();

void BM_ColorMapperConstruction(benchmark::State& state)
{
    for (auto _ : state) {
        bv::ColorMapper mapper(-2.5f, 2.5f, bv::colormap::COLORMAP_JET);
        benchmark::DoNotOptimize(mapper.mapValue(0.0f));
    }
}
BENCHMARK(BM_ColorMapperConstruction);

} // namespace
