// The per-frame step of frames with images on scripted live frames and recording stages: first
// frame, velocity from the prior, lost arrivals, loss of a frame left without a pose, tracked
// feature kinds, the return to frame tracking, the reset decisions after a loss; and the
// post-frame step's fourteen tasks.

#include "slam/frontend/PerFrameSteps.h"
#include "slam/frontend/PerFrameTasks.h"

#include "per_frame_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace per_frame_step_test {

using bv::slam::FrameId;
using perframetest::PerFrameRig;
using perframetest::translation;

TEST(PerFrameStep, FirstFrameEverIsInitialisedAtRest)
{
    PerFrameRig rig;
    rig.stages->solveLivePose = rig.tracing("solve");
    rig.stages->updateKeyframeDecision = [&rig](const bv::SparseConfig&, bv::slam::World&,
                                                bool) { rig.trace.push_back("decision"); };
    // The script keeps its defaults, status 0 and no pose. The prior is valid and lies 1 m off the
    // origin, yet the velocity must come out zero: without an earlier frame there is no time step
    // to divide by.
    const Pose3f prior = translation(1.0, 0.0, 0.0).toFloat();
    bv::slam::processFrame(rig.config, rig.world.get(), &prior);
    ASSERT_TRUE(rig.world->liveFrameSlot);
    EXPECT_FALSE(rig.world->previousFrameSlot);
    const bv::slam::Frame& live = rig.live();
    EXPECT_FALSE(live.worldFromBody().hasNaN()); // initialised at the World's initial pose
    EXPECT_EQ(live.linearVelocity, (bv::slam::Vector3{0.0, 0.0, 0.0}));
    EXPECT_EQ(rig.world->trackedFeatureKinds, 1);
    EXPECT_EQ(rig.world->refinementCounter, 1);
    ASSERT_FALSE(rig.trace.empty());
    // Only the last entry is checked, so the keyframe decision has to follow whatever other
    // recorded stage ran.
    EXPECT_EQ(rig.trace.back(), "decision");
    ASSERT_TRUE(rig.world->frameSummary); // published
}

TEST(PerFrameStep, VelocityFromAValidPriorOnly)
{
    for (const bool priorValid : {true, false}) {
        PerFrameRig rig;
        // Assigning a brace list replaces the whole script: angularVelocity, left out here, goes
        // back to its NaN default.
        rig.next = {2, 1.0, translation(0.0, 0.0, 0.0), 1};
        bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
        // The step is 0.5 s, so a motion of (1, -0.5, 2) gives the velocity (2, -1, 4) expected
        // below.
        rig.next = {2, 1.5, translation(1.0, -0.5, 2.0), 1};
        Pose3f prior = translation(1.0, -0.5, 2.0).toFloat();
        // One NaN entry makes the whole prior invalid. The velocity is then zero although the
        // scripted live pose has moved just as far, which shows that it is taken from the prior
        // and not from the frame's pose.
        if (!priorValid)
            prior.m[3] = std::numeric_limits<float>::quiet_NaN();
        bv::slam::processFrame(rig.config, rig.world.get(), &prior);
        ASSERT_TRUE(rig.world->previousFrameSlot && rig.world->previousFrameSlot->frame);
        const bv::slam::Vector3 expected =
            priorValid ? bv::slam::Vector3{2.0, -1.0, 4.0} : bv::slam::Vector3{0.0, 0.0, 0.0};
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(rig.live().linearVelocity[i], expected[i], 1e-12) << priorValid;
    }
}

