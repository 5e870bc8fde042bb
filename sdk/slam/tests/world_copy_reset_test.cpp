// The World-wide operations: the three reset modes, the deep copy taken as a state snapshot and
// the re-anchoring of the whole world by a rigid transform.

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using bv::slam::FrameId;
using bv::slam::World;

// The session id is not 0, so a session id that a reset or a copy dropped back to zero would fail
// the comparisons.
constexpr World::SessionId kCopySession = 3;

std::unique_ptr<World> makeCopyWorld()
{
    const bv::SparseConfig config;
    return std::make_unique<World>(config);
}

// The rotation is the identity, so the frame's pose differs from the identity in m[9], m[10] and
// m[11] alone. The pose goes in through setPose because the re-anchoring tests read both pose and
// inversePose.
std::shared_ptr<bv::slam::Frame> copyFrameAt(const FrameId& id, double x, double y, double z)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->id = id;
    frame->setPose(Pose3d::fromRotationAndTranslation(Pose3d::identity().rotation(), {x, y, z}));
    return frame;
}

// The slot shares the frame and does not copy it. A frame that is also given to the map or to
// retainedFrames is then one object reached by several routes, which the re-anchoring test depends
// on.
std::shared_ptr<bv::slam::LiveFrameSlot> slotWith(const std::shared_ptr<bv::slam::Frame>& frame)
{
    auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
    slot->frame = frame;
    return slot;
}

// A World in the middle of a session: samples, loop queries, priors, camera state, a map.
std::unique_ptr<World> busyWorld()
{
    // The values are picked to differ from what a full reset leaves, so a check can tell kept from
    // cleared: nextFrameIndex 12 against 0, an identity initialPose against NaN,
    // extrinsicsRefreshPending false against true.
    auto world = makeCopyWorld();
    world->sessionId = kCopySession;
    world->nextFrameIndex = 12;
    world->poseCameraState = 1;
    world->poseCameraKind = 0;
    world->initialPose = Pose3d::identity();
    world->imuSamples.resize(3);
    world->imuSamplesAux.resize(2);
    world->loopQueries.push_back(std::make_shared<int>(1));
    world->loopCandidates.push_back(std::make_shared<int>(2));
    world->inertialState.gyroBiasPrior = {0.1, 0.2, 0.3};
    world->inertialState.accelBiasPrior = {1.0, 2.0, 3.0};
    world->inertialState.imuFromColor = Pose3d::identity();
    world->sessionStates[kCopySession].biases.gyroBias = {0.01, 0.0, 0.0};
    world->sessionStates[kCopySession].biasesPerFrame = true;
    // A second session beside the current one. A reset has to drop it, leaving one entry, while a
    // copy has to carry both.
    world->sessionStates[1] = bv::slam::SessionState();
    world->imuChains[kCopySession] = std::make_shared<bv::slam::ImuIntervalChain>();
    world->map.insert(copyFrameAt(FrameId{kCopySession, 1}, 0.0, 0.0, 0.0));
    world->windowFrameIds.push_back(FrameId{kCopySession, 1});
    // The live frame is not put into the map, so the map holds one frame, the one with index 1.
    world->liveFrameSlot = slotWith(copyFrameAt(FrameId{kCopySession, 11}, 1.0, 0.0, 0.0));
    world->liveFrameSlot->frameState = 3;
    world->addOptimisationRef(FrameId{kCopySession, 1});
    world->metrics.integerValue("frames") = 5;
    world->mesh = std::make_unique<bv::BigMesh>();
    world->extrinsicsRefreshPending = false;
    world->loadedFromFile = true;
    world->forceKeyframe = true;
    world->lastKeyframeFlag = true;
    return world;
}

