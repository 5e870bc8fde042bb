// Rescaling the World about the live frame and turning it onto gravity: frames, features, chain
// pose samples and the published pose move together; the live frame stays where it is.

#include "slam/inertial/WorldGravityAlignment.h"
#include "slam/inertial/WorldScaleGravity.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::World;

constexpr uint64_t kScaledSession = 4;
constexpr double kTolerance = 1e-9;
constexpr double kDegree = M_PI / 180.0;
// The live position is away from the origin on purpose: scaling keeps this point fixed while the
// turn is about the origin, so using the wrong centre for either one shows up as a position error.
const Eigen::Vector3d kLivePosition(1.0, 2.0, 3.0);

Eigen::Vector3d vec(const bv::slam::Vector3& v) { return {v[0], v[1], v[2]}; }
// Elements 9 to 11 of a pose array hold the translation. Elements 0 to 8 hold the rotation, which
// Eigen maps column by column, its default order. poseAt writes through the same mapping, so the
// two directions agree.
Eigen::Vector3d positionOf(const Frame& f) { return {f.pose.m[9], f.pose.m[10], f.pose.m[11]}; }
Eigen::Matrix3d rotationOf(const Pose3d& p) { return Eigen::Map<const Eigen::Matrix3d>(p.m); }

Pose3d poseAt(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    BVMatrix3<double> m;
    Eigen::Map<Eigen::Matrix3d>(m.m) = r;
    return Pose3d::fromRotationAndTranslation(m, {t.x(), t.y(), t.z()});
}

std::shared_ptr<Frame> scaledFrameAt(uint64_t index, const Eigen::Vector3d& position)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->id = FrameId{kScaledSession, index};
    // The frame starts with a rotation of 0.3 rad about z instead of the identity. In the cases
    // that turn about x the two rotations do not commute, so multiplying the turn on the wrong
    // side of the frame's rotation would be noticed.
    frame->setPose(poseAt(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                          position));
    frame->setLinearVelocity({0.5, -0.25, 1.0}, Pose3d::identity());
    return frame;
}

// A live frame, a reference frame, a keyframe 1 m from the live frame with a point and a line
// feature, a chain whose interval records one pose sample, and a published pose.
struct ScaleScene {
    // The members are initialised in declaration order, so config has to stay ahead of world,
    // which is constructed from it.
    bv::SparseConfig config;
    std::unique_ptr<World> world = std::make_unique<World>(config);
    std::shared_ptr<Frame> live = scaledFrameAt(10, kLivePosition);
    // The reference frame is put into previousFrameSlot only and never into the map. Code that
    // walks just the map's keyframes would leave it behind.
    std::shared_ptr<Frame> reference = scaledFrameAt(9, kLivePosition + Eigen::Vector3d(0.0, 0.0, -0.5));
    std::shared_ptr<Frame> keyframe = scaledFrameAt(1, kLivePosition + Eigen::Vector3d(1.0, 0.0, 0.0));

    ScaleScene()
    {
        world->sessionId = kScaledSession;
        // operator[] opens a default entry for the session. Its gravity is NaN until a test sets
        // one, and the alignment and commit tests both rely on that.
        world->sessionStates[kScaledSession];
        world->inertialState.imuFromColor = Pose3d::identity();
        world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world->liveFrameSlot->frame = live;
        world->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world->previousFrameSlot->frame = reference;
        bv::slam::PointFeature point;
        // Feature positions are relative to their keyframe, so a rescale multiplies them but a
        // turn of the World leaves them alone. The same holds for the line's end point, whose x of
        // 1 becomes the scale itself.
        point.assignPosition({0.1, 0.2, 2.0});
        point.valueA = 0.5;
        point.valueB = 0.25;
        keyframe->pointFeatures.push_back(point);
        keyframe->lineFeatures.emplace_back(1, bv::slam::FeatureRef{}, bv::slam::Vector3{0, 0, 1},
                                            bv::slam::Vector3{1, 0, 1}, nullptr);
        // This gravity is the same in each case, whatever gravity the case passes to the call. It
        // therefore shows whether the keyframe's own vector is turned, not overwritten with the
        // case's result.
        keyframe->imuBiases.gravity = {9.81, 0.0, 0.0};
        world->map.insert(keyframe);
        auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
        chain->start(keyframe->id);
        auto interval = std::make_shared<bv::slam::ImuInterval>(keyframe->id, live->id, 1.0, 2.0);
        bv::slam::TimedPose sample;
        sample.pose = Pose3f::identity();
        // The sample is stored in single precision, hence the float comparisons in the tests. Its
        // x of 0.5 becomes 1.0 at scale 2 and stays 0.5 under a pure turn, because the sample is
        // not expressed in World axes.
        sample.pose.m[9] = 0.5f;
        sample.timestamp = 1.5;
        interval->poses().push_back(sample);
        chain->append(interval);
        world->imuChains[kScaledSession] = chain;
        world->latestPoseTimestamp = 2.0;
        world->latestPose = poseAt(Eigen::Matrix3d::Identity(), kLivePosition);
        world->latestVelocity = {1.0, 0.0, 0.0};
    }
    // Picks the first sample of the last interval, which is the only one the scene records. It
    // would throw if the session's chain were missing from the World.
    float chainSampleX() const
    {
        return world->imuChains.at(kScaledSession)->intervals().back()->poses().front().pose.m[9];
    }
};

