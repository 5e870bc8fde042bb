// Stored-index matching of 2,000 against 2,000 descriptors (half of them a few bits from a
// partner, the rest random), beside OpenCV's brute-force k-nearest matcher with the ratio test
// and its FLANN LSH matcher on the same descriptors. The index is built outside the timed loop,
// as a keypoint set keeps it. Ours searches on a pool of as many workers as the process may use
// CPUs (with one CPU, on the caller), as OpenCV's matchers split their queries over their threads.

#include "base/threads/ThreadPool.h"
#include "slam/matching/DescriptorIndexMatching.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>

#include <random>
#include <vector>

namespace {

constexpr int kCount = 2000;
constexpr int kMaxFlips = 12;
constexpr float kRatio = 0.8f;
constexpr int32_t kMaxDistance = 50;

struct Sets {
    bv::slam::KeypointSet queries;
    bv::slam::KeypointSet indexed;
    cv::Mat queryRows;
    cv::Mat indexedRows;
};

const Sets& sets()
{
    static const Sets s = [] {
        Sets out;
        std::mt19937 random(23);
        std::uniform_int_distribution<int> flips(0, kMaxFlips);
        std::uniform_int_distribution<int> bit(0, 255);
        for (int i = 0; i < kCount; ++i) {
            bv::slam::Descriptor d;
            for (uint8_t& byte : d)
                byte = uint8_t(random() & 0xFF);
            bv::slam::Descriptor q = d;
            if (i % 2 == 0) {
                for (int f = flips(random); f > 0; --f) {
                    const int b = bit(random);
                    q[size_t(b / 8)] ^= uint8_t(1u << (b % 8));
                }
            } else {
                for (uint8_t& byte : q)
                    byte = uint8_t(random() & 0xFF);
            }
            out.indexed.keypoints.emplace_back(0.0f, 0.0f, 31.0f, 0.0f, 1.0f);
            out.indexed.descriptors.push_back(d);
            out.queries.keypoints.emplace_back(0.0f, 0.0f, 31.0f, 0.0f, 1.0f);
            out.queries.descriptors.push_back(q);
        }
        out.indexed.buildDescriptorIndex(12, 20, 2, true);
        out.queryRows = cv::Mat(kCount, 32, CV_8U, out.queries.descriptors.data()).clone();
        out.indexedRows = cv::Mat(kCount, 32, CV_8U, out.indexed.descriptors.data()).clone();
        return out;
    }();
    return s;
}

void BM_StoredIndexMatching(benchmark::State& state)
{
    const Sets& s = sets();
    bv::slam::IndexMatchParams params;
    params.maxDistance = kMaxDistance;
    params.ratio = kRatio;
    std::vector<bv::slam::KeypointPairMatch> out;
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("index bench", 0);
    for (auto _ : state) {
        bv::slam::matchFramesThroughDescriptorIndex(params, s.queries, s.indexed, out, pool.get());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["matches"] = double(out.size());
    state.counters["workers"] = double(pool->threadCount());
}
BENCHMARK(BM_StoredIndexMatching)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t ratioTest(const std::vector<std::vector<cv::DMatch>>& knn)
{
    size_t kept = 0;
    for (const auto& pair : knn)
        if (!pair.empty() && pair[0].distance <= float(kMaxDistance) &&
            (pair.size() < 2 || pair[0].distance < kRatio * pair[1].distance))
            ++kept;
    return kept;
}

void BM_OpenCvBruteForceKnn(benchmark::State& state)
{
    const Sets& s = sets();
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<std::vector<cv::DMatch>> knn;
    size_t kept = 0;
    for (auto _ : state) {
        matcher.knnMatch(s.queryRows, s.indexedRows, knn, 2);
        kept = ratioTest(knn);
        benchmark::DoNotOptimize(kept);
    }
    state.counters["matches"] = double(kept);
}
BENCHMARK(BM_OpenCvBruteForceKnn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvFlannLsh(benchmark::State& state)
{
    const Sets& s = sets();
    // The matcher trains its index on the first call; the loop times matching only.
    cv::FlannBasedMatcher matcher(cv::makePtr<cv::flann::LshIndexParams>(12, 20, 2),
                                  cv::makePtr<cv::flann::SearchParams>(32));
    matcher.add(std::vector<cv::Mat>{s.indexedRows});
    matcher.train();
    std::vector<std::vector<cv::DMatch>> knn;
    size_t kept = 0;
    for (auto _ : state) {
        matcher.knnMatch(s.queryRows, knn, 2);
        kept = ratioTest(knn);
        benchmark::DoNotOptimize(kept);
    }
    state.counters["matches"] = double(kept);
}
BENCHMARK(BM_OpenCvFlannLsh)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