TEST(PerFrameStep, LostArrivalIsTrackedByFrameState)
{
    PerFrameRig rig;
    rig.stages->solveLivePose = rig.tracing("solve");
    rig.stages->matchLiveFrame = rig.tracing("match");
    rig.stages->trackCameraByCamera = rig.tracing("cameras");
    // Status 3 is a lost arrival. It is raised to 2 and goes through the stage that its frameState
    // selects: state 1 calls solveLivePose here, and state 3 calls matchLiveFrame on the next
    // frame.
    rig.next = {3, 1.0, translation(0, 0, 0), 1};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    EXPECT_EQ(rig.live().trackingStatus, 2);
    rig.next = {2, 1.1, translation(0, 0, 0), 3};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    rig.next = {2, 1.2, translation(0, 0, 0), 2}; // no stage for another state
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    // With camera setup 3, state 1 goes to trackCameraByCamera and no longer to solveLivePose. The
    // trace covers all four frames, so the single "solve" in it belongs to the first.
    rig.config.cameraSetup() = 3;
    rig.next = {2, 1.3, translation(0, 0, 0), 1};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    EXPECT_EQ(rig.trace, (std::vector<std::string>{"solve", "match", "cameras"}));
}

TEST(PerFrameStep, AFrameTheTrackingStagesLeaveWithoutAPoseIsLost)
{
    for (const bool windowRoad : {false, true}) {
        for (const bool solved : {true, false}) {
            PerFrameRig rig;
            // The frame arrives with a valid pose, so the unsolved case has to erase it: a default
            // Pose3d is NaN. Both stages get this same body, so that either road meets the same
            // result whichever of the two it calls.
            auto solve = [solved](const bv::SparseConfig&, bv::slam::World& world) {
                if (!solved)
                    world.liveFrameSlot->frame->setPose(Pose3d());
            };
            rig.stages->solveLivePose = solve;
            rig.stages->refinementPoseStage = solve;
            rig.next = {2, 1.0, translation(0, 0, 0), 1};
            if (windowRoad)
                bv::slam::processFrameWithWindowRefinement(rig.config, rig.world.get());
            else
                bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
            // A frame that arrived with status 2 keeps it while its pose is valid and turns to 3
            // once the pose is NaN, on both roads.
            EXPECT_EQ(rig.live().trackingStatus, solved ? 2 : 3) << windowRoad << solved;
        }
    }
}

TEST(PerFrameStep, TrackingStagesSkippedForTheMaintenanceFrame)
{
    PerFrameRig rig;
    rig.stages->solveLivePose = rig.tracing("solve");
    rig.config.cameraSetup() = 1;
    rig.config.autoSetupOverride = 3;
    // This is the id the callback gives the first frame of a fresh World, session 0 and index 0,
    // so the frame processed below is the maintenance frame. It must be set before processFrame,
    // since the callback makes the frame inside that call.
    rig.world->maintenanceFrameId = FrameId{0, 0};
    rig.next = {2, 1.0, translation(0, 0, 0), 1};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    EXPECT_TRUE(rig.trace.empty());
}

TEST(PerFrameStep, TrackedFeatureKindsFollowThePointPhase)
{
    struct Row {
        bool lines;
        int32_t pointFrames;
        uint64_t previousIndex; // all ones: no previous frame
        int32_t expected;
    };
    const uint64_t none = FrameId::kUnsetWord;
    // Without line extraction the result is 1 whatever the indices say. With it, the result is 3
    // until the previous frame's index reaches pointTrackingFrames, then 2: for a limit of 100,
    // index 99 still gives 3 and index 100 gives 2. A limit of zero or below never ends the phase,
    // as index 500 shows, and neither does a missing previous frame.
    const Row rows[] = {
        {false, 100, 200, 1}, {true, 100, 99, 3}, {true, 100, 100, 2},
        {true, 0, 500, 3},    {true, -1, 500, 3}, {true, 100, none, 3},
    };
    for (const Row& row : rows) {
        PerFrameRig rig;
        rig.config.liveLineExtraction = row.lines;
        rig.config.pointTrackingFrames = row.pointFrames;
        // The selection is called directly, with no frame callback before it, so the previous slot
        // is made by hand. Leaving it null is the case without an earlier frame.
        if (row.previousIndex != none) {
            rig.world->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
            rig.world->previousFrameSlot->frame = std::make_shared<bv::slam::Frame>();
            rig.world->previousFrameSlot->frame->id = FrameId{0, row.previousIndex};
        }
        bv::slam::selectTrackedFeatureKinds(rig.config, rig.world.get());
        EXPECT_EQ(rig.world->trackedFeatureKinds, row.expected)
            << row.lines << " " << row.pointFrames << " " << row.previousIndex;
    }
}

