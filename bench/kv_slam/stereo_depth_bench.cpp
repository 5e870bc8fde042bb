// Stereo keypoint depths: 1,000 matched keypoints of a rectified pair (5 cm baseline, depths 1 to
// 5 m) triangulated by each configured method, against OpenCV's cv::triangulatePoints on the same
// pixel pairs with the same projection matrices.

#include "slam/records/FrameImageData.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/StereoKeypointDepths.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace stereo_depth_bench {

// Both benchmarks start from the same seeded record, in which each second keypoint is computed
// from a known depth. The library call takes the record as it is and writes depths into it. For
// OpenCV the same pixels are first copied into matrices, and the projection matrices repeat the
// focal length, centre and baseline of the record. Both report keypoints per second, so the rates
// compare directly.
constexpr int kKeypoints = 1000;
constexpr double kBaseline = 0.05; // metres
constexpr float kFocal = 500.0f;

KV::Intrinsics pinhole()
{
    return KV::Intrinsics(640, 480, kFocal, kFocal, 320, 240, 0, 0, 0, 0, 0);
}

// The record with its matched pairs: camera 2 sits kBaseline to the right of camera 1.
bv::slam::FrameImageData stereoRecord()
{
    bv::slam::FrameImageData record;
    record.cameraKind = 2;
    record.primaryIntrinsics = pinhole();
    record.secondaryIntrinsics = pinhole();
    record.secondaryFromPrimary = Pose3d::identity();
    // A camera placed to the right sees points shifted to the left, hence the minus sign: x in
    // camera 2 is x in camera 1 less the baseline.
    record.secondaryFromPrimary.m[9] = -kBaseline;
    // The fixed seed makes each call return the same keypoints, so both benchmarks triangulate
    // equal input.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> column(20, 620), row(20, 460), depth(1.0f, 5.0f);
    for (int i = 0; i < kKeypoints; ++i) {
        const float x = column(random);
        const float y = row(random);
        const float z = depth(random);
        record.detectedKeypoints.keypoints.emplace_back(x, y, 7.0f, 0.0f, 1.0f);
        // The shift is focal length times baseline over depth, 500 * 0.05 / z: 25 pixels at 1 m,
        // 10 at 2.5 m, 5 at 5 m. The row stays the same because the pair is rectified, and equal
        // indices in the two lists form a pair.
        record.detectedKeypoints.secondaryKeypoints.emplace_back(
            x - kFocal * float(kBaseline) / z, y, 7.0f, 0.0f, 1.0f);
    }
    return record;
}

void BM_StereoKeypointDepths(benchmark::State& state)
{
    bv::SparseConfig config;
    config.option1028 = int32_t(state.range(0));
    bv::slam::FrameImageData record = stereoRecord();
    for (auto _ : state) {
        // Each pass starts from an empty list, so the count after the loop reflects the last pass
        // alone.
        record.detectedKeypoints.depths.clear();
        bv::slam::triangulateStereoFrame(config, record);
        benchmark::DoNotOptimize(record.detectedKeypoints.depths.data());
    }
    size_t found = 0;
    // Entries that are NaN or infinite are left out of the count.
    for (double d : record.detectedKeypoints.depths)
        found += std::isfinite(d) ? 1 : 0;
    state.counters["depths"] = double(found);
    state.SetItemsProcessed(state.iterations() * kKeypoints);
}
BENCHMARK(BM_StereoKeypointDepths)->Arg(0)->Arg(1)->Arg(2)->ArgName("method");

void BM_OpenCvTriangulatePoints(benchmark::State& state)
{
    const bv::slam::FrameImageData record = stereoRecord();
    const cv::Matx33d k(kFocal, 0, 320, 0, kFocal, 240, 0, 0, 1);
    const cv::Matx34d first = k * cv::Matx34d(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0);
    // The last column becomes 500 * -0.05 = -25 in the first row, so a point at depth z moves by
    // -25 / z pixels, the same shift the record was built with.
    const cv::Matx34d second = k * cv::Matx34d(1, 0, 0, -kBaseline, 0, 1, 0, 0, 0, 0, 1, 0);
    // One column per keypoint, x in row 0 and y in row 1, filled before the timing starts.
    cv::Mat a(2, kKeypoints, CV_64F), b(2, kKeypoints, CV_64F);
    for (int i = 0; i < kKeypoints; ++i) {
        a.at<double>(0, i) = record.detectedKeypoints.keypoints[size_t(i)].x;
        a.at<double>(1, i) = record.detectedKeypoints.keypoints[size_t(i)].y;
        b.at<double>(0, i) = record.detectedKeypoints.secondaryKeypoints[size_t(i)].x;
        b.at<double>(1, i) = record.detectedKeypoints.secondaryKeypoints[size_t(i)].y;
    }
    cv::Mat points;
    std::vector<double> depths(kKeypoints);
    for (auto _ : state) {
        cv::triangulatePoints(first, second, a, b, points);
        // The result is homogeneous, so depth is the third row over the fourth. The output has the
        // element type of the input, which makes reading it as double correct. The division is
        // timed so that this side also ends with finished depths.
        for (int i = 0; i < kKeypoints; ++i)
            depths[size_t(i)] = points.at<double>(2, i) / points.at<double>(3, i);
        benchmark::DoNotOptimize(depths.data());
    }
    state.SetItemsProcessed(state.iterations() * kKeypoints);
}
BENCHMARK(BM_OpenCvTriangulatePoints);

} // namespace stereo_depth_bench
