// The keyframe feature job: which camera records of a new keyframe get features, when the job is
// skipped, what the continuation gives the keyframe (keypoints, grid, local-map matches in the
// observation index, the role of a well-matched camera) and what it leaves as it was.

#include "slam/backend/KeyframeFeatureJob.h"

#include "features/extractor/KeypointExtractor.h"
#include "kvslam/ExtractorDetector.h"
#include "kvslam/SparseMapScene.h"
#include "kvtest/RoomFrames.h"
#include "slam/records/Frame.h"
#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace keyframe_feature_job_test {

using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;

constexpr double kDegreesPerRadian = 57.29577951308232;

std::shared_ptr<CameraImage> roomImage(double degrees)
{
    kvtest::RoomRgbdFrame frame;
    kvtest::RoomFrameOptions options;
    options.noise = false;
    kvtest::renderRoomFrame(frame, kvtest::roomOrbitPose(degrees), options);
    return std::make_shared<CameraImage>(frame.intensity);
}

// A keyframe of `cameras` records: record 0 is the reference camera (its keypoints come from the
// live pipeline), the others have an image of the room and no keypoints.
std::shared_ptr<Frame> rigKeyframe(const FrameId& id, size_t cameras, const std::shared_ptr<CameraImage>& image)
{
    auto frame = std::make_shared<Frame>();
    frame->id = id;
    frame->angularVelocity = {0, 0, 0};
    for (size_t i = 0; i < cameras; ++i) {
        FrameImageData record;
        record.cameraIndex = int32_t(i);
        record.cameraKind = 3;
        record.cameraRole = i == 0 ? FrameImageData::kReferenceRole : FrameImageData::kDefaultRole;
        record.frameId = id;
        record.primaryMetadata.intrinsics = kvtest::roomCameraIntrinsics();
        record.primaryIntrinsics = kvtest::roomCameraIntrinsics();
        record.primaryImage = image;
        frame->cameras.push_back(record);
    }
    for (FrameImageData& record : frame->cameras)
        record.owner = frame.get();
    frame->setPose(Pose3d::identity());
    return frame;
}

class KeyframeFeatureJob : public ::testing::Test
{
protected:
    KeyframeFeatureJob() : world(config)
    {
        world.createTaskSlots(false);
        world.keypointExtractor = kvslam::keypointDetectorOf(
            std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
        config.holdJobResults() = true; // the continuation waits in the slot for waitAndApply
        image = roomImage(40.0);
    }

    // Starts the job for the keyframe and applies its result; false when no job was started.
    bool runJob(const std::shared_ptr<Frame>& keyframe)
    {
        bv::slam::BackgroundTaskSlot& slot = bv::slam::keyframeFeatureSlot(world);
        const bool wasBusy = slot.isBusy();
        bv::slam::startKeyframeFeatureJob(config, &world, keyframe->id);
        const bool started = !wasBusy && slot.isBusy();
        slot.waitAndApply(config, &world);
        return started;
    }

    bv::SparseConfig config;
    bv::slam::World world;
    std::shared_ptr<CameraImage> image;
};

TEST_F(KeyframeFeatureJob, OtherCamerasGetKeypointsAndGridsAndTheReferenceKeepsItsOwn)
{
    for (const int32_t searchMode : {0, 2}) {
        SCOPED_TRACE(searchMode);
        config.triangulationSearchMode() = searchMode;
        auto keyframe = rigKeyframe({1, uint64_t(20 + searchMode)}, 3, image);
        keyframe->cameras[0].detectedKeypoints.keypoints.resize(7); // from the live pipeline
        keyframe->cameras[2].detectedKeypoints.keypoints.resize(4); // prepared already
        world.map.insert(keyframe);
        ASSERT_TRUE(runJob(keyframe));
        EXPECT_EQ(keyframe->cameras[0].detectedKeypoints.keypoints.size(), 7u);
        EXPECT_EQ(keyframe->cameras[2].detectedKeypoints.keypoints.size(), 4u);
        const FrameImageData& prepared = keyframe->cameras[1];
        ASSERT_GT(prepared.detectedKeypoints.keypoints.size(), 100u);
        EXPECT_EQ(prepared.detectedKeypoints.descriptors.size(), prepared.detectedKeypoints.keypoints.size());
        EXPECT_EQ(prepared.griddedKeypoints.keypoints.size(), prepared.detectedKeypoints.keypoints.size());
        EXPECT_EQ(bool(prepared.detectedKeypoints.descriptorIndex), searchMode == 2);
        // The reference record has the reference role, so this keyframe is not remembered.
        EXPECT_FALSE(world.lastFeatureKeyframe.isValid());
    }
}

TEST_F(KeyframeFeatureJob, SkippedByTheSwitchTheRotationRateAndABusySlot)
{
    struct Case {
        const char* name;
        double degreesPerSecond;
        bool skipSwitch;
        bool started;
    };
    const std::vector<Case> cases = {
        {"at the rate limit", 70.0, false, true},
        {"just above it", 70.0001, false, false},
        {"switched off", 0.0, true, false},
    };
    uint64_t index = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.skipKeyframeFeatureJob = c.skipSwitch;
        auto keyframe = rigKeyframe({1, index++}, 2, image);
        keyframe->angularVelocity = {0, c.degreesPerSecond / kDegreesPerRadian, 0};
        world.map.insert(keyframe);
        EXPECT_EQ(runJob(keyframe), c.started);
        EXPECT_EQ(keyframe->cameras[1].detectedKeypoints.keypoints.empty(), !c.started);
    }
}

