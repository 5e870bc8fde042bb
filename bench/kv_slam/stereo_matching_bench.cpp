// Stereo block matching of 1,000 keypoints on a 640 x 480 pair: the 7 x 3 fast path against the
// general path (one thread and a worker pool), beside OpenCV's block matcher over the whole frame.

#include "base/threads/ThreadPool.h"
#include "frames/images/CameraImage.h"
#include "slam/matching/StereoKeypointMatching.h"
#include "slam/records/FrameImageData.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <memory>
#include <random>

namespace {

// The three benchmarks share one scene whose images are two crops of a single random texture, 17
// columns apart, so the right disparity is the same everywhere. The fast and general matchers read
// copies of these images from the record and handle just the listed keypoints. OpenCV reads the
// matrices and computes the whole frame, so its time is not a cost per keypoint.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kDisparity = 17;
constexpr int kKeypoints = 1000;

struct StereoScene {
    bv::slam::FrameImageData record;
    cv::Mat first, second;

    StereoScene()
    {
        std::mt19937 random(1);
        std::uniform_int_distribution<int> byte(0, 255);
        first.create(kHeight, kWidth, CV_8U);
        second.create(kHeight, kWidth, CV_8U);
        // The texture is 17 columns wider than an image, so the second crop, starting at column
        // 17, still has its full width of 640.
        cv::Mat texture(kHeight, kWidth + kDisparity, CV_8U);
        for (int y = 0; y < texture.rows; ++y)
            for (int x = 0; x < texture.cols; ++x)
                texture.at<uint8_t>(y, x) = uint8_t(byte(random));
        texture(cv::Rect(0, 0, kWidth, kHeight)).copyTo(first);
        // Column x here shows texture column x + 17, so what the first image has at column 100
        // appears at column 83.
        texture(cv::Rect(kDisparity, 0, kWidth, kHeight)).copyTo(second);
        record.cameraKind = 2;
        // Focal length 170 times the baseline of 0.1 gives 17, so the built-in disparity
        // corresponds to a depth of 1 and agrees with the geometry of the record.
        record.primaryIntrinsics = KV::Intrinsics(kWidth, kHeight, 170, 170, 320, 240, 0, 0, 0, 0, 0);
        record.secondaryIntrinsics = record.primaryIntrinsics;
        Pose3d rig = Pose3d::identity();
        rig.m[9] = -0.1;
        record.secondaryFromPrimary = rig;
        record.secondaryExtrinsics = {-0.1f, 0, 0, 0, 0, 0, 1};
        record.primaryImage = imageOf(first);
        record.secondaryImage = imageOf(second);
        // The left margin of 40 keeps the partner column at 23 or more, inside the second image.
        std::uniform_real_distribution<float> x(40, kWidth - 10), y(4, kHeight - 4);
        for (int i = 0; i < kKeypoints; ++i)
            record.detectedKeypoints.keypoints.emplace_back(x(random), y(random), 7.0f, 0.0f, 1.0f);
    }

    // Expects one byte per pixel. Rows are copied one at a time because the stride of the target
    // may be larger than its width.
    static std::shared_ptr<CameraImage> imageOf(const cv::Mat& m)
    {
        auto image = std::make_shared<CameraImage>();
        image->allocate8bit(m.cols, m.rows);
        for (int y = 0; y < m.rows; ++y)
            std::copy(m.ptr<uint8_t>(y), m.ptr<uint8_t>(y) + m.cols, image->pixels.data() + y * image->stride);
        return image;
    }
};

// Built on the first call; later calls return the same object.
const StereoScene& scene()
{
    static const StereoScene s;
    return s;
}

void BM_StereoBlockMatchFast(benchmark::State& state)
{
    std::vector<float> disparities;
    bv::slam::StereoBlockMatchParams params;
    // The benchmark argument selects the subpixel steps, so 0 and 2 are timed as separate runs.
    params.subpixelSteps = int32_t(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(bv::slam::blockMatchStereoFast(params, scene().record, disparities));
}
BENCHMARK(BM_StereoBlockMatchFast)->Arg(0)->Arg(2);

void BM_StereoBlockMatchGeneral(benchmark::State& state)
{
    std::vector<float> disparities;
    bv::slam::StereoBlockMatchParams params;
    auto pool = bv::ThreadPool::create("stereo bench", int(state.range(0)));
    // With argument 1 the matcher gets no pool and stays on the calling thread. The pool has to
    // outlive the loop, as only a raw pointer is passed on.
    bv::ThreadPool* workers = state.range(0) > 1 ? pool.get() : nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(bv::slam::blockMatchStereoGeneral(params, scene().record, disparities, workers));
}
// Wall time is what counts here, since the CPU time of the calling thread would leave out the work
// of the pool.
BENCHMARK(BM_StereoBlockMatchGeneral)->Arg(1)->Arg(2)->UseRealTime();

void BM_OpenCvStereoBMWholeFrame(benchmark::State& state)
{
    // A search range of 32 disparities covers the true 17, with blocks 7 pixels wide.
    auto matcher = cv::StereoBM::create(32, 7);
    cv::Mat disparity;
    for (auto _ : state) {
        matcher->compute(scene().first, scene().second, disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
}
BENCHMARK(BM_OpenCvStereoBMWholeFrame);

} // namespace
