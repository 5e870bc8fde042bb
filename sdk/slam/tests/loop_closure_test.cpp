// The loop-closure state machine: detection after keyframe insertion, the throttle, fusion of the
// pending constraints into cross-loop observations with landmark merges, the time checks that
// reject constraints, and the launch of the global adjustment back to idle.

#include "loop_world_fixture.h"

#include "slam/backend/LoopClosure.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/world/KeyframeTasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace loop_closure_test {

using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::KeypointMatch;
using bv::slam::LoopClosureState;
using bv::slam::LoopConstraint;
using loopworld::LoopWorld;
using loopworld::turnPose;

// Stands for an unknown time in the throttle test, where a constraint whose time A is NaN must not
// hold detection back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fixture's eight keyframes, ids 0 to 7, sit one second apart, and the tests use the id as the
// time in seconds. Each test puts constraints in the pending list, sets the state it needs and
// runs a stage directly, so results can be checked as soon as the call returns.
class LoopClosure : public ::testing::Test
{
protected:
    LoopClosure()
    {
        for (uint64_t k = 0; k < 8; ++k)
            scene.addKeyframe(k, turnPose(k));
        config.loopFusionEnabled = true;
        // optimisations() counts the entries of this series, so the flag must be listed here for
        // those counts to mean anything.
        config.enabledFlags = {bv::slam::kLocalBaSetUpTimeFlag};
    }
    // A constraint between keyframes a and b with keypoint i of a matched to keypoint i of b.
    std::shared_ptr<LoopConstraint> constraint(uint64_t a, uint64_t b,
                                               std::vector<uint64_t> keypoints = {0, 1, 2})
    {
        // The identity correction keeps the drift out of these tests; what varies is the match
        // list. Every keypoint k is matched to the same index k in the other frame, and an empty
        // list gives a constraint that can add nothing.
        auto c = scene.constraintWithCorrection(a, b, bv::Sim3<double>::identity());
        for (uint64_t k : keypoints)
            c->matches.push_back(KeypointMatch{k, k, 0});
        return c;
    }
    int32_t state() const { return scene.world.loopClosureState.state; }
    // The landmark keypoint k of keyframe f observes (unset when none).
    FeatureRef landmarkOf(uint64_t f, int32_t k) const
    {
        // Scans the frame's observations one by one. An absent frame and a keypoint without a
        // landmark both end in a default FeatureRef, so callers check isValid() before they
        // compare two results.
        const auto& frames = scene.world.observationIndex.pointGraph->frames();
        const auto found = frames.find(LoopWorld::id(f));
        if (found != frames.end())
            for (const auto& entry : found->second)
                if (entry.second.keypointIndex == k)
                    return entry.second.feature;
        return FeatureRef();
    }
    size_t optimisations()
    {
        // The series is looked up only after hasDoubleSeries() confirms it, so a run in which no
        // optimisation was set up counts as 0.
        auto& metrics = scene.world.metrics;
        return metrics.hasDoubleSeries(bv::slam::kLocalBaSetUpTimeFlag)
                   ? metrics.doubleSeries(bv::slam::kLocalBaSetUpTimeFlag).size()
                   : 0u;
    }
    void detect() { bv::slam::loopDetectionStage(config, scene.world); }
    void closeStep() { bv::slam::loopClosureStage(config, scene.world); }

    bv::SparseConfig config;
    LoopWorld scene;
};

TEST_F(LoopClosure, WithoutAMethodHandedInConstraintsStayPending)
{
    scene.world.pendingLoopConstraints.push_back(constraint(0, 6));
    detect();
    // The fixture has fusion switched on, yet with the state still idle this call leaves the
    // constraint in the list.
    closeStep();
    EXPECT_EQ(state(), LoopClosureState::kIdle);
    EXPECT_EQ(scene.world.pendingLoopConstraints.size(), 1u);
}