// One row of the rescaling test. The expected turn is given as axis and angle, so every expected
// position, rotation and velocity is computed from it independently of the code under test.
struct ScaleCase {
    const char* label;
    double scale;
    bv::slam::Vector3 gravity;
    bool align;
    bv::slam::Vector3 expectedGravity;
    Eigen::Vector3d turnAxis; // of the expected rotation, unused without a turn
    double turnAngle;
};

TEST(WorldScaleGravity, RescalesAboutTheLiveFrameAndTurnsGravityUp)
{
    const double g = 9.81;
    // The target direction for gravity is +y with its length kept. For gravity along -z, a quarter
    // turn about +x takes (0, 0, -g) to (0, g, 0). For -y any axis perpendicular to y would do,
    // and the last but one row pins the choice to +x. The first row passes a vector that is not of
    // gravity's length and expects it back unchanged.
    const ScaleCase cases[] = {
        {"unit scale, no alignment", 1.0, {1, 2, 3}, false, {1, 2, 3}, {0, 0, 1}, 0.0},
        {"double scale", 2.0, {0, 0, -g}, false, {0, 0, -g}, {0, 0, 1}, 0.0},
        {"gravity along +x", 1.0, {g, 0, 0}, true, {0, g, 0}, {0, 0, 1}, M_PI / 2},
        {"gravity along -z", 2.0, {0, 0, -g}, true, {0, g, 0}, {1, 0, 0}, M_PI / 2},
        {"gravity along -y", 1.0, {0, -g, 0}, true, {0, g, 0}, {1, 0, 0}, M_PI},
        {"gravity along +y", 1.0, {0, g, 0}, true, {0, g, 0}, {0, 0, 1}, 0.0},
    };
    for (const ScaleCase& c : cases) {
        // The call changes the World in place, so each case needs a scene of its own.
        ScaleScene scene;
        // A copy by value, taken before the call, because the keyframe object itself is modified
        // and could not serve as the baseline afterwards.
        const Frame before = *scene.keyframe;
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(c.turnAngle, c.turnAxis).toRotationMatrix();
        // Gravity is both input and output: with alignment on, the call replaces it by the turned
        // vector. The scale never touches it.
        bv::slam::Vector3 gravity = c.gravity;
        bv::slam::applyScaleAndGravity(*scene.world, c.scale, gravity, c.align);

        EXPECT_LT((vec(gravity) - vec(c.expectedGravity)).norm(), 1e-9) << c.label;
        // The scale keeps the live frame in place; the turn is about the World's origin.
        const Eigen::Vector3d liveAfter = turn * kLivePosition;
        EXPECT_LT((positionOf(*scene.live) - liveAfter).norm(), kTolerance) << c.label;
        // Relative geometry: scaled by s and turned with the World.
        const Eigen::Vector3d offset = positionOf(before) - kLivePosition;
        EXPECT_LT((positionOf(*scene.keyframe) - liveAfter - c.scale * turn * offset).norm(),
                  kTolerance)
            << c.label;
        // The turn multiplies the rotation from the left, and the scale must not enter it, or the
        // matrix would stop being a rotation.
        EXPECT_LT((rotationOf(scene.keyframe->pose) - turn * rotationOf(before.pose)).norm(),
                  kTolerance)
            << c.label;
        EXPECT_LT((vec(scene.keyframe->linearVelocity) - c.scale * turn * vec(before.linearVelocity))
                      .norm(),
                  kTolerance)
            << c.label;
        EXPECT_LT((vec(scene.keyframe->pointFeatures[0].position()) -
                   c.scale * vec(before.pointFeatures[0].position()))
                      .norm(),
                  kTolerance)
            << c.label;
        EXPECT_DOUBLE_EQ(scene.keyframe->pointFeatures[0].valueA, c.scale * 0.5) << c.label;
        EXPECT_DOUBLE_EQ(scene.keyframe->lineFeatures[0].end()[0], c.scale) << c.label;
        EXPECT_FLOAT_EQ(scene.chainSampleX(), static_cast<float>(c.scale * 0.5)) << c.label;
        // The reference frame, held by a slot only, moves with the map.
        const Eigen::Vector3d refOffset(0.0, 0.0, -0.5);
        EXPECT_LT((positionOf(*scene.reference) - liveAfter - c.scale * turn * refOffset).norm(),
                  kTolerance)
            << c.label;
        EXPECT_LT((vec(scene.world->latestVelocity) - c.scale * turn * Eigen::Vector3d::UnitX()).norm(),
                  kTolerance)
            << c.label;
        EXPECT_DOUBLE_EQ(scene.world->inertialState.appliedScale, c.scale) << c.label;
        // Scaling about the live position L maps p to s * p + (1 - s) * L, which leaves L where it
        // is. For s = 2 the recorded offset is (-1, -2, -3). It describes the scaling alone: in
        // the row that also turns the World, the offset is still expected unturned.
        EXPECT_LT((vec(scene.world->inertialState.appliedOffset) - (1.0 - c.scale) * kLivePosition)
                      .norm(),
                  kTolerance)
            << c.label;
        if (c.align) { // a keyframe's own gravity is a world vector and turns with the World
            EXPECT_LT((vec(scene.keyframe->imuBiases.gravity) - turn * Eigen::Vector3d(g, 0, 0)).norm(),
                      1e-9)
                << c.label;
        }
    }
}

