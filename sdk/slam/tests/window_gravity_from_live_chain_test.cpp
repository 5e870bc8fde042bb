// The last source of a window problem's starting gravity: the accelerometer samples of the live
// frame's IMU interval chain, when neither a flagged frame nor the current keyframe gives one.

#include "slam/records/SparseConfig.h"
#include "slam/window/WindowStartEstimates.h"

#include "imu_segment_builder.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using bv::slam::FrameId;
using bv::slam::Vector3;

constexpr uint64_t kChainSession = 3;

// A resting device whose accelerometer reads `reading` every 5 ms from `from` to `to` seconds.
bv::slam::IMUData restingSamples(double from, double to, const Vector3& reading)
{
    bv::slam::IMUData samples;
    for (double t = from; t < to; t += 0.005) {
        samples.gyroscope.push_back(kvtest::ImuFixture::imuValues(t, 0.0, 0.0, 0.0));
        samples.accelerometer.push_back(
            kvtest::ImuFixture::imuValues(t, reading[0], reading[1], reading[2]));
    }
    return samples;
}

class WindowGravityFromLiveChain : public ::testing::Test
{
protected:
    bv::SparseConfig config;
    bv::slam::World world{config};

    // The segment's keyframes into the World's map, its chain as the session's chain, and a live
    // frame of the session.
    void addLiveSegment(double samplesFrom, double samplesTo)
    {
        imutest::SegmentPlan plan;
        plan.key = kChainSession;
        plan.trackedPose = [](int) { return Pose3d::identity(); };
        imutest::Segment segment(plan, restingSamples(samplesFrom, samplesTo, {0.0, 0.0, 9.7}));
        for (const auto& interval : segment.chain.intervals())
            for (const FrameId& id : {interval->startFrameId(), interval->endFrameId()})
                if (auto frame = segment.map.findFrameShared(id))
                    world.map.insert(frame);
        world.imuChains[kChainSession] = std::make_shared<bv::slam::ImuIntervalChain>(segment.chain);
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = bv::slam::makeSharedFrame();
        world.liveFrameSlot->frame->id = FrameId{kChainSession, 99};
        world.inertialState.imuFromColor = Pose3d::identity();
    }
};

TEST_F(WindowGravityFromLiveChain, ChainGravityWhenNoEarlierSourceGivesOne)
{
    addLiveSegment(49.5, 52.0);
    bool found = true;
    // No flagged frame, no current keyframe: the chain's gravity, scaled to 9.81, not found.
    Vector3 g = estimateInitialGravity({}, world, found);
    EXPECT_FALSE(found);
    EXPECT_NEAR(g[0], 0.0, 1e-9);
    EXPECT_NEAR(g[1], 0.0, 1e-9);
    EXPECT_NEAR(g[2], 9.81, 1e-9);

    // A current keyframe without a gravity direction gives NaN, so the chain answers as well.
    auto keyframe = bv::slam::makeSharedFrame();
    keyframe->id = FrameId{kChainSession, 500};
    keyframe->setPose(Pose3d::identity());
    world.map.insert(keyframe);
    world.lastKeyframeId = keyframe->id;
    g = estimateInitialGravity({}, world, found);
    EXPECT_NEAR(g[2], 9.81, 1e-9);

    // A keyframe direction wins over the chain.
    keyframe->gravityDirection = {0.0, -1.0, 0.0};
    g = estimateInitialGravity({}, world, found);
    EXPECT_FALSE(found);
    EXPECT_NEAR(g[1], -9.81, 1e-12);
    EXPECT_NEAR(g[2], 0.0, 1e-12);
}

TEST_F(WindowGravityFromLiveChain, NaNWhenTheChainGivesNoneEither)
{
    bool found = true;
    // No live frame at all.
    EXPECT_TRUE(bv::hasNaN3d(estimateInitialGravity({}, world, found).data()));
    EXPECT_FALSE(found);
    // Samples that no frame time falls within.
    addLiveSegment(53.0, 54.0);
    EXPECT_TRUE(bv::hasNaN3d(estimateInitialGravity({}, world, found).data()));
    EXPECT_FALSE(found);
}

} // namespace
