// The per-frame step of frames without images: the external prior's age rule, the candidate pose
// checked against the nearest keyframe, gravity re-anchoring after a full reset, the recovery
// timing of a loss and the window refinement's debug value.

#include "slam/frontend/PerFrameSteps.h"

#include "slam/backend/LiveRelocalisation.h"

#include "local_map_fixture.h"
#include "per_frame_fixture.h"

#include "base/visual/VisualLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace window_refinement_step_test {

using bv::slam::FrameId;
using perframetest::PerFrameRig;
using perframetest::translation;

constexpr double kRadiansPerDegree = 0.017453292519943295;

// A prior of kind 1 (the pose of sensor A is P itself) taken at time t.
void setPrior(bv::slam::World& world, const Pose3d& pose, double t, bool consumed)
{
    world.posePrior.pose = pose.toFloat();
    world.posePrior.kind = 1;
    world.posePrior.timestamp = t;
    world.posePrior.consumed = consumed;
    world.poseCameraKind = 0;
}

TEST(WindowRefinementStep, ExternalPriorByAgeAndConsumption)
{
    struct Row {
        double age;
        bool consumed;
        int32_t status;
        bool expected;
    };
    const Row rows[] = {
        {0.3, false, 3, true}, {0.5, true, 3, false}, {0.3, true, 3, true},
        {0.5, false, 3, true}, {0.3, false, 2, false},
    };
    for (const Row& row : rows) {
        PerFrameRig rig;
        rig.next = {row.status, 10.0, Pose3d(), 1};
        rig.world->frameCallback(rig.config, rig.world.get());
        setPrior(*rig.world, translation(0, 0, 0), 10.0 - row.age, row.consumed);
        EXPECT_EQ(bv::slam::canUseExternalPose(rig.config, rig.world.get()), row.expected)
            << row.age << " s, consumed " << row.consumed << ", status " << row.status;
    }
    PerFrameRig rig;
    rig.next = {3, 10.0, Pose3d(), 1};
    rig.world->frameCallback(rig.config, rig.world.get());
    EXPECT_FALSE(bv::slam::canUseExternalPose(rig.config, rig.world.get())); // no prior
}

TEST(WindowRefinementStep, CandidateMustLieNearTheNearestKeyframe)
{
    for (const double distance : {1.2, 0.8}) {
        PerFrameRig rig;
        rig.config.windowRefinementResetPolicy = 1;
        auto keyframe = std::make_shared<bv::slam::Frame>();
        keyframe->id = FrameId{0, 40};
        keyframe->setPose(translation(0, 0, 0));
        rig.world->map.insert(keyframe);
        rig.stages->nearestKeyframe = [](const bv::SparseConfig&, bv::slam::World&,
                                         const Pose3d&) { return FrameId{0, 40}; };
        rig.next = {3, 10.0, Pose3d(), 1};
        rig.world->frameCallback(rig.config, rig.world.get());
        setPrior(*rig.world, translation(distance, 0, 0), 9.9, false);
        bv::SparseConfig working = rig.config;
        bv::slam::relocaliseFromPrior(rig.config, rig.world.get(), working);
        const bv::slam::LiveFrameSlot& slot = *rig.world->liveFrameSlot;
        EXPECT_TRUE(rig.world->posePrior.consumed);
        EXPECT_EQ(slot.priorSource, 2);
        EXPECT_DOUBLE_EQ(slot.priorTimestamp, 9.9);
        if (distance > 1.0) {
            EXPECT_EQ(slot.priorRejected, 1);
            EXPECT_TRUE(rig.live().worldFromBody().hasNaN());
            EXPECT_EQ(working.trackingReferenceMode, rig.config.trackingReferenceMode);
        } else {
            EXPECT_EQ(slot.priorRejected, 0);
            EXPECT_NEAR(rig.live().worldFromBody().m[9], 0.8, 1e-6);
            EXPECT_EQ(rig.live().linearVelocity, (bv::slam::Vector3{0.0, 0.0, 0.0}));
            EXPECT_EQ(rig.world->referenceKeyframeId, (FrameId{0, 40}));
            EXPECT_EQ(working.trackingReferenceMode, 2);
            EXPECT_EQ(working.trackingReferenceForced, 1);
            ASSERT_EQ(rig.world->perCameraMatchSets.count(bv::slam::Frame::kFrameCamera), 1u);
            EXPECT_EQ(rig.world->perCameraMatchSets[bv::slam::Frame::kFrameCamera].front().keyframe,
                      (FrameId{0, 40}));
        }
    }
}

