/*
 * Runs the trajectory alignment on synthetic motions whose true world transform, device transform,
 * scale and clock offset are known, and checks that these come back. The full path searches for a
 * time shift, solves by least squares and can then refine the device transform against drift;
 * other tests switch off the search, hold blocks fixed or call the solves directly. The failure
 * tests pin down two different contracts: a refused alignment leaves the result as it was, while a
 * failed solve resets its outputs to NaN. Several tests reuse one result across calls, so the
 * order of the calls matters there.
 */
#include "alignment_scene.h"

#include "evaluation/TrajectoryAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// The alignment of two trajectories by closed form, clock search and least squares, on the
// synthetic hand-held motion of the residual tests.

namespace {

using namespace alignment_test;

// The angle of the rotation that takes a to b, in radians. It is not negative, so the tests need
// only an upper bound.
double angleBetween(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle();
}

// A short search over a 6 s motion: shifts of up to 1 s, 3 s runs of at least 2 s.
bv::TrajectoryAlignmentOptions searchOptions()
{
    bv::TrajectoryAlignmentOptions options = evaluatorSearchOptions();
    options.maxTimeShift = 1.0;
    options.searchWindow = 3.0;
    options.minOverlap = 2.0;
    options.resamplePeriod = 0.01;
    return options;
}

// Adds to the search options the estimation of every block and the drift refinement, which fills
// device0FromDevice1DriftOptimized.
bv::TrajectoryAlignmentOptions everyFlag()
{
    bv::TrajectoryAlignmentOptions options = searchOptions();
    options.optimizeDeviceRotation = options.optimizeDeviceTranslation = true;
    options.optimizeScale = options.optimizeTimeOffset = true;
    options.refineDrift = true;
    return options;
}

TEST(TrajectoryAlignment, IdenticalTrajectoriesAlignToTheIdentity)
{
    const bv::PoseTrajectory t = movingTrajectory(600);
    bv::TrajectoryAlignmentResult result;
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(t, t, everyFlag(), result));
    const Eigen::Isometry3d identity = Eigen::Isometry3d::Identity();
    EXPECT_LT(angleBetween(isometryOf(result.world1FromWorld0), identity), 1e-5);
    EXPECT_LT(isometryOf(result.world1FromWorld0).translation().norm(), 1e-5);
    EXPECT_LT(angleBetween(isometryOf(result.device0FromDevice1), identity), 1e-5);
    EXPECT_LT(isometryOf(result.device0FromDevice1).translation().norm(), 1e-5);
    EXPECT_NEAR(result.scaleWorld1FromWorld0, 1.0, 1e-6);
    EXPECT_NEAR(result.time1FromTime0, 0.0, 1e-6);
    EXPECT_NEAR(result.optimizationCost, 0.0, 1e-9);
    // Exact: equal trajectories must keep the zero shift itself, not a shift near it.
    EXPECT_EQ(result.startTime1From0, 0.0);
    EXPECT_LT(result.rmseTranslationError, 1e-5);
    EXPECT_FALSE(result.device0FromDevice1DriftOptimized.hasNaN());
    // Of the 600 samples a few may drop out, but a loss of a hundred would show a matching that
    // discards good pairs.
    EXPECT_GT(result.arvrSampleCount, 500);
    EXPECT_NEAR(result.arvrAlignmentMaxTranslationErrorCm, 0.0, 1e-3);
    EXPECT_EQ(result.fullInterval0[0], t.front().timestamp);
    EXPECT_EQ(result.fullInterval1[1], t.back().timestamp);
    EXPECT_FALSE(result.comparedTrajectory0.samples.empty());
    // The compared trajectories are lists of pairs, entry i of one belonging to entry i of the
    // other, so their lengths must agree.
    EXPECT_EQ(result.comparedTrajectory0.samples.size(), result.comparedTrajectory1.samples.size());
}

TEST(TrajectoryAlignment, ACopyHalfASecondLaterKeepsShiftZero)
{
    const bv::PoseTrajectory t0 = movingTrajectory(600);
    bv::PoseTrajectory t1 = t0;
    // Only the clock moves and the poses stay equal, so the offset of 0.5 s is the whole
    // difference between the two.
    for (StampedPose& s : t1)
        s.timestamp += 0.5;
    bv::TrajectoryAlignmentResult result;
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(t0, t1, searchOptions(), result));
    // The shift is counted between the starts of the trajectories and time1FromTime0 between their
    // clocks. A copy that starts 0.5 s later therefore has shift 0 and offset 0.5.
    EXPECT_EQ(result.startTime1From0, 0.0);
    EXPECT_NEAR(result.time1FromTime0, 0.5, 1e-9);
    EXPECT_EQ(result.scaleWorld1FromWorld0, 1.0);
    // The whole of both trajectories overlaps, so the refined intervals reach the first sample of
    // one and the last sample of the other.
    EXPECT_NEAR(result.refinedComparisonInterval1[0], t1.front().timestamp, 1e-9);
    EXPECT_NEAR(result.refinedComparisonInterval0[1], t0.back().timestamp, 1e-9);
    EXPECT_LT(result.rmseTranslationError, 1e-5);
}

