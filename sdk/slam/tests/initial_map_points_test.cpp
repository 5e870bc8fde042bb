/*
 * Runs createInitialPoints on two four-keypoint views with two usable and two unusable matches,
 * and checks that the created features and both observation lists still agree entry by entry.
 */
#include "slam/backend/InitialMapPoints.h"

#include "two_view_scene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::SparseConfig;
using bv::slam::Descriptor;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::InitialObservation;
using bv::slam::TwoViewMatch;

TEST(InitialMapPoints, SkippedPointsMakeNoFeatureAndTheListsStayAligned)
{
    auto a = two_view_test::makeView(two_view_test::poseOf(0.0, 0.0, 0.0, 0.0));
    auto b = two_view_test::makeView(two_view_test::poseOf(0.0, 0.3, 0.0, 0.0));
    for (int i = 0; i < 4; ++i) {
        a->detectedKeypoints.keypoints.push_back(two_view_test::keypointAt(100 + 50 * i, 200, 0, 0));
        a->detectedKeypoints.descriptors.push_back(Descriptor{});
        a->detectedKeypoints.descriptors.back()[0] = uint8_t(i + 1);
        b->detectedKeypoints.keypoints.push_back(two_view_test::keypointAt(90 + 50 * i, 200, 0, 0));
    }
    const double nan = std::nan("");
    // Entry i here belongs to points[i]. The usable pairs join different keypoint numbers in the
    // two views, so swapped sides would show. The last pair has a finite point, so only its index
    // 9 can rule it out.
    const std::vector<TwoViewMatch> matches = {{0, 3, 0}, {1, 2, 0}, {2, 1, 0}, {9, 0, 0}};
    const std::vector<Eigen::Vector3d> points = {
        {0.1, 0.2, 3.0}, {nan, 0.0, 1.0}, {-0.1, 0.0, 2.0}, {0.0, 0.0, 2.0}};
    SparseConfig settings;
    std::vector<FeatureRef> created;
    std::vector<InitialObservation> seenA, seenB;
    createInitialPoints(settings, *a, *a, *b, matches, Pose3d::identity(), points, created, seenA,
                        seenB);
    ASSERT_EQ(created.size(), size_t(2)); // the NaN point and the keypoint past the list skipped
    // Fatal checks, because the loop below indexes both lists by the size of created.
    ASSERT_EQ(seenA.size(), created.size());
    ASSERT_EQ(seenB.size(), created.size());
    // Matches 0 and 2 survive, so the second entry must hold keypoints 2 and 1, not the 1 and 2 of
    // the skipped match.
    const int32_t expectedA[] = {0, 2}, expectedB[] = {3, 1};
    for (size_t i = 0; i < created.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seenA[i].landmark, created[i]);
        EXPECT_EQ(seenB[i].landmark, created[i]);
        EXPECT_EQ(seenA[i].frame, a->frameId());
        EXPECT_EQ(seenB[i].frame, b->frameId());
        EXPECT_EQ(seenA[i].keypoint, expectedA[i]);
        EXPECT_EQ(seenB[i].keypoint, expectedB[i]);
        EXPECT_EQ(seenA[i].camera, Frame::kFrameCamera);
    }
    // The loop would also pass if both entries shared one feature.
    EXPECT_NE(created[0], created[1]);
}

} // namespace
