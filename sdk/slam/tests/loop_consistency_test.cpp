// The loop consistency filter: constraints whose loop corrections agree form a group when their
// A or B frames share observations; the group with the most inliers wins once it is large enough.

#include "loop_world_fixture.h"

#include "slam/backend/LoopConsistency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace loop_consistency_test {

using bv::Sim3;
using loopworld::LoopWorld;
using loopworld::yawPose;

// A correction of yaw (radians) and translation along x (map units).
Sim3<double> correction(double yaw, double x)
{
    // A pose carries no scale, so every correction built here has scale 1.
    return Sim3<double>::fromPose(yawPose(yaw, x, 0.0, 0.0));
}

// No keyframes are linked at the start. Constraints are compared only when their A frames or their
// B frames share observations, so each test adds the links that its grouping depends on.
class LoopConsistency : public ::testing::Test
{
protected:
    LoopConsistency()
    {
        // Keyframes 0 to 3 are the older ones, 10 to 13 the newer ones, on a drifted circle.
        for (uint64_t i : {0, 1, 2, 3, 10, 11, 12, 13})
            scene.addKeyframe(i, yawPose(0.3 * double(i), std::sin(0.3 * double(i)), 0.0,
                                         std::cos(0.3 * double(i))));
    }

    bv::SparseConfig config;
    LoopWorld scene;
};

TEST_F(LoopConsistency, EqualCorrectionsWithCovisibleAFramesGroupWhenLargeEnough)
{
    // All three pairs of A frames are linked and no B frames are, so the grouping rests on the A
    // side alone.
    scene.link(0, 1);
    scene.link(1, 2);
    scene.link(0, 2);
    const Sim3<double> drift = correction(0.05, 0.1);
    const bv::slam::LoopConstraintList constraints = {
        scene.constraintWithCorrection(0, 10, drift), scene.constraintWithCorrection(1, 11, drift),
        scene.constraintWithCorrection(2, 12, drift)};
    const bv::slam::LoopConstraintList chosen =
        bv::slam::selectConsistentLoopGroup(config, scene.world, constraints);
    EXPECT_EQ(chosen, constraints) << "owner first, then the others in order";

    // Three agreeing constraints fall short of four, and the result is then empty rather than a
    // partial group.
    config.loopGroupMinSize() = 4;
    EXPECT_TRUE(bv::slam::selectConsistentLoopGroup(config, scene.world, constraints).empty());
    EXPECT_TRUE(bv::slam::selectConsistentLoopGroup(config, scene.world, {}).empty());
}

TEST_F(LoopConsistency, ConstraintsWithoutSharedFramesAreNeverCompared)
{
    const Sim3<double> drift = correction(0.0, 0.2);
    const bv::slam::LoopConstraintList constraints = {scene.constraintWithCorrection(0, 10, drift),
                                                      scene.constraintWithCorrection(1, 11, drift)};
    const auto groups = bv::slam::groupConsistentLoops(constraints, scene.world, config);
    // There is one group per constraint, holding indices into the input with the owner first. The
    // corrections are equal, so only the missing link keeps these two apart.
    EXPECT_EQ(groups, (std::vector<std::vector<int32_t>>{{0}, {1}}));
    scene.link(10, 11); // the B frames share observations instead
    // The link between the B frames is enough. Both groups now hold both constraints, and each
    // begins with its owner: {0, 1} and {1, 0}.
    EXPECT_EQ(bv::slam::groupConsistentLoops(constraints, scene.world, config),
              (std::vector<std::vector<int32_t>>{{0, 1}, {1, 0}}));
}

TEST_F(LoopConsistency, DifferencesOfTranslationAngleAndScaleAreStrict)
{
    scene.link(0, 1);
    struct Case {
        Sim3<double> second;
        bool consistent;
    };
    Sim3<double> scaled = correction(0.0, 0.0);
    // The first four values are the quaternion, whose squared length is the scale. Multiplying
    // each by sqrt(1.25) therefore gives a scale of 1.25 and leaves the rotation as it was.
    for (int i = 0; i < 4; ++i)
        scaled.values[i] *= std::sqrt(1.25);
    // The translations bracket the limit of 0.5, and exactly 0.5 counts as too far. The angles of
    // 14 and 16 degrees lie on either side of the rotation limit.
    const Case cases[] = {
        {correction(0.0, 0.5), false},  // exactly 0.5 apart
        {correction(0.0, 0.49), true},
        {correction(16.0 * M_PI / 180.0, 0.0), false},
        {correction(14.0 * M_PI / 180.0, 0.0), true},
        {scaled, true},                 // scales 1 and 1.25, below 0.3 apart
    };
    for (const Case& c : cases) {
        const bv::slam::LoopConstraintList constraints = {
            scene.constraintWithCorrection(0, 10, correction(0.0, 0.0)),
            scene.constraintWithCorrection(1, 11, c.second)};
        const auto groups = bv::slam::groupConsistentLoops(constraints, scene.world, config);
        // Group 0 starts with its owner, so size 2 means the second constraint joined and size 1
        // means it was turned away.
        EXPECT_EQ(groups[0].size(), c.consistent ? 2u : 1u)
            << c.second.values[4] << " " << c.second.rotationAngle().angle;
    }
    // The scales differ by 0.25, which passed under the default limit and now exceeds 0.2.
    config.loopGroupMaxScaleDifference() = 0.2f;
    const bv::slam::LoopConstraintList constraints = {
        scene.constraintWithCorrection(0, 10, correction(0.0, 0.0)),
        scene.constraintWithCorrection(1, 11, scaled)};
    EXPECT_EQ(bv::slam::groupConsistentLoops(constraints, scene.world, config)[0].size(), 1u);
}

