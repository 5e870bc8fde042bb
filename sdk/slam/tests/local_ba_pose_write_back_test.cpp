// The pose component's write-back: solved rigid and similarity blocks into the frames, and the
// newest node's correction carried along the IMU chain and to the World's frame slots.

#include "local_ba_fixture.h"

#include "slam/window/LocalBaPoseComponent.h"

#include "slam/geometry/PoseConversions.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using bv::SparseConfig;
using localba::arcPose;
using localba::frameId;
using localba::WindowWorld;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::ImuInterval;
using bv::slam::LocalBaPoseComponent;
using bv::slam::LocalBaRequest;
using bv::slam::LocalBaRoundStats;
using bv::slam::PointFeature;
using bv::slam::World;
using bv::slam::kLocalBaFollowUp;
using bv::slam::kLocalBaPoseGraph;
using bv::slam::kLocalBaRigidPoses;
using bv::slam::kLocalBaSimilarityPoses;

constexpr double kTolerance = 1e-9;

// Compares the nine rotation entries and the translation at m[9] to m[11] one by one, so a failure
// names the value that is off.
void expectPoseNear(const Pose3d& actual, const Pose3d& expected, const char* what)
{
    for (int k = 0; k < 12; ++k)
        EXPECT_NEAR(actual.m[k], expected.m[k], kTolerance) << what << " value " << k;
}

// Pose b in a's coordinates. It stays the same when one rigid motion T moves both, as
// (T·a)⁻¹·(T·b) = a⁻¹·b, which is how the tests tell that a frame followed another.
Pose3d relative(const Pose3d& a, const Pose3d& b)
{
    return a.inversed() * b;
}

// Keyframes (1, 0..5) on a chain; a follow-up run from (1, 3) frees (1, 4) and (1, 5) and fixes
// (1, 3). Frames (1, 6) and (1, 7) join the chain after the set-up, outside the problem.
class PoseWriteBackTest : public ::testing::Test
{
protected:
    SparseConfig config;
    WindowWorld window{6};
    World& world = window.world;
    LocalBaPoseComponent pose;
    Pose3d oldPoses[8];

    // Sets up the follow-up run first and extends the chain afterwards; the other way round, (1,
    // 6) and (1, 7) would be freed as frames after the reference. A failed ASSERT here ends only
    // this helper, not the calling test.
    void gather(int32_t poseKind, int32_t correctionMode = 0, int32_t allFixed = 0)
    {
        LocalBaRequest r;
        r.requestMode = kLocalBaFollowUp;
        r.reference = frameId(1, 3);
        r.poseKind = poseKind;
        r.correctionMode = correctionMode;
        r.allFixed = allFixed;
        ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
        auto& chain = *world.imuChains.at(1);
        for (uint64_t i = 6; i < 8; ++i) {
            window.addKeyframe(frameId(1, i), arcPose(static_cast<int>(i)));
            chain.append(std::make_shared<ImuInterval>(frameId(1, i - 1), frameId(1, i), i - 1.0,
                                                       static_cast<double>(i)));
        }
        for (uint64_t i = 0; i < 8; ++i)
            oldPoses[i] = window.frame(i)->pose;
    }

    // No solver runs in these tests: they overwrite node blocks between gather and apply, and
    // applyToWorld takes the blocks as solved.
    void apply()
    {
        LocalBaRoundStats stats;
        pose.applyToWorld({}, stats, config, world);
    }

    // The solved rigid block of (1, 5): its camera-from-world pose moved by a small rotation and
    // offset, as a solve would leave it.
    Pose3d moveNewestRigidly()
    {
        Pose3d moved = oldPoses[5];
        const double c = std::cos(0.2), s = std::sin(0.2);
        const Pose3d turn = Pose3d::fromRotationAndTranslation(
            BVMatrix3<double>{c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0}, {0.3, -0.1, 0.2});
        // Applied from the left, turn moves the pose in world coordinates: 0.2 rad about z, then
        // the offset. The block stores camera-from-world, so the inverse goes in, while the
        // returned value is the pose the frame should end with.
        moved = turn * moved;
        const bv::Se3Pose<double> block = bv::toQuaternionTranslation(moved.inversed());
        for (int i = 0; i < 7; ++i)
            pose.node(frameId(1, 5)).se3[i] = block.values[i];
        return moved;
    }
};

