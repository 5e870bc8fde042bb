// The filters of multi-view depth per 640 × 480 frame: the speckle filter and the cross-check of
// a view against two neighbours, beside OpenCV's cv::filterSpeckles alone on the same depth
// already in 16 bits, in one run. The scene is a wall 2 m ahead, tilted, with small islands of
// nearer depth and holes; the neighbours are 0.1 m to either side.

#include "inference/depth/DepthFilters.h"

#include "frames/images/DepthImage.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>

namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr int32_t kMaxSpeckleSize = 256;
constexpr float kMaxDifferenceMillimetres = 10.0f;

const KV::Intrinsics& intrinsics()
{
    static const KV::Intrinsics k(kWidth, kHeight, 525, 525, 319.5f, 239.5f, 0, 0, 0, 0, 0);
    return k;
}

// The depth seen from a camera at (x, 0, 0) of the tilted wall z = 2 + 0.2 · X (metres), with a
// nearer 4 × 4 island every 40 pixels and a hole every 50.
DepthImage wallFrom(float cameraX)
{
    const KV::Intrinsics& k = intrinsics();
    DepthImage image = DepthImage::createSized(kWidth, kHeight, DepthImageMetadata::forIntrinsics(k, 0.0));
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const float ray = (float(x) + 0.499f - k.cx) / k.fx;
            // z = 2 + 0.2 (cameraX + ray z)  =>  z = (2 + 0.2 cameraX) / (1 − 0.2 ray)
            float z = (2.0f + 0.2f * cameraX) / (1.0f - 0.2f * ray) * 1000.0f;
            if (x % 40 < 4 && y % 40 < 4)
                z -= 300.0f;
            if (x % 50 == 7 && y % 50 == 7)
                z = std::numeric_limits<float>::quiet_NaN();
            image.row(y)[x] = z;
        }
    return image;
}

void copyPixels(const DepthImage& from, DepthImage& to)
{
    to.setPixels(reinterpret_cast<const float*>(from.pixels.data()), from.width, from.height);
    to.metadata = from.metadata;
}

void BM_SpeckleFilterAndCrossCheck(benchmark::State& state)
{
    const DepthImage reference = wallFrom(0.0f);
    const DepthImage left = wallFrom(-0.1f), right = wallFrom(0.1f);
    const std::vector<bv::inference::CrossCheckView> neighbours = {
        {&right, Pose3f::fromTranslation(0.1f, 0, 0)}, {&left, Pose3f::fromTranslation(-0.1f, 0, 0)}};
    DepthImage work;
    int64_t kept = 0;
    for (auto _ : state) {
        copyPixels(reference, work);
        bv::inference::filterDepthSpeckles(work, kMaxSpeckleSize, kMaxDifferenceMillimetres);
        bv::inference::crossCheckDepth(work, Pose3f::identity(), neighbours);
        kept = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                kept += std::isnan(work.row(y)[x]) ? 0 : 1;
        benchmark::DoNotOptimize(work.pixels.data());
    }
    state.counters["kept_pixels"] = double(kept);
}
BENCHMARK(BM_SpeckleFilterAndCrossCheck)->Unit(benchmark::kMillisecond);

void BM_SpeckleFilter(benchmark::State& state)
{
    const DepthImage reference = wallFrom(0.0f);
    DepthImage work;
    for (auto _ : state) {
        copyPixels(reference, work);
        bv::inference::filterDepthSpeckles(work, kMaxSpeckleSize, kMaxDifferenceMillimetres);
        benchmark::DoNotOptimize(work.pixels.data());
    }
}
BENCHMARK(BM_SpeckleFilter)->Unit(benchmark::kMillisecond);

void BM_OpenCvFilterSpecklesAlone(benchmark::State& state)
{
    DepthImage reference = wallFrom(0.0f);
    cv::Mat floats(kHeight, kWidth, CV_32FC1, reference.pixels.data(), size_t(reference.stride));
    cv::patchNaNs(floats, 0.0);
    cv::Mat depth16;
    floats.convertTo(depth16, CV_16SC1);
    cv::Mat work;
    for (auto _ : state) {
        depth16.copyTo(work);
        cv::filterSpeckles(work, 0.0, kMaxSpeckleSize, double(kMaxDifferenceMillimetres));
        benchmark::DoNotOptimize(work.data);
    }
}
BENCHMARK(BM_OpenCvFilterSpecklesAlone)->Unit(benchmark::kMillisecond);

} // namespace
