// The loop search: the candidate lists of the detection methods and the pair verification by
// descriptor matching and RANSAC alignment of the matched keypoints' landmarks, on a World whose
// eight keyframes turn once round (keyframe 7 looks where keyframe 0 does).

#include "loop_world_fixture.h"

#include "slam/backend/LoopCandidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace loop_candidates_test {

using bv::slam::FrameId;
using bv::slam::LoopConstraint;
using loopworld::LoopWorld;
using loopworld::turnPose;

constexpr uint64_t kKeyframes = 8;

class LoopCandidates : public ::testing::Test
{
protected:
    void build(size_t mapped = loopworld::kKeypoints)
    {
        for (uint64_t k = 0; k < kKeyframes; ++k)
            scene.addKeyframe(k, turnPose(k), turnPose(k), mapped);
    }
    void verify(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                bool testOnce = false, bool filter = false)
    {
        std::vector<FrameId> listA;
        std::vector<FrameId> listB;
        for (uint64_t k : a)
            listA.push_back(LoopWorld::id(k));
        for (uint64_t k : b)
            listB.push_back(LoopWorld::id(k));
        bv::slam::verifyLoopCandidates(config, scene.world, listA, listB, testOnce, filter);
    }
    const std::vector<std::shared_ptr<LoopConstraint>>& pending()
    {
        return scene.world.pendingLoopConstraints;
    }

    bv::SparseConfig config;
    LoopWorld scene;
};

TEST_F(LoopCandidates, AVerifiedPairCarriesTheSimilarityFromBIntoA)
{
    build();
    verify({0}, {3});
    ASSERT_EQ(pending().size(), 1u);
    const LoopConstraint& c = *pending()[0];
    EXPECT_EQ(c.frameA, LoopWorld::id(0));
    EXPECT_EQ(c.frameB, LoopWorld::id(3));
    EXPECT_DOUBLE_EQ(c.timeA, 0.0);
    EXPECT_DOUBLE_EQ(c.timeB, 3.0);
    EXPECT_GT(c.inlierCount, config.loopMinRansacInliers());
    EXPECT_EQ(c.matches.size(), size_t(c.inlierCount));
    // A point of B's coordinates lands where A sees it.
    const Pose3d expected = turnPose(0).inversed() * turnPose(3);
    const Eigen::Vector3d p(0.3, -0.2, 1.5);
    const Eigen::Vector3d mapped = c.relative.rotatePoint(p) + c.relative.translation();
    const BVVector3<double> truth = expected * BVVector3<double>{p.x(), p.y(), p.z()};
    EXPECT_NEAR(mapped.x(), truth.x, 1e-4);
    EXPECT_NEAR(mapped.y(), truth.y, 1e-4);
    EXPECT_NEAR(mapped.z(), truth.z, 1e-4);
    EXPECT_NEAR(c.relative.scale(), 1.0, 1e-4);
}

TEST_F(LoopCandidates, PairsAreSkippedByOrderSharedObservationsAndVisibility)
{
    build();
    scene.link(0, 3);
    verify({0, 3, 5}, {3, 1});
    // (0, 3) share observations, (3, 3) is one frame, (3, 1) and (5, 1) run backwards in time,
    // (5, 3) as well: only (0, 1) remains.
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0]->frameB, LoopWorld::id(1));

    scene.world.pendingLoopConstraints.clear();
    config.loopMinVisiblePoints() = int32_t(loopworld::kKeypoints) + 1;
    verify({0}, {2});
    EXPECT_TRUE(pending().empty()) << "not that many landmarks of 0 are visible in 2";
}

TEST_F(LoopCandidates, OneConstraintACallUnlessKeepSearching)
{
    build();
    verify({0, 1}, {4, 5});
    EXPECT_EQ(pending().size(), 1u);
    config.loopKeepSearching = true;
    verify({0, 1}, {4, 5});
    EXPECT_EQ(pending().size(), 5u);
}

TEST_F(LoopCandidates, TestOncePairsAreVerifiedOnceOverTheWorldsLife)
{
    build();
    verify({0}, {4}, true);
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_EQ(scene.world.testedLoopPairs.count({LoopWorld::id(0), LoopWorld::id(4)}), 1u);
    verify({0}, {4}, true);
    EXPECT_EQ(pending().size(), 1u);
    verify({0}, {4}, false);
    EXPECT_EQ(pending().size(), 2u);
}

TEST_F(LoopCandidates, TheMinimumOfInliersFailsPairsAndPassesHints)
{
    const size_t mapped = 16;
    build(mapped);
    // The inliers of a perfect alignment of the mapped keypoints (the three drawn pairs are not
    // counted).
    config.loopMinRansacInliers() = int32_t(mapped) - 3;
    config.loopMinMatches() = 10;
    verify({0}, {5});
    EXPECT_TRUE(pending().empty());
    scene.world.loopHints = {{0.0, 5.0}};
    scene.frame(0)->cullingProtected = true;
    scene.frame(5)->cullingProtected = true;
    bv::slam::loopCandidatesFromHints(config, scene.world);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0]->inlierCount, config.loopMinRansacInliers());
    EXPECT_TRUE(scene.world.loopHints.empty()) << "a used hint leaves";
    EXPECT_FALSE(scene.frame(0)->cullingProtected || scene.frame(5)->cullingProtected);
}

