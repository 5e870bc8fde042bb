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

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <memory>

namespace {

constexpr size_t kTumFrame = 60;
constexpr double kUnitsPerMetre = 5000.0;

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
    const cv::Mat units = cv::imread(stretch.frame(kTumFrame).depthPath, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(units.type(), CV_16UC1);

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
    ASSERT_EQ(set.depths.size(), set.keypoints.size());
    ASSERT_EQ(set.descriptors.size(), set.keypoints.size());
    size_t withDepth = 0;
    for (size_t i = 0; i < set.keypoints.size(); ++i) {
        const int x = int(std::floor(set.keypoints[i].x));
        const int y = int(std::floor(set.keypoints[i].y));
        const uint16_t stored = units.at<uint16_t>(y, x);
        if (stored == 0) {
            EXPECT_TRUE(std::isnan(set.depths[i])) << x << ", " << y;
            continue;
        }
        ++withDepth;
        EXPECT_NEAR(set.depths[i], stored / kUnitsPerMetre, 1e-6) << x << ", " << y;
    }
    EXPECT_GT(withDepth, set.keypoints.size() / 2);
}

} // namespace
