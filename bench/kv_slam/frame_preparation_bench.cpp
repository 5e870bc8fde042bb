// Feature preparation of one 640 x 480 single-camera RGB-D frame of the rendered room with the
// real keypoint extractor (detection, raw copy, grid, depths from the depth frame), with the
// timing stages recorded into the World's metrics, against the 33 ms budget of a 30 Hz frame; and
// the World's whole single-camera preparation of that frame (the same, then the passes against
// the map, which holds no keyframe here).

#include "features/extractor/KeypointExtractor.h"
#include "frames/depth/DepthFrameData.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/RoomFrames.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"
#include "slam/world/WorldFramePreparation.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace frame_preparation_bench {

constexpr double kFrameBudgetMs = 33.0;

// The rendered room's frame with its depth, and a World with the real extractor whose
// configuration records every stage's time, as a recording session does.
struct RoomPreparation {
    kvtest::RoomRgbdFrame view;
    std::shared_ptr<DepthFrameData> depth = std::make_shared<DepthFrameData>();
    std::shared_ptr<CameraImage> intensity;
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;

    RoomPreparation()
    {
        kvtest::renderRoomFrame(view, kvtest::roomOrbitPose(20.0));
        depth->millimeterImage.copyFrom(view.depth);
        depth->metadata.intrinsics = kvtest::roomCameraIntrinsics();
        intensity = std::make_shared<CameraImage>(view.intensity);
        config.depthSamplingMode = 1;
        config.enabledFlags = {bv::slam::kKeypointDetectionTimeFlag,
                               bv::slam::kKeypointDescriptionTimeFlag,
                               bv::slam::kSecondCameraTimeFlag,
                               bv::slam::kFeaturePreparationTimeFlag};
        world = std::make_unique<bv::slam::World>(config);
        world->keypointExtractor = kvslam::keypointDetectorOf(
            std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
    }

    void fill(bv::slam::Frame& frame) const
    {
        frame.cameraKind = 1;
        frame.primaryImage = intensity;
        frame.primaryMetadata.intrinsics = kvtest::roomCameraIntrinsics();
        frame.primaryIntrinsics = kvtest::roomCameraIntrinsics();
        frame.depthFrame = depth;
    }
};

void BM_SingleCameraFramePreparation(benchmark::State& state)
{
    RoomPreparation room;
    size_t keypoints = 0;
    for (auto _ : state) {
        bv::slam::Frame frame;
        room.fill(frame);
        bv::slam::prepareFrameFeatures(room.config, *room.world, frame);
        keypoints = frame.detectedKeypoints.keypoints.size();
        benchmark::DoNotOptimize(frame.detectedKeypoints.keypoints.data());
    }
    state.counters["keypoints"] = double(keypoints);
    state.counters["budgetMs"] = kFrameBudgetMs;
}
BENCHMARK(BM_SingleCameraFramePreparation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleCameraPrepareFrameStep(benchmark::State& state)
{
    RoomPreparation room;
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = std::make_shared<bv::slam::Frame>();
    bv::slam::Frame& frame = *slot->frame;
    room.fill(frame);
    frame.setPose(kvtest::roomOrbitPose(20.0).toPose3d());
    room.world->liveFrameSlot = slot;
    for (auto _ : state) {
        const int32_t result = bv::slam::prepareSingleCameraFrame(room.config, *room.world, slot);
        if (result != bv::slam::kFramePrepared)
            state.SkipWithError("the frame was not prepared");
        benchmark::DoNotOptimize(frame.detectedKeypoints.keypoints.data());
    }
    state.counters["keypoints"] = double(frame.detectedKeypoints.keypoints.size());
    state.counters["budgetMs"] = kFrameBudgetMs;
}
BENCHMARK(BM_SingleCameraPrepareFrameStep)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace frame_preparation_bench
