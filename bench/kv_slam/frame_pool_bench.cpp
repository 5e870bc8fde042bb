// A SLAM frame per input: taking a 640 × 480 stereo frame with 2,000 keypoints from the World's
// pool and giving it back, against constructing and destroying one each time. Both fill the two
// images and the keypoint set the way feature preparation does; the pooled frame reuses the
// buffers it kept from its last use.
#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kKeypoints = 2000;
constexpr int kStereoKind = 2;

void fillImage(std::shared_ptr<CameraImage>& image, uint8_t value)
{
    if (!image)
        image = std::make_shared<CameraImage>();
    image->allocate8bit(kWidth, kHeight); // keeps the buffer of an image of this size
    std::memset(image->pixels.data(), value, size_t(kWidth) * kHeight);
}

void fillFrame(bv::slam::Frame& frame)
{
    frame.cameraKind = kStereoKind;
    fillImage(frame.primaryImage, 1);
    fillImage(frame.secondaryImage, 2);
    bv::slam::KeypointSet& set = frame.detectedKeypoints;
    set.clear(); // keeps capacity
    for (int i = 0; i < kKeypoints; ++i) {
        const float x = float(i % kWidth), y = float(i / kWidth);
        set.keypoints.emplace_back(x, y, 31.0f, 0.0f, 1.0f);
        set.descriptors.push_back({});
        set.depths.push_back(1.0);
        set.secondaryKeypoints.emplace_back(x - 4.0f, y, 31.0f, 0.0f, 1.0f);
        set.secondaryDescriptors.push_back({});
    }
}

void BM_PooledStereoFrame(benchmark::State& state)
{
    bv::PoolRegistry registry;
    const auto pool = registry.poolFor<bv::slam::Frame>();
    for (auto _ : state) {
        std::shared_ptr<bv::slam::Frame> frame = pool->acquire();
        fillFrame(*frame);
        benchmark::DoNotOptimize(frame->detectedKeypoints.keypoints.data());
    }
}
BENCHMARK(BM_PooledStereoFrame);

void BM_ConstructedStereoFrame(benchmark::State& state)
{
    for (auto _ : state) {
        auto frame = std::make_shared<bv::slam::Frame>();
        fillFrame(*frame);
        benchmark::DoNotOptimize(frame->detectedKeypoints.keypoints.data());
    }
}
BENCHMARK(BM_ConstructedStereoFrame);

} // namespace
