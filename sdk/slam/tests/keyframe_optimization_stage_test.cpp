// The keyframe window-optimisation stage and its gates (the loop-closure state, the switches, the
// request and the lead over the current frame time), and the World reset of the loop-closure
// lists and state.

#include "loop_world_fixture.h"

#include "slam/backend/LoopClosure.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/world/KeyframeTasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace keyframe_optimization_stage_test {

using bv::slam::LoopClosureState;
using loopworld::LoopWorld;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared set-up: a small map with keyframes 0 and 1 and a configuration that lets the stage run.
// Each test then changes one gate at a time and reads the effect from how far runs() has grown,
// since the stage call itself returns nothing that is checked.
class KeyframeOptimizationStage : public ::testing::Test
{
protected:
    KeyframeOptimizationStage()
    {
        config.keyframeOptimizationStageEnabled = true;
        // runs() counts the entries of this series, so the flag has to be enabled for a started
        // optimisation to show up.
        config.enabledFlags = {bv::slam::kLocalBaSetUpTimeFlag};
        // Keyframe 0 is captured at 0 s and keyframe 1 at 1 s; the lead and metric tests depend on
        // these times.
        scene.addKeyframe(0, loopworld::yawPose(0.0, 0.0, 0.0, 0.0));
        scene.addKeyframe(1, loopworld::yawPose(0.1, 0.1, 0.0, 0.0));
    }
    // Window optimisations the stage started (their set-up times).
    size_t runs()
    {
        // The series is missing until something has been recorded, hence the check before reading
        // its size. The count is cumulative within a test and never goes back to zero between
        // calls.
        auto& metrics = scene.world.metrics;
        return metrics.hasDoubleSeries(bv::slam::kLocalBaSetUpTimeFlag)
                   ? metrics.doubleSeries(bv::slam::kLocalBaSetUpTimeFlag).size()
                   : 0u;
    }
    void run(uint64_t keyframe = 1)
    {
        bv::slam::keyframeOptimizationStage(config, scene.world, LoopWorld::id(keyframe));
    }

    // GoogleTest builds a new fixture for each test, so changes to the configuration or the world
    // do not carry over.
    bv::SparseConfig config;
    LoopWorld scene;
};

TEST_F(KeyframeOptimizationStage, RunsOnlyWhileIdleSwitchedOnAndForAMappedKeyframe)
{
    // Baseline: with all gates open the count becomes 1. The blocked calls below must leave it
    // there; one that got through would make it 2.
    run();
    EXPECT_EQ(runs(), 1u);
    for (int32_t state : {LoopClosureState::kLoopDetected, LoopClosureState::kLoopFused,
                          LoopClosureState::kGlobalAdjustmentRunning}) {
        scene.world.loopClosureState.state = state;
        run();
        EXPECT_EQ(runs(), 1u) << "loop-closure state " << state;
    }
    // Back to idle, so that only the unknown keyframe 9 can be what stops the next run.
    scene.world.loopClosureState.state = LoopClosureState::kIdle;
    run(9);
    EXPECT_EQ(runs(), 1u) << "a keyframe not in the map";
    config.keyframeOptimizationStageEnabled = false;
    run();
    EXPECT_EQ(runs(), 1u) << "the switch defaults off";
    EXPECT_FALSE(bv::SparseConfig().keyframeOptimizationStageEnabled);
}

TEST_F(KeyframeOptimizationStage, OnRequestOnlyRunsOnceARequestIsMadeAndClearsIt)
{
    // The other tests leave this at its default and run without any request.
    config.optimizeEveryKeyframe = false;
    run();
    EXPECT_EQ(runs(), 0u);
    scene.world.optimizationRequested = true;
    run();
    EXPECT_EQ(runs(), 1u);
    EXPECT_FALSE(scene.world.optimizationRequested);
    // The request was used up by the previous run, so this call adds nothing.
    run();
    EXPECT_EQ(runs(), 1u);
}

