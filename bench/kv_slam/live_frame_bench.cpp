// Milliseconds per recorded TUM freiburg1_rpy frame for the live-frame creation and assembly
// (camera set-up 0: pooled frame, pose prior, gravity, the binary-feature extractor's keypoints,
// the registered depth sampled at them and the point grid), beside the extractor's own time and
// OpenCV ORB's detect-and-compute on the same frame (2,000 keypoints, 8 levels of factor 1.2).
// Skipped when the shared data is absent.

#include "features/extractor/KeypointExtractor.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/TumStretch.h"
#include "slam/frontend/LiveFrameCreation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <cstring>
#include <memory>

namespace {

// One fixed frame of the stretch, loaded by all three benchmarks so that their times can be
// compared.
constexpr size_t kTumFrame = 60;
// These three limits go to both the project's extractor and OpenCV's ORB. With eight levels of
// factor 1.2 the coarsest is reduced by 1.2^7, about 3.6, which turns 640 × 480 into roughly 179 ×
// 134.
constexpr int kFeatures = 2000;
constexpr float kFactor = 1.2f;
constexpr int kLevels = 8;
constexpr uint8_t kInstantTimingKind = 4;

struct TumSample {
    std::shared_ptr<ColorFrameData> colour;
    std::shared_ptr<DepthFrameData> depth;
};

// Fills the sample step by step and returns false at the first piece that cannot be opened or
// read. The sample may then be partly filled, so callers use it only after a true result.
bool loadSample(TumSample& sample)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
        return false;
    sample.colour = ColorFrameData::create();
    // The planes must exist before the intensity is loaded, because the loader writes into the
    // shared image of this frame.
    sample.colour->allocatePlanes(640, 480);
    if (!stretch.loadIntensity(kTumFrame, *sample.colour->sharedImage()))
        return false;
    ImageMetadata metadata;
    metadata.intrinsics = kvtest::TumStretch::intrinsics();
    metadata.cameraKind = kInstantTimingKind;
    metadata.timestamp = stretch.frame(kTumFrame).colourTime;
    sample.colour->setMetadata(metadata);
    sample.depth = std::make_shared<DepthFrameData>();
    if (!stretch.loadDepth(kTumFrame, sample.depth->millimeterImage))
        return false;
    // The depth is registered to the colour image, so both carry the same intrinsics, and the
    // recorded ones are set equal to them.
    sample.depth->metadata.intrinsics = kvtest::TumStretch::intrinsics();
    sample.depth->metadata.recordedIntrinsics = sample.depth->metadata.intrinsics;
    // Identity pose: no translation, and a quaternion whose w of 1 stands last. The depth frame
    // thus has no offset from the colour frame.
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    sample.depth->metadata.setReference(kInstantTimingKind, atColour, true);
    return true;
}

bv::KeypointExtractor::Settings extractorSettings()
{
    bv::KeypointExtractor::Settings s;
    s.maxFeatures = kFeatures;
    s.scaleFactor = kFactor;
    s.levels = kLevels;
    return s;
}

// Times the whole creation path, extraction included. Subtracting the time of
// BM_ExtractorOnTheSameFrame gives an estimate of what the frame assembly and depth sampling add.
void BM_LiveFrameCreationAndAssembly(benchmark::State& state)
{
    TumSample sample;
    if (!loadSample(sample)) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    // Declared before the world, so it is destroyed after it and outlives any use the world makes
    // of it.
    bv::SparseConfig config;
    config.depthSamplingMode = 1;
    bv::slam::World world(config);
    world.trackedFeatureKinds = 1;
    world.keypointExtractor = kvslam::keypointDetectorOf(
        std::make_shared<bv::KeypointExtractor>(extractorSettings(), nullptr));
    // The input is set once and every iteration creates a live frame from the same two images, so
    // feature detection has the same work each time.
    world.frameInput.colorFrame = sample.colour;
    world.frameInput.primaryFrame = sample.depth;
    world.frameInput.gravity = {0.0f, -9.81f, 0.0f};
    for (auto _ : state) {
        bv::slam::createLiveFrame(config, &world);
        benchmark::DoNotOptimize(world.liveFrameSlot->frame->detectedKeypoints.depths.data());
    }
    // Read after the loop from the slot of the last live frame, which the loop has filled by then.
    state.counters["keypoints"] =
        double(world.liveFrameSlot->frame->detectedKeypoints.keypoints.size());
}
// Wall time, because by default the library counts only the CPU time of the main thread and would
// miss work done on others.
BENCHMARK(BM_LiveFrameCreationAndAssembly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractorOnTheSameFrame(benchmark::State& state)
{
    TumSample sample;
    if (!loadSample(sample)) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    const bv::KeypointExtractor extractor(extractorSettings(), nullptr);
    const std::shared_ptr<CameraImage> image = sample.colour->sharedImage();
    // The output containers live outside the loop, so later iterations can reuse their memory, as
    // the ORB benchmark does with its own.
    std::vector<bv::KeyPoint> keypoints;
    PixelImage descriptors;
    for (auto _ : state) {
        extractor.detectAndDescribe(*image, {}, keypoints, descriptors, nullptr, nullptr);
        benchmark::DoNotOptimize(descriptors.pixels.data());
    }
    state.counters["keypoints"] = double(keypoints.size());
}
BENCHMARK(BM_ExtractorOnTheSameFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvOrbOnTheSameFrame(benchmark::State& state)
{
    TumSample sample;
    if (!loadSample(sample)) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    const std::shared_ptr<CameraImage> image = sample.colour->sharedImage();
    cv::Mat grey(image->height, image->width, CV_8UC1);
    // Copied row by row because the source rows are stride bytes apart, which may exceed the
    // width; only the first width bytes of each are pixels. The copy is made before the loop and
    // does not count towards ORB's time.
    for (int y = 0; y < image->height; ++y)
        std::memcpy(grey.ptr(y), image->pixels.data() + y * image->stride, size_t(image->width));
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(kFeatures, kFactor, kLevels);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        // An empty mask lets ORB search the whole image.
        orb->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keypoints"] = double(keypoints.size());
}
BENCHMARK(BM_OpenCvOrbOnTheSameFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