TEST(PerFrameStep, ReturnToFrameTrackingNeedsTheFeaturesPreparedAgain)
{
    for (const bool prepares : {false, true}) {
        PerFrameRig rig;
        rig.stages->matchLiveFrame = [&rig](const bv::SparseConfig&, bv::slam::World& world) {
            rig.trace.push_back("match");
            // Both lists are filled, and to different lengths, so the checks below can tell
            // cleared lists from kept ones and one list from the other.
            world.liveFrameSlot->matchesA.resize(4);
            world.liveFrameSlot->matchesB.resize(2);
        };
        rig.stages->solveLivePose = rig.tracing("solve");
        rig.stages->prepareFeatures = [&rig, prepares](const bv::SparseConfig&,
                                                       bv::slam::World&) {
            rig.trace.push_back("prepare");
            return prepares;
        };
        rig.next = {2, 1.0, translation(0, 0, 0), 3};
        bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
        const bv::slam::LiveFrameSlot& slot = *rig.world->liveFrameSlot;
        // The flag is set in both cases, so on its own it does not tell that the return succeeded;
        // frameState does.
        EXPECT_TRUE(slot.trackingRestarted);
        // When the features are prepared, the same frame is solved at once in state 1 and its map
        // matches are dropped. When they are not, the frame stays in state 3 with its 4 and 2
        // matches, and no solve follows.
        if (prepares) {
            EXPECT_EQ(rig.trace, (std::vector<std::string>{"match", "prepare", "solve"}));
            EXPECT_EQ(slot.frameState, 1);
            EXPECT_TRUE(slot.matchesA.empty() && slot.matchesB.empty());
        } else {
            EXPECT_EQ(rig.trace, (std::vector<std::string>{"match", "prepare"}));
            EXPECT_EQ(slot.frameState, 3);
            EXPECT_EQ(slot.matchesA.size(), 4u);
            EXPECT_EQ(slot.matchesB.size(), 2u);
        }
    }
    // A frame that needs a new keyframe stays with the map.
    PerFrameRig rig;
    rig.stages->needNewKeyframe = [](const bv::SparseConfig&, bv::slam::World&) { return true; };
    rig.stages->prepareFeatures = [&rig](const bv::SparseConfig&, bv::slam::World&) {
        rig.trace.push_back("prepare");
        return true;
    };
    rig.next = {2, 1.0, translation(0, 0, 0), 3};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    // Only prepareFeatures records in this rig, so an empty trace means that the return was not
    // even tried.
    EXPECT_TRUE(rig.trace.empty());
    EXPECT_EQ(rig.world->liveFrameSlot->frameState, 3);
}

