// The local bundle adjustment driver over scripted components: the order of the slots, the two
// rounds and their solver settings, failures of the set-up and of the solve, deadlines of
// background runs and their completion, and the pruning of split covisibility groups.

#include "WorldTestGate.h"
#include "local_ba_fixture.h"

#include "slam/frontend/PerFrameSteps.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/window/LocalBaPoseComponent.h"

#include "base/pools/ObjectPool.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::SparseConfig;
using localba::Journal;
using localba::ScriptedComponent;
using localba::ScriptedSettings;
using bv::slam::BackgroundTaskSlot;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LocalBaPoseComponent;
using bv::slam::LocalBaWorldState;
using bv::slam::World;
using bv::slam::dropSmallerCovisibilityGroups;
using bv::slam::finishDueTaskSlots;
using bv::slam::kLocalBaGlobal;
using bv::slam::kLocalBaLocalWindow;
using bv::slam::kLocalBaRigidPoses;
using bv::slam::kLocalBaSetUpTimeFlag;
using bv::slam::kLocalBaSimilarityPoses;
using bv::slam::localBaDeadline;
using bv::slam::localBaSolverOptions;
using bv::slam::runLocalBundleAdjustmentWith;

using bv::slam::kNaN;
// Camera kind and exposure flag whose colour timing takes the metadata timestamp as the frame's
// mid-exposure time.
constexpr uint8_t kGlobalShutterKind = 0;
constexpr uint8_t kInstantExposure = 1;

// The test cases here share one world and one journal per test. config is declared before world
// because members are initialised in declaration order and world's initialiser reads it. Tests go
// on changing config after that and hand it to the driver again with each call.
class LocalBaDriverTest : public ::testing::Test
{
protected:
    SparseConfig config;
    World world{config};
    // Shared by the components of a test, so entries of several components stand in the order in
    // which the driver called them.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    // With default settings the component accepts the set-up and its solve brings its value to
    // 1.5. Its appliedValue is NaN until the write-back, which is how the tests tell a solved
    // result from an applied one.
    std::shared_ptr<ScriptedComponent> scripted(const std::string& name,
                                                ScriptedSettings settings = {})
    {
        return std::make_shared<ScriptedComponent>(name, journal, std::move(settings));
    }

    // A live frame whose mid-exposure time is t.
    void setLiveTime(double t)
    {
        // The callback runs only while there is no live frame. Later calls move the time of the
        // same frame, so a test can step past a deadline without producing new frames.
        if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
            world.frameCallback(config, &world);
        ImageMetadata& metadata = world.liveFrameSlot->frame->primaryMetadata;
        metadata.cameraKind = kGlobalShutterKind;
        metadata.instantExposure = kInstantExposure;
        metadata.timestamp = t;
    }
};

// A journal entry reads component, step, then the number of components that came earlier in the
// list: 0 for a and 1 for b. The digit after "add" is the round.
TEST_F(LocalBaDriverTest, SynchronousRunCallsEverySlotInOrderWithTheEarlierComponents)
{
    auto a = scripted("a");
    auto b = scripted("b");
    ASSERT_TRUE(runLocalBundleAdjustmentWith({a, b}, config, world, kLocalBaLocalWindow,
                                             localba::frameId(1, 4), kNaN));
    // A step passes through both components before the next step begins, so b may rely on what a
    // did in the same step. The add and after steps repeat for the second round, while gather,
    // prepare and apply occur once.
    const Journal expected = {"a.gather/0", "b.gather/1", "a.prepare/0", "b.prepare/1",
                              "a.add0/0",   "b.add0/1",   "a.after/0",   "b.after/1",
                              "a.add1/0",   "b.add1/1",   "a.after/0",   "b.after/1",
                              "a.apply/0",  "b.apply/1"};
    EXPECT_EQ(*journal, expected);
    // Two rounds solved the component's residual x − 1.5 before the write-back read it.
    EXPECT_NEAR(a->appliedValue, 1.5, 1e-6);
    EXPECT_EQ(a->lastRequest.requestMode, kLocalBaLocalWindow);
    EXPECT_EQ(a->lastRequest.reference, localba::frameId(1, 4));
}

