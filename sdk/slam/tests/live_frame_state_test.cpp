// The motion state a new live frame starts with, the steps that follow it by camera set-up, and
// the recovery of a lost frame from the IMU on a moving device with a known trajectory.

#include "slam/frontend/LiveFrameState.h"
#include "slam/world/LiveFrameAssembly.h"

#include "pose_prediction_rig.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/color/ColorFrameData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace live_frame_state_test {

using bv::slam::Frame;
using bv::slam::FrameId;
using predictiontest::Rig;

void addKeypoints(Frame& frame, size_t count)
{
    frame.detectedKeypoints.keypoints.assign(count, bv::KeyPoint(1.0f, 1.0f, 7.0f, 0.0f, 0.0f));
}

TEST(LiveFrameState, ANewFrameWithoutPoseStartsAtTheInitialPose)
{
    struct Case {
        int32_t setup;
        size_t keypoints;
        bool prepared;
        bool periodStarted;
    };
    const Case cases[] = {
        {0, 5, true, true},   // a candidate: more keypoints than the minimum
        {3, 2, false, true},  // too few keypoints
        {4, 5, false, false}, // set-up 4: the state only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        bv::SparseConfig config;
        config.cameraSetup() = c.setup;
        config.minKeypointsForCandidate = 2;
        bv::slam::World world(config);
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = std::make_shared<Frame>();
        Frame& live = *world.liveFrameSlot->frame;
        addKeypoints(live, c.keypoints);
        ASSERT_TRUE(world.initialPose.hasNaN());
        bool prepared = !c.prepared;
        bv::slam::initialiseLiveFrameState(config, &world, prepared);
        EXPECT_EQ(prepared, c.prepared);
        // A prepared frame is registered as a keyframe candidate; its pose is the front end's.
        EXPECT_EQ(world.liveFrameSlot->keyframeCandidate, c.prepared);
        EXPECT_TRUE(live.frontEndPoseSet);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(live.pose.m[i], Pose3d::identity().m[i]) << i;
            EXPECT_EQ(world.initialPose.m[i], Pose3d::identity().m[i]) << i;
        }
        EXPECT_EQ(live.linearVelocity, (bv::slam::Vector3{0.0, 0.0, 0.0}));
        EXPECT_EQ(live.angularVelocity, (bv::slam::Vector3{0.0, 0.0, 0.0}));
        EXPECT_TRUE(std::isnan(live.imuBiases.gyroBias[0])); // no biases given
        const bool started =
            world.mapMaintenanceStatus && !std::isnan(world.mapMaintenanceStatus->periodStart);
        EXPECT_EQ(started, c.periodStarted);
    }
    // A frame with a pose keeps it; a World without a live frame is refused.
    bv::SparseConfig config;
    bv::slam::World world(config);
    bool prepared = false;
    EXPECT_THROW(bv::slam::initialiseLiveFrameState(config, &world, prepared), std::logic_error);
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.liveFrameSlot->frame = std::make_shared<Frame>();
    Pose3d posed = Pose3d::identity();
    posed.m[9] = 2.0;
    world.liveFrameSlot->frame->setPose(posed);
    world.liveFrameSlot->frame->angularVelocity = {0.0, 0.0, 0.5};
    bv::slam::initialiseLiveFrameState(config, &world, prepared);
    EXPECT_EQ(world.liveFrameSlot->frame->pose.m[9], 2.0);
    EXPECT_EQ(world.liveFrameSlot->frame->angularVelocity[2], 0.5);
    EXPECT_TRUE(world.initialPose.hasNaN());
}

TEST(LiveFrameState, ALostFrameIsRecoveredFromTheImu)
{
    for (const size_t keypoints : {size_t(51), size_t(50)}) {
        SCOPED_TRACE(keypoints);
        Rig rig;
        rig.config.cameraSetup() = 4; // the state alone
        // The session's chain starts at the previous frame, which the map holds.
        auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
        ASSERT_TRUE(chain->start(rig.previous->id));
        rig.world->imuChains[predictiontest::kSession] = chain;
        ASSERT_TRUE(rig.world->map.insert(rig.previous));
        addKeypoints(*rig.live, keypoints);
        rig.live->trackingStatus = 3;

        bv::slam::recoverLostFrameFromImu(rig.config, rig.world.get());
        const Pose3d truth = rig.truePose(rig.liveTime());
        EXPECT_LT(predictiontest::distanceBetween(rig.live->pose, truth), 1e-3);
        EXPECT_LT(predictiontest::angleBetween(rig.live->pose, truth),
                  0.01 * predictiontest::kRadiansPerDegree);
        const bool whole = keypoints > 50;
        EXPECT_EQ(!std::isnan(rig.live->linearVelocity[0]), whole);
        EXPECT_EQ(!std::isnan(rig.live->imuBiases.gravity[2]), whole);
    }
    // Without samples or a reference in the map nothing changes.
    Rig rig;
    rig.live->trackingStatus = 3;
    rig.world->imuSamples.clear();
    bv::slam::recoverLostFrameFromImu(rig.config, rig.world.get());
    EXPECT_TRUE(rig.live->pose.hasNaN());
}

// With the inertial check, a lost frame's gravity is the gravity estimate seen from the chain's
// first map frame turned on by the gyroscope up to the frame's time.
TEST(LiveFrameState, ALostFramesGravityFollowsTheGyroscopeFromTheChainStart)
{
    Rig rig;
    rig.config.checkFrameInertial = true;
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    ASSERT_TRUE(chain->start(rig.previous->id));
    rig.world->imuChains[predictiontest::kSession] = chain;
    ASSERT_TRUE(rig.world->map.insert(rig.previous));

    bv::slam::FrameInput input;
    input.colorFrame = ColorFrameData::create();
    ImageMetadata metadata;
    metadata.cameraKind = imutest::kInstantTimingKind;
    metadata.timestamp = rig.liveTime();
    input.colorFrame->setMetadata(metadata);
    input.gravity = {1.0f, 0.0f, 0.0f}; // what a failed integration would fall back to
    bv::slam::assembleLiveFrame(input, rig.live->id, 1, 3, rig.config, *rig.world,
                                rig.world->liveFrameSlot->frame);

    const BVMatrix3<double> r = rig.truePose(rig.liveTime()).rotation(); // world from body
    const bv::slam::Vector3& g = rig.live->gravityDirection;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(g[size_t(i)], -r(2, i), 1e-3) << i; // Rᵀ · (0, 0, −1)

    // Without the chain's first frame in the map the input's gravity is taken.
    rig.world->map.eraseFrame(rig.previous->id);
    bv::slam::assembleLiveFrame(input, rig.live->id, 1, 3, rig.config, *rig.world,
                                rig.world->liveFrameSlot->frame);
    EXPECT_EQ(rig.live->gravityDirection, (bv::slam::Vector3{1.0, 0.0, 0.0}));
}

} // namespace live_frame_state_test
