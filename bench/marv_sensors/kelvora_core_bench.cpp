// Per-frame work of the Kelvora Core grabber at 640 x 480, against the 33 ms frame period of the
// 30 Hz sensor: the depth conversion to metres and the colour copy with its channel swap alone,
// then a whole synchronized sample through the grabber's session callback (conversion into the
// frame under construction, frame info, hand-off). The planes are reallocated only when a frame's
// size changes: the "reallocations" counter stays 0 after the first frame.
//
// Run by hand: build/bench/marv_sensors/marv_sensors_kelvora_bench

#include "kelvora_test_frames.h"

#include <marv/sensors/kelvora_core_conversion.h>
#include <marv/sensors/kelvora_core_grabber.h>

#include <KV/CaptureSession.h>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

void KelvoraDepthToMetres(benchmark::State& state)
{
    std::vector<float> millimetres(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < millimetres.size(); ++i)
        millimetres[i] = float(500 + i % 4000);
    cv::Mat metres;
    ntk::kelvoraDepthToMetres(millimetres.data(), kWidth, kHeight, metres);
    const uchar* first = metres.data;
    int reallocations = 0;
    for (auto _ : state) {
        ntk::kelvoraDepthToMetres(millimetres.data(), kWidth, kHeight, metres);
        reallocations += metres.data != first;
        benchmark::DoNotOptimize(metres.data);
    }
    state.counters["reallocations"] = reallocations;
}
BENCHMARK(KelvoraDepthToMetres)->Unit(benchmark::kMicrosecond);

void KelvoraRgbToBgr(benchmark::State& state)
{
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 7);
    cv::Mat bgr;
    ntk::kelvoraRgbToBgr(rgb.data(), rgb.size(), kWidth, kHeight, kWidth, kHeight, bgr);
    const uchar* first = bgr.data;
    int reallocations = 0;
    for (auto _ : state) {
        ntk::kelvoraRgbToBgr(rgb.data(), rgb.size(), kWidth, kHeight, kWidth, kHeight, bgr);
        reallocations += bgr.data != first;
        benchmark::DoNotOptimize(bgr.data);
    }
    state.counters["reallocations"] = reallocations;
}
BENCHMARK(KelvoraRgbToBgr)->Unit(benchmark::kMicrosecond);

// The whole callback for one synchronized sample (no session: the delegate is called directly).
void KelvoraSynchronizedSample(benchmark::State& state)
{
    kelvoratest::DepthSpec depth;
    depth.width = kWidth;
    depth.height = kHeight;
    depth.fx = depth.fy = 570;
    depth.cx = 320;
    depth.cy = 240;
    kelvoratest::ColorSpec colour;
    colour.width = kWidth;
    colour.height = kHeight;
    colour.fx = colour.fy = 570;
    colour.cx = 320;
    colour.cy = 240;
    const KV::CaptureSessionSample sample = kelvoratest::synchronizedSample(depth, colour);
    // The colour frame makes its RGB copy once per payload; do it before timing.
    sample.visibleFrame.rgbData();
    ntk::KelvoraCoreGrabber grabber;
    KV::CaptureSessionDelegate& delegate = grabber.delegate();
    for (auto _ : state)
        delegate.captureSessionDidOutputSample(nullptr, sample);
    state.counters["fps_capacity"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(KelvoraSynchronizedSample)->Unit(benchmark::kMicrosecond);

} // namespace
