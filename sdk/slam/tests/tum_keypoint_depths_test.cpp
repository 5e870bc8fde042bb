// A recorded frame prepared end to end: the binary-feature extractor's keypoints on a TUM
// freiburg1_rpy image get the depths of the dataset's registered depth PNG at their pixels, in
// metres (the dataset stores 5000 units per metre, 0 for none).

#include "features/extractor/KeypointExtractor.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/TumStretch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/World.h"

#include "tum_depth_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr size_t kTumFrame = 60;

TEST(TumKeypointDepths, SampledDepthsAreTheDatasetsInMetres)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    auto intensity = std::make_shared<CameraImage>();
    auto depth = std::make_shared<DepthFrameData>();
    ASSERT_TRUE(stretch.loadIntensity(kTumFrame, *intensity));
    ASSERT_TRUE(stretch.loadDepth(kTumFrame, depth->millimeterImage));
    depth->metadata.intrinsics = kvtest::TumStretch::intrinsics();

    bv::SparseConfig config;
    config.depthSamplingMode = 1;
    bv::slam::World world(config);
    world.keypointExtractor = bv::slam::keypointDetectorOf(
        std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
    bv::slam::Frame frame;
    frame.cameraKind = 1;
    frame.primaryImage = intensity;
    frame.primaryMetadata.intrinsics = kvtest::TumStretch::intrinsics();
    frame.primaryIntrinsics = kvtest::TumStretch::intrinsics();
    frame.depthFrame = depth;
    ASSERT_TRUE(bv::slam::prepareFrameFeatures(config, world, frame));

    const auto& set = frame.detectedKeypoints;
    ASSERT_GT(set.keypoints.size(), 500u);
    ASSERT_EQ(set.descriptors.size(), set.keypoints.size());
    tumtest::expectDatasetDepths(set, stretch.frame(kTumFrame).depthPath);
}

} // namespace