// Holds what both tested resets have in common. The caller must have built the World with
// busyWorld, since the checks are read against its starting values.
void expectCommonReset(const World& world)
{
    EXPECT_EQ(world.sessionId, kCopySession);
    // An ASSERT, because at() on the next line would throw if the entry were gone. The surviving
    // entry belongs to the current session but has been renewed: biasesPerFrame is false again and
    // the bias of 0.01 has become NaN.
    ASSERT_EQ(world.sessionStates.size(), 1u);
    const bv::slam::SessionState& entry = world.sessionStates.at(kCopySession);
    EXPECT_FALSE(entry.biasesPerFrame);
    EXPECT_TRUE(std::isnan(entry.biases.gyroBias[0]));
    EXPECT_EQ(world.map.frameCount(), 0u);
    EXPECT_TRUE(world.imuChains.empty());
    // An empty table can still have a bucket count of its own, so emptiness alone proves too
    // little. The count is compared with that of a new table put through prepareWorldTable.
    decltype(world.imuChains) fresh;
    bv::slam::prepareWorldTable(fresh);
    EXPECT_EQ(world.imuChains.bucket_count(), fresh.bucket_count());
    EXPECT_TRUE(world.windowFrameIds.empty());
    EXPECT_TRUE(world.loopCandidates.empty());
    EXPECT_TRUE(world.frameReferenceCounts.empty());
    EXPECT_FALSE(world.metrics.hasIntegerValue("frames"));
    EXPECT_FALSE(world.mesh);
    EXPECT_TRUE(world.extrinsicsRefreshPending);
    EXPECT_FALSE(world.loadedFromFile);
    // The slot stays, emptied in place.
    ASSERT_TRUE(world.liveFrameSlot);
    EXPECT_FALSE(world.liveFrameSlot->frame);
    EXPECT_EQ(world.liveFrameSlot->frameState, 0);
    // Kept whatever the mode.
    EXPECT_TRUE(world.forceKeyframe);
    EXPECT_TRUE(world.lastKeyframeFlag);
    // Unlike the two flags above, this one is cleared in both modes: busyWorld set the identity,
    // whose m[0] is 1, and it comes back as NaN. The bias priors in the same inertialState do
    // survive the soft reset.
    EXPECT_TRUE(std::isnan(world.inertialState.imuFromColor.m[0]));
}

TEST(WorldReset, SoftResetKeepsSamplesQueriesPriorsAndCameraState)
{
    auto world = busyWorld();
    // The three flags are passed together as true here and as false in the next test, so these two
    // tests show the extremes and not which flag keeps which field.
    world->reset(true, true, true);
    expectCommonReset(*world);
    EXPECT_EQ(world->imuSamples.size(), 3u);
    EXPECT_EQ(world->imuSamplesAux.size(), 2u);
    EXPECT_EQ(world->loopQueries.size(), 1u);
    EXPECT_EQ(world->inertialState.gyroBiasPrior[2], 0.3);
    EXPECT_EQ(world->inertialState.accelBiasPrior[0], 1.0);
    EXPECT_EQ(world->poseCameraState, 1);
    EXPECT_EQ(world->poseCameraKind, 0);
    // The first element of the identity rotation, so 1.0 means the pose was kept; a cleared pose
    // has NaN there.
    EXPECT_EQ(world->initialPose.m[0], 1.0);
    EXPECT_EQ(world->nextFrameIndex, 12u);
}

TEST(WorldReset, FullResetClearsThemAll)
{
    auto world = busyWorld();
    world->reset(false, false, false);
    expectCommonReset(*world);
    EXPECT_TRUE(world->imuSamples.empty() && world->imuSamplesAux.empty());
    EXPECT_TRUE(world->loopQueries.empty());
    EXPECT_TRUE(std::isnan(world->inertialState.gyroBiasPrior[0]));
    EXPECT_TRUE(std::isnan(world->inertialState.accelBiasPrior[0]));
    EXPECT_EQ(world->poseCameraState, World::kNoPoseCameraState);
    EXPECT_EQ(world->poseCameraKind, World::kNoPoseCameraKind);
    EXPECT_TRUE(std::isnan(world->initialPose.m[0]));
    EXPECT_EQ(world->nextFrameIndex, 0u);
}

