// Epipolar keypoint matching between two posed views of about 2,000 keypoints each (the synthetic
// two-view scene of the tests): the exhaustive, grid and indexed strategies, against OpenCV's
// brute-force k-nearest matching with the ratio test followed by an epipolar-distance filter on
// the same keypoints and descriptors. The indexed strategy searches its descriptors on a pool of
// as many workers as the process may use CPUs (with one CPU, on the caller), as OpenCV's matcher
// splits its queries over its own threads.

#include "base/threads/ThreadPool.h"
#include "slam/geometry/TwoViewMatrices.h"
#include "slam/matching/EpipolarMatching.h"
#include "two_view_scene.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <Eigen/Core>

#include <cmath>
#include <cstring>

namespace {

using bv::slam::KeypointMatchParams;
using bv::slam::KeypointPairMatch;

constexpr int32_t kScenePoints = 1430; // with 30 % distractors, about 2,000 keypoints a view
constexpr float kRatio = 0.8f;
constexpr float kBandPixels = 2.0f;

const two_view_test::TwoViewScene& scene()
{
    static const two_view_test::TwoViewScene s = [] {
        two_view_test::TwoViewOptions o;
        o.pointCount = kScenePoints;
        return two_view_test::TwoViewScene(o);
    }();
    return s;
}

KeypointMatchParams params()
{
    KeypointMatchParams p;
    p.bandFactor = kBandPixels;
    p.ratio = kRatio;
    p.neighbourCount = 4;
    return p;
}

template <typename Strategy>
void runStrategy(benchmark::State& state, Strategy strategy)
{
    const auto& s = scene();
    std::vector<KeypointPairMatch> matches;
    const bv::slam::KeypointExclusion none;
    for (auto _ : state) {
        strategy(params(), *s.a, *s.b, none, none, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["keypoints"] = double(s.a->detectedKeypoints.keypoints.size());
    state.counters["matches"] = double(matches.size());
}

void BM_EpipolarExhaustive(benchmark::State& state)
{
    runStrategy(state, [](auto&&... a) { return bv::slam::matchEpipolarExhaustive(a...); });
}
void BM_EpipolarGrid(benchmark::State& state)
{
    runStrategy(state, [](auto&&... a) { return bv::slam::matchEpipolarGrid(a...); });
}
void BM_EpipolarIndexed(benchmark::State& state)
{
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("epipolar bench", 0);
    runStrategy(state, [&pool](auto&&... a) {
        return bv::slam::matchEpipolarIndexed(a..., pool.get());
    });
    state.counters["workers"] = double(pool->threadCount());
}
BENCHMARK(BM_EpipolarExhaustive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpipolarGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpipolarIndexed)->Unit(benchmark::kMillisecond)->UseRealTime();

cv::Mat descriptorMatrix(const bv::slam::KeypointSet& set)
{
    cv::Mat m(int(set.descriptors.size()), 32, CV_8U);
    for (size_t i = 0; i < set.descriptors.size(); ++i)
        std::memcpy(m.ptr(int(i)), set.descriptors[i].data(), 32);
    return m;
}

void BM_OpenCvRatioThenEpipolarFilter(benchmark::State& state)
{
    const auto& s = scene();
    const cv::Mat da = descriptorMatrix(s.a->detectedKeypoints), db = descriptorMatrix(s.b->detectedKeypoints);
    Eigen::Matrix3d F;
    bv::fundamentalFromPoses(s.a->pose, s.b->pose, s.a->primaryIntrinsics, s.b->primaryIntrinsics, F);
    const auto& ka = s.a->detectedKeypoints.keypoints;
    const auto& kb = s.b->detectedKeypoints.keypoints;
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    size_t kept = 0;
    for (auto _ : state) {
        std::vector<std::vector<cv::DMatch>> knn;
        matcher.knnMatch(da, db, knn, 2);
        kept = 0;
        for (const auto& pair : knn) {
            if (pair.size() < 2 || !(pair[0].distance < kRatio * pair[1].distance))
                continue;
            const auto& p = ka[size_t(pair[0].queryIdx)];
            const auto& q = kb[size_t(pair[0].trainIdx)];
            const Eigen::Vector3d line = F * Eigen::Vector3d(p.x, p.y, 1.0);
            const double distance = std::abs(line.dot(Eigen::Vector3d(q.x, q.y, 1.0))) / line.head<2>().norm();
            kept += distance < kBandPixels * q.levelScale;
        }
        benchmark::DoNotOptimize(kept);
    }
    state.counters["matches"] = double(kept);
}
BENCHMARK(BM_OpenCvRatioThenEpipolarFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
