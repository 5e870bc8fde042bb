// A SLAM frame per input: taking a 640 × 480 stereo frame with 2,000 keypoints from the World's
// pool and giving it back, against constructing and destroying one each time. Both fill the two
// images and the keypoint set the way feature preparation does; the pooled frame reuses the
// buffers it kept from its last use. And the World's own path for a three-camera rig: a leased
// frame set up from the rig, given keypoints per camera record and released (reset on release),
// against a new frame each time.
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/images/CameraImage.h"
#include "slam/records/FrameLease.h"
#include "slam/records/Frame.h"
#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"

#include <KV/MultiCameraColorFrame.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kKeypoints = 2000;
constexpr int kStereoKind = 2;

void fillImage(std::shared_ptr<CameraImage>& image, uint8_t value)
{
    if (!image)
        image = std::make_shared<CameraImage>();
    image->allocate8bit(kWidth, kHeight); // keeps the buffer of an image of this size
    std::memset(image->pixels.data(), value, size_t(kWidth) * kHeight);
}

void fillFrame(bv::slam::Frame& frame)
{
    frame.cameraKind = kStereoKind;
    fillImage(frame.primaryImage, 1);
    fillImage(frame.secondaryImage, 2);
    bv::slam::KeypointSet& set = frame.detectedKeypoints;
    set.clear(); // keeps capacity
    for (int i = 0; i < kKeypoints; ++i) {
        const float x = float(i % kWidth), y = float(i / kWidth);
        set.keypoints.emplace_back(x, y, 31.0f, 0.0f, 1.0f);
        set.descriptors.push_back({});
        set.depths.push_back(1.0);
        set.secondaryKeypoints.emplace_back(x - 4.0f, y, 31.0f, 0.0f, 1.0f);
        set.secondaryDescriptors.push_back({});
    }
}

void BM_PooledStereoFrame(benchmark::State& state)
{
    bv::PoolRegistry registry;
    const auto pool = registry.poolFor<bv::slam::Frame>();
    for (auto _ : state) {
        std::shared_ptr<bv::slam::Frame> frame = pool->acquire();
        fillFrame(*frame);
        benchmark::DoNotOptimize(frame->detectedKeypoints.keypoints.data());
    }
}
BENCHMARK(BM_PooledStereoFrame);

void BM_ConstructedStereoFrame(benchmark::State& state)
{
    for (auto _ : state) {
        auto frame = std::make_shared<bv::slam::Frame>();
        fillFrame(*frame);
        benchmark::DoNotOptimize(frame->detectedKeypoints.keypoints.data());
    }
}
BENCHMARK(BM_ConstructedStereoFrame);

constexpr int kRigCameras = 3;
constexpr int kRigKeypoints = 1000; // per camera record

KV::MultiCameraColorFrame makeRig()
{
    auto internal = std::make_shared<bv::MultiCameraColorFrame>();
    for (int i = 0; i < kRigCameras; ++i) {
        auto payload = ColorFrameData::create();
        payload->allocatePlanes(kWidth, kHeight);
        ImageMetadata metadata;
        metadata.intrinsics = KV::Intrinsics(kWidth, kHeight, 500.0f, 500.0f, 320.0f, 240.0f, 0.0f,
                                             0.0f, 0.0f, 0.0f, 0.0f);
        const float pose[7] = {0.1f * float(i), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(metadata.cameraPose, pose, sizeof(pose));
        payload->setMetadata(metadata);
        internal->addCamera(payload);
    }
    return KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(internal));
}

void setUpFromRig(bv::slam::Frame& frame, const KV::MultiCameraColorFrame& rig, uint64_t index)
{
    frame.setFromMultiCameraFrame(bv::slam::FrameId{1, index}, rig);
    for (bv::slam::FrameImageData& record : frame.cameras) {
        bv::slam::KeypointSet& set = record.detectedKeypoints;
        for (int i = 0; i < kRigKeypoints; ++i) {
            set.keypoints.emplace_back(float(i % kWidth), float(i / kWidth), 31.0f, 0.0f, 1.0f);
            set.descriptors.push_back({});
            set.depths.push_back(1.0);
        }
    }
}

void BM_LeasedRigFrame(benchmark::State& state)
{
    const KV::MultiCameraColorFrame rig = makeRig();
    bv::PoolRegistry registry;
    uint64_t index = 0;
    for (auto _ : state) {
        std::shared_ptr<bv::slam::Frame> frame = bv::slam::acquireLeasedFrame(registry);
        setUpFromRig(*frame, rig, ++index);
        benchmark::DoNotOptimize(frame->cameras.data());
    } // the lease resets the frame and returns it
}
BENCHMARK(BM_LeasedRigFrame);

void BM_NewRigFrame(benchmark::State& state)
{
    const KV::MultiCameraColorFrame rig = makeRig();
    uint64_t index = 0;
    for (auto _ : state) {
        auto frame = std::make_shared<bv::slam::Frame>();
        setUpFromRig(*frame, rig, ++index);
        benchmark::DoNotOptimize(frame->cameras.data());
    }
}
BENCHMARK(BM_NewRigFrame);

} // namespace