TEST(WindowRefinementStep, PriorReanchorsAfterAFullResetOnlyWhileTurningSlowly)
{
    for (const double degreesPerSecond : {30.0, 60.0}) {
        PerFrameRig rig;
        rig.world->awaitingReinitialisation = true;
        rig.next = {0, 10.0, Pose3d(), 1};
        rig.next.angularVelocity = {0.0, degreesPerSecond * kRadiansPerDegree, 0.0};
        setPrior(*rig.world, translation(0.5, 0, 0), 9.9, false);
        bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
        const double x = rig.live().worldFromBody().m[9];
        if (degreesPerSecond < 50.0)
            EXPECT_NEAR(x, 0.5, 1e-6);
        else
            EXPECT_NEAR(x, 0.0, 1e-12); // the World's initial pose
        EXPECT_TRUE(rig.world->awaitingReinitialisation);
    }
}

TEST(WindowRefinementStep, LossRecoveryTimeIsRecorded)
{
    PerFrameRig rig;
    rig.config.enabledFlags = {bv::slam::kRecoveryTimeStatistic,
                               bv::slam::kTotalRecoveryTimeStatistic};
    rig.config.windowRefinementResetMode = 1;
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->id = FrameId{0, 50};
    keyframe->setPose(translation(0, 0, 0));
    rig.world->map.insert(keyframe);
    rig.world->windowFrameIds.push_back(keyframe->id);
    rig.stages->restartFromWindowAllowed = [](const bv::SparseConfig&, bv::slam::World&) {
        return true;
    };
    rig.stages->refinementPoseStage = [&rig](const bv::SparseConfig&, bv::slam::World& world) {
        if (rig.now > 12.0)
            world.liveFrameSlot->frame->trackingStatus = 2; // tracking came back
    };
    rig.now = 10.0;
    rig.next = {3, 10.0, Pose3d(), 1};
    bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
    EXPECT_EQ(rig.world->liveFrameSlot->priorSource, 3);
    EXPECT_DOUBLE_EQ(rig.world->lossStart, 10.0);
    rig.now = 11.0;
    rig.next = {3, 11.0, Pose3d(), 1};
    bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
    rig.now = 12.5;
    rig.next = {3, 12.5, Pose3d(), 1};
    bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
    EXPECT_EQ(rig.world->metrics.doubleSeries(bv::slam::kRecoveryTimeStatistic),
              (std::vector<double>{2.5}));
    EXPECT_DOUBLE_EQ(rig.world->metrics.doubleValue(bv::slam::kTotalRecoveryTimeStatistic), 2.5);
    EXPECT_DOUBLE_EQ(rig.world->recoveryTime, 12.5);
}

class RefinementStepRecordingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key,
                  const std::string& window) override
    {
        values.push_back(window + "/" + key + "=" + value);
    }
    std::vector<std::string> values;
};

TEST(WindowRefinementStep, WindowRefinementRunsBetweenTheRefinementPoses)
{
    PerFrameRig rig;
    rig.config.slidingWindowRefinement = true;
    rig.stages->windowRefinement = [](const bv::SparseConfig& config, bv::slam::World& world) {
        EXPECT_TRUE(config.smallWindowRefinement);
        world.liveFrameSlot->frame->setPose(translation(0.0, 0.0, 0.25));
        return true;
    };
    rig.next = {2, 10.0, translation(0, 0, 0.2), 1};
    RefinementStepRecordingSink sink;
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    bv::VisualLogSink* previousSink = logger.sink();
    const int previousVerbosity = logger.verbosity();
    logger.setSink(&sink);
    logger.setVerbosity(1);
    bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
    logger.setSink(previousSink);
    logger.setVerbosity(previousVerbosity);
    EXPECT_EQ(sink.values, std::vector<std::string>{"Sparse State/SW Success=SW Refinement: 1"});
    EXPECT_NEAR(rig.live().poseBeforeRefinement.m[11], 0.2, 1e-12);
    EXPECT_NEAR(rig.live().poseAfterRefinement.m[11], 0.25, 1e-12);
}

TEST(WindowRefinementStep, PriorPosesOfBothSensorsByKind)
{
    bv::slam::PosePrior prior;
    prior.pose = translation(1, 0, 0).toFloat();
    prior.transformA = translation(0, 2, 0).toFloat();
    prior.transformB = translation(0, 0, 3).toFloat();
    struct Row {
        int32_t kind;
        std::array<float, 3> a, b; // translations; NaN: unset
    };
    const float n = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {0, {1, 2, 0}, {1, 0, 3}}, {1, {1, 0, 0}, {1, -2, 3}}, {2, {1, 2, -3}, {1, 0, 0}},
        {4, {1, 0, 0}, {1, 0, 0}}, {3, {n, n, n}, {n, n, n}},
    };
    for (const Row& row : rows) {
        prior.kind = row.kind;
        const Pose3f a = bv::slam::priorPoseOfSensorA(prior);
        const Pose3f b = bv::slam::priorPoseOfSensorB(prior);
        for (int i = 0; i < 3; ++i) {
            if (std::isnan(row.a[i])) {
                EXPECT_TRUE(a.hasNaN() && b.hasNaN()) << row.kind;
                continue;
            }
            EXPECT_FLOAT_EQ(a.m[9 + i], row.a[i]) << "kind " << row.kind;
            EXPECT_FLOAT_EQ(b.m[9 + i], row.b[i]) << "kind " << row.kind;
        }
    }
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