TEST_F(LoopCandidates, HintsPastTheLastKeyframeOrOffTheKeyframesWait)
{
    build();
    // 9 s is after the last keyframe (7 s); 0.5 s is no interval boundary.
    const std::vector<std::array<double, 2>> hints = {{0.0, 9.0}, {0.5, 6.0}};
    scene.world.loopHints = hints;
    bv::slam::loopCandidatesFromHints(config, scene.world);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(scene.world.loopHints, hints);
    // The hints' frames pair every older one with every newer one: (0, 5) and (0, 6). Only the
    // hint of (0, 5) was used; the other waits.
    scene.world.loopHints = {{0.0, 9.0}, {0.5, 6.0}, {0.0, 5.0}};
    bv::slam::loopCandidatesFromHints(config, scene.world);
    ASSERT_EQ(pending().size(), 2u);
    EXPECT_EQ(pending()[0]->frameB, LoopWorld::id(6));
    EXPECT_EQ(pending()[1]->frameB, LoopWorld::id(5));
    EXPECT_EQ(scene.world.loopHints, hints);
}

TEST_F(LoopCandidates, MethodListsComeFromTheChainAndTheViewDirection)
{
    build();
    config.loopGroupMinSize() = 1;
    // Method 3: the newest keyframe looks where keyframe 0 does.
    bv::slam::loopCandidatesByViewDirection(config, scene.world);
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0]->frameA, LoopWorld::id(0));
    EXPECT_EQ(pending()[0]->frameB, LoopWorld::id(7));

    // Method 1: the oldest two interval frames (0, 1) against the newest two (6, 5).
    scene.world.pendingLoopConstraints.clear();
    config.loopOldestKeyframeCount() = 2;
    config.loopNewestKeyframeCount() = 2;
    config.loopKeepSearching = true;
    bv::slam::loopCandidatesOldestNewest(config, scene.world);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const auto& c : pending())
        pairs.emplace_back(c->frameA.w1, c->frameB.w1);
    // The consistency filter keeps the group of the first constraint (corrections all identity;
    // its A frame's constraints and those with its B frame).
    EXPECT_FALSE(pairs.empty());
    for (const auto& pair : pairs) {
        EXPECT_TRUE(pair.first == 0 || pair.first == 1);
        EXPECT_TRUE(pair.second == 6 || pair.second == 5);
    }

    // Methods 4 and 5 need the sweep's anchors.
    scene.world.pendingLoopConstraints.clear();
    bv::slam::loopCandidatesFromSweep(config, scene.world, true, false);
    EXPECT_TRUE(pending().empty());
    scene.world.loopClosureState.sweepAnchors = {LoopWorld::id(0), LoopWorld::id(1)};
    scene.link(1, 6);
    config.sweepRecentKeyframeCount() = 1;
    bv::slam::loopCandidatesFromSweep(config, scene.world, true, false);
    ASSERT_EQ(pending().size(), 1u) << "anchor 1 shares observations with keyframe 6";
    EXPECT_EQ(pending()[0]->frameA, LoopWorld::id(0));
    EXPECT_EQ(pending()[0]->frameB, LoopWorld::id(6));
}

TEST_F(LoopCandidates, AConstraintRevealsTheDriftOfTheMap)
{
    // The map's keyframes drift by a growing 2 degrees a keyframe about the vertical; their
    // landmarks were placed with the true poses.
    for (uint64_t k = 0; k < kKeyframes; ++k) {
        const Pose3d drift = loopworld::yawPose(2.0 * M_PI / 180.0 * double(k), 0.0, 0.0, 0.0);
        scene.addKeyframe(k, drift * turnPose(k), turnPose(k));
    }
    verify({0}, {7});
    ASSERT_EQ(pending().size(), 1u);
    const LoopConstraint& c = *pending()[0];
    // The loop correction S(A) ∘ relative ∘ S(B)⁻¹ undoes the drift between the two keyframes.
    const bv::Sim3<double> correction =
        bv::Sim3<double>::fromPose(scene.frame(0)->pose) * c.relative *
        bv::Sim3<double>::fromPose(scene.frame(7)->inversePose);
    EXPECT_NEAR(correction.rotationAngle().angle, 14.0 * M_PI / 180.0, 1e-4);
    EXPECT_LT(correction.translation().norm(), 0.01);
    EXPECT_NEAR(correction.scale(), 1.0, 1e-4);
}

TEST(LoopPointVisibility, APointIsVisibleInFrontAndInsideTheImage)
{
    LoopWorld scene;
    const auto host = scene.addKeyframe(0, Pose3d::identity());
    const auto viewer = scene.addKeyframe(1, loopworld::yawPose(0.0, 0.0, 0.0, -1.0));
    const bv::slam::FeatureRef ref = bv::slam::pointLandmarkForKeypoint(scene.world, host, 0);
    struct Case {
        bv::slam::Vector3 point; // in the host's coordinates
        bool visible;
    };
    const Case cases[] = {{{0.0, 0.0, 1.0}, true},
                          {{0.0, 0.0, -2.0}, false},   // behind the viewer
                          {{50.0, 0.0, 1.0}, false}};  // off the image
    for (const Case& c : cases) {
        host->pointFeature(ref)->assignPosition(c.point);
        EXPECT_EQ(bv::slam::isPointVisibleInFrame(scene.world, ref, *viewer), c.visible)
            << c.point[0] << " " << c.point[2];
    }
    bv::slam::FeatureRef absent = ref;
    absent.frame = LoopWorld::id(9);
    EXPECT_FALSE(bv::slam::isPointVisibleInFrame(scene.world, absent, *viewer));
}

} // namespace loop_candidates_test
