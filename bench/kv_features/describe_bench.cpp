// Orientation and description of 2,000 given keypoints on a 640 × 480 TUM frame (a synthetic
// texture when the recorded data is absent): intensity-centroid angles on a pool of 0 or 2
// workers and 32-byte rotated BRIEF descriptors of the published pattern, beside OpenCV ORB's
// compute on the same keypoints, in one run.

#include "base/threads/ThreadPool.h"
#include "features/descriptors/RotatedBrief.h"
#include "features/keypoints/KeypointResponse.h"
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
constexpr int kKeypoints = 2000;
constexpr int kDescriptorBytes = 32;
// Keeps every read of the patch and the turned pattern inside the frame.
constexpr int kMargin = 20;

using featurebench::benchFrame;

// The frame's strongest FAST corners away from the edges, as given keypoints.
const std::vector<cv::KeyPoint>& givenKeypoints()
{
    static const std::vector<cv::KeyPoint> keypoints = [] {
        std::vector<cv::KeyPoint> all;
        cv::FAST(benchFrame(), all, 10, true);
        std::vector<cv::KeyPoint> inside;
        for (const cv::KeyPoint& k : all)
            if (k.pt.x >= kMargin && k.pt.y >= kMargin && k.pt.x < kWidth - kMargin &&
                k.pt.y < kHeight - kMargin)
                inside.push_back(k);
        cv::KeyPointsFilter::retainBest(inside, kKeypoints);
        inside.resize(std::min<size_t>(inside.size(), kKeypoints));
        for (cv::KeyPoint& k : inside) {
            k.size = 31;
            k.octave = 0;
        }
        return inside;
    }();
    return keypoints;
}

void BM_OurAnglesAndDescriptors(benchmark::State& state)
{
    const int workers = int(state.range(0));
    bv::ThreadPool::Ptr pool;
    if (workers > 0)
        pool = bv::ThreadPool::create("describe", workers);
    const cv::Mat grey = benchFrame();
    CameraImage image, smoothed;
    image.allocate8bit(grey.cols, grey.rows);
    std::memcpy(image.pixels.data(), grey.data, size_t(grey.cols) * size_t(grey.rows));
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
    smoothed.allocate8bit(grey.cols, grey.rows);
    std::memcpy(smoothed.pixels.data(), blurred.data, size_t(grey.cols) * size_t(grey.rows));

    std::vector<bv::KeyPoint> keypoints;
    for (const cv::KeyPoint& k : givenKeypoints())
        keypoints.emplace_back(k.pt.x, k.pt.y, k.size, -1, k.response);
    std::vector<bv::PatternPoint> pattern;
    bv::makeDescriptorPattern(0, 31, 2, kDescriptorBytes, pattern);
    std::vector<uint8_t> descriptors(keypoints.size() * kDescriptorBytes);
    const auto describe = [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            bv::computeRotatedBriefDescriptor(keypoints[size_t(i)], smoothed, pattern,
                                              &descriptors[size_t(i) * kDescriptorBytes],
                                              kDescriptorBytes, 2);
    };
    for (auto _ : state) {
        bv::computeKeypointAngles(image, keypoints, bv::kCentroidHalfPatch, 1, pool.get());
        if (pool)
            pool->enqueue(0, int32_t(keypoints.size()),
                          [&](int64_t, int64_t b, int64_t e) { describe(b, e); });
        else
            describe(0, int64_t(keypoints.size()));
        benchmark::DoNotOptimize(descriptors.data());
    }
    state.counters["keypoints"] = double(keypoints.size());
}
BENCHMARK(BM_OurAnglesAndDescriptors)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// OpenCV's compute on the same keypoints (one level: it blurs, orients and describes).
void BM_OpenCvOrbCompute(benchmark::State& state)
{
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(kKeypoints, 1.2f, 1);
    const cv::Mat grey = benchFrame();
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        keypoints = givenKeypoints();
        orb->compute(grey, keypoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keypoints"] = double(keypoints.size());
}
BENCHMARK(BM_OpenCvOrbCompute)->Unit(benchmark::kMicrosecond);

} // namespace