TEST(WorldCopy, CopyIsIndependentOfItsSource)
{
    auto source = busyWorld();
    source->retainedFrames.push_back(copyFrameAt(FrameId{kCopySession, 9}, 4.0, 0.0, 0.0));
    // The copy is const so that the reads below go through the const interface; the part that
    // changes it has to cast that away.
    const World copy(*source);

    EXPECT_EQ(copy.sessionId, kCopySession);
    EXPECT_EQ(copy.nextFrameIndex, 12u);
    EXPECT_EQ(copy.map.frameCount(), 1u);
    EXPECT_EQ(copy.sessionStates.size(), 2u);
    EXPECT_EQ(copy.imuChains.size(), 1u);
    EXPECT_TRUE(copy.isFrameReferenced(FrameId{kCopySession, 1}));
    ASSERT_TRUE(copy.liveFrameSlot && copy.liveFrameSlot->frame);
    EXPECT_NE(copy.liveFrameSlot, source->liveFrameSlot);
    EXPECT_NE(copy.liveFrameSlot->frame, source->liveFrameSlot->frame);
    // These members are shared pointers, so a member-by-member copy would give equal pointers.
    // Unequal ones show that the chain, the slot and the frames were themselves duplicated.
    EXPECT_NE(copy.imuChains.at(kCopySession), source->imuChains.at(kCopySession));
    EXPECT_NE(copy.retainedFrames.front(), source->retainedFrames.front());
    // This test never assigns poseHistory. The inequality also rules out that both sides are null.
    EXPECT_NE(copy.poseHistory, source->poseHistory);
    ASSERT_TRUE(copy.mesh);
    EXPECT_NE(copy.mesh.get(), source->mesh.get());
    EXPECT_TRUE(copy.workerPool);
    EXPECT_TRUE(copy.worldQueue && copy.worldQueue != source->worldQueue);
    EXPECT_TRUE(copy.taskSlot6);

    // Changing the copy leaves the source as it was.
    World& changed = const_cast<World&>(copy);
    // This frame already stands at the identity, so the call changes no number. What would show
    // sharing of the map's frame is the transform below.
    changed.map.findFrameShared(FrameId{kCopySession, 1})->setPose(Pose3d::identity());
    changed.liveFrameSlot->frame->id.w1 = 99;
    changed.sessionStates.at(kCopySession).biases.gyroBias[0] = 5.0;
    changed.retainedFrames.front()->id.w1 = 98;
    // Moves the copy by 10 along y. The source's live and map frames have y = 0, so if either were
    // shared with the copy, its m[10] would read 10 below.
    changed.transformWorld(Pose3d::fromRotationAndTranslation(Pose3d::identity().rotation(),
                                                              {0.0, 10.0, 0.0}));
    EXPECT_EQ(source->liveFrameSlot->frame->id.w1, 11u);
    EXPECT_EQ(source->liveFrameSlot->frame->pose.m[10], 0.0);
    EXPECT_EQ(source->map.findFrameShared(FrameId{kCopySession, 1})->pose.m[10], 0.0);
    EXPECT_EQ(source->sessionStates.at(kCopySession).biases.gyroBias[0], 0.01);
    EXPECT_EQ(source->retainedFrames.front()->id.w1, 9u);
}

TEST(WorldCopy, SourceWithoutWorkerPoolGivesCopyWithoutOne)
{
    auto source = makeCopyWorld();
    source->workerPool.reset();
    // The source is given a tracking reference so that the null in the copy means it was not
    // carried over, and not that there was none to carry.
    source->trackingReference =
        std::make_shared<bv::slam::TrackingReference>(std::make_shared<bv::slam::LiveFrameSlot>());
    const World copy(*source);
    EXPECT_FALSE(copy.workerPool);
    // A missing worker pool is passed on as missing, yet the task slots and the release queue
    // still exist in the copy.
    EXPECT_TRUE(copy.taskSlot0 && copy.releaseQueue);
    EXPECT_FALSE(copy.trackingReference);
    EXPECT_TRUE(copy.trackingReferenceEnabled);
}

// Turns by angle radians about z and then shifts: the x axis goes to (cos, sin, 0). Starting from
// the identity leaves the third row and column as they should be.
Pose3d rotationAboutZ(double angle, double tx, double ty, double tz)
{
    Pose3d pose = Pose3d::identity();
    pose.r(0, 0) = std::cos(angle);
    pose.r(0, 1) = -std::sin(angle);
    pose.r(1, 0) = std::sin(angle);
    pose.r(1, 1) = std::cos(angle);
    pose.m[9] = tx;
    pose.m[10] = ty;
    pose.m[11] = tz;
    return pose;
}