TEST_F(LoopClosure, DetectionRaisesTheLoopAndProtectsItsFrames)
{
    config.loopDetectionMethod() = 3;
    // A group of one is large enough here, so the single loop that detection finds is not dropped
    // by the consistency filter.
    config.loopGroupMinSize() = 1;
    // Needed because this test reaches detection through keyframeTask(). The throttle test calls
    // the stage directly and finds its loop without this switch.
    config.loopDetectionStageEnabled() = true;
    bv::slam::keyframeTask(2, LoopWorld::id(7))(config, &scene.world);
    ASSERT_EQ(scene.world.pendingLoopConstraints.size(), 1u);
    EXPECT_EQ(state(), LoopClosureState::kLoopDetected);
    // The loop joins keyframes 0 and 7. Both ends must survive culling until the fusion has used
    // the constraint; the fusion step clears the protection again, even when it drops the
    // constraints.
    EXPECT_TRUE(scene.frame(0)->cullingProtected && scene.frame(7)->cullingProtected);
    // Detection runs only while idle.
    detect();
    // The first detection left the state at kLoopDetected, so the second call adds nothing and the
    // count stays at 1.
    EXPECT_EQ(scene.world.pendingLoopConstraints.size(), 1u);
}

TEST_F(LoopClosure, TheLastAcceptedConstraintThrottlesDetection)
{
    config.loopDetectionMethod() = 3;
    config.loopGroupMinSize() = 1;
    // The throttle measures from the live frame. Detection is called directly here, so the slot is
    // filled by hand from keyframe 7.
    scene.world.liveFrameSlot = keyframe_road_fixture::slotOf(scene.frame(7), 1);
    struct Case {
        double timeA, timeB; // of the last accepted constraint; the live frame is at 7 s
        bool detects;
    };
    // With the live frame at 7 s, the first constraint's times are 7 s and 1 s back, which blocks
    // detection. The third's are 27 s and 20.5 s back, which lets it run. The second keeps time B
    // at 6 s but has no time A, and that alone lifts the throttle. The exact limit is not pinned
    // by these cases.
    const Case cases[] = {{0.0, 6.0, false}, {kNaN, 6.0, true}, {-20.0, -13.5, true}};
    for (const Case& c : cases) {
        scene.world.pendingLoopConstraints.clear();
        // A case that detects leaves the loop raised, and detection does nothing outside idle, so
        // each case has to start from idle with an empty list.
        scene.world.loopClosureState.state = LoopClosureState::kIdle;
        auto last = constraint(0, 6);
        last->timeA = c.timeA;
        last->timeB = c.timeB;
        scene.world.lastAcceptedLoopConstraint = last;
        detect();
        EXPECT_EQ(!scene.world.pendingLoopConstraints.empty(), c.detects)
            << c.timeA << " " << c.timeB;
    }
}

TEST_F(LoopClosure, FusionOffDropsTheConstraintsAndClearsTheirProtection)
{
    config.loopFusionEnabled = false;
    scene.world.pendingLoopConstraints = {constraint(0, 6), constraint(1, 5)};
    // Protection is set by hand, as detection would have done it, on all four frames that the two
    // constraints name.
    for (uint64_t k : {0, 1, 5, 6})
        scene.frame(k)->cullingProtected = true;
    scene.world.loopClosureState.state = LoopClosureState::kLoopDetected;
    // Starts away from kSweepIdle so that the reset checked below is a real change.
    scene.world.loopClosureState.sweepState = LoopClosureState::kSweepClosed;
    closeStep();
    EXPECT_TRUE(scene.world.pendingLoopConstraints.empty());
    EXPECT_EQ(state(), LoopClosureState::kIdle);
    EXPECT_EQ(scene.world.loopClosureState.sweepState, LoopClosureState::kSweepIdle);
    for (uint64_t k : {0, 1, 5, 6})
        EXPECT_FALSE(scene.frame(k)->cullingProtected) << k;
    EXPECT_EQ(optimisations(), 0u);
    // Dropping a constraint is not accepting it: with no last accepted constraint, the throttle
    // has nothing to measure from.
    EXPECT_FALSE(scene.world.lastAcceptedLoopConstraint);
}

