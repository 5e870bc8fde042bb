// The endpoint uncertainty of line landmarks: which pending lines become jobs (spread thresholds,
// the home observation, stereo samples, least sample count), the Monte Carlo trials (success
// count, fixed seed, spreads shrinking with more views, one length-ratio variance in mode 1), the
// covariance mode, a mode that stores nothing, and the background line job on the fourth slot
// (busy slot, a line erased before the hand-back).

#include "WorldTestGate.h"
#include "line_refinement_scene.h"

#include "slam/matching/LineUncertainty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace line_uncertainty_test {

using bv::slam::LineFeature;
using bv::slam::LineUncertaintyJob;
using bv::slam::LineUncertaintyJobs;
using line_refinement_scene::LineRefinementScene;
using line_refinement_scene::SceneOptions;

// The scene with its landmark stored at the truth, pending, with these spreads.
struct PendingLine {
    LineRefinementScene scene;

    explicit PendingLine(const SceneOptions& o = noOffset(), double spreadA = LineFeature::kUnsetParameter,
                         double spreadB = LineFeature::kUnsetParameter)
        : scene(o)
    {
        scene.feature().assignSegmentParameters(spreadA, spreadB);
        scene.world.map.queuePendingLine(scene.line);
    }
    static SceneOptions noOffset()
    {
        SceneOptions o;
        o.landmarkOffset = 0.0;
        return o;
    }
    LineUncertaintyJobs collect()
    {
        LineUncertaintyJobs jobs;
        EXPECT_TRUE(bv::slam::collectLineUncertaintyJobs(scene.config, scene.world, jobs));
        EXPECT_TRUE(scene.world.map.pendingLines().empty());
        return jobs;
    }
};