TEST(TrajectoryAlignment, RecoversWorldDeviceScaleAndClockOffset)
{
    // Scale 0.8 and a 0.37 s clock offset: the search finds 0.37 to the grid step, the solve the
    // rest.
    const TruthBlocks truth = chosenBlocks();
    const bv::PoseTrajectory t0 = movingTrajectory(800);
    // Derives the second trajectory from the first through the true blocks, so a perfect solution
    // exists and the errors below measure the solver alone.
    const bv::PoseTrajectory t1 = coupledTrajectory(t0, truth);
    bv::TrajectoryAlignmentResult result;
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(t0, t1, everyFlag(), result));
    // The tolerance is a hundredth of the 0.01 s resample period, so a result of the search alone,
    // good to one grid step, would not be sure to pass.
    EXPECT_NEAR(result.time1FromTime0, truth.time1FromTime0, 1e-4);
    EXPECT_NEAR(result.scaleWorld1FromWorld0, truth.scaleWorld1FromWorld0, 1e-4);
    EXPECT_LT(angleBetween(isometryOf(result.world1FromWorld0), truth.world1FromWorld0),
              0.01 * kDegree);
    EXPECT_LT((isometryOf(result.world1FromWorld0).translation() -
               truth.world1FromWorld0.translation()).norm(), 1e-3);
    EXPECT_LT(angleBetween(isometryOf(result.device0FromDevice1), truth.device0FromDevice1),
              0.01 * kDegree);
    EXPECT_LT((isometryOf(result.device0FromDevice1).translation() -
               truth.device0FromDevice1.translation()).norm(), 1e-3);
    EXPECT_LT(result.rmseTranslationError, 1e-3);
    // The drift refinement has its own output, held to a bound five times looser than that of the
    // main solve.
    EXPECT_LT(angleBetween(isometryOf(result.device0FromDevice1DriftOptimized),
                           truth.device0FromDevice1), 0.05 * kDegree);
}