TEST_F(PoseWriteBackTest, FramesAfterTheNewestNodeFollowItRigidly)
{
    gather(kLocalBaRigidPoses);
    const Pose3d moved = moveNewestRigidly();
    // With new = turn·old for (1, 5), its correction new·old⁻¹ is turn itself, and (1, 6) and (1,
    // 7) must become turn times their old poses.
    apply();
    EXPECT_EQ(pose.newestNodeId(), frameId(1, 5));
    expectPoseNear(window.frame(5)->pose, moved, "newest frame");
    // The frames after it keep their place relative to it.
    for (uint64_t i = 6; i < 8; ++i)
        expectPoseNear(relative(window.frame(5)->pose, window.frame(i)->pose),
                       relative(oldPoses[5], oldPoses[i]), "frame after the window");
    // The fixed reference and the frames before it stay.
    for (uint64_t i = 0; i < 4; ++i)
        expectPoseNear(window.frame(i)->pose, oldPoses[i], "frame before the window");
    EXPECT_EQ(window.frame(5)->localBaCount, 0); // counted in local-window runs only
}

TEST_F(PoseWriteBackTest, CorrectionModeNoneMovesNoFrameOutsideTheProblem)
{
    // Correction mode 2 leaves later frames alone, so their place relative to (1, 5) changes. Mode
    // 0 carries the newest node's correction on and mode 1 picks the nearest node's.
    gather(kLocalBaRigidPoses, 2);
    const Pose3d moved = moveNewestRigidly();
    apply();
    expectPoseNear(window.frame(5)->pose, moved, "newest frame");
    for (uint64_t i = 6; i < 8; ++i)
        expectPoseNear(window.frame(i)->pose, oldPoses[i], "frame after the window");
}

TEST_F(PoseWriteBackTest, LiveSlotReachedByTheChainIsCorrectedOnce)
{
    gather(kLocalBaRigidPoses);
    // Filled after the gather, because a follow-up run can free the live frame itself and it would
    // then be part of the problem.
    world.frameCallback(config, &world);
    ASSERT_TRUE(world.liveFrameSlot);
    // The slot now shares the Frame object that the chain walk reaches. Correcting it by both ways
    // would apply turn twice and spoil the relative pose checked below.
    world.liveFrameSlot->frame = window.frame(7);
    // The pending slot names the same frame: it is not corrected separately either.
    world.pendingFeatureSlot = world.liveFrameSlot;
    moveNewestRigidly();
    apply();
    expectPoseNear(relative(window.frame(5)->pose, window.frame(7)->pose),
                   relative(oldPoses[5], oldPoses[7]), "live frame");
}

TEST_F(PoseWriteBackTest, LiveFrameOutsideTheChainTakesTheCorrection)
{
    gather(kLocalBaRigidPoses);
    world.frameCallback(config, &world);
    ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame);
    Frame& live = *world.liveFrameSlot->frame;
    // An id that no chain interval and no map entry carries, so the correction can reach this
    // frame through the live slot alone.
    live.id = frameId(1, 20);
    live.setPose(arcPose(9));
    moveNewestRigidly();
    apply();
    expectPoseNear(relative(window.frame(5)->pose, live.pose), relative(oldPoses[5], arcPose(9)),
                   "live frame");
}

TEST_F(PoseWriteBackTest, AllFixedRunCorrectsByTheIdentity)
{
    gather(kLocalBaRigidPoses, 0, 1);
    const bv::slam::Vector3 velocity = {0.5, -1.0, 2.0};
    // Frame (1, 6) lies outside the problem and is touched by the carried correction. An identity
    // must hand its velocity back unchanged, rotated by nothing and scaled by 1.
    window.frame(6)->setLinearVelocity(velocity, world.inertialState.imuFromColor);
    apply();
    for (uint64_t i = 0; i < 8; ++i)
        expectPoseNear(window.frame(i)->pose, oldPoses[i], "frame");
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(window.frame(6)->linearVelocity[k], velocity[k], kTolerance);
}

TEST_F(PoseWriteBackTest, NodeOfAVanishedFrameGetsANaNCorrectionAndIsNotTheNewest)
{
    gather(kLocalBaRigidPoses);
    // The node outlives its frame. With no old and new pose to compare, its correction is NaN,
    // checked with isnan as NaN equals nothing, and the newest node falls back to (1, 4).
    world.map.eraseFrame(frameId(1, 5));
    apply();
    EXPECT_TRUE(pose.node(frameId(1, 5)).correction.hasNaN());
    EXPECT_TRUE(std::isnan(pose.node(frameId(1, 5)).correctionScale));
    EXPECT_EQ(pose.newestNodeId(), frameId(1, 4));
    EXPECT_FALSE(pose.node(frameId(1, 4)).correction.hasNaN());
}