TEST_F(KeyframeFeatureJob, OneCameraPerJobAlternatesBetweenTheEligibleCameras)
{
    config.oneCameraPerFeatureJob = true;
    config.includeCameraZeroInFeatureJob = true;
    std::vector<int32_t> taken;
    for (uint64_t k = 0; k < 4; ++k) {
        auto keyframe = rigKeyframe({1, 40 + k}, 2, image);
        keyframe->cameras[0].cameraRole = FrameImageData::kDefaultRole; // both cameras eligible
        world.map.insert(keyframe);
        ASSERT_TRUE(runJob(keyframe));
        for (size_t i = 0; i < 2; ++i)
            if (!keyframe->cameras[i].detectedKeypoints.keypoints.empty())
                taken.push_back(int32_t(i));
    }
    EXPECT_EQ(taken, (std::vector<int32_t>{0, 1, 0, 1}));
}

TEST_F(KeyframeFeatureJob, AKeyframeGoneBeforeTheContinuationIsSkipped)
{
    auto keyframe = rigKeyframe({1, 50}, 2, image);
    world.map.insert(keyframe);
    bv::slam::startKeyframeFeatureJob(config, &world, keyframe->id);
    world.map.eraseFrame(keyframe->id);
    const FrameId reference = world.referenceKeyframeId;
    EXPECT_NO_THROW(bv::slam::keyframeFeatureSlot(world).waitAndApply(config, &world));
    EXPECT_TRUE(keyframe->cameras[1].detectedKeypoints.keypoints.empty());
    EXPECT_EQ(world.referenceKeyframeId, reference);
}

// A keyframe of the synthetic map's live view with two camera records (0 the reference camera,
// 1 of `secondKind`), in the map; `fill` completes the records before the keyframe goes in.
std::shared_ptr<Frame> sceneKeyframe(bv::slam::World& world, const Frame& view, int32_t secondKind,
                                     const std::function<void(Frame&)>& fill = {})
{
    auto keyframe = std::make_shared<Frame>();
    keyframe->id = FrameId{9, 1};
    keyframe->levelScales = view.levelScales;
    for (size_t i = 0; i < 2; ++i) {
        FrameImageData record;
        record.cameraIndex = int32_t(i);
        record.cameraKind = i == 0 ? 3 : secondKind;
        record.cameraRole = i == 0 ? FrameImageData::kReferenceRole : FrameImageData::kDefaultRole;
        record.frameId = keyframe->id;
        record.primaryIntrinsics = view.primaryIntrinsics;
        record.primaryMetadata.intrinsics = view.primaryIntrinsics;
        record.bodyFromCamera = Pose3d::identity();
        keyframe->cameras.push_back(record);
    }
    if (fill)
        fill(*keyframe);
    for (FrameImageData& record : keyframe->cameras)
        record.owner = keyframe.get();
    keyframe->setPose(view.pose);
    world.map.insert(keyframe);
    return keyframe;
}

