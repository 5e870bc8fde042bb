// The heading sweep: the extremes follow the live frame's horizontal heading, the sweep opens past
// 120 degrees, arms when the extremes meet again (anchors and target chosen) and closes when the
// camera faces the target; method 5 then filters the gathered constraints.

#include "loop_world_fixture.h"

#include "slam/backend/HeadingSweep.h"
#include "slam/backend/LoopCandidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace heading_sweep_test {

using bv::slam::LoopClosureState;
using loopworld::LoopWorld;

constexpr double kDegrees = M_PI / 180.0;

// A camera pose whose optical axis has heading `yaw` about +Y and elevation `pitch` (radians).
Pose3d lookPose(double yaw, double pitch)
{
    const Pose3d turn = loopworld::yawPose(yaw, 0.0, 0.0, 0.0);
    Pose3d tilt = Pose3d::identity();
    tilt.r(1, 1) = std::cos(pitch);
    tilt.r(1, 2) = std::sin(pitch);
    tilt.r(2, 1) = -std::sin(pitch);
    tilt.r(2, 2) = std::cos(pitch);
    return turn * tilt;
}

double headingOf(const std::array<float, 3>& v) { return std::atan2(v[0], v[2]); }

class HeadingSweep : public ::testing::Test
{
protected:
    HeadingSweep()
    {
        config.loopDetectionMethod() = 4;
        live = keyframe_road_fixture::makeFrame(100, 100.0, {});
        scene.world.liveFrameSlot = keyframe_road_fixture::slotOf(live, 1);
    }
    LoopClosureState& sweep() { return scene.world.loopClosureState; }
    void look(double yawDegrees, double pitchDegrees = 0.0)
    {
        live->setPose(lookPose(yawDegrees * kDegrees, pitchDegrees * kDegrees));
        bv::slam::updateHeadingSweep(config, scene.world);
    }
    // Turns from `from` to `to` degrees in 5 degree steps; the heading at which the sweep armed
    // (NaN when it did not).
    double turn(double from, double to, double pitch = 0.0)
    {
        double armedAt = std::numeric_limits<double>::quiet_NaN();
        const double step = to > from ? 5.0 : -5.0;
        for (double yaw = from; step > 0 ? yaw <= to : yaw >= to; yaw += step) {
            const bool before = sweep().sweepState == LoopClosureState::kSweepArmed;
            look(yaw, pitch);
            if (!before && sweep().sweepState == LoopClosureState::kSweepArmed)
                armedAt = yaw;
        }
        return armedAt;
    }

    bv::SparseConfig config;
    LoopWorld scene;
    std::shared_ptr<bv::slam::Frame> live;
};

TEST_F(HeadingSweep, ASteepCameraNeverMovesTheExtremes)
{
    const LoopClosureState fresh;
    turn(0.0, 400.0, 70.0);
    EXPECT_EQ(sweep().sweepExtremeA, fresh.sweepExtremeA);
    EXPECT_EQ(sweep().sweepExtremeB, fresh.sweepExtremeB);
    EXPECT_EQ(sweep().sweepState, LoopClosureState::kSweepIdle);
}

TEST_F(HeadingSweep, NinetyDegreesAndBackNeverArms)
{
    turn(0.0, 90.0);
    turn(90.0, 0.0);
    EXPECT_FALSE(sweep().sweepOpened) << "the extremes were never 120 degrees apart";
    EXPECT_EQ(sweep().sweepState, LoopClosureState::kSweepIdle);
}

TEST_F(HeadingSweep, AFullTurnArmsOnceAndClosesFacingTheTarget)
{
    const double armedAt = turn(0.0, 330.0);
    ASSERT_FALSE(std::isnan(armedAt));
    EXPECT_TRUE(sweep().sweepOpened && sweep().sweepArmedOnce);
    // An empty map gives no anchors: the target is the extreme the camera is farther from, turned
    // 0.5 rad on.
    EXPECT_TRUE(sweep().sweepAnchors.empty());
    EXPECT_NEAR(headingOf(sweep().sweepTarget), headingOf(sweep().sweepExtremeA) + 0.5, 1e-5);
    EXPECT_NEAR(sweep().sweepTarget[1], 0.0f, 1e-6f);
    const double target = headingOf(sweep().sweepTarget) / kDegrees + 360.0;
    look(target - 6.0);
    EXPECT_EQ(sweep().sweepState, LoopClosureState::kSweepArmed) << "6 degrees off";
    look(target - 4.0);
    EXPECT_EQ(sweep().sweepState, LoopClosureState::kSweepIdle) << "no loop is being closed";
    // Armed once, the extremes stay where they are.
    const auto extremeB = sweep().sweepExtremeB;
    turn(target, target + 400.0);
    EXPECT_EQ(sweep().sweepExtremeB, extremeB);
    EXPECT_EQ(sweep().sweepState, LoopClosureState::kSweepIdle);
}