TEST_F(LoopConsistency, TheLargestInlierSumWinsAndTruncationKeepsTheStrongest)
{
    // Links every pair of A frames, so that the corrections alone decide who groups with whom.
    for (uint64_t a : {0, 1, 2, 3})
        for (uint64_t b : {0, 1, 2, 3})
            if (a < b)
                scene.link(a, b);
    // Two consistent pairs of corrections, the second with more inliers.
    const bv::slam::LoopConstraintList constraints = {
        scene.constraintWithCorrection(0, 10, correction(0.0, 0.0), 10),
        scene.constraintWithCorrection(1, 11, correction(0.0, 0.0), 10),
        scene.constraintWithCorrection(2, 12, correction(0.5, 2.0), 30),
        scene.constraintWithCorrection(3, 13, correction(0.5, 2.0), 5)};
    config.loopGroupMinSize() = 2;
    bv::slam::LoopConstraintList chosen =
        bv::slam::selectConsistentLoopGroup(config, scene.world, constraints);
    // Both pairs have two members, so the inlier sums decide: 10 + 10 = 20 against 30 + 5 = 35.
    EXPECT_EQ(chosen, (bv::slam::LoopConstraintList{constraints[2], constraints[3]}));

    config.loopGroupTruncate() = true;
    // The minimum size of 2 is still set, yet a single constraint comes back. The minimum applies
    // to the group before it is cut to the maximum, and the cut keeps the member with 30 inliers.
    config.loopGroupMaxSize() = 1;
    chosen = bv::slam::selectConsistentLoopGroup(config, scene.world, constraints);
    EXPECT_EQ(chosen, (bv::slam::LoopConstraintList{constraints[2]}));

    // A group whose inlier sum is 0 is never chosen.
    for (const auto& c : constraints)
        c->inlierCount = 0;
    // The list is const but its constraints are shared objects, so the zeroed counts are seen
    // here. Both groups are still large enough; the zero sum alone rules them out.
    EXPECT_TRUE(bv::slam::selectConsistentLoopGroup(config, scene.world, constraints).empty());
}

TEST_F(LoopConsistency, RecentOnlyLeavesTheEarliestOutAndAbsentFramesTakeNoPart)
{
    scene.link(0, 1);
    bv::slam::LoopConstraintList constraints;
    // The A frames alternate between the linked keyframes 0 and 1, and B is the same throughout,
    // so all 60 constraints could be grouped together.
    for (int i = 0; i < 60; ++i)
        constraints.push_back(
            scene.constraintWithCorrection(i % 2 == 0 ? 0 : 1, 10, correction(0.0, 0.0)));
    config.loopGroupRecentOnly() = true;
    const auto groups = bv::slam::groupConsistentLoops(constraints, scene.world, config);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(groups[size_t(i)].empty()) << i;
    // Of 60 constraints the first 10 are left out and 50 remain. Indices still count from the
    // start of the full list, so the first group that is not empty begins with 10.
    EXPECT_EQ(groups[10].size(), 50u);
    EXPECT_EQ(groups[10].front(), 10);

    auto absent = scene.constraintWithCorrection(0, 10, correction(0.0, 0.0));
    // Keyframe 99 was not added to the scene, so this constraint names a frame the world does not
    // hold.
    absent->frameB = LoopWorld::id(99);
    const auto withAbsent = bv::slam::groupConsistentLoops(
        {scene.constraintWithCorrection(0, 10, correction(0.0, 0.0)), absent, nullptr},
        scene.world, bv::SparseConfig());
    // The absent frame and the null entry get empty groups, without even their own index, but keep
    // their places so that group i still belongs to constraint i. The default config here leaves
    // the recent-only setting out.
    EXPECT_EQ(withAbsent, (std::vector<std::vector<int32_t>>{{0}, {}, {}}));
}

} // namespace loop_consistency_test
