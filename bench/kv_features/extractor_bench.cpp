// The keypoint extractor on a 640 × 480 TUM frame (a synthetic texture when the recorded data is
// absent): 2,000 keypoints on 8 levels of factor 1.2 with descriptors, on a pool of 0 or 2
// workers, beside OpenCV ORB's detect-and-compute with the same budget, factor and levels.

#include "base/threads/ThreadPool.h"
#include "features/extractor/KeypointExtractor.h"
#include "frames/images/CameraImage.h"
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

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFeatures = 2000;
constexpr float kFactor = 1.2f;
constexpr int kLevels = 8;

cv::Mat benchFrame()
{
    static const cv::Mat grey = [] {
        const std::string dir =
            std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
        std::ifstream list(dir + "/associations.txt");
        std::string line;
        while (std::getline(list, line)) {
            std::istringstream fields(line);
            std::string stamp, rgb;
            if (line.empty() || line[0] == '#' || !(fields >> stamp >> rgb))
                continue;
            const cv::Mat colour = cv::imread(dir + "/" + rgb, cv::IMREAD_COLOR);
            if (colour.empty())
                break;
            cv::Mat g;
            cv::cvtColor(colour, g, cv::COLOR_BGR2GRAY);
            return g;
        }
        const std::vector<uint8_t> pixels = kvtest::cornerTexture(kWidth, kHeight, 7);
        return cv::Mat(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(pixels.data())).clone();
    }();
    return grey;
}

void BM_KeypointExtractor(benchmark::State& state)
{
    const int workers = int(state.range(0));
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
    std::memcpy(image.pixels.data(), grey.data, size_t(grey.cols) * size_t(grey.rows));
    std::vector<bv::KeyPoint> keypoints;
    PixelImage descriptors;
    for (auto _ : state) {
        extractor.detectAndDescribe(image, {}, keypoints, descriptors, nullptr, nullptr);
        benchmark::DoNotOptimize(descriptors.pixels.data());
    }
    state.counters["keypoints"] = double(keypoints.size());
}
BENCHMARK(BM_KeypointExtractor)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvOrbDetectAndCompute(benchmark::State& state)
{
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(kFeatures, kFactor, kLevels);
    const cv::Mat grey = benchFrame();
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        orb->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keypoints"] = double(keypoints.size());
}
BENCHMARK(BM_OpenCvOrbDetectAndCompute)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