TEST_F(PoseWriteBackTest, SimilarityBlockOfScaleFourSetsTheUnscaledInverseAndShrinksFeatures)
{
    gather(kLocalBaSimilarityPoses);
    // A point of (1, 5) with its distance range.
    Frame& newest = *window.frame(5);
    PointFeature point;
    point.ref.frame = frameId(1, 5);
    point.ref.camera = FeatureRef::kFrameCamera;
    point.ref.detection = 0;
    point.ref.slot = 0;
    point.assignPosition({0.4, -0.8, 2.0});
    // valueA and valueB are lengths like the position, so all are divided by the scale: 0.4
    // becomes 0.1, 3.0 becomes 0.75 and 1.0 becomes 0.25.
    point.valueA = 3.0;
    point.valueB = 1.0;
    newest.pointFeatures.push_back(point);
    PointFeature freed = point; // a free slot stays as it is
    freed.ref = FeatureRef();
    newest.pointFeatures.push_back(freed);

    // q = 2·(unit quaternion), |q|² = 4.
    const Eigen::Quaterniond unit(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 2).normalized()));
    const Eigen::Vector3d t(1.0, -2.0, 0.5);
    double* block = pose.node(frameId(1, 5)).sim3;
    // Order x, y, z, w, then translation. The scale is the squared length of q, so doubling a unit
    // quaternion gives 4, not 2.
    block[0] = 2 * unit.x();
    block[1] = 2 * unit.y();
    block[2] = 2 * unit.z();
    block[3] = 2 * unit.w();
    for (int i = 0; i < 3; ++i)
        block[4 + i] = t[i];
    apply();

    // The block maps x to 4·R·x + t, whose inverse is Rᵀ·x/4 − Rᵀ·t/4. A frame pose cannot hold
    // the factor 1/4 on the rotation, so it keeps Rᵀ and the translation, and the factor goes into
    // the stored points.
    const Eigen::Matrix3d r = unit.toRotationMatrix();
    const Eigen::Matrix3d rotation = r.transpose();
    const Eigen::Vector3d translation = -r.transpose() * t / 4.0;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col)
            EXPECT_NEAR(newest.pose.r(row, col), rotation(row, col), kTolerance);
        EXPECT_NEAR(newest.pose.m[9 + row], translation[row], kTolerance);
    }
    const bv::slam::Vector3 shrunk = newest.pointFeatures[0].position();
    EXPECT_NEAR(shrunk[0], 0.1, kTolerance);
    EXPECT_NEAR(shrunk[1], -0.2, kTolerance);
    EXPECT_NEAR(shrunk[2], 0.5, kTolerance);
    EXPECT_NEAR(newest.pointFeatures[0].valueA, 0.75, kTolerance);
    EXPECT_NEAR(newest.pointFeatures[0].valueB, 0.25, kTolerance);
    EXPECT_NEAR(newest.pointFeatures[1].position()[0], 0.4, kTolerance);

    // The frames after it follow the similarity: same relative rotation, relative translation
    // scaled by 1/4.
    EXPECT_NEAR(pose.node(frameId(1, 5)).correctionScale, 0.25, kTolerance);
    for (uint64_t i = 6; i < 8; ++i) {
        Pose3d expected = relative(oldPoses[5], oldPoses[i]);
        for (int k = 9; k < 12; ++k)
            expected.m[k] *= 0.25;
        expectPoseNear(relative(newest.pose, window.frame(i)->pose), expected,
                       "frame after the window");
    }
}

