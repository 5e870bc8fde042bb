// The gravity a window problem starts from and the completion of unset IMU estimate vectors.

#include "slam/records/SparseConfig.h"
#include "slam/window/WindowStartEstimates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using bv::slam::FrameId;
using bv::slam::ImuEstimateVectors;
using bv::slam::kNaN;
using bv::slam::kNaNVector3;
using bv::slam::Vector3;

// GoogleTest builds this fixture afresh for each test, so frames added in one are absent in the
// next. config stands before world because members are initialised in declaration order and world
// is built from it.
class WindowGravity : public ::testing::Test
{
protected:
    bv::SparseConfig config;
    bv::slam::World world{config};

    // The map and the caller share one frame, so a test can go on editing the pose or gravity
    // direction after the insert.
    std::shared_ptr<bv::slam::Frame> addFrame(uint64_t index, const Vector3& gravity)
    {
        auto frame = bv::slam::makeSharedFrame();
        frame->id = FrameId{0, index};
        frame->pose = Pose3d::identity();
        frame->imuBiases.gravity = gravity;
        world.map.insert(frame);
        return frame;
    }
};

TEST_F(WindowGravity, FirstCompleteFlaggedGravityIsFound)
{
    addFrame(1, {kNaN, 0.0, 0.0});
    addFrame(2, {0.1, -9.8, 0.2});
    addFrame(3, {0.0, 0.0, -9.81});
    bool found = false;
    // Frame 1 has a single NaN component and is passed over whole; frame 2 then wins over frame 3
    // by its place in the id list.
    const Vector3 g = estimateInitialGravity({FrameId{0, 1}, FrameId{0, 2}, FrameId{0, 3}}, world,
                                             found);
    EXPECT_TRUE(found);
    EXPECT_EQ(g, (Vector3{0.1, -9.8, 0.2}));
    EXPECT_THROW(estimateInitialGravity({FrameId{0, 9}}, world, found), std::out_of_range);
}

TEST_F(WindowGravity, KeyframeDirectionRotatedAndScaledWhenNoFlaggedGravity)
{
    auto keyframe = addFrame(4, kNaNVector3);
    // A quarter turn about z: the body's x axis is the world's y axis.
    keyframe->pose.m[0] = 0.0;
    // The rotation is stored by columns: m[0..2] = (0, 1, 0) is where body x goes. Read by rows,
    // the result would be -9.81 on y.
    keyframe->pose.m[1] = 1.0;
    keyframe->pose.m[3] = -1.0;
    keyframe->pose.m[4] = 0.0;
    keyframe->gravityDirection = {1.0, 0.0, 0.0};
    // Starting from true shows that the call itself writes false.
    bool found = true;
    EXPECT_TRUE(bv::hasNaN3d(estimateInitialGravity({FrameId{0, 4}}, world, found).data()));
    EXPECT_FALSE(found);
    // The keyframe direction counts only once lastKeyframeId names the frame; the same call gave
    // NaN before. found stays false for this fallback.
    world.lastKeyframeId = keyframe->id;
    const Vector3 g = estimateInitialGravity({FrameId{0, 4}}, world, found);
    EXPECT_FALSE(found);
    EXPECT_NEAR(g[0], 0.0, 1e-12);
    EXPECT_NEAR(g[1], 9.81, 1e-12);
    EXPECT_NEAR(g[2], 0.0, 1e-12);
}

TEST(ImuEstimateFill, UnsetVectorsAreCompleted)
{
    const Vector3 a = {1, 2, 3};
    const Vector3 b = {4, 5, 6};
    const Vector3 c = {7, 8, 9};
    const Vector3 zero = {0, 0, 0};
    const Vector3 set = {-1, -1, -1};
    struct Case {
        const char* name;
        ImuEstimateVectors target;
        Vector3 a;
        Vector3 expectedFirst;
        Vector3 expectedSecond;
        Vector3 expectedThird;
        bool expectedFlag;
    };
    // Each vector is filled or kept as a whole: a = {1, NaN, 3} gives zero, not {1, 0, 3}. The
    // flag rises only when something was filled.
    const Case cases[] = {
        {"all unset", {}, a, a, b, c, true},
        {"unset, a has NaN", {}, {1, kNaN, 3}, zero, b, c, true},
        {"all set", {set, set, set}, a, set, set, set, false},
        {"third only unset", {set, set, kNaNVector3}, a, set, set, c, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ImuEstimateVectors target = k.target;
        bool flag = false;
        fillMissingImuEstimate(c, true, k.a, b, target, flag);
        EXPECT_EQ(target.first, k.expectedFirst);
        EXPECT_EQ(target.second, k.expectedSecond);
        EXPECT_EQ(target.third, k.expectedThird);
        EXPECT_EQ(flag, k.expectedFlag);
    }
}

} // namespace