TEST(LineUncertainty, JobsForLinesWhoseSpreadsAreNotBothSmall)
{
    struct Case {
        const char* name;
        int32_t mode;
        double spreadA;
        double spreadB;
        bool job;
    };
    const Case cases[] = {
        {"one range spread above the threshold", 0, 0.05, 0.2, true},
        {"both range spreads below", 0, 0.05, 0.09, false},
        {"a NaN spread", 0, 0.05, bv::slam::kNaN, true},
        {"length ratio spreads above its threshold", 1, 0.05, 0.09, true},
        {"length ratio spreads below", 1, 0.0005, 0.0009, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingLine p(PendingLine::noOffset(), c.spreadA, c.spreadB);
        p.scene.config.lineUncertaintyMode() = c.mode;
        const LineUncertaintyJobs jobs = p.collect();
        ASSERT_EQ(jobs.size(), c.job ? 1u : 0u);
        if (c.job) {
            const LineUncertaintyJob& job = jobs[0];
            EXPECT_EQ(job.landmark, p.scene.line);
            EXPECT_EQ(job.observations.size(), p.scene.keyframes.size());
            ASSERT_GE(job.referenceIndex, 0);
            EXPECT_EQ(job.observations[size_t(job.referenceIndex)].holder, p.scene.keyframes[0]);
            EXPECT_NEAR(job.endpointA[0], p.scene.truthA.x(), 1e-9);
            EXPECT_NEAR(job.endpointB[2], p.scene.truthB.z(), 1e-9);
            EXPECT_EQ(job.spreadA, c.spreadA);
        }
    }
}

TEST(LineUncertainty, TheHomeObservationAndEnoughSamplesAreNeeded)
{
    struct Case {
        const char* name;
        int32_t minSamples;
        bool homeOutlier;
        bool stereoDepths;
        size_t samples; // 0: no job
    };
    const Case cases[] = {
        {"six views", 6, false, false, 6},
        {"seven needed", 7, false, false, 0},
        {"the home observation an outlier", 3, true, false, 0},
        {"stereo views with both depths count twice", 12, false, true, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneOptions o = PendingLine::noOffset();
        if (c.stereoDepths) {
            o.cameraKind = 2;
            o.depths = true;
        }
        PendingLine p(o);
        p.scene.config.lineUncertaintyMinObservations() = c.minSamples;
        p.scene.config.stereoLineResiduals = c.stereoDepths;
        if (c.homeOutlier) {
            p.scene.world.observationIndex.lineGraph->removeObservation(p.scene.line,
                                                                         p.scene.keyframes[0]->id);
            p.scene.observe(*p.scene.keyframes[0], 1);
        }
        const LineUncertaintyJobs jobs = p.collect();
        ASSERT_EQ(jobs.size(), c.samples ? 1u : 0u);
        if (c.samples) {
            EXPECT_EQ(jobs[0].observations.size(), c.samples);
        }
    }
}

// The spreads of the scene's line estimated in `mode`.
std::pair<double, double> spreadsOf(int32_t mode, int32_t keyframes = 6,
                                    const bv::slam::LineTrialFailure& failure = nullptr)
{
    SceneOptions o = PendingLine::noOffset();
    o.keyframes = keyframes;
    PendingLine p(o);
    p.scene.config.lineUncertaintyMode() = mode;
    LineUncertaintyJobs jobs = p.collect();
    EXPECT_EQ(jobs.size(), 1u);
    if (jobs.empty())
        return {bv::slam::kNaN, bv::slam::kNaN};
    LineUncertaintyJob& job = jobs[0];
    bv::slam::estimateLineEndpointUncertainty(p.scene.config, job.spreadA, job.spreadB,
                                              job.endpointA, job.endpointB, job,
                                              job.referenceIndex, failure);
    return {job.spreadA, job.spreadB};
}

bool bitEqual(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LineUncertainty, MonteCarloSpreadsAreRepeatableAndShrinkWithMoreViews)
{
    const auto first = spreadsOf(0);
    const auto second = spreadsOf(0);
    EXPECT_TRUE(bitEqual(first.first, second.first));
    EXPECT_TRUE(bitEqual(first.second, second.second));
    EXPECT_GT(first.first, 0.0);
    EXPECT_LT(first.first, LineFeature::kUnsetParameter);
    const auto fewer = spreadsOf(0, 3);
    EXPECT_GT(fewer.first, first.first);
    EXPECT_GT(fewer.second, first.second);
}

TEST(LineUncertainty, NinetySuccessfulTrialsAreNeeded)
{
    const auto tenFail = spreadsOf(0, 6, [](int32_t trial) { return trial % 10 == 3; });
    EXPECT_LT(tenFail.first, LineFeature::kUnsetParameter) << "90 successes store";
    const auto elevenFail =
        spreadsOf(0, 6, [](int32_t trial) { return trial % 10 == 3 || trial == 50; });
    EXPECT_EQ(elevenFail.first, LineFeature::kUnsetParameter) << "89 do not";
    EXPECT_EQ(elevenFail.second, LineFeature::kUnsetParameter);
}

TEST(LineUncertainty, EachModeStoresItsOwnMeasure)
{
    const auto ranges = spreadsOf(0);
    const auto ratio = spreadsOf(1);
    const auto covariance = spreadsOf(2);
    const auto none = spreadsOf(3);
    EXPECT_EQ(ratio.first, ratio.second) << "one length-ratio variance in both";
    EXPECT_GT(ratio.first, 0.0);
    EXPECT_NE(ratio.first, ranges.first);
    EXPECT_GT(covariance.first, 0.0);
    EXPECT_GT(covariance.second, 0.0);
    EXPECT_LT(covariance.first, 1.0);
    EXPECT_NE(covariance.first, ranges.first);
    EXPECT_EQ(none.first, LineFeature::kUnsetParameter);
    EXPECT_EQ(none.second, LineFeature::kUnsetParameter);
}

TEST(LineUncertainty, TheLineJobWaitsForAFreeSlot)
{
    PendingLine p;
    bv::slam::World& world = p.scene.world;
    bv::slam::BackgroundTaskSlot& slot = *world.taskSlot4;
    worldtest::Gate gate;
    bv::slam::BackgroundJobProducer blocker;
    blocker.produce = [&gate]() -> std::shared_ptr<void> {
        EXPECT_TRUE(gate.wait());
        return nullptr;
    };
    slot.submit(p.scene.config, world, 0.0, blocker,
                bv::slam::BackgroundJobConsumer(
                    1, [](const bv::SparseConfig&, bv::slam::World&, const std::shared_ptr<void>&) {}),
                0, "blocker");
    EXPECT_TRUE(bv::slam::requestLineSegmentRefresh(p.scene.config, world));
    EXPECT_EQ(world.map.pendingLines().size(), 1u) << "a busy slot leaves the pending lines";
    gate.open();
    slot.waitAndApply(p.scene.config, &world);

    EXPECT_TRUE(bv::slam::requestLineSegmentRefresh(p.scene.config, world));
    EXPECT_TRUE(world.map.pendingLines().empty());
    EXPECT_TRUE(slot.isBusy());
    slot.waitAndApply(p.scene.config, &world);
    EXPECT_LT(p.scene.feature().segmentParameters()[0], LineFeature::kUnsetParameter);
}

TEST(LineUncertainty, ALineErasedBeforeTheHandBackIsSkipped)
{
    for (const bool erased : {false, true}) {
        SCOPED_TRACE(erased);
        PendingLine p;
        bv::slam::World& world = p.scene.world;
        EXPECT_TRUE(bv::slam::requestLineSegmentRefresh(p.scene.config, world));
        world.taskSlot4->waitForJobs(); // estimated, held
        if (erased)
            world.map.removeLineFeature(p.scene.line);
        world.taskSlot4->waitAndApply(p.scene.config, &world);
        if (!erased) {
            EXPECT_LT(p.scene.feature().segmentParameters()[0], LineFeature::kUnsetParameter);
        } else {
            EXPECT_EQ(world.map.findLineFeature(p.scene.line), nullptr);
        }
        EXPECT_FALSE(world.taskSlot4->isBusy());
    }
}

} // namespace line_uncertainty_test