TEST_F(LocalBaDriverTest, RequestCarriesTheRunSettings)
{
    struct Case {
        int32_t requestMode;
        int32_t sensorMode;
        int32_t poseKind;
    };
    // Similarity poses need request mode 4 and sensor mode 1 together. The second row changes only
    // the sensor mode, the last two only the request mode, and each of these falls back to rigid
    // poses.
    const Case cases[] = {{4, 1, kLocalBaSimilarityPoses},
                          {4, 0, kLocalBaRigidPoses},
                          {2, 1, kLocalBaRigidPoses},
                          {5, 1, kLocalBaRigidPoses}};
    // These two settings reach the request unchanged whatever the mode, so they are set once and
    // expected in each row.
    config.localBaFixAllPoses = 1;
    config.localBaCorrectionMode = 2;
    for (const Case& c : cases) {
        config.sensorMode = c.sensorMode;
        // A new component per row keeps a request left over from the previous row from satisfying
        // the checks.
        auto a = scripted("a");
        ASSERT_TRUE(
            runLocalBundleAdjustmentWith({a}, config, world, c.requestMode, FrameId(), kNaN));
        EXPECT_EQ(a->lastRequest.poseKind, c.poseKind) << c.requestMode << " " << c.sensorMode;
        EXPECT_EQ(a->lastRequest.allFixed, 1);
        EXPECT_EQ(a->lastRequest.correctionMode, 2);
        EXPECT_EQ(a->lastRequest.scaleSwitch, 0);
    }
}

TEST_F(LocalBaDriverTest, FailingFirstGatherAsksNoLaterComponentAndRecordsNaNSetUpTime)
{
    // The duration is read back from the metrics series of this flag, so the flag has to be on
    // before the run.
    config.enabledFlags = {kLocalBaSetUpTimeFlag};
    ScriptedSettings declining;
    declining.gatherResult = false;
    auto a = scripted("a", declining);
    auto b = scripted("b");
    EXPECT_FALSE(runLocalBundleAdjustmentWith({a, b}, config, world, kLocalBaLocalWindow,
                                              FrameId(), kNaN));
    // The entry of b is missing altogether: once a declines, the driver neither gathers from b nor
    // prepares a problem.
    EXPECT_EQ(*journal, (Journal{"a.gather/0"}));
    // Held by reference, so the entry of the second run below appears in it as times[1].
    const auto& times = world.metrics.doubleSeries(kLocalBaSetUpTimeFlag);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_TRUE(std::isnan(times[0]));

    // A successful set-up records a real duration.
    journal->clear();
    EXPECT_TRUE(runLocalBundleAdjustmentWith({scripted("c")}, config, world, kLocalBaLocalWindow,
                                             FrameId(), kNaN));
    ASSERT_EQ(times.size(), 2u);
    // A NaN would fail here as well, because comparisons with NaN are false.
    EXPECT_GE(times[1], 0.0);
}

TEST_F(LocalBaDriverTest, FailedFirstRoundSkipsTheSecondButStillWritesBack)
{
    ScriptedSettings failing;
    failing.failingSolve = true;
    // Covariance is requested on purpose: the expected journal still has no covariance entry,
    // since that step belongs to the second round and a failed first solve skips that round.
    config.windowCovariance = true;
    auto a = scripted("a", failing);
    ASSERT_TRUE(runLocalBundleAdjustmentWith({a}, config, world, kLocalBaLocalWindow, FrameId(),
                                             kNaN));
    // The after step still follows the failed solve, and the write-back comes straight after it.
    // The run also counts as successful for its caller, because the return value does not report
    // the failed solve.
    EXPECT_EQ(*journal, (Journal{"a.gather/0", "a.prepare/0", "a.add0/0", "a.after/0",
                                 "a.apply/0"}));
}

TEST_F(LocalBaDriverTest, CovarianceBlocksAreListedAfterTheSecondRoundOnly)
{
    config.inertialWindowCovariance = true;
    ASSERT_TRUE(runLocalBundleAdjustmentWith({scripted("a")}, config, world, kLocalBaLocalWindow,
                                             FrameId(), kNaN));
    // The covariance step sits between add1 and the after step that closes the second round. The
    // first round goes from add0 directly to its after step although the switch is on for the
    // whole run.
    EXPECT_EQ(*journal, (Journal{"a.gather/0", "a.prepare/0", "a.add0/0", "a.after/0",
                                 "a.add1/0", "a.covariance/0", "a.after/0", "a.apply/0"}));
}

