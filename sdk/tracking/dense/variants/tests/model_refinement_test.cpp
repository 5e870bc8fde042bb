// The model keyframe tracker's refinement: the judgement of the model match, the iteration
// budget and its final-iteration rule, the frame-term weight, the too-close test, the
// textureless frame that the model term alone fixes, and the failure of a singular system.

#include "ModelKeyframeFixtures.h"

#include <gtest/gtest.h>

namespace modeltest {

namespace {

// The state keeps only a pointer to config, so the config must outlive it: pass a named variable,
// not a temporary. The other fields keep their defaults, among them a NaN f2fWeight, which counts
// as not yet set.
bv::ModelRefinementState stateFor(const bv::ModelKeyframeTrackerConfig& config)
{
    bv::ModelRefinementState state;
    state.config = &config;
    state.framePose = orbitPose(0);
    return state;
}

} // namespace

TEST(ModelRefinement, JudgesTheFinalModelMatchByCountAndInnerCount)
{
    struct Case {
        const char* name;
        int32_t count, inner;
        bool weakBefore;
        bool weak;
        // A weak match restarts anchoring at 80, a lost one ends it with 0, and a good one after a
        // good one leaves the 7 alone.
        int32_t countdown; // after, from 7 before
        bool weightReset;
    };
    // borderFraction 0.15: q = 0.49, so 490 inner correspondences of 1000 are needed.
    const Case cases[] = {
        {"999 all inner: weak", 999, 999, false, true, 80, true},
        {"1000, 489 inner: weak", 1000, 489, false, true, 80, true},
        {"1000, 490 inner: good", 1000, 490, false, false, 7, false},
        {"199: lost", 199, 199, false, true, 0, true},
        {"200 with 97 inner: lost", 200, 97, false, true, 0, true},
        {"good after weak: anchoring restarts", 1500, 1500, true, false, 80, false},
    };
    bv::ModelKeyframeTrackerConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::ModelRefinementState state = stateFor(config);
        state.modelWeak = c.weakBefore;
        // The starting values differ from every outcome that should change them: 7 is neither 0
        // nor 80, anchorReset is set so that clearing it is visible, and 0.5 is a number so that a
        // reset to NaN can be told apart.
        state.anchorCountdown = 7;
        state.anchorReset = 1;
        state.f2fWeight = 0.5f;
        bv::ModelRefinement::judgeModelMatch(state, c.count, c.inner);
        EXPECT_EQ(state.modelWeak != 0, c.weak);
        EXPECT_EQ(state.anchorCountdown, c.countdown);
        // NaN stands for an unset weight and compares unequal even to itself, so the reset can
        // only be seen with isnan.
        EXPECT_EQ(std::isnan(state.f2fWeight), c.weightReset);
        // The good-after-good row is left out, because there this test makes no demand on
        // anchorReset.
        if (c.weak || c.weakBefore) {
            EXPECT_EQ(state.anchorReset, 0);
        }
    }
}

// Both bounds come from the three-level schedule of 3, 5 and 10 iterations, driven through
// minUpdate, the size below which an update ends a level.
TEST(ModelRefinement, RunsAtMostTheScheduleAndOneFinalIterationAtTheFinestLevel)
{
    bv::ModelKeyframeTrackerConfig config;
    RoomFrames frames;
    makeFrames(frames, config, orbitPose(0), orbitPose(3));
    {
        // Never stopped early by the update: at most 3 + 5 + 10.
        bv::ModelKeyframeTrackerConfig strict = config;
        strict.minUpdate = 0.0f;
        // The state points at strict, not at config, so the changed limit is the one refine reads.
        bv::ModelRefinementState state = stateFor(strict);
        int32_t iterations = 0;
        Pose3f E;
        const bv::ModelStepResult r = bv::ModelRefinement::refine(
            state, frames.reference, &frames.model, frames.live, Pose3f::identity(), E, &iterations);
        EXPECT_TRUE(r.tracked);
        EXPECT_GE(iterations, 3);
        EXPECT_LE(iterations, 18);
    }
    {
        // Every update below minUpdate: a coarser level ends after its first iteration, the
        // finest runs exactly one more.
        bv::ModelKeyframeTrackerConfig loose = config;
        loose.minUpdate = 1e9f;
        bv::ModelRefinementState state = stateFor(loose);
        int32_t iterations = 0;
        Pose3f E;
        bv::ModelRefinement::refine(state, frames.reference, &frames.model, frames.live,
                                    Pose3f::identity(), E, &iterations);
        // Two coarser levels stop after one iteration each. The finest also meets the limit at
        // once but adds its final iteration, which makes 4 in all.
        EXPECT_EQ(iterations, 1 + 1 + 2);
    }
}

