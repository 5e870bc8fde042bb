// Host work the GPU back end does around the device: it must stay small next to a 30 Hz frame.

#include <marv/reconstruct/cuda_fusion_setup.h>
#include <marv/reconstruct/kinfu-cuda/cuda/half_float.h>
#include <marv/reconstruct/kinfu-cuda/cuda/tsdf_ops.h>
#include <marv/reconstruct/kinfu-cuda/tsdf_volume.h>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

namespace {

// Staging one frame's depth for upload: sampling, millimetres and the valid-point count.
void BM_SampleDepthMillimetres(benchmark::State& state)
{
    const int factor = int(state.range(0));
    cv::Mat depth(480 * factor, 640 * factor, CV_32FC1);
    cv::randu(depth, 0.0f, 4.0f);
    std::vector<uint16_t> millimetres;
    for (auto _ : state)
        benchmark::DoNotOptimize(marv::sampleDepthMillimetres(depth, factor, 480, 640, millimetres));
    state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_SampleDepthMillimetres)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Turning one 640 x 480 rendering into the 8-bit three-channel live view.
void BM_UnpackRenderedPixels(benchmark::State& state)
{
    std::vector<int32_t> pixels(640 * 480, int32_t(0xFF808080u));
    cv::Mat image;
    for (auto _ : state) {
        marv::unpackRenderedPixels(pixels, 480, 640, image);
        benchmark::DoNotOptimize(image.data);
    }
    state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_UnpackRenderedPixels)->Unit(benchmark::kMicrosecond);

// Converting a downloaded volume of N³ voxels to distances and weights before meshing.
void BM_ConvertDownloadedVoxels(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    std::vector<float> raw(n * n * n);
    for (size_t i = 0; i < raw.size(); ++i) {
        const uint32_t voxel = kfusion::device::packVoxel(float(i % 200) / 100.0f - 1.0f, float(i % 64));
        std::memcpy(&raw[i], &voxel, sizeof(voxel));
    }
    std::vector<float> values;
    std::vector<int16_t> weights;
    for (auto _ : state) {
        state.PauseTiming();
        values = raw;
        state.ResumeTiming();
        kfusion::cuda::convertDownloadedVoxels(values, weights);
        benchmark::DoNotOptimize(weights.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(raw.size()));
}
BENCHMARK(BM_ConvertDownloadedVoxels)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

// The half-float conversions every voxel access of the kernels goes through.
void BM_HalfFloatRoundTrip(benchmark::State& state)
{
    std::vector<float> values(1 << 16);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(i) * 0.001f - 30.0f;
    for (auto _ : state) {
        float sum = 0.0f;
        for (float v : values)
            sum += kfusion::device::halfToFloat(kfusion::device::floatToHalf(v));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}
BENCHMARK(BM_HalfFloatRoundTrip);

} // namespace
