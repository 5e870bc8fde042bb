// Stereo partners on two scenes with a rectified 0.1 m pair: the synthetic sparse map's live
// frame (true partners among the other keypoints of their rows), and the rendered textured room
// with keypoints and descriptors from the real extractor in both images, where the first image's
// rendered depth gives every partner's true column.

#include "features/extractor/KeypointExtractor.h"
#include "kvslam/ExtractorDetector.h"
#include "kvslam/SparseMapScene.h"
#include "kvtest/RoomFrames.h"
#include "slam/matching/StereoKeypointMatching.h"
#include "slam/records/FrameImageData.h"
#include "slam/records/KeypointDetection.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

namespace stereo_room_test {

constexpr float kRoomBaseline = 0.1f;

std::shared_ptr<CameraImage> sharedCopy(const CameraImage& image)
{
    return std::make_shared<CameraImage>(image);
}

struct PairCount {
    size_t keypoints = 0, matched = 0, correct = 0;
};

// Matches the room seen from the orbit at `degrees` and counts the partners that lie within
// three level scales of where the rendered depth puts them.
PairCount matchRoomPair(double degrees)
{
    const KV::Intrinsics intrinsics = kvtest::roomCameraIntrinsics();
    kvtest::RoomFrameOptions options;
    options.noise = false;
    options.quantise = false;
    options.edgeHoles = false;
    options.headlight = false; // both cameras see the same shading
    const Pose3f first = kvtest::roomOrbitPose(degrees);
    Pose3f offset = Pose3f::identity();
    offset.m[9] = kRoomBaseline; // the second camera sits to the right of the first
    kvtest::RoomRgbdFrame left, right;
    kvtest::renderRoomFrame(left, first, options, intrinsics);
    kvtest::renderRoomFrame(right, first * offset, options, intrinsics);

    bv::slam::FrameImageData record;
    record.cameraKind = 2;
    record.frameId = {1, 1};
    record.primaryIntrinsics = intrinsics;
    record.secondaryIntrinsics = intrinsics;
    record.primaryMetadata.intrinsics = intrinsics;
    record.secondaryMetadata.intrinsics = intrinsics;
    record.primaryImage = sharedCopy(left.intensity);
    record.secondaryImage = sharedCopy(right.intensity);
    record.secondaryFromPrimary = Pose3d::identity();
    record.secondaryFromPrimary.m[9] = -kRoomBaseline;
    record.secondaryExtrinsics = {-kRoomBaseline, 0, 0, 0, 0, 0, 1};

    bv::SparseConfig config;
    const bv::slam::KeypointDetector extractor = kvslam::keypointDetectorOf(
        std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
    bv::slam::runKeypointExtractor(config, extractor, record, {}, nullptr);
    bv::slam::FeatureGrid::Corner low, high;
    record.gatherGridKeypoints(low, high);
    EXPECT_TRUE(bv::slam::isRectifiedStereoSource(record));

    bv::slam::matchStereoKeypoints(config, record);
    const auto& set = record.detectedKeypoints;
    EXPECT_EQ(set.secondaryKeypoints.size(), set.keypoints.size());
    EXPECT_EQ(record.griddedKeypoints.secondaryKeypoints.size(), set.keypoints.size());
    const FloatImageView depth = left.depth.floatView();
    PairCount count;
    count.keypoints = set.keypoints.size();
    for (size_t i = 0; i < set.keypoints.size() && i < set.secondaryKeypoints.size(); ++i) {
        const bv::KeyPoint& l = set.keypoints[i];
        const bv::KeyPoint& r = set.secondaryKeypoints[i];
        if (std::isnan(r.x))
            continue;
        ++count.matched;
        const float depthMm = depth.row(int(l.y))[int(l.x)];
        if (std::isnan(depthMm))
            continue;
        const float disparity = intrinsics.fx * kRoomBaseline / (depthMm * 0.001f);
        // The detector places a corner slightly differently in the two views, more so on the
        // coarser levels.
        const float tolerance = 3.0f * l.levelScale;
        if (std::fabs(l.x - r.x - disparity) <= tolerance && std::fabs(l.y - r.y) <= tolerance)
            ++count.correct;
    }
    return count;
}

TEST(StereoRoomMatching, SparseMapPartnersAreFoundAmongTheirRows)
{
    kvslam::SparseMapOptions options;
    options.secondCamera = true;
    options.baseline = 0.1;
    options.landmarkCount = 800;
    kvslam::SparseMapScene scene(options);
    bv::slam::Frame& live = *scene.live;
    bv::slam::KeypointSet& set = live.detectedKeypoints;
    ASSERT_GT(set.keypoints.size(), 300u);
    // The second camera's keypoints in another order, so that an index carried over by mistake
    // cannot pass for a match.
    const std::vector<bv::KeyPoint> partners = set.secondaryKeypoints;
    std::vector<size_t> order(partners.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    std::vector<bv::KeyPoint> shuffled;
    std::vector<bv::slam::Descriptor> shuffledDescriptors;
    for (size_t j : order) {
        shuffled.push_back(partners[j]);
        shuffledDescriptors.push_back(set.secondaryDescriptors[j]);
    }
    set.secondaryKeypoints = shuffled;
    set.secondaryDescriptors = shuffledDescriptors;
    ASSERT_TRUE(bv::slam::isRectifiedStereoSource(live));

    bv::slam::matchStereoKeypoints(scene.config, live);
    ASSERT_EQ(set.secondaryKeypoints.size(), set.keypoints.size());
    // The distractors have no partner of their own (those beside a true keypoint may take its
    // partner: there is no cross-check), so the landmark keypoints are counted.
    size_t matched = 0, correct = 0, observing = 0;
    for (size_t i = 0; i < set.keypoints.size(); ++i) {
        if (std::isnan(partners[i].x))
            continue;
        ++observing;
        if (std::isnan(set.secondaryKeypoints[i].x))
            continue;
        ++matched;
        if (set.secondaryKeypoints[i].x == partners[i].x && set.secondaryKeypoints[i].y == partners[i].y)
            ++correct;
    }
    EXPECT_GT(matched, observing * 9 / 10);
    EXPECT_GE(double(correct), 0.98 * double(matched)) << correct << " of " << matched;
}

TEST(StereoRoomMatching, ExtractedPartnersLieAtTheRenderedDisparity)
{
    PairCount total;
    for (const double degrees : {0.0, 120.0, 180.0, 300.0}) {
        SCOPED_TRACE(degrees);
        const PairCount c = matchRoomPair(degrees);
        EXPECT_GT(c.matched, c.keypoints / 4);
        total.matched += c.matched;
        total.correct += c.correct;
    }
    // Real detections on repetitive texture: a few partners sit a little off or on a look-alike.
    EXPECT_GE(double(total.correct), 0.94 * double(total.matched))
        << total.correct << " of " << total.matched;
}

} // namespace stereo_room_test
