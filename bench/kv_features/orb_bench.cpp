// ORB on a 640 × 480 textured image (1000 features, scale 1.2, 8 levels): our pyramid extractor
// (centroid and gravity orientation, with and without the quadtree) beside OpenCV's ORB with the
// same parameters, in one run; the quadtree extractor also with its levels on a pool of two
// workers besides the caller (the sparse tracker's World pool).

#include "base/threads/ThreadPool.h"
#include "features/orb/OrbFeatureExtractor.h"
#include "frames/images/CameraImage.h"
#include "kvtest/SyntheticImages.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Extracts keypoints and descriptors from one synthetic image again and again, with our extractor
// in four configurations and with OpenCV's ORB. benchImage creates the image on first use and
// returns the same object from then on, so the runs see identical pixels. runOurs turns its flags
// into extractor parameters, keeps the extractor and its outputs alive across iterations and
// reports the keypoint count of the last one; BM_OpenCvOrb does the same for cv::ORB.
constexpr int kBenchWidth = 640;
constexpr int kBenchHeight = 480;
constexpr int kBenchFeatures = 1000;

const CameraImage& benchImage()
{
    static CameraImage image = [] {
        CameraImage i;
        const std::vector<uint8_t> pixels = kvtest::cornerTexture(kBenchWidth, kBenchHeight, 7);
        i.allocate8bit(kBenchWidth, kBenchHeight);
        std::memcpy(i.pixels.data(), pixels.data(), pixels.size());
        i.metadata.intrinsics = KV::Intrinsics(kBenchWidth, kBenchHeight, 500, 500, 320, 240,
                                               0, 0, 0, 0, 0);
        return i;
    }();
    return image;
}

constexpr int kBenchPoolWorkers = 2;

void runOurs(benchmark::State& state, bool quadtree, bool gravity, bool onPool = false)
{
    bv::OrbFeatureExtractor::Parameters p;
    // Scale factor and level count are not set here, so the match with the 1.2 and 8 given to
    // cv::ORB rests on the defaults of Parameters.
    p.nfeatures = kBenchFeatures;
    p.useQuadtree = quadtree;
    p.quadtreeCapacity = 2;
    p.quadtreeDepth = 6;
    p.perKeypointGravity = gravity;
    // The extractor gets a raw pointer, null when no pool is wanted. The pool is declared before
    // the extractor and so is destroyed after it, which keeps that pointer valid; keep this order.
    const bv::ThreadPool::Ptr pool =
        onPool ? bv::ThreadPool::create("orb bench", kBenchPoolWorkers) : bv::ThreadPool::Ptr();
    const bv::OrbFeatureExtractor orb(p, pool.get());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The gravity argument is passed in both cases; runs without gravity orientation hand over
    // NaNs, so no usable direction can slip in.
    const BVVector3<float> g = gravity ? BVVector3<float>{0.1f, 0.95f, 0.2f}
                                       : BVVector3<float>{nan, nan, nan};
    std::vector<bv::KeyPoint> keypoints;
    CameraImage descriptors;
    for (auto _ : state) {
        orb.detectAndCompute(benchImage(), keypoints, descriptors, g);
        benchmark::DoNotOptimize(descriptors.pixels.data());
    }
    state.counters["keypoints"] = double(keypoints.size());
}

void BM_OrbFeatureExtractor(benchmark::State& state) { runOurs(state, false, false); }
void BM_OrbFeatureExtractorQuadtree(benchmark::State& state) { runOurs(state, true, false); }
void BM_OrbFeatureExtractorQuadtreeOnPool(benchmark::State& state)
{
    runOurs(state, true, false, true);
}
void BM_OrbFeatureExtractorPerKeypointGravity(benchmark::State& state)
{
    runOurs(state, false, true);
}

void BM_OpenCvOrb(benchmark::State& state)
{
    const CameraImage& image = benchImage();
    // A header over the pixels of the CameraImage, not a copy. The cast is needed because this
    // constructor takes a non-const pointer; ORB just reads its input, and the static image
    // outlives the header.
    const cv::Mat pixels(image.height, image.width, CV_8UC1,
                         const_cast<uint8_t*>(image.pixels.data()), size_t(image.stride));
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(kBenchFeatures, 1.2f, 8);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        // noArray stands for no mask, so the whole image is searched.
        orb->detectAndCompute(pixels, cv::noArray(), keypoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keypoints"] = double(keypoints.size());
}

BENCHMARK(BM_OrbFeatureExtractor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrbFeatureExtractorQuadtree)->Unit(benchmark::kMillisecond);
// Wall-clock time, because the default CPU time covers the calling thread alone and would leave
// out the work done by the pool's threads.
BENCHMARK(BM_OrbFeatureExtractorQuadtreeOnPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrbFeatureExtractorPerKeypointGravity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvOrb)->Unit(benchmark::kMillisecond);

} // namespace