TEST(KeyframeFeatureJobContinuation, NewKeypointsAreMatchedToTheLocalMapAndRegistered)
{
    // The synthetic map's live view becomes camera 1 of a new keyframe; its keypoints stand for
    // what the job extracted.
    kvslam::SparseMapScene scene;
    bv::slam::World& world = *scene.world;
    bv::SparseConfig config = scene.config;
    const Frame& view = *scene.live;
    const std::shared_ptr<Frame> keyframe = sceneKeyframe(world, view, 3);

    auto job = std::make_shared<bv::slam::KeyframeFeatureJob>();
    job->config = config;
    job->keyframe = keyframe->id;
    FrameImageData extracted = keyframe->cameras[1];
    extracted.detectedKeypoints = view.detectedKeypoints;
    extracted.griddedKeypoints = view.detectedKeypoints;
    extracted.featureGrid = view.featureGrid;
    job->cameras.push_back(extracted);

    world.referenceKeyframeId = scene.keyframeIds.front();
    const std::vector<FrameId> localBefore = {FrameId{7, 7}};
    world.localKeyframeIds = localBefore;
    world.createTaskSlots(false);
    bv::slam::finishKeyframeFeatureJob(config, &world, job);

    const FrameImageData& camera = keyframe->cameras[1];
    ASSERT_EQ(camera.detectedKeypoints.keypoints.size(), view.detectedKeypoints.keypoints.size());
    ASSERT_GT(camera.matchListA.size(), scene.visibleLandmarks.size() / 2);
    size_t correct = 0;
    for (const FeatureMatch& match : camera.matchListA)
        if (scene.truth.at(size_t(match.keypointIndex)) == match.feature)
            ++correct;
    EXPECT_GE(double(correct), 0.95 * double(camera.matchListA.size()));
    EXPECT_EQ(world.observationIndex.pointGraph->cameraObservationCount(keyframe->id, 1),
              camera.matchListA.size());
    EXPECT_EQ(camera.cameraRole, 2); // well matched through the map
    // The reference keyframe and the local keyframes are the caller's again.
    EXPECT_EQ(world.referenceKeyframeId, scene.keyframeIds.front());
    EXPECT_EQ(world.localKeyframeIds, localBefore);

    // A copied record naming a camera the keyframe lacks.
    job->cameras[0].cameraIndex = 5;
    EXPECT_THROW(bv::slam::finishKeyframeFeatureJob(config, &world, job), std::out_of_range);
}

TEST(KeyframeFeatureJobContinuation, StereoCamerasMakePointsFromTheirDepths)
{
    // A stereo camera record whose keypoints carry depths makes landmarks of them; with at least
    // minTrackedPoints of them it counts as a camera with landmarks of its own (role 2).
    for (const size_t withDepth : {size_t(20), size_t(10)}) {
        SCOPED_TRACE(withDepth);
        kvslam::SparseMapScene scene;
        bv::slam::World& world = *scene.world;
        bv::SparseConfig config = scene.config;
        const Frame& view = *scene.live;
        const std::shared_ptr<Frame> keyframe = sceneKeyframe(world, view, 2, [&](Frame& frame) {
            FrameImageData& stereo = frame.cameras[1];
            stereo.detectedKeypoints = view.detectedKeypoints;
            stereo.griddedKeypoints = view.detectedKeypoints;
            stereo.detectedKeypoints.depths.assign(stereo.detectedKeypoints.keypoints.size(),
                                                   std::nan(""));
            for (size_t k = 0; k < withDepth; ++k)
                stereo.detectedKeypoints.depths.at(k) = 2.0;
        });
        world.createTaskSlots(false);
        const size_t landmarksBefore = world.observationIndex.pointGraph->landmarks().size();

        auto job = std::make_shared<bv::slam::KeyframeFeatureJob>();
        job->config = config;
        job->keyframe = keyframe->id;
        bv::slam::finishKeyframeFeatureJob(config, &world, job);

        EXPECT_EQ(world.observationIndex.pointGraph->landmarks().size(), landmarksBefore + withDepth);
        EXPECT_EQ(keyframe->cameras[1].cameraRole, withDepth >= config.minTrackedPoints ? 2 : 1);
    }
}

} // namespace keyframe_feature_job_test