// Without a live frame there is no centre to scale about, so the call must leave everything alone,
// including the gravity argument and the turn that was asked for. A partial change would leave map
// and chain at different scales.
TEST(WorldScaleGravity, EmptyLiveSlotChangesNothing)
{
    ScaleScene scene;
    scene.world->liveFrameSlot->frame.reset();
    bv::slam::Vector3 gravity = {9.81, 0.0, 0.0};
    bv::slam::applyScaleAndGravity(*scene.world, 2.0, gravity, true);
    EXPECT_EQ(gravity[0], 9.81);
    EXPECT_LT((positionOf(*scene.keyframe) - kLivePosition - Eigen::Vector3d::UnitX()).norm(),
              kTolerance);
    EXPECT_EQ(scene.world->inertialState.appliedScale, 1.0);
    EXPECT_FLOAT_EQ(scene.chainSampleX(), 0.5f);
}

// Checks that accepting an initialisation result is all or nothing. A gravity of length 20 is out
// of limits, so neither the session's entry nor the geometry may change.
TEST(WorldScaleGravity, CommitStoresOnlyAStateWithinTheLimits)
{
    for (bool withinLimits : {true, false}) {
        ScaleScene scene;
        scene.config.imuInitAlignGravity = true;
        auto& r = scene.world->inertialState.initResult;
        // The gyroscope bias is set in the session's entry, not in the result. It has to survive
        // the commit, while accelerometer bias and gravity come from the result.
        scene.world->sessionStates[kScaledSession].biases.gyroBias = {0.01, 0.0, 0.0};
        r.accelBias = {0.05, 0.0, 0.0};
        r.gravity = withinLimits ? bv::slam::Vector3{9.81, 0.0, 0.0}
                                 : bv::slam::Vector3{20.0, 0.0, 0.0};
        r.scale = 2.0;
        const bool stored = bv::slam::applyImuInitResult(scene.config, *scene.world, true);
        EXPECT_EQ(stored, withinLimits);
        const auto& state = scene.world->sessionStates[kScaledSession].biases;
        const double keyframeDistance =
            (positionOf(*scene.keyframe) - positionOf(*scene.live)).norm();
        if (withinLimits) {
            // The stored gravity is the one after the turn, (0, 9.81, 0), not the (9.81, 0, 0) of
            // the result. Storing it before the World is turned would leave the entry in the old
            // axes.
            EXPECT_LT((vec(state.gravity) - Eigen::Vector3d(0, 9.81, 0)).norm(), 1e-9);
            EXPECT_EQ(state.accelBias[0], 0.05);
            EXPECT_EQ(state.gyroBias[0], 0.01);
            // The distance between two frames does not depend on the turn, so it isolates the
            // scale: 1 m becomes 2 m when committed and stays 1 m when rejected.
            EXPECT_NEAR(keyframeDistance, 2.0, kTolerance);
        } else {
            EXPECT_TRUE(std::isnan(state.gravity[0]));
            EXPECT_NEAR(keyframeDistance, 1.0, kTolerance);
            EXPECT_EQ(scene.world->inertialState.appliedScale, 1.0);
        }
    }
}

// --- Gravity alignment ---