TEST_F(KeyframeOptimizationStage, TheLeadOverTheCurrentFrameTimeIsStrict)
{
    struct Case {
        double maxLead;
        double currentTime; // keyframe 1 is at 1 s
        uint64_t keyframe;
        bool runs;
    };
    // A NaN current time blocks the run under a numeric limit, because comparisons with NaN are
    // false. A NaN limit turns the gate off, even when the current time is NaN too.
    const Case cases[] = {
        {0.0, 1.0, 1, false}, // equal times: a lead of 0 is not below 0
        {0.0, 1.0, 0, true},  // an older keyframe
        {0.0, kNaN, 0, false}, {kNaN, kNaN, 1, true}, {0.5, 0.6, 1, true}, {0.5, 0.4, 1, false},
    };
    // Running total, because the series keeps growing across the cases.
    size_t expected = 0;
    for (const Case& c : cases) {
        config.keyframeOptimizationMaxLead = c.maxLead;
        scene.world.currentFrameTime() = c.currentTime;
        run(c.keyframe);
        expected += c.runs ? 1 : 0;
        EXPECT_EQ(runs(), expected) << "lead " << c.maxLead << ", current time " << c.currentTime
                                    << ", keyframe " << c.keyframe;
    }
}

TEST_F(KeyframeOptimizationStage, MetricRecordsTheKeyframesCaptureTime)
{
    run();
    EXPECT_FALSE(scene.world.metrics.hasDoubleSeries(bv::slam::kKeyframeOptimizationMetric));
    config.recordOptimizationMetric = true;
    run();
    // Switched off again so that the third run shows the enabled flag alone is enough to record.
    config.recordOptimizationMetric = false;
    config.enabledFlags.push_back(bv::slam::kKeyframeOptimizationMetric);
    run(0);
    const std::vector<double>& times =
        scene.world.metrics.doubleSeries(bv::slam::kKeyframeOptimizationMetric);
    // The first run recorded nothing; 1.0 comes from keyframe 1 in the second run and 0.0 from
    // keyframe 0 in the third.
    EXPECT_EQ(times, (std::vector<double>{1.0, 0.0}));
}

TEST_F(KeyframeOptimizationStage, KeyframeTaskTenIsTheStage)
{
    bv::slam::keyframeTask(10, LoopWorld::id(1))(config, &scene.world);
    EXPECT_EQ(runs(), 1u);
    // The task obeys the same switch as the direct call, so the count stays at 1.
    config.keyframeOptimizationStageEnabled = false;
    bv::slam::keyframeTask(10, LoopWorld::id(1))(config, &scene.world);
    EXPECT_EQ(runs(), 1u);
}

TEST(LoopClosureReset, ResetEmptiesTheListsAndEndsACutOffGlobalAdjustment)
{
    LoopWorld scene;
    bv::slam::World& world = scene.world;
    world.createTaskSlots(false);
    // One entry in each list, so that finding them empty after the reset means something.
    for (auto* list : {&world.pendingLoopConstraints, &world.acceptedLoopConstraints,
                       &world.rejectedLoopConstraints, &world.adjustmentLoopConstraints})
        list->push_back(std::make_shared<bv::slam::LoopConstraint>());
    world.lastAcceptedLoopConstraint = std::make_shared<bv::slam::LoopConstraint>();
    world.loopHints.push_back({1.0, 2.0});
    world.testedLoopPairs.insert({LoopWorld::id(0), LoopWorld::id(1)});
    world.currentFrameTime() = 3.0;
    world.loopClosureState.state = LoopClosureState::kGlobalAdjustmentRunning;
    world.loopClosureState.sweepState = LoopClosureState::kSweepClosed;
    world.loopClosureState.sweepArmedOnce = true;

    world.reset(false, false, false);
    for (auto* list : {&world.pendingLoopConstraints, &world.acceptedLoopConstraints,
                       &world.rejectedLoopConstraints, &world.adjustmentLoopConstraints})
        EXPECT_TRUE(list->empty());
    EXPECT_FALSE(world.lastAcceptedLoopConstraint);
    EXPECT_TRUE(world.loopHints.empty());
    // NaN stands for "no current frame"; it never equals itself, hence isnan rather than a
    // comparison.
    EXPECT_TRUE(std::isnan(world.currentFrameTime()));
    // The run the reset cut off never completes, so the loop closure does not wait for it.
    EXPECT_EQ(world.loopClosureState.state, LoopClosureState::kIdle);
    EXPECT_EQ(world.loopClosureState.sweepState, LoopClosureState::kSweepIdle);
    // The sweep's once-only arming and the tested pairs outlive the reset.
    EXPECT_TRUE(world.loopClosureState.sweepArmedOnce);
    EXPECT_EQ(world.testedLoopPairs.size(), 1u);
}

} // namespace keyframe_optimization_stage_test
