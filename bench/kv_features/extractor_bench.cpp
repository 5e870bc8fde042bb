// The keypoint extractor on a 640 × 480 TUM frame (a synthetic texture when the recorded data is
// absent): 2,000 keypoints on 8 levels of factor 1.2 with descriptors, on a pool of 0 or 2
// workers, beside OpenCV ORB's detect-and-compute with the same budget, factor and levels.

#include "base/threads/ThreadPool.h"
#include "features/extractor/KeypointExtractor.h"
#include "frames/images/CameraImage.h"
#include "bench_frame.h"
#include "kvtest/SyntheticImages.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kWidth = featurebench::kFrameWidth;
constexpr int kHeight = featurebench::kFrameHeight;
constexpr int kFeatures = 2000;
constexpr float kFactor = 1.2f;
// For ORB, eight levels at factor 1.2 shrink the frame by 1.2 to the 7th, about 3.6, so the last
// level is roughly 179 × 134.
constexpr int kLevels = 8;

using featurebench::benchFrame;

void BM_KeypointExtractor(benchmark::State& state)
{
    const int workers = int(state.range(0));
    // Stays null for 0 workers, and the extractor is then given a null pool. It is declared before
    // the extractor, which receives only a raw pointer, so that the pool is destroyed after it.
    bv::ThreadPool::Ptr pool;
    if (workers > 0)
        pool = bv::ThreadPool::create("extract", workers);
    bv::KeypointExtractor::Settings s;
    s.maxFeatures = kFeatures;
    s.scaleFactor = kFactor;
    s.levels = kLevels;
    const bv::KeypointExtractor extractor(s, pool.get());
    const cv::Mat grey = benchFrame();
    CameraImage image;
    image.allocate8bit(grey.cols, grey.rows);
    // A single copy works only because the rows of the grey frame lie back to back without
    // padding; the image must already be allocated at the same size, 640 × 480 = 307,200 bytes.
    std::memcpy(image.pixels.data(), grey.data, size_t(grey.cols) * size_t(grey.rows));
    std::vector<bv::KeyPoint> keypoints;
    PixelImage descriptors;
    for (auto _ : state) {
        extractor.detectAndDescribe(image, {}, keypoints, descriptors, nullptr, nullptr);
        benchmark::DoNotOptimize(descriptors.pixels.data());
    }
    // The count from the last iteration is reported because a detector may return fewer keypoints
    // than its budget, and times are comparable only at similar counts.
    state.counters["keypoints"] = double(keypoints.size());
}
// Wall time counts what the pool's workers do, which the calling thread's CPU time would miss.
BENCHMARK(BM_KeypointExtractor)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvOrbDetectAndCompute(benchmark::State& state)
{
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(kFeatures, kFactor, kLevels);
    const cv::Mat grey = benchFrame();
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        // The empty mask lets ORB search the whole frame.
        orb->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keypoints"] = double(keypoints.size());
}
BENCHMARK(BM_OpenCvOrbDetectAndCompute)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
