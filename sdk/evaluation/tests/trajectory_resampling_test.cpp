#include "position_runs.h"

#include "evaluation/ClosedFormAlignment.h"
#include "evaluation/TrajectoryResampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// The cleaning and resampling of a trajectory and the clock search over two grids.

namespace {

using namespace alignment_test;

TEST(TrajectoryPreparation, SortsDropsRepeatsAndRefusesLongGaps)
{
    struct Case {
        std::string name;
        std::vector<double> times;
        bool usable;
        std::vector<double> kept; // timestamps, when usable
    };
    const Case cases[] = {
        {"empty", {}, false, {}},
        {"unordered", {3.0, 1.0, 2.0}, true, {1.0, 2.0, 3.0}},
        {"repeated time keeps the first", {1.0, 2.0, 2.0, 3.0}, true, {1.0, 2.0, 3.0}},
        {"gap of 100 s", {1.0, 101.0}, false, {}},
        {"gap of 99.9 s", {1.0, 100.9}, true, {1.0, 100.9}},
        {"NaN time", {1.0, kNaN, 2.0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::PoseTrajectory source;
        for (std::size_t i = 0; i < c.times.size(); ++i)
            source.push_back(at(c.times[i], {double(i), 0, 0}));
        bv::PoseTrajectory out;
        ASSERT_EQ(bv::prepareTrajectory(source, out), c.usable);
        if (!c.usable)
            continue;
        ASSERT_EQ(out.size(), c.kept.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i].timestamp, c.kept[i]);
    }
    // Of the repeated 2.0 the first recorded sample stays (x = 1, not 2).
    bv::PoseTrajectory out;
    ASSERT_TRUE(bv::prepareTrajectory({at(1.0, {0, 0, 0}), at(2.0, {1, 0, 0}), at(2.0, {2, 0, 0})},
                                      out));
    EXPECT_EQ(out[1].pose.m[9], 1.0f);
}

TEST(TrajectoryResampling, GridTimesAndGaps)
{
    // 1.0 s at p = 0.1: ten grid samples 0 .. 0.9, every one below the last relative time.
    bv::PoseTrajectory second = {at(5.0, {0, 0, 0}), at(6.0, {1, 0, 0})};
    const bv::SampledTrajectory grid =
        bv::resampleTrajectory(bv::toSampledTrajectory(second), 0.1, kNaN);
    ASSERT_EQ(grid.times.size(), 10u);
    for (std::size_t i = 0; i < grid.times.size(); ++i) {
        EXPECT_DOUBLE_EQ(grid.times[i], 0.1 * double(i));
        EXPECT_EQ(grid.samples[i].timestamp, grid.times[i]);
        EXPECT_NEAR(grid.samples[i].pose.m[9], 0.1 * double(i), 1e-6);
    }

    // Samples 0.5 s apart, then 0.75 s: with maxTimeGap 0.5 the first interval (equal to the
    // limit) is interpolated, the second left unset.
    const bv::PoseTrajectory gappy = {at(0.0, {0, 0, 0}), at(0.5, {1, 0, 0}), at(1.25, {2, 0, 0}),
                                      at(1.5, {3, 0, 0})};
    const bv::SampledTrajectory gaps =
        bv::resampleTrajectory(bv::toSampledTrajectory(gappy), 0.25, 0.5);
    ASSERT_EQ(gaps.times.size(), 6u);
    EXPECT_NEAR(gaps.samples[1].pose.m[9], 0.5, 1e-6);
    // From 0.5 s on the grid time lies in the 0.75 s interval, even at its start.
    EXPECT_TRUE(gaps.samples[2].pose.hasNaN());
    EXPECT_TRUE(gaps.samples[3].pose.hasNaN());
    EXPECT_TRUE(gaps.samples[4].pose.hasNaN());
    EXPECT_NEAR(gaps.samples[5].pose.m[9], 2.0, 1e-6);

    for (double period : {0.0, -0.1, kNaN})
        EXPECT_TRUE(bv::resampleTrajectory(bv::toSampledTrajectory(second), period, kNaN)
                        .times.empty());
}

// The grid is bounded by the samples: 2,000 poses 99 s apart at 0.01 s, or 20 s at 1e-7 s, would
// ask for millions to billions of grid poses; such grids are refused (no samples), while the
// largest grid the limit allows is built.
TEST(TrajectoryResampling, AGridFarDenserThanTheSamplesIsRefused)
{
    bv::PoseTrajectory sparse;
    for (int i = 0; i < 2000; ++i)
        sparse.push_back(at(99.0 * i, {double(i), 0, 0}));
    EXPECT_TRUE(bv::resampleTrajectory(bv::toSampledTrajectory(sparse), 0.01, kNaN).times.empty());
    const bv::PoseTrajectory twenty = {at(0.0, {0, 0, 0}), at(10.0, {1, 0, 0}), at(20.0, {2, 0, 0})};
    EXPECT_TRUE(bv::resampleTrajectory(bv::toSampledTrajectory(twenty), 1e-7, kNaN).times.empty());
    // Three samples allow 10,300 grid poses: 20 s at 2^-9 s (10,240) is built.
    EXPECT_EQ(bv::resampleTrajectory(bv::toSampledTrajectory(twenty), 1.0 / 512, kNaN).times.size(), 10240u);
}

TEST(TrajectoryResampling, LocatesTheRunOfAnInterval)
{
    const std::vector<double> times = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5};
    std::size_t first = 99, end = 99;
    ASSERT_TRUE(bv::locateRun(times, times[1], times[3], first, end));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(end, 4u);
    ASSERT_TRUE(bv::locateRun(times, 0.15, 10.0, first, end));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(end, times.size());
    EXPECT_FALSE(bv::locateRun(times, 0.5, 0.6, first, end));
    EXPECT_FALSE(bv::locateRun({}, 0.0, 1.0, first, end));
}

bv::SampledTrajectory gridOf(const bv::PoseTrajectory& trajectory)
{
    return bv::toSampledTrajectory(trajectory);
}

bv::TimeShiftSearchSettings settings(double maxShift, double window, double period,
                                     double minOverlap = kNaN)
{
    bv::TimeShiftSearchSettings s;
    s.maxTimeShift = maxShift;
    s.searchWindow = window;
    s.resamplePeriod = period;
    s.minOverlap = minOverlap;
    return s;
}

TEST(TimeShiftSearch, FindsTheShiftAndItsRuns)
{
    // Trajectory 1 is trajectory 0 from its sample 7 on, rotated and moved: the best shift is
    // k = 7, so trajectory 1 starts 0.07 s later.
    const bv::PoseTrajectory a = cloud(60);
    const Eigen::Matrix3d r = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).matrix();
    bv::PoseTrajectory b = mapped(a, [&](const Eigen::Vector3d& p) {
        return Eigen::Vector3d(r * p + Eigen::Vector3d(0, 1, 0));
    });
    b.erase(b.begin(), b.begin() + 7);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i].timestamp = 0.01 * double(i);
    bv::TimeShiftSearch search;
    ASSERT_TRUE(bv::searchTimeShift(gridOf(a), gridOf(b), settings(0.2, 0.3, 0.01), search));
    EXPECT_NEAR(search.startTime1From0, -0.07, 1e-12);
    EXPECT_LT(search.cost, 1e-5);
    EXPECT_NEAR(search.comparisonInterval0[0], 0.07, 1e-12);
    EXPECT_NEAR(search.comparisonInterval0[1], 0.07 + 0.29, 1e-12);
    EXPECT_NEAR(search.comparisonInterval1[0], 0.0, 1e-12);
    EXPECT_NEAR(search.comparisonInterval1[1], 0.29, 1e-12);
    EXPECT_LT((rotationOf(search.world1FromWorld0) - r).norm(), 1e-4);
    EXPECT_EQ(search.scale, 1.0);
}

