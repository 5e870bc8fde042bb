// The frame summary the World publishes after each per-frame step: the status reported for a lost
// frame, and the smoothing that lets the reported pose follow the tracked one without jumps.

#include "slam/frontend/FrameSummaryPublishing.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/FrameSummary.h"
#include "slam/world/World.h"

#include "slam_record_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace frame_summary_test {

using bv::slam::Frame;
using bv::slam::FrameSummary;
using bv::slam::LiveFrameSlot;
using bv::slam::RefinementSummary;
using bv::slam::Vector3;

using slamtest::poseAt; // yaw about z, then the translation

void expectPose(const Pose3d& actual, const Pose3d& expected, double tolerance = 1e-9)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << "value " << i;
}

// A World with a previous and a live frame; the summary last reported `last`.
struct SummaryRig {
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world = std::make_unique<bv::slam::World>(config);
    std::shared_ptr<Frame> previous = std::make_shared<Frame>();
    std::shared_ptr<Frame> live = std::make_shared<Frame>();

    SummaryRig()
    {
        config.smoothOutputPose = true;
        world->inertialState.imuFromColor = Pose3d::identity();
        world->previousFrameSlot = std::make_shared<LiveFrameSlot>();
        world->previousFrameSlot->frame = previous;
        world->liveFrameSlot = std::make_shared<LiveFrameSlot>();
        world->liveFrameSlot->frame = live;
        world->trackedFeatureKinds = 3;
    }

    void lastReported(const Pose3d& pose)
    {
        auto summary = std::make_shared<FrameSummary>();
        summary->pose = pose;
        world->frameSummary = summary;
    }

    const FrameSummary& summary() const
    {
        return *std::static_pointer_cast<FrameSummary>(world->frameSummary);
    }
};

