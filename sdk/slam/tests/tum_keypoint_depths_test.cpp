// A recorded frame prepared end to end: the binary-feature extractor's keypoints on a TUM
// freiburg1_rpy image get the depths of the dataset's registered depth PNG at their pixels, in
// metres (the dataset stores 5000 units per metre, 0 for none); as the World's live frame with a
// model-depth source, the keypoints the PNG gives nothing take the model's depth.

#include "features/extractor/KeypointExtractor.h"
#include "frames/depth/DepthFrameData.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/TumStretch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/ModelDepthFill.h"
#include "slam/world/World.h"

#include "tum_depth_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace {

constexpr size_t kTumFrame = 60;

// The recorded frame with its depth and the World that prepares it.
struct TumFrame {
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::shared_ptr<bv::slam::Frame> frame = std::make_shared<bv::slam::Frame>();

    bool load(const kvtest::TumStretch& stretch)
    {
        auto intensity = std::make_shared<CameraImage>();
        auto depth = std::make_shared<DepthFrameData>();
        if (!stretch.loadIntensity(kTumFrame, *intensity) || !stretch.loadDepth(kTumFrame, depth->millimeterImage))
            return false;
        depth->metadata.intrinsics = kvtest::TumStretch::intrinsics();
        config.depthSamplingMode = 1;
        world.keypointExtractor = kvslam::keypointDetectorOf(
            std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
        frame->cameraKind = 1;
        frame->primaryImage = intensity;
        frame->primaryMetadata.intrinsics = kvtest::TumStretch::intrinsics();
        frame->primaryIntrinsics = kvtest::TumStretch::intrinsics();
        frame->depthFrame = depth;
        return true;
    }
};

class TumKeypointDepths : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
            GTEST_SKIP() << "the TUM stretch is not in the shared data";
        ASSERT_TRUE(t.load(stretch));
    }

    kvtest::TumStretch stretch;
    TumFrame t;
};

TEST_F(TumKeypointDepths, SampledDepthsAreTheDatasetsInMetres)
{
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(t.config, t.world, *t.frame));

    const auto& set = t.frame->detectedKeypoints;
    ASSERT_GT(set.keypoints.size(), 500u);
    ASSERT_EQ(set.descriptors.size(), set.keypoints.size());
    tumtest::expectDatasetDepths(set, stretch.frame(kTumFrame).depthPath);
}

// A model that shows a wall 3 m ahead from the live camera's own pose: the keypoints the depth
// frame gives nothing get 3 m, the measured ones keep theirs; a frame that is not the World's
// live frame is left alone.
TEST_F(TumKeypointDepths, KeypointsWithoutADepthTakeTheModelsOnTheLiveFrame)
{
    t.frame->setPose(Pose3d::identity());
    auto source = std::make_shared<bv::slam::ModelDepthSource>();
    t.world.modelDepthSource = source;
    const KV::Intrinsics camera = kvtest::TumStretch::intrinsics();
    auto wall = std::make_shared<DepthImage>();
    wall->resetTo(camera.width, camera.height);
    wall->metadata.intrinsics = wall->metadata.recordedIntrinsics = camera;
    for (int32_t y = 0; y < wall->height; ++y)
        std::fill(wall->row(y), wall->row(y) + wall->width, 3000.0f);
    source->publishImage(wall);
    source->publishPose(Pose3f::identity());

    // Not the live frame: only measured depths.
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(t.config, t.world, *t.frame));
    EXPECT_EQ(source->filledDepths(), 0u);
    size_t missing = 0;
    for (double d : t.frame->detectedKeypoints.depths)
        missing += std::isnan(d) ? 1 : 0;
    ASSERT_GT(missing, 0u) << "the frame has keypoints over depth holes";

    t.world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    t.world.liveFrameSlot->frame = t.frame;
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(t.config, t.world, *t.frame));
    const auto& set = t.frame->detectedKeypoints;
    const uint64_t filled = source->filledDepths();
    EXPECT_GT(filled, missing / 2) << "of " << missing;
    size_t stillMissing = 0, atTheWall = 0;
    for (double d : set.depths) {
        stillMissing += std::isnan(d) ? 1 : 0;
        atTheWall += std::fabs(d - 3.0) < 1e-3 ? 1 : 0;
    }
    EXPECT_EQ(stillMissing + filled, missing);
    EXPECT_GE(atTheWall, filled);
}

} // namespace