TEST(WindowRefinementStep, ReturnToFrameTrackingRestoresThePose)
{
    for (const bool prepares : {false, true}) {
        PerFrameRig rig;
        rig.stages->refinementMapStage = [&rig](const bv::SparseConfig&, bv::slam::World& world) {
            rig.trace.push_back("map");
            world.liveFrameSlot->frame->setPose(translation(9, 9, 9)); // the search moved it
        };
        rig.stages->refinementPoseStage = rig.tracing("pose");
        rig.stages->prepareFeatures = [prepares](const bv::SparseConfig&, bv::slam::World&) {
            return prepares;
        };
        rig.next = {2, 3.0, translation(0.1, 0, 0), 3};
        rig.world->frameCallback(rig.config, rig.world.get());
        bv::slam::runRefinementTrackingStages(rig.config, rig.world.get());
        const bv::slam::LiveFrameSlot& slot = *rig.world->liveFrameSlot;
        EXPECT_TRUE(slot.trackingRestarted);
        EXPECT_EQ(slot.frameState, prepares ? 1 : 3);
        EXPECT_NEAR(rig.live().worldFromBody().m[9], prepares ? 0.1 : 9.0, 1e-12);
        EXPECT_EQ(rig.trace, prepares ? (std::vector<std::string>{"map", "pose"})
                                      : (std::vector<std::string>{"map"}));
    }
}