TEST(FrameSummaryPublishing, SmoothingFollowsTheTrackedPoseWithoutJumps)
{
    // P the previous frame's pose, S the pose reported for it, L the live pose, D = P⁻¹·L.
    const Pose3d previous = poseAt(0.2, 1.0, 2.0, 0.5);
    const Pose3d motion = poseAt(0.05, 0.3, -0.1, 0.02);
    const Pose3d step = poseAt(0.0, 1.0, 0.0, 0.0); // 1 m along the body's x
    struct Case {
        const char* name;
        Pose3d last, live, expected;
    };
    const Case cases[] = {
        // L = S·D exactly (S = P): no error, the live pose is reported.
        {"live pose equal to S·D", previous, previous * motion, previous * motion},
        // D the identity: the report stays at S whatever the error.
        {"zero motion", poseAt(0.3, 1.5, 2.0, 0.4), previous, poseAt(0.3, 1.5, 2.0, 0.4)},
        // A 1 m step whose error (S·D)⁻¹·L is 0.5 m along it: S = P·(−0.5 m), and the step is
        // lengthened by the 10 % limit to 1.1 m.
        {"step stretched", previous * poseAt(0.0, -0.5, 0.0, 0.0), previous * step,
         previous * poseAt(0.0, 0.6, 0.0, 0.0)},
        // An error against the step shortens it by at most 10 %.
        {"step shortened", previous * poseAt(0.0, 0.5, 0.0, 0.0), previous * step,
         previous * poseAt(0.0, 1.4, 0.0, 0.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SummaryRig rig;
        rig.previous->setPose(previous);
        rig.live->setPose(c.live);
        rig.lastReported(c.last);
        bv::slam::publishFrameSummary(rig.config, rig.world.get());
        expectPose(rig.summary().pose, c.expected, 1e-6);
    }
}

TEST(FrameSummaryPublishing, WithoutSmoothingOrItsConditionsTheLivePoseIsReported)
{
    const Pose3d live = poseAt(0.4, 3.0, 0.0, 1.0);
    enum Condition { kSwitchOff, kPreviousWithoutPose, kNoPrevious, kSetupOneWithoutBias };
    for (const Condition condition :
         {kSwitchOff, kPreviousWithoutPose, kNoPrevious, kSetupOneWithoutBias}) {
        SCOPED_TRACE(int(condition));
        SummaryRig rig;
        rig.previous->setPose(poseAt(0.0, 0.0, 0.0, 0.0));
        rig.live->setPose(live);
        rig.lastReported(poseAt(1.0, -5.0, 0.0, 0.0));
        if (condition == kSwitchOff)
            rig.config.smoothOutputPose = false;
        if (condition == kPreviousWithoutPose)
            rig.previous->setPose(Pose3d());
        if (condition == kNoPrevious)
            rig.world->previousFrameSlot.reset();
        if (condition == kSetupOneWithoutBias) {
            rig.config.cameraSetup() = 1;
            rig.config.imuEstimationLevel() = 2; // the accelerometer bias is estimated
            rig.world->sessionStates[rig.world->sessionId] = {};
        }
        bv::slam::publishFrameSummary(rig.config, rig.world.get());
        expectPose(rig.summary().pose, live);
    }
}

TEST(FrameSummaryPublishing, StatusVelocityAndFeatureKinds)
{
    struct Case {
        int32_t status;
        bool keepPoseOnLoss;
        bool livePose;
        int32_t reported;
    };
    const Case cases[] = {
        {3, true, true, 2},  // a lost frame with a pose is reported as tracking
        {3, true, false, 3}, // without a pose it stays lost
        {3, false, true, 3},
        {1, true, true, 1},
    };
    for (const Case& c : cases) {
        SummaryRig rig;
        rig.config.smoothOutputPose = false;
        rig.config.keepPoseOnLoss = c.keepPoseOnLoss;
        rig.live->trackingStatus = c.status;
        rig.live->setPose(c.livePose ? poseAt(0.0, 1.0, 0.0, 0.0) : Pose3d());
        rig.live->angularVelocity = {0.0, 0.0, 0.0};
        rig.live->linearVelocity = {0.5, 0.0, -0.5};
        bv::slam::publishFrameSummary(rig.config, rig.world.get());
        EXPECT_EQ(rig.summary().trackingStatus, c.reported) << c.status << c.keepPoseOnLoss;
        EXPECT_EQ(rig.summary().featureKinds, 3);
    }
    SummaryRig rig;
    rig.live->setPose(poseAt(0.0, 0.0, 0.0, 0.0));
    rig.live->angularVelocity = {0.0, 0.0, 0.0};
    rig.live->linearVelocity = {0.5, 0.0, -0.5};
    rig.world->refinementCounter = 7;
    bv::slam::publishRefinementSummary(rig.config, rig.world.get());
    ASSERT_TRUE(rig.world->refinementSummary);
    const auto& refinement =
        *std::static_pointer_cast<RefinementSummary>(rig.world->refinementSummary);
    EXPECT_EQ(refinement.verdict, 7);
    EXPECT_EQ(refinement.sensorVelocity[0], 0.5);
    EXPECT_EQ(refinement.sensorVelocity[2], -0.5);

    // Without a live slot nothing is published.
    SummaryRig empty;
    empty.world->liveFrameSlot.reset();
    bv::slam::publishFrameSummary(empty.config, empty.world.get());
    EXPECT_FALSE(empty.world->frameSummary);
}

TEST(FrameSummaryPublishing, StepScalingClampsTowardTheTarget)
{
    struct Case {
        Vector3 step, target;
        double expectedScale;
    };
    const Case cases[] = {
        {{1, 0, 0}, {0.5, 0, 0}, 1.1},    // clamped at +10 %
        {{1, 0, 0}, {0.05, 0, 0}, 1.05},  // within the limit
        {{1, 0, 0}, {-3, 0, 0}, 0.9},     // clamped at −10 %
        {{0, 2, 0}, {5, 0, 0}, 1.0},      // a target across the step changes nothing
        {{0, 0, 0}, {1, 1, 1}, 0.9},      // no step: counts as −limit, still no step
    };
    for (const Case& c : cases) {
        const Vector3 out = bv::slam::scaleStepTowards(c.step, c.target, 0.1);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], c.step[i] * c.expectedScale, 1e-7) << c.expectedScale;
    }
}

} // namespace frame_summary_test