TEST(TimeShiftSearch, Cases)
{
    const bv::PoseTrajectory a = cloud(40);
    bv::PoseTrajectory later = a;
    for (StampedPose& s : later)
        s.timestamp += 0.5;
    bv::PoseTrajectory constant = a;
    for (StampedPose& s : constant)
        s.pose = a[0].pose;

    struct Case {
        std::string name;
        bv::PoseTrajectory zero, one;
        bv::TimeShiftSearchSettings settings;
        bool found;
        double startTime1From0;
    };
    const Case cases[] = {
        // The grids hold relative times: a copy 0.5 s later coincides at shift 0.
        {"copy 0.5 s later", a, later, settings(0.1, 0.2, 0.01), true, 0.0},
        // A constant pair of runs fits every shift equally: the most negative one stays.
        {"equal costs keep the more negative shift", constant, constant, settings(0.05, 0.1, 0.01),
         true, 0.05},
        {"shift below one period tries only 0", constant, constant, settings(0.009, 0.1, 0.01),
         true, 0.0},
        {"minOverlap longer than trajectory 1", a, a, settings(0.1, 0.2, 0.01, 0.4), false, 0.0},
        {"minOverlap excludes every run", a, a, settings(0.1, 0.2, 0.01, 0.3), false, 0.0},
        {"NaN period", a, a, settings(0.1, 0.2, kNaN), false, 0.0},
        {"NaN window", a, a, settings(0.1, kNaN, 0.01), false, 0.0},
        {"empty trajectory", a, {}, settings(0.1, 0.2, 0.01), false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::TimeShiftSearch search;
        const bool found = bv::searchTimeShift(gridOf(c.zero), gridOf(c.one), c.settings, search);
        ASSERT_EQ(found, c.found);
        if (found) {
            EXPECT_NEAR(search.startTime1From0, c.startTime1From0, 1e-12);
        } else {
            EXPECT_TRUE(std::isnan(search.cost));
            EXPECT_EQ(search.comparisonInterval0[0], -1.0);
            EXPECT_TRUE(search.world1FromWorld0.hasNaN());
        }
    }
}

TEST(TimeShiftSearch, EstimatesTheScale)
{
    const bv::PoseTrajectory a = cloud(40);
    const bv::PoseTrajectory b =
        mapped(a, [](const Eigen::Vector3d& p) { return Eigen::Vector3d(1.25 * p); });
    bv::TimeShiftSearchSettings s = settings(0.05, 0.2, 0.01);
    s.estimateScale = true;
    bv::TimeShiftSearch search;
    ASSERT_TRUE(bv::searchTimeShift(gridOf(a), gridOf(b), s, search));
    EXPECT_EQ(search.startTime1From0, 0.0);
    EXPECT_NEAR(search.scale, 1.25, 1e-5);
}

} // namespace
