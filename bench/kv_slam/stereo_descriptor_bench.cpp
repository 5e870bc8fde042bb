// Stereo partners by descriptor for 1,000 keypoints per camera of a rectified 640 x 480 pair:
// our matcher (row band, side, octave and orientation tests before each Hamming distance,
// distance limit and ratio) against OpenCV's brute-force Hamming matcher restricted to the same
// row band by a mask, on the same descriptors, with the same ratio test on its two nearest.

#include "slam/matching/StereoKeypointMatching.h"
#include "slam/records/FrameImageData.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace stereo_descriptor_bench {

// A scene built once holds the same keypoints and descriptors in two forms, a record for the
// library's matcher and matrices with a candidate mask for OpenCV. Each second keypoint is a
// shifted copy of a first one with a few descriptor bits flipped, and the second list is shuffled
// so that equal indices say nothing about a pair. Both benchmarks read this scene without changing
// it and report how many matches they accept, which shows whether they do comparable work.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kKeypoints = 1000;
constexpr float kBand = 1.959591f; // row band at level scale 1, pixels

// Row i of the first matrix belongs to keypoint i, and row j of the second to secondary keypoint j
// in shuffled order. A change to the order of one list has to be made in its matrix and in the
// mask as well.
struct DescriptorScene {
    bv::slam::FrameImageData record;
    cv::Mat first, second; // descriptor rows
    cv::Mat mask;          // second × first candidates inside the row band, left of the first

    DescriptorScene()
    {
        std::mt19937 random(11);
        // Columns start at 60 and the shift stays below 50, so a partner never falls left of
        // column 10.
        std::uniform_real_distribution<float> x(60, kWidth - 10), y(4, kHeight - 4), disparity(2, 50);
        // The bytes are drawn as int because the standard does not allow uint8_t as the type of
        // this distribution.
        std::uniform_int_distribution<int> byte(0, 255), bit(0, 255), flips(0, 8);
        record.cameraKind = 2;
        record.primaryIntrinsics = KV::Intrinsics(kWidth, kHeight, 500, 500, 320, 240, 0, 0, 0, 0, 0);
        record.secondaryIntrinsics = record.primaryIntrinsics;
        record.secondaryFromPrimary = Pose3d::identity();
        record.secondaryFromPrimary.m[9] = -0.1;
        record.secondaryExtrinsics = {-0.1f, 0, 0, 0, 0, 0, 1};
        bv::slam::KeypointSet& set = record.detectedKeypoints;
        std::vector<bv::KeyPoint> partners;
        std::vector<bv::slam::Descriptor> partnerDescriptors;
        for (int i = 0; i < kKeypoints; ++i) {
            bv::KeyPoint k(x(random), y(random), 7.0f, 0.0f, 1.0f);
            // The partner copies octave, scale and angle, so true pairs agree exactly in them and
            // only the descriptor and the column differ.
            k.octave = 0;
            k.levelScale = 1.0f;
            k.angle = 30.0f;
            bv::slam::Descriptor d;
            for (uint8_t& b : d)
                b = uint8_t(byte(random));
            set.keypoints.push_back(k);
            set.descriptors.push_back(d);
            bv::KeyPoint p = k;
            p.x -= disparity(random);
            // At most 8 of the 256 bits change, while two unrelated random descriptors differ in
            // about 128. A bit drawn twice flips back, so the distance can be less than the number
            // of flips. Bit 77, for example, is bit 5 of byte 9.
            for (int f = flips(random); f > 0; --f) {
                const int b = bit(random);
                d[size_t(b / 8)] ^= uint8_t(1u << (b % 8));
            }
            partners.push_back(p);
            partnerDescriptors.push_back(d);
        }
        std::vector<size_t> order(partners.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::shuffle(order.begin(), order.end(), random);
        // Keypoints and descriptors are taken in the same order, otherwise a descriptor would
        // describe another keypoint.
        for (size_t j : order) {
            set.secondaryKeypoints.push_back(partners[j]);
            set.secondaryDescriptors.push_back(partnerDescriptors[j]);
        }
        // 32 columns of one byte hold the 256 bits of a descriptor.
        first.create(kKeypoints, 32, CV_8U);
        second.create(kKeypoints, 32, CV_8U);
        mask = cv::Mat::zeros(kKeypoints, kKeypoints, CV_8U);
        for (int i = 0; i < kKeypoints; ++i) {
            std::copy(set.descriptors[size_t(i)].begin(), set.descriptors[size_t(i)].end(), first.ptr<uint8_t>(i));
            std::copy(set.secondaryDescriptors[size_t(i)].begin(), set.secondaryDescriptors[size_t(i)].end(),
                      second.ptr<uint8_t>(i));
        }
        for (int i = 0; i < kKeypoints; ++i) {
            const bv::KeyPoint& l = set.keypoints[size_t(i)];
            for (int j = 0; j < kKeypoints; ++j) {
                const bv::KeyPoint& r = set.secondaryKeypoints[size_t(j)];
                // Mask rows stand for first keypoints and columns for second ones, as knnMatch
                // expects for query and train. With the first at row 100, a partner at row 101.9
                // is a candidate and one at 102 is not.
                if (r.x <= l.x && std::fabs(l.y - r.y) <= kBand)
                    mask.at<uint8_t>(i, j) = 1;
            }
        }
    }
};

// The scene is built on the first call and shared afterwards. The benchmarks fetch it before their
// loops, so the million mask tests are not timed.
const DescriptorScene& scene()
{
    static const DescriptorScene s;
    return s;
}

void BM_StereoDescriptorMatching(benchmark::State& state)
{
    const DescriptorScene& s = scene();
    const bv::slam::StereoDescriptorMatchParams params;
    std::vector<bv::slam::KeypointPairMatch> matches;
    for (auto _ : state) {
        // Without this, matches could pile up from pass to pass and the counter would not describe
        // a single pass.
        matches.clear();
        bv::slam::matchStereoDescriptors(params, s.record, true, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_StereoDescriptorMatching)->Unit(benchmark::kMillisecond);

void BM_OpenCvBruteForceHammingInRowBand(benchmark::State& state)
{
    const DescriptorScene& s = scene();
    const cv::Ptr<cv::BFMatcher> matcher = cv::BFMatcher::create(cv::NORM_HAMMING);
    std::vector<std::vector<cv::DMatch>> knn;
    int64_t accepted = 0;
    for (auto _ : state) {
        knn.clear();
        matcher->knnMatch(s.first, s.second, knn, 2, s.mask);
        int64_t kept = 0;
        // An entry is empty when the mask leaves no candidate, and a lone candidate has no rival
        // for the ratio test. Distances 8 and 100 pass, since 8 < 85; 60 and 70 fail, since 60 is
        // not below 59.5.
        for (const std::vector<cv::DMatch>& pair : knn)
            if (!pair.empty() && pair[0].distance <= 70 &&
                (pair.size() < 2 || pair[0].distance < 0.85f * pair[1].distance))
                ++kept;
        accepted = kept;
        benchmark::DoNotOptimize(knn.data());
    }
    state.counters["matches"] = benchmark::Counter(double(accepted));
}
BENCHMARK(BM_OpenCvBruteForceHammingInRowBand)->Unit(benchmark::kMillisecond);

} // namespace stereo_descriptor_bench