TEST(TrajectoryAlignment, RefusalsWriteNothing)
{
    const bv::PoseTrajectory t = movingTrajectory(600);
    bv::PoseTrajectory gap = t;
    // Only the last sample moves, which leaves a hole of 100 s in front of it.
    gap.back().timestamp += 100.0;
    const bv::PoseTrajectory two(t.begin(), t.begin() + 2);
    bv::TrajectoryAlignmentOptions longOverlap = searchOptions();
    // One second more than the 6 s motion lasts, so no shift can reach the overlap.
    longOverlap.minOverlap = 7.0;
    // Must stay an aggregate: the empty trajectory in the table is a temporary bound to a
    // reference member, and brace initialization of an aggregate keeps it alive as long as the
    // table. Passed through a constructor, it would be gone before the loop reads it.
    struct Case {
        std::string name;
        const bv::PoseTrajectory& zero;
        const bv::PoseTrajectory& one;
        bv::TrajectoryAlignmentOptions options;
    };
    const Case cases[] = {
        {"minOverlap longer than the trajectories", t, t, longOverlap},
        {"gap of 100 s", t, gap, searchOptions()},
        {"two samples", two, t, searchOptions()},
        {"empty", {}, t, searchOptions()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::TrajectoryAlignmentResult result;
        // A marker that no solve would produce; finding it again shows that the refused call did
        // not write the offset.
        result.time1FromTime0 = 42.0;
        EXPECT_FALSE(bv::alignTrajectoriesWithTimeOffset(c.zero, c.one, c.options, result));
        EXPECT_EQ(result.time1FromTime0, 42.0);
        // NaN, −1 and the empty list are what a new result holds, so these checks cover members
        // that the test did not set itself.
        EXPECT_TRUE(std::isnan(result.startTime1From0));
        EXPECT_EQ(result.comparisonInterval0[0], -1.0);
        EXPECT_TRUE(result.comparedTrajectory0.samples.empty());
    }
}

TEST(TrajectoryAlignment, FixedBlocksKeepTheirValues)
{
    const TruthBlocks truth = chosenBlocks();
    const bv::PoseTrajectory t0 = movingTrajectory(600);
    const bv::PoseTrajectory t1 = coupledTrajectory(t0, truth);
    // Taken through the float storage, as the result is, so both sides of the comparison carry the
    // same rounding.
    const Pose3f known = pose3fOf(truth.device0FromDevice1);

    // Neither device flag: the known transform itself.
    bv::TrajectoryAlignmentOptions options = searchOptions();
    options.knownDevice0FromDevice1 = known.toPose3d();
    options.optimizeTimeOffset = true;
    bv::TrajectoryAlignmentResult result;
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(t0, t1, options, result));
    // All twelve elements are compared, rotation and translation, since neither may move when both
    // device flags are off.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(result.device0FromDevice1.m[i], known.m[i], 1e-6) << i;
    EXPECT_EQ(result.scaleWorld1FromWorld0, 1.0); // not estimated

    // Only the rotation: the translation stays the known one while the rotation is solved from
    // a start 5° away.
    Eigen::Isometry3d start = truth.device0FromDevice1;
    // Changes the rotation part only, so the translation handed over as known is still the true
    // one.
    start.linear() = start.linear() *
                     Eigen::AngleAxisd(5 * kDegree, Eigen::Vector3d::UnitX()).matrix();
    options.knownDevice0FromDevice1 = pose3fOf(start).toPose3d();
    options.optimizeDeviceRotation = true;
    // The second trajectory carries a scale of 0.8; held at 1, the positions could not agree even
    // with the right rotation.
    options.optimizeScale = true;
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(t0, t1, options, result));
    // The elements 9 to 11 are the translation, the block that is held while the rotation is
    // solved.
    for (int i = 9; i < 12; ++i)
        EXPECT_NEAR(result.device0FromDevice1.m[i], known.m[i], 1e-6) << i;
    EXPECT_LT(angleBetween(isometryOf(result.device0FromDevice1), truth.device0FromDevice1),
              0.01 * kDegree);

    // No known transform and no device flag: the identity.
    options = searchOptions();
    // The result still holds the device transform of the previous solve, so the check also shows
    // that the identity is written and not merely left in place.
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(t0, t0, options, result));
    EXPECT_LT(isometryOf(result.device0FromDevice1).translation().norm(), 1e-7);
}

TEST(TrajectoryAlignment, WithoutTimeOffsetComparesTheTrajectoriesAsGiven)
{
    TruthBlocks truth = chosenBlocks();
    // This entry point does not estimate a clock offset and reports 0, so the scene must not
    // contain one.
    truth.time1FromTime0 = 0.0;
    const bv::PoseTrajectory t0 = movingTrajectory(300);
    const bv::PoseTrajectory t1 = coupledTrajectory(t0, truth);
    bv::TrajectoryAlignmentOptions options;
    options.optimizeDeviceRotation = options.optimizeDeviceTranslation = true;
    options.optimizeScale = true;
    bv::TrajectoryAlignmentResult result;
    ASSERT_TRUE(bv::alignTrajectoriesWithoutTimeOffset(t0, t1, options, result));
    EXPECT_EQ(result.time1FromTime0, 0.0);
    EXPECT_NEAR(result.scaleWorld1FromWorld0, truth.scaleWorld1FromWorld0, 1e-4);
    EXPECT_LT(angleBetween(isometryOf(result.world1FromWorld0), truth.world1FromWorld0),
              0.01 * kDegree);
    // Every sample of trajectory 1 is compared: without the search no run is cut out of it.
    EXPECT_EQ(result.comparedTrajectory1.samples.size(), t1.size());
    EXPECT_TRUE(std::isnan(result.startTime1From0)); // not written without the search

    // From the first poses, without a scale: the world maps the first pose onto the first.
    options = bv::TrajectoryAlignmentOptions();
    // Both inputs are the same trajectory, so mapping the first pose onto the first is already the
    // exact answer.
    options.initialWorldFromFirstPoses = true;
    ASSERT_TRUE(bv::alignTrajectoriesWithoutTimeOffset(t0, t0, options, result));
    EXPECT_LT(result.rmseTranslationError, 1e-5);
}