struct AlignCase {
    const char* label;
    double tiltDegrees; // of the live gravity away from +y, about +z
    bool liveNaN;       // the live frame's position is unknown
    bool expectTurn;
};

TEST(WorldGravityAlignment, TurnsOntoUpOnlyBeyondTheThreshold)
{
    // The rows place the switch between 0.5 and 2 degrees. At 2 degrees the gravity is about
    // (-0.342, 9.804, 0).
    const AlignCase cases[] = {
        {"within the threshold", 0.5, false, false},
        {"exactly up", 0.0, false, false},
        {"two degrees off", 2.0, false, true},
        {"two degrees off, NaN live position", 2.0, true, true},
        {"upside down", 180.0, false, true},
    };
    for (const AlignCase& c : cases) {
        ScaleScene scene;
        const Eigen::Vector3d g =
            Eigen::AngleAxisd(c.tiltDegrees * kDegree, Eigen::Vector3d::UnitZ()) *
            Eigen::Vector3d(0.0, 9.81, 0.0);
        scene.world->sessionStates[kScaledSession].biases.gravity = {g.x(), g.y(), g.z()};
        if (c.liveNaN) {
            Pose3d pose = scene.live->pose;
            pose.m[9] = std::nan("");
            scene.live->setPose(pose);
        }
        // The anchor is the point that must not move. With a NaN in the live position it falls
        // back to the frame in previousFrameSlot, here at (1, 2, 2.5). It is read before the call,
        // which moves frames.
        const Eigen::Vector3d anchor = c.liveNaN ? positionOf(*scene.reference) : kLivePosition;
        const Frame keyframeBefore = *scene.keyframe;
        Pose3d transform;
        const bool turned = bv::slam::alignWorldToGravity(scene.config, *scene.world, 1.0, transform);
        ASSERT_EQ(turned, c.expectTurn) << c.label;
        const auto& stored = scene.world->sessionStates[kScaledSession].biases.gravity;
        if (!turned) {
            // Below the threshold the gravity keeps its small tilt: at 0.5 degrees its x is about
            // -0.086, far above the 1e-12 allowed, so snapping the vector to +y without turning
            // the World would fail.
            EXPECT_LT((vec(stored) - g).norm(), 1e-12) << c.label;
            EXPECT_LT((positionOf(*scene.keyframe) - positionOf(keyframeBefore)).norm(), 1e-12)
                << c.label;
            continue;
        }
        EXPECT_LT((vec(stored) - Eigen::Vector3d(0, 9.81, 0)).norm(), 1e-9) << c.label;
        // The checks use the returned rotation instead of a fixed axis, since for the upside-down
        // row many axes give a valid half turn.
        const Eigen::Matrix3d r = rotationOf(transform);
        EXPECT_LT((r * g - Eigen::Vector3d(0, 9.81, 0)).norm(), 1e-9) << c.label;
        // The anchor stays; the keyframe turns about it; the velocity turns.
        const Eigen::Vector3d w(transform.m[9], transform.m[10], transform.m[11]);
        EXPECT_LT((r * anchor + w - anchor).norm(), kTolerance) << c.label;
        // A NaN distance compares false with any tolerance, so the live frame can only be checked
        // when its position is known.
        if (!c.liveNaN) {
            EXPECT_LT((positionOf(*scene.live) - kLivePosition).norm(), kTolerance) << c.label;
        }
        EXPECT_LT((positionOf(*scene.keyframe) - (r * positionOf(keyframeBefore) + w)).norm(),
                  kTolerance)
            << c.label;
        EXPECT_LT((vec(scene.keyframe->linearVelocity) - r * vec(keyframeBefore.linearVelocity))
                      .norm(),
                  kTolerance)
            << c.label;
    }
}

// Covers the two preconditions one at a time: first anchors exist but gravity is still NaN, then
// gravity is 90 degrees off but both slots have lost their frames. In the second case the stored
// gravity must stay as it was, since the World was not turned with it.
TEST(WorldGravityAlignment, UnsetGravityOrAnchorTurnsNothing)
{
    ScaleScene scene;
    Pose3d transform;
    EXPECT_FALSE(bv::slam::alignWorldToGravity(scene.config, *scene.world, 1.0, transform));
    scene.world->sessionStates[kScaledSession].biases.gravity = {9.81, 0.0, 0.0};
    scene.world->liveFrameSlot->frame.reset();
    scene.world->previousFrameSlot->frame.reset();
    EXPECT_FALSE(bv::slam::alignWorldToGravity(scene.config, *scene.world, 1.0, transform));
    EXPECT_EQ(scene.world->sessionStates[kScaledSession].biases.gravity[0], 9.81);
}

} // namespace