TEST_F(HeadingSweep, AnchorsAreTheKeyframesFacingTheTargetBestFirst)
{
    for (uint64_t k = 0; k < 8; ++k)
        scene.addKeyframe(k, loopworld::yawPose(2.0 * M_PI * double(k) / 7.0, 0.0, 0.0, 0.0));
    config.sweepAnchorCount() = 2;
    ASSERT_FALSE(std::isnan(turn(0.0, 330.0)));
    // Keyframes 0 and 7 face the start heading best (the larger FrameId first on their tie).
    EXPECT_EQ(sweep().sweepAnchors, (std::vector<bv::slam::FrameId>{LoopWorld::id(7),
                                                                    LoopWorld::id(0)}));
    EXPECT_TRUE(scene.frame(7)->cullingProtected && scene.frame(0)->cullingProtected);
    EXPECT_FALSE(scene.frame(6)->cullingProtected);
    EXPECT_NEAR(headingOf(sweep().sweepTarget), 0.5, 1e-5) << "their mean axis, turned on";
    bv::slam::releaseSweepAnchors(config, scene.world);
    EXPECT_TRUE(sweep().sweepAnchors.empty());
    EXPECT_FALSE(scene.frame(7)->cullingProtected || scene.frame(0)->cullingProtected);
}

TEST_F(HeadingSweep, MethodFiveFiltersTheGatheredConstraintsWhenClosing)
{
    config.loopDetectionMethod() = 5;
    for (uint64_t k = 0; k < 8; ++k)
        scene.addKeyframe(k, loopworld::yawPose(2.0 * M_PI * double(k) / 7.0, 0.0, 0.0, 0.0));
    ASSERT_FALSE(std::isnan(turn(0.0, 330.0)));
    const double target = headingOf(sweep().sweepTarget) / kDegrees + 360.0;
    // Two agreeing constraints: below the group size of 3 nothing is detected.
    scene.world.pendingLoopConstraints = {
        scene.constraintWithCorrection(0, 6, bv::Sim3<double>::identity()),
        scene.constraintWithCorrection(0, 7, bv::Sim3<double>::identity())};
    look(target);
    EXPECT_TRUE(scene.world.pendingLoopConstraints.empty());
    EXPECT_EQ(sweep().state, LoopClosureState::kIdle);
    EXPECT_EQ(sweep().sweepState, LoopClosureState::kSweepIdle);
    EXPECT_TRUE(sweep().sweepAnchors.empty());

    // With a group large enough the loop is detected and the sweep stays closed meanwhile.
    sweep().sweepState = LoopClosureState::kSweepArmed;
    config.loopGroupMinSize() = 2;
    scene.world.pendingLoopConstraints = {
        scene.constraintWithCorrection(0, 6, bv::Sim3<double>::identity()),
        scene.constraintWithCorrection(0, 7, bv::Sim3<double>::identity())};
    look(target);
    EXPECT_EQ(scene.world.pendingLoopConstraints.size(), 2u);
    EXPECT_EQ(sweep().state, LoopClosureState::kLoopDetected);
    EXPECT_EQ(sweep().sweepState, LoopClosureState::kSweepClosed);
}

TEST_F(HeadingSweep, ANaNPoseOrAnotherMethodChangesNothing)
{
    turn(0.0, 200.0);
    const LoopClosureState before = sweep();
    Pose3d unset = lookPose(0.0, 0.0);
    unset.m[10] = std::nan("");
    live->setPose(unset);
    bv::slam::updateHeadingSweep(config, scene.world);
    config.loopDetectionMethod() = 3;
    turn(200.0, 360.0);
    EXPECT_EQ(sweep().sweepExtremeA, before.sweepExtremeA);
    EXPECT_EQ(sweep().sweepExtremeB, before.sweepExtremeB);
    EXPECT_EQ(sweep().sweepState, before.sweepState);
}

} // namespace heading_sweep_test