TEST_F(PoseWriteBackTest, NearestFrameModeTakesTheCorrectionOfTheNearestNode)
{
    struct Case {
        const char* name;
        int nearIndex;        // the arc frame the frame after the window is put next to
        bool followsNewest;   // (1, 5)'s correction; else it stays where it is
    };
    // Frame 4 has a node whose block is untouched, so its correction is the identity; frame 0 lies
    // before the reference and has no node, so nothing is applied. Both leave the frame where it
    // is, for different reasons.
    const Case cases[] = {
        {"nearest is the newest node", 5, true},
        {"nearest is an unmoved node", 4, false},
        {"nearest has no node", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A world per case, since the write-back changes poses the next case would start from.
        WindowWorld fresh(6);
        LocalBaPoseComponent component;
        LocalBaRequest r;
        r.requestMode = kLocalBaFollowUp;
        r.reference = frameId(1, 3);
        r.correctionMode = 1;
        ASSERT_TRUE(component.gatherFromWorld({}, r, config, fresh.world));
        // The solve turns and moves (1, 5).
        const Pose3d oldNewest = fresh.frame(5)->pose;
        const double angle = 0.2;
        Pose3d turn = Pose3d::identity();
        turn.r(0, 0) = std::cos(angle);
        turn.r(0, 1) = -std::sin(angle);
        turn.r(1, 0) = std::sin(angle);
        turn.r(1, 1) = std::cos(angle);
        turn.m[9] = 0.3;
        // Nearness is judged against the window frames' new poses.
        Pose3d placed = c.nearIndex == 5 ? turn * oldNewest : arcPose(c.nearIndex);
        placed.m[9] += 0.01;
        // Added after the gather so that it gets no node; the returned pointer is kept to read the
        // pose after the write-back.
        const auto after = fresh.addKeyframe(frameId(1, 6), placed);
        fresh.world.imuChains.at(1)->append(
            std::make_shared<ImuInterval>(frameId(1, 5), frameId(1, 6), 5.0, 6.0));
        const bv::Se3Pose<double> block =
            bv::toQuaternionTranslation((turn * oldNewest).inversed());
        for (int i = 0; i < 7; ++i)
            component.node(frameId(1, 5)).se3[i] = block.values[i];
        LocalBaRoundStats stats;
        component.applyToWorld({}, stats, config, fresh.world);

        // In the first case placed already sits beside the new (1, 5) and is still turned once
        // more: the frame ends at turn·placed, which keeps its place relative to the old newest
        // pose.
        if (c.followsNewest)
            expectPoseNear(relative(fresh.frame(5)->pose, after->pose), relative(oldNewest, placed),
                           "frame after the window");
        else
            expectPoseNear(after->pose, placed, "frame after the window");
    }
}

} // namespace

namespace {

TEST(PoseGraphWriteBack, FreeFrameVelocityTurnsAndScalesWithItsCorrection)
{
    SparseConfig config;
    WindowWorld window(6);
    World& world = window.world;
    LocalBaPoseComponent pose;
    LocalBaRequest r;
    r.requestMode = kLocalBaPoseGraph;
    r.poseKind = kLocalBaSimilarityPoses;
    ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
    Frame& frame = *window.frame(3);
    // With coinciding IMU and camera frames and no angular velocity there is no lever-arm term, so
    // the velocity changes by the correction's turn and scale alone.
    world.inertialState.imuFromColor = Pose3d::identity();
    frame.angularVelocity = {0.0, 0.0, 0.0};
    const bv::slam::Vector3 velocity = {1.0, -0.5, 0.25};
    frame.linearVelocity = velocity;
    const Pose3d old = frame.pose;

    // Solved similarity of scale 4.
    const Eigen::Quaterniond unit(Eigen::AngleAxisd(-0.4, Eigen::Vector3d(0, 1, 1).normalized()));
    // The translation is left as gathered; it has no effect on a velocity.
    double* block = pose.node(frameId(1, 3)).sim3;
    block[0] = 2 * unit.x();
    block[1] = 2 * unit.y();
    block[2] = 2 * unit.z();
    block[3] = 2 * unit.w();
    LocalBaRoundStats stats;
    pose.applyToWorld({}, stats, config, world);

    // The correction turns the old body orientation into the new one, R(q/2)ᵀ.
    Eigen::Matrix3d oldRotation;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            oldRotation(row, col) = old.r(row, col);
    // New orientation times the inverse of the old one gives the turn in world coordinates. Scale
    // 4 in the camera-from-world block becomes 1/4 in the world, so the speed drops to a quarter.
    const Eigen::Matrix3d turn = unit.toRotationMatrix().transpose() * oldRotation.transpose();
    const Eigen::Vector3d expected = 0.25 * turn * Eigen::Vector3d(velocity[0], velocity[1],
                                                                    velocity[2]);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(frame.linearVelocity[k], expected[k], kTolerance);
    EXPECT_EQ(frame.localBaCount, 0);
}

} // namespace
