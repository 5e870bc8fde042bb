// The depth generator on a 2 × 1280 × 960 side-by-side infrared frame (split, 8-bit, pad, block
// match, depth, half size) against cv::StereoBM alone on the same padded 8-bit pair, with its
// default settings and with the generator's.

#include "frames/depth/DepthFrameThat.h"
#include "frames/depth/DepthKinds.h"
#include "frames/infrared/InfraredFrameData.h"

#include <KV/DepthImageGenerator.h>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <random>

namespace {

constexpr int kHalfWidth = 1280;
constexpr int kHeight = 960;
constexpr int kShift = 250;
constexpr int kDisparities = 288; // default limits, fx 600, baseline 50
constexpr int kMinDisparity = -500;

std::shared_ptr<InfraredFrameData> pair()
{
    auto payload = std::make_shared<InfraredFrameData>();
    payload->metadata.setIntrinsics(
        KV::Intrinsics(kHalfWidth, kHeight, 600.0f, 600.0f, 640.0f, 480.0f, 0, 0, 0, 0, 0));
    payload->image.allocate(2 * kHalfWidth, kHeight, 2);
    std::mt19937 random(9);
    for (int y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(payload->image.pixels.data() +
                                                y * payload->image.stride);
        for (int x = 0; x < kHalfWidth; ++x)
            row[x] = uint16_t(random() % 256);
        for (int x = 0; x < kHalfWidth; ++x)
            row[kHalfWidth + x] = x >= kShift ? row[x - kShift] : uint16_t(random() % 256);
    }
    return payload;
}

void BM_DepthImageGenerator(benchmark::State& state)
{
    auto depthPayload = std::make_shared<DepthFrameData>();
    auto kind = std::make_unique<StereoDisparityDepthKind>();
    kind->primary.calibration.block[1] = 50.0f;
    depthPayload->kind = std::move(kind);
    const KV::DepthFrame depth(new KV::DepthFrame::That(depthPayload));
    const KV::InfraredFrame infrared(new KV::InfraredFrame::That(pair()));
    KV::DepthImageGenerator generator;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            generator.generateDepthFromSynchronizedDepthAndInfrared(depth, infrared));
}
BENCHMARK(BM_DepthImageGenerator)->Unit(benchmark::kMillisecond);

// The pair's halves in 8 bits, padded by the disparity count on both sides.
struct PaddedPair {
    cv::Mat left, right;
    PaddedPair()
    {
        const std::shared_ptr<InfraredFrameData> payload = pair();
        const cv::Mat side(kHeight, 2 * kHalfWidth, CV_16UC1, payload->image.pixels.data());
        cv::Mat left8, right8;
        side.colRange(0, kHalfWidth).convertTo(left8, CV_8U);
        side.colRange(kHalfWidth, 2 * kHalfWidth).convertTo(right8, CV_8U);
        cv::copyMakeBorder(left8, left, 0, 0, kDisparities, kDisparities, cv::BORDER_CONSTANT, 0);
        cv::copyMakeBorder(right8, right, 0, 0, kDisparities, kDisparities, cv::BORDER_CONSTANT, 0);
    }
};

void BM_StereoBMAlone(benchmark::State& state)
{
    const PaddedPair padded;
    cv::Mat disparity;
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(kDisparities, 17);
    matcher->setMinDisparity(kMinDisparity);
    for (auto _ : state) {
        matcher->compute(padded.left, padded.right, disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
}
BENCHMARK(BM_StereoBMAlone)->Unit(benchmark::kMillisecond);

// cv::StereoBM alone with the generator's settings (normalised-response prefilter of the block's
// size and cap 1, uniqueness 4, speckle filter of range 3 over 1.1 block areas): the part of the
// generator's time that is the block matcher's.
void BM_StereoBMSameSettings(benchmark::State& state)
{
    const PaddedPair padded;
    cv::Mat disparity;
    constexpr int kBlock = 17;
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(kDisparities, kBlock);
    matcher->setMinDisparity(kMinDisparity);
    matcher->setUniquenessRatio(4);
    matcher->setPreFilterType(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE);
    matcher->setPreFilterCap(1);
    matcher->setPreFilterSize(kBlock);
    matcher->setSpeckleRange(3);
    matcher->setSpeckleWindowSize(int(kBlock * kBlock * 1.1));
    for (auto _ : state) {
        matcher->compute(padded.left, padded.right, disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
}
BENCHMARK(BM_StereoBMSameSettings)->Unit(benchmark::kMillisecond);

} // namespace