// Each row starts from identity and must arrive at the same relative pose. The textureless row
// shows that the model term can carry the solution without help from image intensity.
TEST(ModelRefinement, ModelAndFrameTermsTogetherRecoverTheMotion)
{
    struct Case {
        const char* name;
        bool textureless;
        bool footprint; // the finest level's frame term within the reference's footprint
    };
    const Case cases[] = {{"textured frames", false, false},
                          {"textured frames, footprint mask", false, true},
                          {"textureless frames: the model term alone", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool textureless = c.textureless;
        bv::ModelKeyframeTrackerConfig config;
        // This has to be set before makeFrames, which builds the frames with this config.
        config.keyframeOptions.keepPixelListA = c.footprint;
        RoomFrames frames;
        const Pose3f refPose = orbitPose(0), livePose = orbitPose(6);
        makeFrames(frames, config, refPose, livePose, textureless);
        bv::ModelRefinementState state = stateFor(config);
        // Starts from a set weight instead of the NaN of a fresh state, so the frame term has a
        // defined weight from the first iteration.
        state.f2fWeight = 1.0f;
        Pose3f E;
        const bv::ModelStepResult r = bv::ModelRefinement::refine(
            state, frames.reference, &frames.model, frames.live, Pose3f::identity(), E);
        ASSERT_TRUE(r.tracked);
        EXPECT_TRUE(r.modelTermUsed);
        EXPECT_GE(r.correspondences, config.goodDepthCount);
        // The estimate maps reference camera coordinates to live ones: refPose takes a point to
        // the world, and the inverse of livePose takes it into the live camera.
        const Pose3f truth = livePose.inversed() * refPose;
        EXPECT_LT(translationError(E, truth), 0.005);
        EXPECT_LT(translationError(Pose3f::identity(), truth), 1.0); // a real motion was recovered
        // Identity is more than 0.01 away from the truth, twice the 0.005 allowed for E, so a
        // refinement that never moved would fail.
        EXPECT_GT(translationError(Pose3f::identity(), truth), 0.01);
    }
}

TEST(ModelRefinement, AnUnsetWeightTakesItsTargetOnTheFinalIteration)
{
    bv::ModelKeyframeTrackerConfig config;
    // The two targets are far apart, so the final check shows which one was chosen: 0.37 with the
    // countdown at 0, 0.023 while it is positive.
    config.f2fWeightDepthGood = 0.37f;
    config.f2fWeightDepthGoodAnchored = 0.023f;
    RoomFrames frames;
    makeFrames(frames, config, orbitPose(0), orbitPose(2));
    for (int32_t countdown : {0, 50}) {
        SCOPED_TRACE(countdown);
        bv::ModelRefinementState state = stateFor(config);
        state.anchorCountdown = countdown;
        ASSERT_TRUE(std::isnan(state.f2fWeight));
        Pose3f E;
        const bv::ModelStepResult r = bv::ModelRefinement::refine(
            state, frames.reference, &frames.model, frames.live, Pose3f::identity(), E);
        ASSERT_TRUE(r.tracked);
        // Compared exactly, because an unset weight takes over its target as it is, with no
        // blending from an earlier value.
        EXPECT_EQ(state.f2fWeight, countdown > 0 ? 0.023f : 0.37f);
        // The countdown falls by 4 after a converged frame, by 1 otherwise.
        EXPECT_EQ(state.anchorCountdown, countdown - (r.converged ? 4 : 1));
    }
}

TEST(ModelRefinement, AModelViewIsTooCloseOnlyWithAPositiveMeanDepthBelowTheLimit)
{
    struct Case {
        float meanDepth;
        float limit;
        bool tooClose;
    };
    // A mean depth of 0 or NaN means there is nothing to judge, so it must not count as close. A
    // NaN limit switches the test off, as a comparison with NaN is false.
    const Case cases[] = {{0.0f, 0.4f, false}, {NAN, 0.4f, false}, {0.3f, 0.4f, true},
                          {0.5f, 0.4f, false}, {0.3f, NAN, false}};
    bv::ModelKeyframeTrackerConfig config;
    RoomFrames frames;
    makeFrames(frames, config, orbitPose(0), orbitPose(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.meanDepth << " m against " << c.limit);
        bv::ModelKeyframeTrackerConfig limited = config;
        limited.minModelDepth = c.limit;
        bv::ModelRefinementState state = stateFor(limited);
        state.anchorCountdown = 30;
        state.f2fWeight = 1.0f;
        // Only the stored mean is overwritten. The rendered model stays the same in all rows, so a
        // changed result can come only from the depth test.
        frames.model.icp.meanDepth = c.meanDepth;
        bv::RefinementIteration it;
        it.level = 0;
        it.finestLevel = 1;
        it.estimate = Pose3f::identity();
        const bv::ModelStepResult r =
            bv::ModelRefinement::step(state, frames.reference, &frames.model, frames.live, it);
        EXPECT_EQ(state.modelTooClose != 0, c.tooClose);
        // A too-close view leaves only the frame term.
        EXPECT_EQ(r.modelTermUsed != 0, !c.tooClose);
        // Too close is treated like a lost match: the model becomes weak and the countdown drops
        // from 30 straight to 0 instead of restarting at 80.
        if (c.tooClose) {
            EXPECT_TRUE(state.modelWeak);
            EXPECT_EQ(state.anchorCountdown, 0);
        }
    }
}

TEST(ModelRefinement, ASingularSystemFailsTheRefinementAndLeavesTheEstimate)
{
    // Textureless frames and no model view: nothing constrains the pose.
    bv::ModelKeyframeTrackerConfig config;
    RoomFrames frames;
    makeFrames(frames, config, orbitPose(0), orbitPose(1), true);
    bv::ModelRefinementState state = stateFor(config);
    // Differs from the identity passed to refine, so an estimate left alone can be told from one
    // overwritten with the initial pose.
    const Pose3f start = orbitPose(5);
    Pose3f E = start;
    // A null model is a valid argument and leaves out the model term.
    const bv::ModelStepResult r =
        bv::ModelRefinement::refine(state, frames.reference, nullptr, frames.live, Pose3f::identity(), E);
    EXPECT_FALSE(r.computed);
    EXPECT_FALSE(r.tracked);
    EXPECT_FALSE(r.converged);
    // Compared bit by bit: on failure the caller's pose must not be written at all, not even with
    // a nearly equal value.
    EXPECT_EQ(std::memcmp(E.m, start.m, sizeof(E.m)), 0);
}

} // namespace modeltest
