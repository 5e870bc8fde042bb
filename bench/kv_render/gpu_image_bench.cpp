// GPU image work on this machine's OpenGL (llvmpipe without a GPU), side by side with the CPU:
// binomial blur and corner detection of a 640 x 480 image (upload, filters, read-back) against
// OpenCV's sepFilter2D and FAST; rectification of four 640 x 480 fisheye cameras with read-back
// through the GL rectifier against the CPU warp of WarpGridRectifier.

#include "calibration/preprocess/GpuRectifier.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/processing/GLFeatureStage.h"
#include "render/processing/GpuImageRectifier.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace {

// Times each image operation as its own benchmark on synthetic input, with the GPU and CPU
// versions given the same pixels. testImage paints the images and fisheyeCamera builds the camera
// model, both before the timed loop starts. The GPU benchmarks hold a BenchContext for their whole
// run and skip themselves when it is not ready; the CPU ones need no context. The combined corner
// benchmarks report how many corners they found, so speed can be read beside the amount of detail
// detected.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kCameras = 4;
constexpr int kCornerThreshold = 20;

// Owns a hidden GL context and keeps it current for its lifetime. Declare it before any object
// that uses GL: locals are destroyed in reverse order, so the pipeline or rectifier then goes
// while the context is still current.
class BenchContext
{
public:
    BenchContext() : m_context(bv::createSharedGLContext(nullptr))
    {
        m_ready = m_context && bv::makeGLContextCurrent(m_context);
    }
    ~BenchContext()
    {
        // The context is unbound from this thread before it is destroyed.
        bv::makeGLContextCurrent(nullptr);
        bv::destroyGLContext(m_context);
    }
    bool ready() const { return m_ready; }

private:
    bv::OpenGLContextWrapper* m_context;
    bool m_ready = false;
};

// Bright 12 x 12 squares every 32 pixels on a shaded background: each square has four corners.
std::shared_ptr<CameraImage> testImage(int seed)
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Each seed step moves the squares 4 pixels to the left. With seed 1 a square covers x
            // = 28 to 39, and the one at the left edge is cut to x = 0 to 7.
            const bool square = (x + 4 * seed) % 32 < 12 && y % 32 < 12;
            // The shade stays between 20 and 60, so a square at 200 stands out by at least 140
            // grey levels, far above kCornerThreshold, and the value always fits a byte.
            const double shade = 40.0 + 20.0 * std::sin(0.01 * x + seed) * std::cos(0.013 * y);
            image->pixels.data()[y * image->stride + x] = uint8_t(std::lround(square ? 200.0 : shade));
        }
    return image;
}