// The live frame is reached through the map, its slot and retainedFrames, and the keyframe through
// the map and a window slot. A pass that moved frames container by container would move the live
// frame three times.
TEST(WorldReanchoring, EveryFrameMovesOnceAndRelativeGeometryStays)
{
    auto world = makeCopyWorld();
    // The live frame is also a keyframe; a window slot holds another keyframe; a retained frame
    // is held only there; the previous frame only in its slot.
    const auto live = copyFrameAt(FrameId{1, 4}, 1.0, 2.0, 3.0);
    const auto keyframe = copyFrameAt(FrameId{1, 2}, -1.0, 0.0, 0.5);
    const auto windowOnly = copyFrameAt(FrameId{1, 3}, 0.0, 5.0, 0.0);
    const auto retained = copyFrameAt(FrameId{1, 1}, 2.0, 2.0, 2.0);
    // Has the same id as windowOnly but is a different object with another position. Both must
    // move, so frames already moved have to be told apart by object and not by id.
    const auto previous = copyFrameAt(FrameId{1, 3}, 0.5, 0.5, 0.5);
    world->map.insert(live);
    world->map.insert(keyframe);
    world->liveFrameSlot = slotWith(live);
    world->previousFrameSlot = slotWith(previous);
    world->windowSlots.push_back(slotWith(keyframe));
    world->windowSlots.push_back(slotWith(windowOnly));
    world->retainedFrames.push_back(retained);
    world->retainedFrames.push_back(live);
    world->initialPose = Pose3d::identity();
    world->externalPoseF = Pose3f::identity();

    // The identity changes nothing.
    world->transformWorld(Pose3d::identity());
    EXPECT_EQ(live->pose.m[9], 1.0);
    EXPECT_EQ(windowOnly->pose.m[10], 5.0);

    const Pose3d T = rotationAboutZ(0.5, 1.0, -2.0, 0.25);
    // With T applied on the left of both poses it cancels: inverse(T·K)·(T·L) = inverse(K)·L. This
    // also needs inversePose to be updated together with pose.
    const Pose3d relativeBefore = keyframe->inversePose * live->pose;
    world->transformWorld(T);
    for (const auto& frame : {live, keyframe, windowOnly, retained, previous}) {
        SCOPED_TRACE(frame->id.w1);
        // Moved exactly once: T applied to its first position.
        const Pose3d expected = T * copyFrameAt(frame->id, 0.0, 0.0, 0.0)->pose; // rotation part
        // The frames start with the identity rotation, so one move gives T's rotation of 0.5 and a
        // second would give 1.0. Elements 0 to 8 are compared because the expected pose is built
        // from the origin and its translation does not apply.
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(frame->pose.m[i], expected.m[i], 1e-12);
    }
    const Pose3d expectedLive = T * Pose3d::fromRotationAndTranslation(
                                        Pose3d::identity().rotation(), {1.0, 2.0, 3.0});
    // Here the translation counts too. From (1, 2, 3) the live frame goes to about (0.919, 0.235,
    // 3.25), since x = cos 0.5 - 2·sin 0.5 + 1 and y = sin 0.5 + 2·cos 0.5 - 2.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(live->pose.m[i], expectedLive.m[i], 1e-12);
    const Pose3d relativeAfter = keyframe->inversePose * live->pose;
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(relativeAfter.m[i], relativeBefore.m[i], 1e-12);
    EXPECT_NEAR(world->initialPose.m[9], 1.0, 1e-12);
    // This pose is held in single precision, hence the wider tolerance. Both poses began as the
    // identity, so they now equal T.
    EXPECT_NEAR(world->externalPoseF.m[10], -2.0f, 1e-6f);
}

TEST(WorldReanchoring, LandmarksMoveWithTheirHostFrame)
{
    auto world = makeCopyWorld();
    const auto host = copyFrameAt(FrameId{1, 2}, 1.0, 0.0, 0.0);
    world->map.insert(host);
    const std::array<uint8_t, 32> descriptor{};
    const bv::slam::FeatureRef ref = host->addPointFeature(
        bv::slam::Frame::kFrameCamera, 0, 0, {1.0, 1.0, 2.0}, descriptor, {0.0, 0.0, 1.0}, 0.1, 10.0);
    bv::slam::Vector3 before{};
    // The starting position is asked of the World and not worked out from the arguments above, so
    // the test compares like with like.
    ASSERT_TRUE(world->pointFeatureWorldPosition(ref, before));
    const Pose3d T = rotationAboutZ(1.0, 0.0, 3.0, 0.0);
    // The host's pose carries the point along. If T were applied to the stored point as well, the
    // position after would not be T times the position before.
    world->transformWorld(T);
    bv::slam::Vector3 after{};
    ASSERT_TRUE(world->pointFeatureWorldPosition(ref, after));
    const auto moved = T * BVVector3<double>{before[0], before[1], before[2]};
    EXPECT_NEAR(after[0], moved.x, 1e-12);
    EXPECT_NEAR(after[1], moved.y, 1e-12);
    EXPECT_NEAR(after[2], moved.z, 1e-12);
}

} // namespace