TEST(TrajectoryAlignment, WithoutTheSearchTheRunsFollowTheSolvedOffset)
{
    const bv::PoseTrajectory t0 = movingTrajectory(600);
    bv::PoseTrajectory t1 = t0;
    for (StampedPose& s : t1)
        s.timestamp += 0.5;
    bv::TrajectoryAlignmentOptions options = searchOptions();
    // Switches off the clock search only; the offset must still come out as 0.5 s.
    options.searchTimeOffset = false;
    bv::TrajectoryAlignmentResult result;
    ASSERT_TRUE(bv::alignTrajectoriesWithTimeOffset(t0, t1, options, result));
    EXPECT_EQ(result.startTime1From0, 0.0);
    EXPECT_NEAR(result.time1FromTime0, 0.5, 1e-9);
    // Both runs from the third sample to the third-last one.
    EXPECT_NEAR(result.comparisonInterval0[0], 0.0, 1e-9);
    // The intervals count from the start of the compared run, not in clock time, so the constant
    // 0.5 s cancels and the timestamps of t0 serve for trajectory 1. Of the 600 samples, index 2
    // is the third and 597 the third-last.
    EXPECT_NEAR(result.comparisonInterval1[1], t0[597].timestamp - t0[2].timestamp, 1e-9);
    EXPECT_EQ(result.comparedTrajectory0.samples.size(), result.comparedTrajectory1.samples.size());
    EXPECT_GT(result.comparedTrajectory0.samples.size(), 500u);
}

TEST(TrajectoryAlignment, UnusableSolvesReportFalseWithTheirOutputsUnset)
{
    bv::PoseTrajectory t0 = movingTrajectory(100);
    const bv::PoseTrajectory t1 = t0;
    t0[50].pose.m[10] = std::nanf(""); // a NaN residual: the solver cannot use the start
    bv::AlignmentProblemOptions problem;
    problem.optimizeTimeOffset = true;
    bv::TrajectoryAlignmentResult result;
    // Set to a usable value first, so that finding NaN afterwards proves that the failed solve
    // cleared it.
    result.world1FromWorld0 = Pose3f::identity();
    EXPECT_FALSE(bv::solveAlignment(t0, t1, problem, result));
    EXPECT_TRUE(result.world1FromWorld0.hasNaN());
    EXPECT_TRUE(std::isnan(result.time1FromTime0));
    EXPECT_TRUE(std::isnan(result.rmseTranslationError));
    // An empty trajectory gives no residuals, and the solve reports false as well.
    EXPECT_FALSE(bv::solveAlignment({}, t1, problem, result));

    // The drift solve with a single matched pair is skipped.
    result.time1FromTime0 = 0.0;
    // The failed solve above left NaN behind. With offset, scale and device transform made usable
    // again, the single pair remains as the reason for the drift solve to decline.
    result.scaleWorld1FromWorld0 = 1.0;
    result.device0FromDevice1 = Pose3f::identity();
    const bv::PoseTrajectory one(t1.begin(), t1.begin() + 1);
    EXPECT_FALSE(bv::solveDriftAlignment(one, t1, bv::unsetDouble(), result));
    EXPECT_TRUE(result.device0FromDevice1DriftOptimized.hasNaN());
}

TEST(TrajectoryAlignment, DeviceEstimateOfAnUnsetSampleIsUnset)
{
    const TruthBlocks truth = chosenBlocks();
    const bv::PoseTrajectory t0 = movingTrajectory(50);
    bv::PoseTrajectory t1 = coupledTrajectory(t0, truth);
    Pose3f world = pose3fOf(truth.world1FromWorld0);
    Pose3f device = Pose3f::identity();
    // The world transform and scale are inputs taken from the truth, so the estimate depends only
    // on the sample pairs; the identity in device is overwritten.
    bv::estimateDevice0FromDevice1(t0, t1, world, float(truth.scaleWorld1FromWorld0), device);
    EXPECT_LT(angleBetween(isometryOf(device), truth.device0FromDevice1), 1e-3 * kDegree);
    // The closed form reads the device translation in trajectory-0 units (the residuals in
    // world-1 units): a starting value 1/s times the scene's.
    EXPECT_LT((isometryOf(device).translation() -
               truth.device0FromDevice1.translation() / truth.scaleWorld1FromWorld0).norm(),
              1e-5);
    // One unset pose among the 50 is enough to make the whole estimate unset; it is not skipped.
    t1[7].pose.setNaN();
    // Resets the earlier estimate, so that the NaN can only come from the next call.
    device = Pose3f::identity();
    bv::estimateDevice0FromDevice1(t0, t1, world, 1.0f, device);
    EXPECT_TRUE(device.hasNaN());
}

} // namespace