TEST_F(LoopClosure, ConstraintTimesMustMatchTheirFrames)
{
    struct Case {
        double offset; // seconds between the constraint's time A and its frame's
        bool withSample; // an IMU sample of frame A's interval at the constraint's time
        bool accepted;
    };
    // Without a sample, 1 ms of offset passes while 0.5 s and 3.5 s fail. The last case repeats
    // the 0.5 s offset with an IMU sample near that time, and the sample makes it acceptable.
    const Case cases[] = {{3.5, false, false}, {0.001, false, true}, {0.5, false, false},
                          {0.5, true, true}};
    for (const Case& c : cases) {
        auto interval = scene.world.imuChains[loopworld::kSession]->find(LoopWorld::id(1));
        ASSERT_TRUE(interval);
        // The interval belongs to the scene and is shared by all cases, so samples already in it
        // must go before a case is judged on its own.
        interval->samples().clear();
        if (c.withSample) {
            ImuEventValues sample{};
            // For the 0.5 s offset the sample is at 1.501 s against a constraint time of 1.5 s, so
            // it has to match within a tolerance and not exactly.
            sample.correctedTimestamp = 1.0 + c.offset + 0.001;
            interval->samples().gyroscope.push_back(sample);
        }
        scene.world.rejectedLoopConstraints.clear();
        // The address difference is the case's index, which gives keypoints 10 to 13. A fresh
        // keypoint per case matters because a match fused earlier would add no observations and
        // look like a rejection.
        auto loop = constraint(1, 6, {uint64_t(10 + (&c - cases))});
        loop->timeA = 1.0 + c.offset;
        scene.world.pendingLoopConstraints = {loop};
        std::vector<bv::slam::FeatureMatch> records;
        bv::slam::collectLoopObservations(config, scene.world, records);
        EXPECT_EQ(records.empty(), !c.accepted) << c.offset;
        EXPECT_EQ(scene.world.rejectedLoopConstraints.size(), c.accepted ? 0u : 1u) << c.offset;
    }
}

TEST_F(LoopClosure, OnlyAConstraintThatAddsObservationsItselfIsAccepted)
{
    // Accepted constraints are kept for a later loop optimisation; with none switched on, the
    // accepted list would stay empty.
    config.loopGlobalAdjustmentEnabled = true;
    auto withMatches = constraint(0, 6);
    auto withoutMatches = constraint(1, 5, {});
    withoutMatches->matches.push_back(KeypointMatch{999, 0, 0}); // no such keypoint in keyframe 1
    // Taken from the back: the one with matches first.
    scene.world.pendingLoopConstraints = {withoutMatches, withMatches};
    std::vector<bv::slam::FeatureMatch> records;
    bv::slam::collectLoopObservations(config, scene.world, records);
    // Three matches give two records each, and the match with the missing keypoint gives none.
    EXPECT_EQ(records.size(), 6u);
    // The bad constraint is handled second, when the record list already holds six entries.
    // Acceptance must therefore depend on what a constraint adds itself, not on whether the list
    // is empty.
    ASSERT_EQ(scene.world.acceptedLoopConstraints.size(), 1u);
    EXPECT_EQ(scene.world.acceptedLoopConstraints[0]->frameA, LoopWorld::id(0));
    EXPECT_EQ(scene.world.adjustmentLoopConstraints.size(), 1u);
    ASSERT_TRUE(scene.world.lastAcceptedLoopConstraint);
    EXPECT_EQ(scene.world.lastAcceptedLoopConstraint->frameA, LoopWorld::id(0));
}