TEST(LocalBaSolverOptions, IterationsAndSettingsPerRound)
{
    struct Case {
        const char* name;
        std::vector<int32_t> perRound;
        bool longSolve;
        int round0;
        int round1;
    };
    // A round without an entry in the list keeps its own default: {7} gives 7 iterations to round
    // 0 and leaves 10 for round 1. The long solve overrides the list, so the same {7} yields 200
    // in both rounds.
    const Case cases[] = {
        {"defaults", {}, false, 5, 10},
        {"one setting", {7}, false, 7, 10},
        {"two settings", {3, 4}, false, 3, 4},
        {"long solve", {7}, true, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SparseConfig config;
        config.localBaIterationsPerRound = c.perRound;
        config.localBaLongSolve = c.longSolve;
        EXPECT_EQ(localBaSolverOptions(config, 0).max_num_iterations, c.round0);
        EXPECT_EQ(localBaSolverOptions(config, 1).max_num_iterations, c.round1);
    }
    SparseConfig config;
    ceres::Solver::Options options = localBaSolverOptions(config, 0);
    EXPECT_EQ(options.linear_solver_type, ceres::SPARSE_SCHUR);
    EXPECT_EQ(options.sparse_linear_algebra_library_type, ceres::EIGEN_SPARSE);
    EXPECT_EQ(options.preconditioner_type, ceres::JACOBI);
    EXPECT_EQ(options.num_threads, 1);
    EXPECT_EQ(options.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
    EXPECT_DOUBLE_EQ(options.function_tolerance, 1e-6);
    std::string why;
    // Ceres checks here that the options fit together and that the chosen sparse library is
    // available in its build. On failure the reason is put into why.
    EXPECT_TRUE(options.IsValid(&why)) << why;
    // The changed settings are read back for round 1 while the defaults above were read for round
    // 0, so both rounds see some of the shared settings.
    config.localBaTrustRegion = 1;
    config.localBaFunctionTolerance = 1e-3;
    options = localBaSolverOptions(config, 1);
    EXPECT_EQ(options.trust_region_strategy_type, ceres::DOGLEG);
    EXPECT_DOUBLE_EQ(options.function_tolerance, 1e-3);
}

// A NaN budget means that the caller names none: the configured budget then applies, or 0.333 s
// when the configuration sets none either. Without a live frame there is no time to count from and
// the deadline is NaN.
TEST_F(LocalBaDriverTest, DeadlineIsTheLiveFrameTimePlusTheBudget)
{
    EXPECT_TRUE(std::isnan(localBaDeadline(config, world, 0.1))); // no live frame
    setLiveTime(40.0);
    EXPECT_DOUBLE_EQ(localBaDeadline(config, world, kNaN), 40.0 + 0.333);
    EXPECT_DOUBLE_EQ(localBaDeadline(config, world, 0.1), 40.1);
    // Replaces the 0.333 s fallback, so the same call with a NaN budget now gives 40.0 + 0.5.
    config.localBaTimeBudget = 0.5;
    EXPECT_DOUBLE_EQ(localBaDeadline(config, world, kNaN), 40.5);
}

TEST_F(LocalBaDriverTest, BackgroundRunIsAppliedWhenTheLiveFrameReachesTheDeadline)
{
    config.localBaSynchronous = false;
    setLiveTime(10.0);
    worldtest::Gate solving;
    ScriptedSettings gated;
    // The hook holds the job in its prepare step. Gathering has already happened on the calling
    // thread by then, so the test can look at the state between set-up and solve. The lambda
    // refers to the gate by reference, so the gate must outlive the job.
    gated.inPrepare = [&solving] { ASSERT_TRUE(solving.wait()); };
    auto a = scripted("a", gated);
    BackgroundTaskSlot& slot = *world.taskSlot3;

    // The live time of 10.0 and the budget of 0.1 put the deadline at 10.1. The call returns true
    // as soon as the set-up succeeds, with the solve still held at the gate.
    ASSERT_TRUE(runLocalBundleAdjustmentWith({a}, config, world, kLocalBaLocalWindow, FrameId(),
                                             0.1));
    // The job waits on the gate: the set-up is done, nothing is written back yet.
    EXPECT_TRUE(slot.isBusy());
    EXPECT_EQ(*journal, (Journal{"a.gather/0"}));
    solving.open();
    slot.waitForJobs();
    // The solve has finished but its result is only parked in the slot; the world is not touched
    // until an apply call finds it due.
    EXPECT_TRUE(slot.isPending());

    // 10.05 lies short of 10.1, so the apply call must leave the finished result in the slot. At
    // 10.5 the same call writes it back and frees the slot.
    setLiveTime(10.05); // before the deadline
    slot.applyIfDue(config, &world);
    EXPECT_TRUE(std::isnan(a->appliedValue));
    setLiveTime(10.5);
    slot.applyIfDue(config, &world);
    EXPECT_NEAR(a->appliedValue, 1.5, 1e-6);
    EXPECT_FALSE(slot.isBusy());
    EXPECT_EQ(journal->back(), "a.apply/0");
}

// A background solve lands at the first frame at or after its due time however long it runs:
// frames before it go on without waiting, the due frame waits for the solve and writes it back,
// so every run of the same frames writes it back at the same one.
TEST_F(LocalBaDriverTest, TheFrameAtTheDueTimeWaitsForTheSolveAndWritesItBack)
{
    config.localBaSynchronous = false;
    setLiveTime(10.0);
    worldtest::Gate solving;
    ScriptedSettings gated;
    gated.inPrepare = [&solving] { ASSERT_TRUE(solving.wait()); };
    auto a = scripted("a", gated);
    BackgroundTaskSlot& slot = *world.taskSlot3;
    ASSERT_TRUE(runLocalBundleAdjustmentWith({a}, config, world, kLocalBaLocalWindow, FrameId(),
                                             1.0));

    // Before the due time the frame returns while the solve is held; the slot stays busy, so a
    // later keyframe starts no second solve on it.
    setLiveTime(10.5);
    // The gate is still shut and only this thread opens it, further down. A call that waited for
    // the solve here would therefore hold up the very thread that has to release it.
    finishDueTaskSlots(config, &world);
    EXPECT_TRUE(std::isnan(a->appliedValue));
    EXPECT_TRUE(slot.isBusy());

    // Exactly the due time of 10.0 + 1.0, so this also checks that a frame at the due time counts
    // as due and not only one after it.
    setLiveTime(11.0);
    // The due frame may block until the solve ends, so it runs on a thread of its own and leaves
    // this one free to open the gate. The results are read only after the join.
    std::thread frame([this] { finishDueTaskSlots(config, &world); });
    solving.open(); // the solve ends while the due frame runs, or before it
    frame.join();
    EXPECT_NEAR(a->appliedValue, 1.5, 1e-6);
    // The recorded time is that of the live frame at the write-back, not the time at which the run
    // was started.
    EXPECT_DOUBLE_EQ(world.localBa.lastWriteBackTime, 11.0);
    EXPECT_FALSE(slot.isBusy());
    // Written back once.
    setLiveTime(11.5);
    // A later frame finds the slot empty; the count below would be 2 if the result had stayed in
    // it.
    finishDueTaskSlots(config, &world);
    EXPECT_EQ(std::count(journal->begin(), journal->end(), "a.apply/0"), 1);
}

TEST_F(LocalBaDriverTest, WorldResetWhileABackgroundSolveRunsDropsItsResult)
{
    config.localBaSynchronous = false;
    setLiveTime(10.0);
    worldtest::Gate solving;
    ScriptedSettings gated;
    gated.inPrepare = [&solving] { ASSERT_TRUE(solving.wait()); };
    auto a = scripted("a", gated);
    BackgroundTaskSlot& slot = *world.taskSlot3;
    ASSERT_TRUE(runLocalBundleAdjustmentWith({a}, config, world, kLocalBaLocalWindow, FrameId(),
                                             1.0));
    // The job is held in its prepare step at this point, so the reset meets a run that has
    // gathered its input and has yet to solve.
    world.reset(false, false, false);
    solving.open();
    slot.waitForJobs();
    // The due time of the dropped run was 11.0. Reaching it rules out that the result is missing
    // merely because it was not due yet.
    setLiveTime(11.0);
    finishDueTaskSlots(config, &world);
    EXPECT_TRUE(std::isnan(a->appliedValue));
    EXPECT_EQ(std::count(journal->begin(), journal->end(), "a.apply/0"), 0);
    EXPECT_TRUE(std::isnan(world.localBa.lastWriteBackTime));
    EXPECT_FALSE(slot.isBusy());

    // A run started after the reset writes back.
    auto b = scripted("b");
    // A budget of 0.0 makes the deadline equal to the current live time, so the run is due at the
    // next call without moving the clock.
    ASSERT_TRUE(runLocalBundleAdjustmentWith({b}, config, world, kLocalBaLocalWindow, FrameId(),
                                             0.0));
    slot.waitForJobs();
    finishDueTaskSlots(config, &world);
    EXPECT_NEAR(b->appliedValue, 1.5, 1e-6);
}

TEST_F(LocalBaDriverTest, BackgroundResultGoesToTheLowPriorityListWhenNotKeptInTheSlot)
{
    config.localBaSynchronous = false;
    // With this switch off the slot does not hold the finished result. The write-back becomes a
    // task in the world's low-priority list, and the slot is free for the next run as soon as the
    // job ends.
    config.keepBackgroundResultInSlot = false;
    auto a = scripted("a");
    ASSERT_TRUE(runLocalBundleAdjustmentWith({a}, config, world, kLocalBaLocalWindow, FrameId(),
                                             kNaN));
    world.taskSlot3->waitForJobs();
    EXPECT_FALSE(world.taskSlot3->isBusy());
    // Taking the tasks out by hand shows that the result is still unapplied while it is queued.
    // Running the one task then performs the write-back.
    std::deque<bv::slam::Task> pending = world.lowPriorityTasks.takeAll();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(std::isnan(a->appliedValue));
    pending[0].run(config, &world);
    EXPECT_NEAR(a->appliedValue, 1.5, 1e-6);
}

TEST_F(LocalBaDriverTest, ThrowingJobLeavesTheWorldAsItWasAndTheSlotFree)
{
    config.localBaSynchronous = false;
    setLiveTime(3.0);
    ScriptedSettings throwing;
    throwing.throwInPrepare = true;
    auto a = scripted("a", throwing);
    // The call still returns true: gathering succeeded, and the exception arises later inside the
    // job, where this caller does not see it.
    ASSERT_TRUE(runLocalBundleAdjustmentWith({a}, config, world, kLocalBaLocalWindow, FrameId(),
                                             kNaN));
    BackgroundTaskSlot& slot = *world.taskSlot3;
    slot.waitForJobs();
    EXPECT_FALSE(slot.isBusy());
    EXPECT_FALSE(slot.isPending());
    // Far beyond the deadline of 3.0 + 0.333, so a result left behind by the failed job would be
    // written back by the next call.
    setLiveTime(100.0);
    slot.applyIfDue(config, &world);
    EXPECT_EQ(*journal, (Journal{"a.gather/0"}));
    EXPECT_TRUE(std::isnan(world.localBa.lastWriteBackTime));

    // The slot takes the next run.
    auto b = scripted("b");
    ASSERT_TRUE(runLocalBundleAdjustmentWith({b}, config, world, kLocalBaLocalWindow, FrameId(),
                                             kNaN));
    // This waits for the job and applies its result at once. The live time is still 100.0, short
    // of the new run's deadline of 100.333, so applyIfDue would have left it pending.
    slot.waitAndApply(config, &world);
    EXPECT_NEAR(b->appliedValue, 1.5, 1e-6);
}

TEST_F(LocalBaDriverTest, ThrowingSynchronousRunPassesTheExceptionOn)
{
    ScriptedSettings throwing;
    throwing.throwInPrepare = true;
    // Without a background job there is nothing in between to catch the exception, so the caller
    // of a synchronous run has to expect whatever a component throws.
    EXPECT_THROW(runLocalBundleAdjustmentWith({scripted("a", throwing)}, config, world,
                                              kLocalBaLocalWindow, FrameId(), kNaN),
                 std::out_of_range);
}

TEST_F(LocalBaDriverTest, GlobalRunEndsTheLoopClosureAndItsSweep)
{
    using bv::slam::LoopClosureState;
    // The state in which the loop closure is waiting for the global run to end. The driver returns
    // it to idle only from here, as the second half of the test shows with another state.
    world.loopClosureState.state = LoopClosureState::kGlobalAdjustmentRunning;
    world.loopClosureState.sweepState = LoopClosureState::kSweepClosed;
    ASSERT_TRUE(runLocalBundleAdjustmentWith({scripted("a")}, config, world, kLocalBaGlobal,
                                             FrameId(), kNaN));
    EXPECT_EQ(world.loopClosureState.state, LoopClosureState::kIdle);
    EXPECT_EQ(world.loopClosureState.sweepState, LoopClosureState::kSweepIdle);
    EXPECT_TRUE(world.loopClosureState.sweepArmedOnce);

    // A global run the tracker asked for while a loop was only detected leaves that loop alone.
    world.loopClosureState.state = LoopClosureState::kLoopDetected;
    ASSERT_TRUE(runLocalBundleAdjustmentWith({scripted("b")}, config, world, kLocalBaGlobal,
                                             FrameId(), kNaN));
    EXPECT_EQ(world.loopClosureState.state, LoopClosureState::kLoopDetected);
}

TEST(LocalBaPruning, OnlyGroupsSmallerThanTheLargestLoseTheirFrames)
{
    // Twelve keyframes of one chain; frames 0 and 11 are its ends (no interval on one side).
    localba::WindowWorld window(12);
    World& world = window.world;
    const auto ids = [](std::initializer_list<uint64_t> indices) {
        std::vector<FrameId> out;
        for (uint64_t i : indices)
            out.push_back(localba::frameId(1, i));
        return out;
    };
    // Every frame observes one landmark of its own.
    for (uint64_t i = 0; i < 12; ++i) {
        // The landmark's own frame is (9, i), different for each observer, so dropping the
        // observations of one frame cannot lower the count of another.
        FeatureMatch o;
        o.frameId = localba::frameId(1, i);
        o.feature.frame = localba::frameId(9, i);
        o.feature.camera = FeatureRef::kFrameCamera;
        o.feature.detection = 0;
        o.feature.slot = 0;
        o.cameraIndex = FeatureRef::kFrameCamera;
        o.keypointIndex = 0;
        world.observationIndex.pointGraph->add(o);
    }
    // Exempts frame 6 from pruning. It is placed in a smaller group below and must come out with
    // its observation intact.
    window.frame(6)->keepObservations = true;
    const auto observed = [&](uint64_t i) {
        return world.observationIndex.pointGraph->frameObservationCount(localba::frameId(1, i));
    };

    // With one group there is no larger one to compare with, so nothing is removed.
    dropSmallerCovisibilityGroups({ids({1, 2, 3, 4, 5})}, world, "pruned");
    EXPECT_EQ(world.metrics.integerValue("pruned"), 0u); // a single group

    // The largest size is 5. The second group of five ties with it and is not smaller, so it
    // stays. The group of 0 and 6 is smaller, yet both frames keep their observations, each for
    // its own reason: 6 carries the flag and 0 is the start of the chain. The empty group must do
    // no harm.
    dropSmallerCovisibilityGroups({ids({1, 2, 3, 4, 5}), ids({7, 8, 9, 10, 11}), ids({0, 6}), {}},
                                  world, "pruned");
    EXPECT_EQ(world.metrics.integerValue("pruned"), 2u);
    for (uint64_t i = 1; i < 12; ++i)
        EXPECT_EQ(observed(i), 1u) << i; // 6 keeps its observations
    EXPECT_EQ(observed(0), 1u);          // the chain's first frame has no interval ending there

    // Now the largest size is 3, so 4 and 5 lose their observations. Neither is flagged or at an
    // end of the chain, which makes this the call that shows an actual removal.
    dropSmallerCovisibilityGroups({ids({1, 2, 3}), ids({4, 5})}, world, "pruned");
    EXPECT_EQ(observed(4), 0u);
    EXPECT_EQ(observed(5), 0u);
    EXPECT_EQ(observed(3), 1u);
}

TEST(LocalBaRun, DefaultRunSolvesAndWritesBackBeforeReturning)
{
    SparseConfig config;
    config.localBaWindowSize = 4;
    localba::WindowWorld window(6, config);
    World& world = window.world;
    // A copy, because the run writes to the pose of this same frame.
    const Pose3d before = window.frame(4)->pose;
    ASSERT_TRUE(runLocalBundleAdjustment(config, world, kLocalBaLocalWindow,
                                         localba::frameId(1, 4), kNaN));
    // The free frames were counted as adjusted; nothing pulled the poses away.
    int adjusted = 0;
    for (uint64_t i = 0; i < 6; ++i)
        adjusted += window.frame(i)->localBaCount;
    EXPECT_GT(adjusted, 0);
    for (int k = 0; k < 12; ++k)
        EXPECT_NEAR(window.frame(4)->pose.m[k], before.m[k], 1e-9);
    // The run's components went back to their pools.
    EXPECT_EQ(world.scratchPools->poolFor<LocalBaPoseComponent>()->freeCount(), 1u);
}

} // namespace

namespace {

TEST(LocalBaFollowUp, FollowsBackgroundRunsWithTheSmallWindowRefinementOnly)
{
    struct Case {
        const char* name;
        bool smallWindow;
        bool synchronous;
        uint64_t liveIndex;
        size_t setUps;
    };
    // The first row meets the conditions for a follow-up run. Each of the others breaks one of
    // them: the refinement switch, the background mode, or a live frame newer than the window,
    // whose frames have indices 0 to 5.
    const Case cases[] = {
        {"background run with the refinement", true, false, 50, 2},
        {"refinement off", false, false, 50, 1},
        {"synchronous run", true, true, 50, 1},
        {"live frame older than the newest node", true, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SparseConfig config;
        config.localBaWindowSize = 4;
        config.smallWindowRefinement = c.smallWindow;
        config.localBaSynchronous = c.synchronous;
        // One set-up time is recorded per run, so the length of this series is the number of runs.
        config.enabledFlags = {kLocalBaSetUpTimeFlag};
        localba::WindowWorld window(6, config);
        World& world = window.world;
        world.frameCallback(config, &world);
        ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame);
        Frame& live = *world.liveFrameSlot->frame;
        live.id = localba::frameId(1, c.liveIndex);
        live.keyframeStatus = 2;
        live.setPose(localba::arcPose(7));

        ASSERT_TRUE(runLocalBundleAdjustment(config, world, kLocalBaLocalWindow,
                                             localba::frameId(1, 3), kNaN));
        // Both the first run and a possible follow-up have to be finished before the series and
        // the pool are read. In the synchronous row the slot has nothing to wait for.
        world.taskSlot3->waitAndApply(config, &world);
        const auto& setUps = world.metrics.doubleSeries(kLocalBaSetUpTimeFlag);
        ASSERT_EQ(setUps.size(), c.setUps);
        // The follow-up frees the live frame after the newest window frame, so its set-up
        // succeeds.
        for (double t : setUps)
            EXPECT_FALSE(std::isnan(t));
        // Every component of both runs is back in its pool.
        auto pool = world.scratchPools->poolFor<LocalBaPoseComponent>();
        // The two counts are compared with each other and not with a fixed number, so the check
        // holds whether the runs created one component or two.
        EXPECT_EQ(pool->freeCount(), pool->pooledCount());
    }
}

TEST(LocalBaEntry, RunsOnlyWhileEnabled)
{
    SparseConfig config;
    config.localBaWindowSize = 4;
    localba::WindowWorld window(6, config);
    // Sums the counts anew on each call, so the disabled and the enabled call can be judged on the
    // same window: zero after the first, above zero after the second.
    const auto adjusted = [&window] {
        int count = 0;
        for (uint64_t i = 0; i < 6; ++i)
            count += window.frame(i)->localBaCount;
        return count;
    };
    config.localBaEnabled() = false;
    // A disabled run reports false and leaves the frames uncounted; the same call with the switch
    // on runs the window adjustment.
    EXPECT_FALSE(marginalizeFrameIfEnabled(config, window.world, kLocalBaLocalWindow,
                                           localba::frameId(1, 3), kNaN));
    EXPECT_EQ(adjusted(), 0);
    config.localBaEnabled() = true;
    EXPECT_TRUE(marginalizeFrameIfEnabled(config, window.world, kLocalBaLocalWindow,
                                          localba::frameId(1, 3), kNaN));
    EXPECT_GT(adjusted(), 0);
}

} // namespace

namespace {

// The angle (degrees) between a gravity vector and the World's +y.
double degreesFromUp(const bv::slam::Vector3& g)
{
    const double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    // Rounding can push the quotient slightly above 1 for a vector along +y, and acos would then
    // return NaN; the minimum prevents that.
    return std::acos(std::min(1.0, g[1] / norm)) * 180.0 / M_PI;
}

// A window run over a map whose gravity estimate lies 5 degrees off +y: with both gravityRealign
// switches the write-back turns the World onto it about the live frame and records the turn with
// the live frame's time; with either switch off the World keeps its tilt.
TEST(LocalBaGravity, WriteBackTurnsTheWorldOntoGravityOnlyWithBothSwitches)
{
    constexpr double kTiltDegrees = 5.0;
    constexpr double kLiveTime = 12.5;
    struct Case {
        const char* name;
        bool first;
        bool second;
        bool turned;
    };
    for (const Case& c : {Case{"on", true, true, true}, Case{"off", false, false, false},
                          Case{"first switch only", true, false, false},
                          Case{"second switch only", false, true, false}}) {
        SCOPED_TRACE(c.name);
        SparseConfig config;
        config.localBaWindowSize = 4;
        config.gravityRealign = {c.first, c.second};
        localba::WindowWorld window(6, config);
        World& world = window.world;
        // The gravity estimate is stored per session, and the live biases are looked up through
        // this id. The assertion before the run confirms that the lookup finds the tilted vector.
        world.sessionId = localba::WindowWorld::kSession;
        const double tilt = kTiltDegrees * M_PI / 180.0;
        // Full length 9.81, leaning from +y towards +x: 5 degrees give about (0.855, 9.773, 0).
        world.sessionStates[world.sessionId].biases.gravity = {9.81 * std::sin(tilt), 9.81 * std::cos(tilt), 0.0};
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        // The live frame is the window's own frame 5, not a separate one, so a turn of the world
        // reaches its pose and the check on its position means something.
        world.liveFrameSlot->frame = window.frame(5);
        ImageMetadata& metadata = window.frame(5)->primaryMetadata;
        metadata.cameraKind = kGlobalShutterKind;
        metadata.instantExposure = kInstantExposure;
        metadata.timestamp = kLiveTime;
        // Both poses are copied, since the run may rewrite the frames they come from.
        const Pose3d liveBefore = window.frame(5)->pose;
        const Pose3d firstBefore = window.frame(0)->pose;
        ASSERT_NEAR(degreesFromUp(world.liveImuBiases().gravity), kTiltDegrees, 1e-9);

        ASSERT_TRUE(bv::slam::runLocalBundleAdjustment(config, world, kLocalBaLocalWindow,
                                                       localba::frameId(1, 4), kNaN));
        const bv::slam::GravityAlignmentRecord& record = world.localBa.gravityAlignment;
        // The live frame stays where it is, whatever happens.
        for (int k = 9; k < 12; ++k)
            EXPECT_NEAR(window.frame(5)->pose.m[k], liveBefore.m[k], 1e-9);
        // The first keyframe's offset from the live frame turned by the tilt, or not at all.
        Eigen::Vector3d before(firstBefore.m[9] - liveBefore.m[9], firstBefore.m[10] - liveBefore.m[10],
                               firstBefore.m[11] - liveBefore.m[11]);
        const Pose3d& firstAfter = window.frame(0)->pose;
        Eigen::Vector3d after(firstAfter.m[9] - liveBefore.m[9], firstAfter.m[10] - liveBefore.m[10],
                              firstAfter.m[11] - liveBefore.m[11]);
        // The angle between the two offsets, not the angle of the turn itself: an offset with a
        // part along the turning axis swings by less than the full 5 degrees.
        const double turnedDegrees =
            std::acos(std::min(1.0, before.normalized().dot(after.normalized()))) * 180.0 / M_PI;
        if (!c.turned) {
            EXPECT_NEAR(degreesFromUp(world.liveImuBiases().gravity), kTiltDegrees, 1e-9);
            // The record keeps its NaN values when no turn was made, so its time tells whether one
            // has happened.
            EXPECT_TRUE(std::isnan(record.time));
            EXPECT_TRUE(std::isnan(record.gravity[0]));
            EXPECT_LT(turnedDegrees, 1e-6);
            continue;
        }
        EXPECT_LT(degreesFromUp(world.liveImuBiases().gravity), 0.5);
        EXPECT_DOUBLE_EQ(record.time, kLiveTime);
        EXPECT_LT(degreesFromUp(record.gravity), 0.5);
        // A turn keeps the length of the vector, so once aligned its y part holds the full 9.81
        // instead of the 9.773 it had while tilted.
        EXPECT_NEAR(record.gravity[1], 9.81, 1e-6);
        // The recorded turn is the tilt, about the live frame's position.
        const Eigen::Matrix3d r = Eigen::Map<const Eigen::Matrix3d>(record.alignment.m);
        EXPECT_NEAR(Eigen::AngleAxisd(r).angle() * 180.0 / M_PI, kTiltDegrees, 1e-6);
        const Eigen::Vector3d live(liveBefore.m[9], liveBefore.m[10], liveBefore.m[11]);
        const Eigen::Vector3d w(record.alignment.m[9], record.alignment.m[10], record.alignment.m[11]);
        // The live position must be a fixed point of the recorded transform: turned by r and
        // shifted by w it lands on itself.
        EXPECT_LT((r * live + w - live).norm(), 1e-9);
        // Offsets are taken from that fixed point, so the shift cancels and the rotation alone
        // must carry the old offset to the new one.
        EXPECT_LT((after - r * before).norm(), 1e-6);
        // Only an upper bound, because the swing reaches the full tilt just when the offset is
        // perpendicular to the turning axis.
        EXPECT_LE(turnedDegrees, kTiltDegrees + 1e-6);
    }
}

} // namespace