std::shared_ptr<RectifiedCameraModel> fisheyeCamera()
{
    auto model = std::make_shared<RectifiedCameraModel>();
    KV::KBIntrinsics fisheye;
    fisheye.setKBIntrinsics(250.0f, 250.0f, 320.0f, 240.0f, 0.02f, -0.01f, 0.003f, -0.0005f, kWidth, kHeight);
    // The target has no distortion and a shorter focal length than the fisheye: 320 / 175 is about
    // 1.83, so the rectified view reaches about 61 degrees to either side.
    const KV::Intrinsics target(kWidth, kHeight, 175.0f, 175.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    buildWarpGrid(*model, RectifiedCameraModel::kGridSize, RectifiedCameraModel::kGridSize, fisheye, target);
    const float pose[7] = {0, 0, 0, 0, 0, 0, 1};
    std::copy(pose, pose + 7, model->pose);
    return model;
}

void BM_GpuBlurAndCorners(benchmark::State& state)
{
    BenchContext context;
    if (!context.ready()) {
        state.SkipWithError("no OpenGL");
        return;
    }
    // Built outside the loop, so its set-up cost is not part of the measured time.
    bv::GpuCornerPipeline pipeline(kWidth, kHeight);
    const auto image = testImage(1);
    std::vector<float> corners;
    for (auto _ : state) {
        // Emptied each round, so the count taken after the loop cannot include corners of earlier
        // rounds.
        corners.clear();
        pipeline.run(*image, kCornerThreshold, corners);
        benchmark::DoNotOptimize(corners.data());
    }
    // A corner takes three floats in the list, so 900 floats count as 300 corners.
    state.counters["corners"] = double(corners.size() / 3);
}
BENCHMARK(BM_GpuBlurAndCorners)->Unit(benchmark::kMillisecond);

void BM_CpuSepFilter2DAndFast(benchmark::State& state)
{
    const auto image = testImage(1);
    // The Mat wraps the image's pixels without copying, so image must outlive it. No step is
    // given, which means rows are read as kWidth bytes apart.
    const cv::Mat source(kHeight, kWidth, CV_8U, image->pixels.data());
    // The taps sum to 16/16 = 1, so flat areas keep their brightness.
    const float taps[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
    const cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(taps));
    cv::Mat blurred;
    std::vector<cv::KeyPoint> keypoints;
    for (auto _ : state) {
        // The same taps run along rows and then columns, giving a 5 x 5 blur; the replicated
        // border repeats the edge pixels outwards.
        cv::sepFilter2D(source, blurred, CV_8U, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
        keypoints.clear();
        cv::FAST(blurred, keypoints, kCornerThreshold, true);
        benchmark::DoNotOptimize(keypoints.data());
    }
    state.counters["corners"] = double(keypoints.size());
}
BENCHMARK(BM_CpuSepFilter2DAndFast)->Unit(benchmark::kMillisecond);

// The blur alone, to show its share of the combined CPU time.
void BM_CpuSepFilter2D(benchmark::State& state)
{
    const auto image = testImage(1);
    const cv::Mat source(kHeight, kWidth, CV_8U, image->pixels.data());
    const float taps[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
    const cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(taps));
    cv::Mat blurred;
    for (auto _ : state) {
        cv::sepFilter2D(source, blurred, CV_8U, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(blurred.data);
    }
}
BENCHMARK(BM_CpuSepFilter2D)->Unit(benchmark::kMillisecond);

// Detection alone, on the unblurred image. Its corner set can differ from the combined
// benchmark's, so the two separate times need not add up to the combined one.
void BM_CpuFast(benchmark::State& state)
{
    const auto image = testImage(1);
    const cv::Mat source(kHeight, kWidth, CV_8U, image->pixels.data());
    std::vector<cv::KeyPoint> keypoints;
    for (auto _ : state) {
        keypoints.clear();
        cv::FAST(source, keypoints, kCornerThreshold, true);
        benchmark::DoNotOptimize(keypoints.data());
    }
}
BENCHMARK(BM_CpuFast)->Unit(benchmark::kMillisecond);

void BM_GpuRectifyFourCamerasWithReadBack(benchmark::State& state)
{
    BenchContext context;
    if (!context.ready()) {
        state.SkipWithError("no OpenGL");
        return;
    }
    // fisheyeCamera runs once and all four entries are filled from that one result, so the cameras
    // are identical and just the images differ.
    const RectifiedCameraModels cameras(kCameras, fisheyeCamera());
    bv::GpuImageRectifier rectifier(cameras, GpuRectifierParameters());
    std::vector<std::shared_ptr<CameraImage>> sources;
    for (int i = 0; i < kCameras; ++i)
        sources.push_back(testImage(i));
    bv::MultiCameraColorFrame frame;
    for (auto _ : state) {
        GpuRectifier::Output output = rectifier.process(frame, sources);
        // An output image can carry a callback to run before its pixels are read. Calling it here
        // puts the read-back inside the timed loop; null images and images without a callback are
        // passed over.
        for (const auto& image : output)
            if (image && image->preReadCallback)
                image->preReadCallback();
        benchmark::DoNotOptimize(output.data());
    }
}
BENCHMARK(BM_GpuRectifyFourCamerasWithReadBack)->Unit(benchmark::kMillisecond);

// Takes the same cameras, parameters and source images as the GPU benchmark, but needs no GL
// context and calls no read-back callback.
void BM_CpuWarpGridRectifyFourCameras(benchmark::State& state)
{
    const RectifiedCameraModels cameras(kCameras, fisheyeCamera());
    WarpGridRectifier rectifier(cameras, GpuRectifierParameters());
    std::vector<std::shared_ptr<CameraImage>> sources;
    for (int i = 0; i < kCameras; ++i)
        sources.push_back(testImage(i));
    bv::MultiCameraColorFrame frame;
    for (auto _ : state) {
        GpuRectifier::Output output = rectifier.process(frame, sources);
        benchmark::DoNotOptimize(output.data());
    }
}
BENCHMARK(BM_CpuWarpGridRectifyFourCameras)->Unit(benchmark::kMillisecond);

} // namespace
