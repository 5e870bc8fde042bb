// Per-frame pixel work of the OpenNI2 and Kinect grabbers at 640 x 480, against the 33 ms frame
// period of a 30 Hz sensor: the OpenNI2 depth copy plus colour copy and channel swap, and the
// Kinect depth registration into the colour view plus the mirroring of both planes.
//
// Run by hand: build/bench/marv_sensors/marv_sensors_assembly_bench

#include <marv/sensors/frame_assembly.h>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

void OpenniCopyAndSwap(benchmark::State& state)
{
    std::vector<uint16_t> depthFrame(size_t(kWidth) * kHeight, 1234);
    std::vector<uint8_t> colorFrame(size_t(kWidth) * kHeight * 3);
    for (size_t i = 0; i < colorFrame.size(); ++i)
        colorFrame[i] = uint8_t(i * 7);
    cv::Mat depth(kHeight, kWidth, CV_16UC1);
    cv::Mat color(kHeight, kWidth, CV_8UC3);
    for (auto _ : state) {
        std::memcpy(depth.data, depthFrame.data(), depthFrame.size() * sizeof(uint16_t));
        ntk::copyRgbAsBgr(colorFrame.data(), colorFrame.size(), color);
        benchmark::DoNotOptimize(color.data);
    }
}
BENCHMARK(OpenniCopyAndSwap)->Unit(benchmark::kMillisecond);

void KinectRegisterAndMirror(benchmark::State& state)
{
    const size_t count = size_t(kWidth) * kHeight;
    std::vector<uint16_t> packed(count);
    std::vector<long> coordinates(2 * count);
    for (size_t i = 0; i < count; ++i) {
        packed[i] = uint16_t((600 + i % 1000) << 3);
        // A colour camera a few pixels to the side, as the runtime maps it.
        coordinates[2 * i] = long(i % kWidth) + 12;
        coordinates[2 * i + 1] = long(i / kWidth);
    }
    cv::Mat depth(kHeight, kWidth, CV_16UC1);
    cv::Mat color(kHeight, kWidth, CV_8UC3, cv::Scalar(1, 2, 3));
    for (auto _ : state) {
        ntk::registerDepthToColor(packed.data(), coordinates.data(), 1.0, depth);
        cv::flip(depth, depth, 1);
        cv::flip(color, color, 1);
        benchmark::DoNotOptimize(depth.data);
    }
}
BENCHMARK(KinectRegisterAndMirror)->Unit(benchmark::kMillisecond);

} // namespace