TEST(PerFrameStep, ResetDecisionsAfterALoss)
{
    enum Outcome { kNone, kKeeping, kFull };
    struct Row {
        int32_t previousStatus;
        bool keepPose, relocalise, fullReset, awaiting;
        Outcome expected;
    };
    // Rule A, keepPoseOnLoss together with relocaliseOnLoss, resets but keeps the frame counter.
    // Rule B, fullResetOnLoss while not awaiting re-initialisation, resets the counter too and
    // wins over A. The fourth row satisfies both and gives kFull; the sixth differs only in
    // awaiting, which blocks B and lets A through. Previous status 0 resets with every switch off,
    // and status 2 does not reset even with all three on.
    const Row rows[] = {
        {3, true, true, false, false, kKeeping}, // A
        {3, true, false, false, false, kNone},
        {3, false, false, true, false, kFull},   // B
        {3, true, true, true, false, kFull},     // B before A
        {3, false, false, true, true, kNone},    // awaiting re-initialisation
        {3, true, true, true, true, kKeeping},   // A once B is spent
        {0, false, false, false, false, kKeeping},
        {2, true, true, true, false, kNone},
    };
    for (const Row& row : rows) {
        PerFrameRig rig;
        rig.config.keepPoseOnLoss = row.keepPose;
        rig.config.relocaliseOnLoss = row.relocalise;
        rig.config.fullResetOnLoss = row.fullReset;
        rig.world->awaitingReinitialisation = row.awaiting;
        // No frame callback runs in this test, so the session it would open is set up here.
        rig.world->sessionId = 0;
        rig.world->clearBiasesPerFrame(0);
        // The counter starts away from 0 and the map holds one keyframe, so the outcome can be
        // read back from them: an emptied map means a reset, and a counter at 0 as well means a
        // full one.
        rig.world->nextFrameIndex = 7;
        auto keyframe = std::make_shared<bv::slam::Frame>();
        keyframe->id = FrameId{0, 1};
        rig.world->map.insert(keyframe);
        rig.world->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        rig.world->previousFrameSlot->frame = std::make_shared<bv::slam::Frame>();
        rig.world->previousFrameSlot->frame->trackingStatus = row.previousStatus;
        bv::slam::resetIfTrackingLost(rig.config, rig.world.get());
        const bool reset = rig.world->map.frameCount() == 0;
        const Outcome outcome = !reset ? kNone
                                : rig.world->nextFrameIndex == 0 ? kFull
                                                                 : kKeeping;
        EXPECT_EQ(outcome, row.expected) << "status " << row.previousStatus << " keep "
                                         << row.keepPose << " reloc " << row.relocalise
                                         << " full " << row.fullReset << " awaiting "
                                         << row.awaiting;
        // Only a full reset may mark the next frame; a reset that keeps the counter must leave the
        // mark unset.
        EXPECT_EQ(rig.world->markNextFrameLost, outcome == kFull);
    }
}

TEST(PerFrameStep, FullResetMarksTheNextFrameLostUntilReinitialised)
{
    PerFrameRig rig;
    rig.config.fullResetOnLoss = true;
    rig.next = {3, 1.0, translation(0, 0, 0), 1};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    EXPECT_EQ(rig.live().trackingStatus, 2); // a lost arrival is tracked
    // This live frame becomes the previous one in the next call, and that is where the reset
    // decision reads its status.
    rig.live().trackingStatus = 3;           // and lost again
    rig.next = {1, 1.1, translation(0, 0, 0), 1};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    EXPECT_TRUE(rig.world->awaitingReinitialisation);
    // The mark is set by the reset and used up by the new frame within the same call, so it
    // already reads false here. The wait outlasts it, and while it lasts another loss cannot
    // trigger a second full reset.
    EXPECT_FALSE(rig.world->markNextFrameLost);
    EXPECT_EQ(rig.live().frameId(), (FrameId{0, 0})); // the frame counter started again
    // Forced lost on an empty map: nothing to track against, so it is initialised to start a
    // new map (tracking it would leave every later frame Lost).
    EXPECT_EQ(rig.live().trackingStatus, 0);
    EXPECT_TRUE(rig.world->awaitingReinitialisation);
    // Once a frame is tracked again the wait is over.
    rig.live().trackingStatus = 2;
    rig.next = {2, 1.2, translation(0, 0, 0), 1};
    bv::slam::processFrame(rig.config, rig.world.get(), nullptr);
    EXPECT_FALSE(rig.world->awaitingReinitialisation);
}

TEST(PerFrameStep, EmptyFrameCallbackRaises)
{
    PerFrameRig rig;
    rig.world->frameCallback = nullptr;
    // Calling an empty std::function throws std::bad_function_call; processFrame has to let it
    // through to the caller.
    EXPECT_THROW(bv::slam::processFrame(rig.config, rig.world.get(), nullptr),
                 std::bad_function_call);
}