TEST_F(LoopClosure, FusionMergesTheMatchedLandmarksOnceAndDuplicatesAddNothing)
{
    config.windowOptimizationEnabled() = false;
    config.loopGlobalAdjustmentEnabled = true;
    const uint64_t before = scene.world.map.pointFeatureCount();
    // Two separate constraints carry the same three matches. The second finds its landmarks
    // already merged, so the map loses three landmarks and not six.
    scene.world.pendingLoopConstraints = {constraint(0, 6), constraint(0, 6)};
    scene.world.loopClosureState.state = LoopClosureState::kLoopDetected;
    closeStep();
    for (int32_t k : {0, 1, 2}) {
        const FeatureRef a = landmarkOf(0, k);
        // Checked before the comparison, since two lookups that both found nothing could compare
        // equal.
        EXPECT_TRUE(a.isValid()) << k;
        EXPECT_EQ(a, landmarkOf(6, k)) << "one landmark for the two keypoints " << k;
        EXPECT_NE(scene.world.map.findPointFeature(a), nullptr) << k;
    }
    EXPECT_EQ(scene.world.map.pointFeatureCount(), before - 3) << "one merge per matched pair";
    // Every observation names a landmark the map still holds.
    for (const auto& frame : scene.world.observationIndex.pointGraph->frames())
        for (const auto& entry : frame.second)
            EXPECT_NE(scene.world.map.findPointFeature(entry.second.feature), nullptr);
    // The window optimisation is off: the launch goes back to idle at once.
    EXPECT_EQ(state(), LoopClosureState::kIdle);
    // The list is emptied although no adjustment ran, so these constraints cannot leak into a
    // later launch.
    EXPECT_TRUE(scene.world.adjustmentLoopConstraints.empty());
    EXPECT_EQ(optimisations(), 0u);
}

TEST_F(LoopClosure, AFusedLoopRunsTheGlobalAdjustmentAndEndsIdle)
{
    config.loopGlobalAdjustmentEnabled = true;
    // Adds the pose graph that follows the fusion. Together with the global adjustment this makes
    // the two optimisations counted below.
    config.optimizeAfterLoopFusion = true;
    for (uint64_t k = 0; k < 7; ++k)
        scene.link(k, k + 1); // the pose graph needs one covisibility group
    scene.world.pendingLoopConstraints = {constraint(0, 6)};
    scene.world.loopClosureState.state = LoopClosureState::kLoopDetected;
    scene.world.loopClosureState.sweepState = LoopClosureState::kSweepClosed;
    closeStep();
    // The loop-fusion pose graph and the global adjustment. The pose graph took this fusion's
    // constraint, although the fusion had emptied the pending list: its set-up went through.
    ASSERT_EQ(optimisations(), 2u);
    // Reading entry 0 relies on the assertion above, which ends the test if the series is missing
    // or short.
    const std::vector<double>& setUp =
        scene.world.metrics.doubleSeries(bv::slam::kLocalBaSetUpTimeFlag);
    EXPECT_TRUE(std::isfinite(setUp[0])) << "the pose graph was set up";
    EXPECT_EQ(state(), LoopClosureState::kIdle);
    EXPECT_EQ(scene.world.loopClosureState.sweepState, LoopClosureState::kSweepIdle);
    EXPECT_TRUE(scene.world.adjustmentLoopConstraints.empty());
    EXPECT_TRUE(scene.world.pendingLoopConstraints.empty());
    // The pending and adjustment lists are used up by the run, while the accepted list keeps the
    // constraint.
    EXPECT_EQ(scene.world.acceptedLoopConstraints.size(), 1u);
}

TEST_F(LoopClosure, AdjustmentSwitchedOffOrWithNothingToAdjustGoesBackToIdle)
{
    // This test sets neither optimizeAfterLoopFusion nor loopGlobalAdjustmentEnabled, so the
    // fusion runs with no optimisation to follow it.
    scene.world.pendingLoopConstraints = {constraint(0, 6)};
    scene.world.loopClosureState.state = LoopClosureState::kLoopDetected;
    closeStep();
    EXPECT_EQ(state(), LoopClosureState::kIdle);
    EXPECT_EQ(optimisations(), 0u);
    EXPECT_TRUE(scene.world.acceptedLoopConstraints.empty()) << "no loop optimisation is on";
    // The last accepted constraint is recorded even with no loop optimisation on, so the detection
    // throttle still has its reference.
    ASSERT_TRUE(scene.world.lastAcceptedLoopConstraint);

    // Nothing collected: idle at the fusion.
    scene.world.pendingLoopConstraints = {constraint(0, 6, {})};
    // The first half ended in idle, where the closing stage leaves pending constraints alone, so
    // the loop is raised again by hand.
    scene.world.loopClosureState.state = LoopClosureState::kLoopDetected;
    closeStep();
    EXPECT_EQ(state(), LoopClosureState::kIdle);
}

} // namespace loop_closure_test