TEST(WindowRefinementStep, LoadedStateAndLossMarks)
{
    struct Row {
        bool loaded, fixedGravity, sameTime, markLost;
        bool loadedAfter;
        int32_t statusAfter;
    };
    const Row rows[] = {
        {true, true, true, true, false, 2},   // loaded with fixed gravity: the mark waits
        {true, true, false, true, true, 2},
        {true, false, true, true, true, 3},   // no fixed gravity: the mark applies
        {false, false, false, true, false, 3},
        {false, false, false, false, false, 2},
    };
    for (const Row& row : rows) {
        PerFrameRig rig;
        rig.config.useFixedGravity = row.fixedGravity;
        rig.config.fixedGravity = {0.0, 0.0, -9.81};
        rig.next = {2, 5.0, translation(0, 0, 0), 1};
        rig.world->frameCallback(rig.config, rig.world.get());
        rig.world->loadedFromFile = row.loaded;
        rig.world->extrinsicsTimestamp = row.sameTime ? 5.0 : 4.0;
        rig.world->markNextFrameLost = row.markLost;
        bv::slam::checkLoadedState(rig.config, rig.world.get());
        EXPECT_EQ(rig.world->loadedFromFile, row.loadedAfter);
        EXPECT_EQ(rig.live().trackingStatus, row.statusAfter);
    }
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

// The rotation angle of a pose about z (radians), for a pose that turns about z alone.
double yawOf(const Pose3d& pose) { return std::atan2(pose.r(1, 0), pose.r(0, 0)); }

// A lost live frame of session 0 at 11 s that the reset modes 2 and 3 recover from the gyro
// rotation since the session's first frame (frame 0 at 10 s, 1 m along x) while the camera turns
// at half a radian per second; frame 4 is the newest window keyframe.
std::shared_ptr<bv::slam::Frame> armGyroRecovery(PerFrameRig& rig, int32_t mode)
{
    rig.config.windowRefinementResetMode = mode;
    rig.config.relocaliseFromPosePrior = false;
    bv::slam::World& world = *rig.world;
    world.sessionId = 0;
    world.clearBiasesPerFrame(0);
    world.nextFrameIndex = 5;
    auto start = std::make_shared<bv::slam::Frame>();
    start->id = FrameId{0, 0};
    start->primaryMetadata.cameraKind = perframetest::kInstantTimingKind;
    start->primaryMetadata.timestamp = 10.0;
    start->setPose(translation(1, 0, 0));
    world.map.insert(start);
    auto newest = std::make_shared<bv::slam::Frame>();
    newest->id = FrameId{0, 4};
    world.map.insert(newest);
    world.windowFrameIds.push_back(newest->id);
    world.imuChains[0] = std::make_shared<bv::slam::ImuIntervalChain>();
    world.imuChains[0]->start(start->id);
    world.inertialState.imuFromColor = Pose3d::identity();
    perframetest::addTurningSamples(world, 0.5);
    rig.next = {3, 11.0, Pose3d(), 1};
    return newest;
}

TEST(WindowRefinementStep, LostFrameRelocalisesFromTheGyroRotationSinceTheSessionStart)
{
    PerFrameRig rig;
    const std::shared_ptr<bv::slam::Frame> newest = armGyroRecovery(rig, 3);
    bv::slam::World& world = *rig.world;
    std::vector<double> guessedYaw;
    rig.stages->relocaliseWithRotationGuess =
        [&](const bv::SparseConfig& working, bv::slam::World&, const Pose3d& guess,
            Pose3d& result, bv::slam::FrameStages::CandidateTable& candidates) {
            EXPECT_EQ(working.trackingReferenceMode, 2);
            EXPECT_EQ(working.trackingReferenceForced, 1);
            guessedYaw.push_back(yawOf(guess));
            result = guess;
            candidates[bv::slam::Frame::kFrameCamera] = {
                FrameId{0, 1}, FrameId{0, 2}, FrameId{0, 3}, FrameId{0, 1}, FrameId{0, 2},
                FrameId{0, 3}, FrameId{0, 1}};
            return true;
        };
    bv::slam::processFrameWithWindowRefinement(rig.config, &world);
    // The World's own integration of the same samples: a half radian about z.
    double q[4];
    ASSERT_TRUE(world.integrateGyroRotation(10.0, 11.0, q, false));
    const double turn = 2.0 * std::atan2(q[2], q[3]);
    EXPECT_NEAR(std::fabs(turn), 0.5, 1e-3);
    ASSERT_EQ(guessedYaw.size(), 1u);
    EXPECT_NEAR(guessedYaw[0], turn, 1e-9);
    const bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    EXPECT_EQ(slot.priorSource, 5);
    EXPECT_EQ(slot.relocalised, 1);
    EXPECT_NEAR(yawOf(rig.live().worldFromBody()), turn, 1e-9);
    EXPECT_NEAR(rig.live().worldFromBody().m[9], 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(world.windowScaleA, 10.0);
    EXPECT_DOUBLE_EQ(world.windowScaleB, 11.0);
    EXPECT_EQ(world.referenceKeyframeId, newest->id);
    const std::vector<bv::slam::SearchHint>& hints =
        world.perCameraMatchSets[bv::slam::Frame::kFrameCamera];
    ASSERT_EQ(hints.size(), 6u); // five candidates and the newest window keyframe
    EXPECT_EQ(hints.back().keyframe, newest->id);

    // The next lost frame continues from the stored rotation.
    rig.next = {3, 11.2, Pose3d(), 1};
    bv::slam::processFrameWithWindowRefinement(rig.config, &world);
    ASSERT_EQ(guessedYaw.size(), 2u);
    EXPECT_NEAR(guessedYaw[1], turn * 1.2, 1e-6);
    EXPECT_DOUBLE_EQ(world.windowScaleB, 11.2);
}

TEST(WindowRefinementStep, ResetModeThreeListsKeyframesByViewDirectionPerLiveCamera)
{
    // Keyframes 1, 2 and 3 each with one reference camera looking along the body's axis, turned
    // 60, 10 and 30 degrees about y; a relocalised live frame with two cameras, the second
    // turned 60 degrees. Mode 2 takes no candidates at all.
    for (const int32_t mode : {3, 2}) {
        SCOPED_TRACE(mode);
        PerFrameRig rig;
        const std::shared_ptr<bv::slam::Frame> newest = armGyroRecovery(rig, mode);
        rig.config.minReferenceKeyframePoints = -1; // no point observations in this map
        bv::slam::World& world = *rig.world;
        const double yaws[] = {60.0, 10.0, 30.0};
        for (uint64_t index = 1; index <= 3; ++index) {
            auto keyframe = std::make_shared<bv::slam::Frame>();
            keyframe->id = FrameId{0, index};
            keyframe->setPose(local_map::poseAt(0, 0, 0, yaws[index - 1]));
            keyframe->cameras = {local_map::cameraRecord(keyframe->id, 0, 0)};
            world.map.insert(keyframe);
        }
        rig.stages->relocaliseWithRotationGuess =
            [](const bv::SparseConfig&, bv::slam::World& world, const Pose3d&, Pose3d& result,
               bv::slam::FrameStages::CandidateTable& candidates) {
                bv::slam::Frame& live = *world.liveFrameSlot->frame;
                live.cameras = {local_map::cameraRecord(live.id, 0, 0),
                                local_map::cameraRecord(live.id, 1, 0,
                                                        local_map::poseAt(0, 0, 0, 60.0))};
                result = Pose3d::identity();
                world.referenceKeyframeId = FrameId{0, 3}; // the keyframe that placed it
                candidates[bv::slam::Frame::kFrameCamera] = {FrameId{0, 3}};
                return true;
            };
        bv::slam::processFrameWithWindowRefinement(rig.config, &world);
        ASSERT_EQ(world.liveFrameSlot->relocalised, 1);
        if (mode == 2) {
            EXPECT_TRUE(world.perCameraMatchSets.empty());
            EXPECT_EQ(world.referenceKeyframeId, (FrameId{0, 3}));
            continue;
        }
        auto listed = [&](int32_t camera) {
            std::vector<FrameId> ids;
            for (const bv::slam::SearchHint& hint : world.perCameraMatchSets[camera])
                ids.push_back(hint.keyframe);
            return ids;
        };
        // Closest axis first, then the newest window keyframe; the relocaliser's own list gives
        // way to the per-camera lists.
        EXPECT_EQ(listed(0), (std::vector<FrameId>{{0, 2}, {0, 3}, {0, 1}, newest->id}));
        EXPECT_EQ(listed(1), (std::vector<FrameId>{{0, 1}, {0, 3}, {0, 2}, newest->id}));
        EXPECT_EQ(world.perCameraMatchSets.count(bv::slam::Frame::kFrameCamera), 0u);
        // The step names the newest window keyframe the reference, not the search's best.
        EXPECT_EQ(world.referenceKeyframeId, newest->id);
    }
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

// Keyframe 40 of session 0 at the origin, in the rig's map.
void insertKeyframeAtOrigin(PerFrameRig& rig)
{
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->id = FrameId{0, 40};
    keyframe->setPose(translation(0, 0, 0));
    rig.world->map.insert(keyframe);
}

// A rig whose last frame was tracked at the origin `sinceTracked` seconds before the live frame's
// time (10 s), with keyframe 40 in the map and the back end allowing a search of the map or not.
void armAfterTrackedFrame(PerFrameRig& rig, double sinceTracked, bool searchAllowed)
{
    insertKeyframeAtOrigin(rig);
    rig.world->lastTrackedPose = translation(0, 0, 0);
    rig.world->lastTrackedTimestamp = 10.0 - sinceTracked;
    rig.stages->restartFromWindowAllowed = [searchAllowed](const bv::SparseConfig&,
                                                           bv::slam::World&) { return searchAllowed; };
}

// Processes the live frame (frame 2 at 10 s, predicted 1 cm along x) and checks its outcome: the
// status, a pose unless Lost, and whether the map search placed it.
void expectLiveOutcome(PerFrameRig& rig, int32_t status, bool relocalised)
{
    rig.next = {2, 10.0, translation(0.01, 0, 0), 1};
    bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
    EXPECT_EQ(rig.live().trackingStatus, status);
    EXPECT_EQ(rig.live().worldFromBody().hasNaN(), status == 3);
    EXPECT_EQ(rig.world->liveFrameSlot->relocalised != 0, relocalised);
}

TEST(WindowRefinementStep, ALostFrameThePriorPlacedIsTrackedOnceTrackingHoldsIt)
{
    struct Row {
        const char* what;
        double distance; // of the prior from the nearest keyframe, metres
        uint64_t matches; // point matches the tracking stages leave
        int32_t status;
    };
    const uint64_t enough = bv::SparseConfig().minTrackedPoints;
    const Row rows[] = {
        {"held", 0.2, enough, 2},
        {"too few matches", 0.2, enough - 1, 3},
        {"prior rejected", 1.2, enough, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PerFrameRig rig;
        insertKeyframeAtOrigin(rig);
        rig.stages->nearestKeyframe = [](const bv::SparseConfig&, bv::slam::World&,
                                         const Pose3d&) { return FrameId{0, 40}; };
        // No search of the map: only the prior can place the frame.
        rig.stages->restartFromWindowAllowed = [](const bv::SparseConfig&, bv::slam::World&) {
            return false;
        };
        const uint64_t matches = row.matches;
        rig.stages->refinementPoseStage = [matches](const bv::SparseConfig&, bv::slam::World& world) {
            world.liveFrameSlot->matchesA.assign(size_t(matches), bv::slam::FeatureMatch());
        };
        rig.next = {3, 10.0, Pose3d(), 1};
        setPrior(*rig.world, translation(row.distance, 0, 0), 9.9, false);
        bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
        EXPECT_EQ(rig.world->liveFrameSlot->priorSource, 2);
        EXPECT_EQ(rig.live().trackingStatus, row.status);
    }
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

// A Tracking frame stands on the map when its pose solve kept enough point inliers. When it was
// predicted across a gap and the solve against the reference keyframe kept none, the local map
// alone held the prediction and must keep twice the inliers tracking needs; otherwise the map is
// searched, and a frame the back end does not let it search for, or the search does not find, is
// Lost (never Tracking on a pose no match holds).
TEST(WindowRefinementStep, AFramePredictedAcrossAGapOnAFewChanceMatchesIsSearchedForOrLost)
{
    struct Row {
        const char* what;
        double sinceTracked;      // seconds since the last tracked frame
        int32_t referenceInliers; // of the solve against the reference keyframe
        size_t inliers;           // of the last pose solve (the point list)
        bool searchAllowed;
        bool searchFinds;
        int32_t status;
        bool relocalised;
    };
    const size_t needed = size_t(bv::SparseConfig().minTrackedPoints);
    const Row rows[] = {
        {"the next frame on a few matches", 0.033, 0, needed + 4, false, false, 2, false},
        {"the reference keyframe held it", 1.0, 20, needed + 4, false, false, 2, false},
        {"the local map held it with enough", 1.0, 0, 2 * needed, false, false, 2, false},
        {"a few chance matches, no search", 1.0, 0, needed + 4, false, false, 3, false},
        {"a few chance matches, found by the search", 1.0, 0, needed + 4, true, true, 2, true},
        {"a few chance matches, not found by the search", 1.0, 0, needed + 4, true, false, 3,
         false},
        {"too few matches to solve", 1.0, 0, needed - 1, false, false, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PerFrameRig rig;
        armAfterTrackedFrame(rig, row.sinceTracked, row.searchAllowed);
        const bool finds = row.searchFinds;
        rig.stages->relocaliseWithRotationGuess =
            [finds](const bv::SparseConfig&, bv::slam::World& world, const Pose3d&,
                    Pose3d& result, bv::slam::FrameStages::CandidateTable&) {
                world.liveFrameSlot->matchesA.clear(); // the search empties the lists
                world.liveFrameSlot->matchesB.clear();
                result = translation(0.05, 0, 0);
                return finds;
            };
        const Row* current = &row;
        rig.stages->refinementPoseStage = [current](const bv::SparseConfig&,
                                                    bv::slam::World& world) {
            bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
            slot.matchesA.assign(current->inliers, bv::slam::FeatureMatch());
            slot.countA = current->referenceInliers;
            if (current->inliers < bv::SparseConfig().minTrackedPoints)
                slot.frame->setPose(Pose3d()); // the solve failed
        };
        expectLiveOutcome(rig, row.status, row.relocalised);
    }
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

// With the inlier-share check every frame whose solve against the reference keyframe failed is
// held by the local map alone, the next frame too: it stands on the map only when at least
// kLocalMapMinInlierShare of its local-map matches are inliers; otherwise the map is searched for
// it, and where the back end does not allow the search it is Lost. A frame the reference keyframe
// held stands on such a solve only while the solve kept it within kLocalMapMaxShiftOnSmallShare
// of its prediction. Without the check the next frame keeps its pose on any solve that kept
// enough inliers.
TEST(WindowRefinementStep, ALocalMapSolveOnASmallShareOfInliersIsSearchedForOrLost)
{
    struct Row {
        const char* what;
        bool checked;             // checkLocalMapInlierShare
        double sinceTracked;      // seconds since the last tracked frame
        int32_t referenceInliers; // of the solve against the reference keyframe
        size_t inliers;           // of the local-map solve (the point list)
        size_t rejected;          // its rejected matches
        bool searchAllowed;
        int32_t status;
        bool relocalised;
        double shift = 0.0; // metres the solve moves the frame from its prediction
        bool shiftChecked = true; // searchFarShiftOnSmallShare
    };
    const size_t needed = size_t(bv::SparseConfig().minTrackedPoints);
    const size_t half = 100; // inliers against as many rejected: a share of 0.5
    const size_t quarter = 3 * half; // rejected against `half` inliers: a share of 0.25
    const Row rows[] = {
        {"the reference keyframe held it", true, 0.033, int32_t(needed), half, quarter, false, 2,
         false},
        {"a large share on the local map", true, 0.033, 0, half, half, false, 2, false},
        {"a few reference inliers, a small share, found by the search", true, 0.033,
         int32_t(needed) - 1, half, quarter, true, 2, true},
        {"a small share, no search", true, 0.033, 0, half, quarter, false, 3, false},
        {"a small share, unchecked", false, 0.033, 0, half, quarter, false, 2, false},
        {"across a gap a large share of too few inliers", true, 1.0, 0, needed + 4, 0, false, 3,
         false},
        {"the reference keyframe held it, moved a little", true, 0.033, int32_t(needed), half,
         quarter, false, 2, false, 0.5 * bv::slam::kLocalMapMaxShiftOnSmallShare},
        {"the reference keyframe held it, moved far on a small share, found by the search", true,
         0.033, int32_t(needed), half, quarter, true, 2, true,
         1.5 * bv::slam::kLocalMapMaxShiftOnSmallShare},
        {"the reference keyframe held it, moved far on a small share, no search", true, 0.033,
         int32_t(needed), half, quarter, false, 3, false,
         1.5 * bv::slam::kLocalMapMaxShiftOnSmallShare},
        {"the reference keyframe held it, moved far on a large share", true, 0.033,
         int32_t(needed), half, half, false, 2, false,
         1.5 * bv::slam::kLocalMapMaxShiftOnSmallShare},
        {"the reference keyframe held it, moved far, unchecked", false, 0.033, int32_t(needed),
         half, quarter, false, 2, false, 1.5 * bv::slam::kLocalMapMaxShiftOnSmallShare},
        {"the reference keyframe held it, moved far, the shift unchecked", true, 0.033,
         int32_t(needed), half, quarter, false, 2, false,
         1.5 * bv::slam::kLocalMapMaxShiftOnSmallShare, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PerFrameRig rig;
        rig.config.checkLocalMapInlierShare = row.checked;
        rig.config.searchFarShiftOnSmallShare = row.shiftChecked;
        armAfterTrackedFrame(rig, row.sinceTracked, row.searchAllowed);
        rig.stages->relocaliseWithRotationGuess =
            [](const bv::SparseConfig&, bv::slam::World& world, const Pose3d&, Pose3d& result,
               bv::slam::FrameStages::CandidateTable&) {
                world.liveFrameSlot->matchesA.assign(60, bv::slam::FeatureMatch());
                world.liveFrameSlot->matchesB.clear();
                result = translation(0.05, 0, 0);
                return true;
            };
        const Row* current = &row;
        rig.stages->refinementPoseStage = [current](const bv::SparseConfig&,
                                                    bv::slam::World& world) {
            bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
            slot.matchesA.assign(current->inliers, bv::slam::FeatureMatch());
            slot.matchesB.assign(current->rejected, bv::slam::FeatureMatch());
            slot.countA = current->referenceInliers;
            slot.frame->worldFromBody().m[9] += current->shift;
        };
        expectLiveOutcome(rig, row.status, row.relocalised);
    }
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

// A lost frame is searched for in the map from the last tracked pose first and then, when the
// camera was turning, from that pose turned on by the motion model's turn rate across the gap
// (at most half a second of it); a turn too small to change the view, or an unknown turn rate,
// gives no second search.
TEST(WindowRefinementStep, ALostFrameIsSearchedForFromTheLastPoseThenTurnedOnAcrossTheGap)
{
    struct Row {
        const char* what;
        double turnRate;     // about z, rad/s (NaN: unknown)
        double sinceTracked; // seconds
        bool firstFinds, secondFinds;
        std::vector<double> guessedYaw;
        bool relocalised;
    };
    const double nan = std::nan("");
    const Row rows[] = {
        {"found from the last pose", 1.0, 0.3, true, false, {0.0}, true},
        {"found from the turned pose", 1.0, 0.3, false, true, {0.0, 0.3}, true},
        {"a long gap turns half a second's worth", 1.0, 2.0, false, true, {0.0, 0.5}, true},
        {"a turn of a few degrees is not searched again", 0.1, 0.3, false, true, {0.0}, false},
        {"an unknown turn rate", nan, 0.3, false, true, {0.0}, false},
        {"neither search finds it", 1.0, 0.3, false, false, {0.0, 0.3}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PerFrameRig rig;
        armAfterTrackedFrame(rig, row.sinceTracked, true);
        rig.world->lastTrackedTurnRate = {0.0, 0.0, row.turnRate};
        std::vector<double> guessedYaw;
        rig.stages->relocaliseWithRotationGuess =
            [&](const bv::SparseConfig&, bv::slam::World& world, const Pose3d& guess,
                Pose3d& result, bv::slam::FrameStages::CandidateTable&) {
                guessedYaw.push_back(yawOf(guess));
                EXPECT_NEAR(guess.m[9], 0.0, 1e-12) << "the turn keeps the last position";
                const bool finds = guessedYaw.size() == 1 ? row.firstFinds : row.secondFinds;
                if (finds)
                    world.liveFrameSlot->matchesA.assign(60, bv::slam::FeatureMatch());
                result = guess;
                return finds;
            };
        rig.next = {3, 10.0, Pose3d(), 1};
        bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
        ASSERT_EQ(guessedYaw.size(), row.guessedYaw.size());
        for (size_t i = 0; i < guessedYaw.size(); ++i)
            EXPECT_NEAR(guessedYaw[i], row.guessedYaw[i], 1e-9) << i;
        EXPECT_EQ(rig.world->liveFrameSlot->relocalised != 0, row.relocalised);
        EXPECT_EQ(rig.live().trackingStatus, row.relocalised ? 2 : 3);
    }
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

Pose3d yawAt(double yaw, double x)
{
    Pose3d pose = Pose3d::identity();
    pose.r(0, 0) = std::cos(yaw);
    pose.r(0, 1) = -std::sin(yaw);
    pose.r(1, 0) = std::sin(yaw);
    pose.r(1, 1) = std::cos(yaw);
    pose.m[9] = x;
    return pose;
}

// The turn rate comes from two tracked frames close in time; a relocalised frame moves the last
// tracked pose but keeps the rate (its turn is the correction's), a longer span forgets it. The
// guess across a gap turns the last pose on by the rate, for at most half a second.
TEST(LossRelocalisation, TheTurnRateOfTrackedFramesTurnsTheGuessAcrossTheGap)
{
    const bv::SparseConfig config;
    bv::slam::World world(config);
    EXPECT_TRUE(bv::slam::turnedRelocalisationGuess(world, 1.0).hasNaN());
    bv::slam::recordTrackedPose(world, yawAt(0.0, 1.0), 1.0, false);
    // One tracked pose: no rate yet, the guess is the pose itself.
    EXPECT_NEAR(yawOf(bv::slam::turnedRelocalisationGuess(world, 1.3)), 0.0, 1e-12);
    bv::slam::recordTrackedPose(world, yawAt(0.1, 1.0), 1.1, false); // 1 rad/s
    EXPECT_NEAR(world.lastTrackedTurnRate[2], 1.0, 1e-9);
    EXPECT_NEAR(yawOf(bv::slam::turnedRelocalisationGuess(world, 1.3)), 0.3, 1e-9);
    EXPECT_NEAR(yawOf(bv::slam::turnedRelocalisationGuess(world, 5.0)), 0.6, 1e-9);
    EXPECT_NEAR(bv::slam::turnedRelocalisationGuess(world, 1.3).m[9], 1.0, 1e-12);
    // A relocalised frame 0.9 rad further on: the rate stays 1 rad/s.
    world.failedRelocalisationFrames = 7;
    bv::slam::recordTrackedPose(world, yawAt(1.0, 1.0), 1.2, true);
    EXPECT_NEAR(world.lastTrackedTurnRate[2], 1.0, 1e-9);
    EXPECT_EQ(world.failedRelocalisationFrames, 0u);
    EXPECT_NEAR(yawOf(bv::slam::turnedRelocalisationGuess(world, 1.4)), 1.2, 1e-9);
    // A tracked frame a second later gives no rate.
    bv::slam::recordTrackedPose(world, yawAt(1.0, 1.0), 2.2, false);
    EXPECT_TRUE(std::isnan(world.lastTrackedTurnRate[2]));
    EXPECT_NEAR(yawOf(bv::slam::turnedRelocalisationGuess(world, 2.5)), 1.0, 1e-12);
}

// With the restart on loss the map is searched for on the first lost frames, however long the
// source was silent, and the restart takes over once that many lost frames in a row were counted;
// a reset ends the count.
TEST(LossRelocalisation, TheMapIsSearchedForOnAFixedNumberOfLostFramesBeforeItRestarts)
{
    bv::SparseConfig config;
    config.keepPoseOnLoss = true;
    config.relocaliseOnLoss = true;
    bv::slam::World world(config);
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->id = FrameId{0, 1};
    keyframe->setPose(translation(0, 0, 0));
    world.map.insert(keyframe);
    EXPECT_FALSE(bv::slam::relocalisationAllowed(config, world)) << "nothing was tracked";
    bv::slam::recordTrackedPose(world, translation(0, 0, 0), 1.0, false);
    EXPECT_TRUE(bv::slam::relocalisationAllowed(config, world));
    world.failedRelocalisationFrames = bv::slam::kRelocalisationLostFrames - 1;
    EXPECT_TRUE(bv::slam::relocalisationAllowed(config, world));
    world.failedRelocalisationFrames = bv::slam::kRelocalisationLostFrames;
    EXPECT_FALSE(bv::slam::relocalisationAllowed(config, world));
    // Without the restart on loss nothing else brings tracking back: the search goes on.
    bv::SparseConfig searching = config;
    searching.relocaliseOnLoss = false;
    EXPECT_TRUE(bv::slam::relocalisationAllowed(searching, world));
    world.reset(true, true, true);
    EXPECT_EQ(world.failedRelocalisationFrames, 0u);
}

} // namespace window_refinement_step_test

namespace window_refinement_step_test {

// Each frame that follows a lost one counts towards the restart while the map is still searched
// for, on either per-frame step; the frame after the last one searched restarts the map (the
// World is reset keeping its inertial state, and the count with it).
TEST(LossRelocalisation, EveryLostFrameCountsTowardsTheRestartOfTheMap)
{
    PerFrameRig rig;
    rig.config.keepPoseOnLoss = true;
    rig.config.relocaliseOnLoss = true;
    insertKeyframeAtOrigin(rig);
    bv::slam::World& world = *rig.world;
    bv::slam::recordTrackedPose(world, translation(0, 0, 0), 9.0, false);
    rig.stages->restartFromWindowAllowed = [](const bv::SparseConfig& config,
                                              bv::slam::World& w) {
        return bv::slam::relocalisationAllowed(config, w);
    };
    world.previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.previousFrameSlot->frame = std::make_shared<bv::slam::Frame>();
    world.previousFrameSlot->frame->trackingStatus = 3;
    for (uint32_t i = 0; i < bv::slam::kRelocalisationLostFrames; ++i) {
        bv::slam::resetIfTrackingLost(rig.config, &world);
        ASSERT_EQ(world.map.frameCount(), 1u) << i;
        EXPECT_EQ(world.failedRelocalisationFrames, i + 1);
    }
    bv::slam::resetIfTrackingLost(rig.config, &world);
    EXPECT_EQ(world.map.frameCount(), 0u) << "the map restarts";
    EXPECT_EQ(world.failedRelocalisationFrames, 0u);
    EXPECT_FALSE(world.lastTrackedPose.hasNaN()) << "the restart goes on from the last pose";
}

} // namespace window_refinement_step_test