TEST(PerFrameTasks, FourteenTasksRunAfterTheWaitingOnes)
{
    for (const bool synchronous : {true, false}) {
        bv::SparseConfig config;
        // Set before the rig is built, because the World is constructed from this configuration.
        config.synchronousProcessing() = synchronous;
        PerFrameRig rig(config);
        rig.stages->loopClosureTrigger = rig.tracing("loop closure");
        rig.stages->keyframeInsertion = rig.tracing("insertion");
        rig.stages->pointFeatureStage = rig.tracing("points");
        rig.stages->updateKeyframeDecision = [&rig](const bv::SparseConfig&, bv::slam::World&,
                                                    bool prepared) {
            // The flag goes into the recorded text, so the plain "decision" expected below also
            // proves that this road passes false.
            rig.trace.push_back(prepared ? "decision prepared" : "decision");
        };
        // Synchronous processing queues the frame's tasks in lowPriorityTasks, the other mode in
        // frameTasks. The waiting task goes into the list of the mode under test, since order is
        // kept within one list.
        bv::slam::TaskList& list = synchronous ? rig.world->lowPriorityTasks : rig.world->frameTasks;
        list.append("waiting", [&rig](const bv::SparseConfig&, bv::slam::World*) {
            rig.trace.push_back("waiting");
        });
        // Makes the live frame by hand, as runFrameTasks is called here without processFrame
        // before it.
        rig.world->frameCallback(config, rig.world.get());
        bv::slam::runFrameTasks(config, rig.world.get());
        EXPECT_EQ(rig.trace, (std::vector<std::string>{"waiting", "loop closure", "insertion",
                                                        "points", "decision"}))
            << synchronous;
        EXPECT_EQ(list.size(), 0u);
        EXPECT_TRUE(rig.world->refinementSummary);
    }
    const std::vector<bv::slam::Task>& table = bv::slam::frameTaskTable();
    ASSERT_EQ(table.size(), 14u);
    std::set<std::string> names;
    for (const bv::slam::Task& task : table) {
        EXPECT_EQ(task.level, 1);
        names.insert(task.nameText());
    }
    // The set drops duplicates, so 14 entries from 14 tasks mean that no two share a name.
    EXPECT_EQ(names.size(), 14u);
}

TEST(PerFrameTasks, FinishFrameRunsTasksThenRetirement)
{
    PerFrameRig rig;
    rig.config.retirementBudgetMs = 5.0f;
    rig.stages->keyframeInsertion = rig.tracing("insertion");
    rig.stages->retireFrame = [&rig](const bv::SparseConfig&, bv::slam::World&,
                                     std::shared_ptr<bv::slam::Frame>&,
                                     std::vector<std::shared_ptr<bv::slam::Frame>>&) {
        rig.trace.push_back("retire");
        // Returning false refuses the retirement, so the id has to stay in framesToRetire for a
        // later try.
        return false;
    };
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->id = FrameId{0, 9};
    // framesToRetire holds ids only, so the keyframe itself goes into the map as well.
    rig.world->map.insert(keyframe);
    rig.world->framesToRetire.insert(keyframe->id);
    rig.world->lowPriorityTasks.append("deferred", [&rig](const bv::SparseConfig&,
                                                          bv::slam::World*) {
        rig.trace.push_back("deferred");
    });
    rig.world->frameCallback(rig.config, rig.world.get());
    // The time passed in lies 2 ms before the rig's clock, within the 5 ms budget, and the clock
    // stands still during the call, so retirement still gets its turn after the tasks.
    bv::slam::finishFrame(rig.config, rig.now - 0.002, rig.world.get());
    // In synchronous processing the fourteen tasks queue behind the waiting one.
    EXPECT_EQ(rig.trace, (std::vector<std::string>{"deferred", "insertion", "retire"}));
    EXPECT_EQ(rig.world->framesToRetire.size(), 1u); // refused, still queued
}

} // namespace per_frame_step_test
