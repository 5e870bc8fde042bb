/*
 * Pins the numeric limits by which two-view motion hypotheses are accepted or refused, and the
 * triangulation that yields such counts and parallaxes. The judging functions are fed hand-made
 * figures on either side of a limit, so a change from "less than" to "at most" fails a named case.
 * Triangulation gets noise-free pixels projected from known points, with the same pose passed in
 * as was used to project them. The homography and fundamental rules look alike but treat equality
 * differently, so one can't stand in for the other.
 */
#include "slam/backend/MotionRecovery.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace {

using bv::SparseConfig;
using bv::slam::HypothesisFigures;
using bv::slam::RecoveryVerdict;
using bv::slam::TwoViewFrames;
using bv::slam::TwoViewMatch;
using bv::slam::judgeFundamentalHypotheses;
using bv::slam::judgeHomographyHypotheses;
using bv::slam::kInitParallaxCosineLimit;
using bv::slam::runIndexedTasks;
using bv::slam::triangulateTwoViews;

// Used both in the intrinsics and in the projection of the test points; the two must agree or the
// triangulated points would not match.
constexpr float kRecoveryFocal = 500.0f;
constexpr double kPi = 3.14159265358979323846;

// Sets the plain and the parallax-good count to the same number, so the choice of ranking makes no
// difference to hypotheses built with it.
HypothesisFigures figures(int32_t good, float parallax = 5.0f) { return {good, good, parallax}; }

TEST(MotionRecoveryRules, HomographyHypothesesTable)
{
    struct Case {
        const char* name;
        HypothesisFigures best, second;
        size_t inliers;
        float minParallax;
        RecoveryVerdict verdict;
    };
    // The runner-up must stay below 0.75 of the best, and the best must exceed both 0.9 of the
    // inliers (108 of 120 fails) and the minimum of 50, while parallax may equal its minimum. In
    // the last row 0 is not below 0.75 * 0, so the verdict is Ambiguous even though the count is
    // also too small: ambiguity is judged first.
    const Case cases[] = {
        {"second 75 of 100 is ambiguous", figures(100), figures(75), 100, 1.0f,
         RecoveryVerdict::Ambiguous},
        {"second 74 of 100 is accepted", figures(100), figures(74), 100, 1.0f,
         RecoveryVerdict::Accepted},
        {"108 good of 120 inliers is too few", figures(108), figures(10), 120, 1.0f,
         RecoveryVerdict::TooFewPoints},
        {"109 good of 120 inliers passes", figures(109), figures(10), 120, 1.0f,
         RecoveryVerdict::Accepted},
        {"parallax below the minimum", figures(100, 0.9f), figures(10), 100, 1.0f,
         RecoveryVerdict::LowParallax},
        {"parallax equal to the minimum passes", figures(100, 1.0f), figures(10), 100, 1.0f,
         RecoveryVerdict::Accepted},
        {"good count at the minimum triangulated", figures(50), figures(0), 50, 1.0f,
         RecoveryVerdict::TooFewPoints},
        {"no hypothesis parallax", {0, 0, NAN}, {0, 0, NAN}, 10, 1.0f,
         RecoveryVerdict::Ambiguous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judgeHomographyHypotheses(c.best, c.second, true, c.inliers, c.minParallax, 50),
                  c.verdict);
    }
    // Ranking by parallax-good counts compares those instead.
    const HypothesisFigures best{100, 100, 5.0f}, second{90, 74, 5.0f};
    // By parallax-good counts the runner-up has 74 against 100 and passes; by plain counts it has
    // 90 and is too close.
    EXPECT_EQ(judgeHomographyHypotheses(best, second, false, 100, 1.0f, 50),
              RecoveryVerdict::Accepted);
    EXPECT_EQ(judgeHomographyHypotheses(best, second, true, 100, 1.0f, 50),
              RecoveryVerdict::Ambiguous);
}

TEST(MotionRecoveryRules, FundamentalHypothesesTable)
{
    struct Case {
        const char* name;
        std::vector<HypothesisFigures> hypotheses;
        size_t inliers;
        RecoveryVerdict verdict;
        // Index of the winning hypothesis, or -1 for a refusal.
        int chosen;
    };
    // Here a rival may reach 0.7 of the best, so 70 passes and 71 doesn't. Parallax equal to the
    // minimum is refused, unlike for homographies, and so is NaN. With 40 inliers the 0.9 share is
    // only 36, so the row with 49 fails on the minimum of 50 alone.
    const Case cases[] = {
        {"100 71 0 0 ambiguous", {figures(100), figures(71), figures(0), figures(0)}, 100,
         RecoveryVerdict::Ambiguous, -1},
        {"100 70 0 0 accepted", {figures(100), figures(70), figures(0), figures(0)}, 100,
         RecoveryVerdict::Accepted, 0},
        {"best in third place", {figures(0), figures(0), figures(100), figures(3)}, 100,
         RecoveryVerdict::Accepted, 2},
        {"below 0.9 N", {figures(89), figures(0), figures(0), figures(0)}, 100,
         RecoveryVerdict::TooFewPoints, -1},
        {"below the minimum triangulated", {figures(49), figures(0), figures(0), figures(0)}, 40,
         RecoveryVerdict::TooFewPoints, -1},
        {"parallax equal to the minimum", {figures(100, 1.0f), figures(0), figures(0), figures(0)},
         100, RecoveryVerdict::LowParallax, -1},
        {"NaN parallax", {figures(100, NAN), figures(0), figures(0), figures(0)}, 100,
         RecoveryVerdict::LowParallax, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither a valid index nor -1, so the check below also proves that the function writes
        // its output when it refuses.
        int chosen = 7;
        EXPECT_EQ(judgeFundamentalHypotheses(c.hypotheses, c.inliers, 1.0f, 50, chosen), c.verdict);
        EXPECT_EQ(chosen, c.chosen);
    }
}

// Reference at the origin, live camera one metre to the side: x₂ = x₁ + t.
TwoViewFrames sideBySide(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& t)
{
    TwoViewFrames frames;
    const KV::Intrinsics k(640, 480, kRecoveryFocal, kRecoveryFocal, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    frames.referenceIntrinsics = k;
    frames.liveIntrinsics = k;
    for (const Eigen::Vector3d& x : points) {
        // No rotation is applied, which is why the callers pass the identity to the triangulation
        // together with this same t.
        const Eigen::Vector3d x2 = x + t;
        // Plain pinhole projection without a depth check: a point with negative z still gets a
        // pixel, which the test of a point behind the camera relies on.
        frames.referencePixels.emplace_back(kRecoveryFocal * x.x() / x.z() + 320.0,
                                            kRecoveryFocal * x.y() / x.z() + 240.0);
        frames.livePixels.emplace_back(kRecoveryFocal * x2.x() / x2.z() + 320.0,
                                       kRecoveryFocal * x2.y() / x2.z() + 240.0);
    }
    return frames;
}

std::vector<TwoViewMatch> identityMatches(size_t n)
{
    std::vector<TwoViewMatch> matches;
    for (uint64_t i = 0; i < n; ++i)
        matches.push_back({i, i, 0});
    return matches;
}

TEST(MotionRecoveryRules, FewPointsTakeTheSmallestParallax)
{
    std::vector<Eigen::Vector3d> points;
    // Depth runs from 2 to 7.5 while the baseline stays 0.2, so parallax shrinks along the list
    // and the last point has the smallest, about 1.5 degrees.
    for (int i = 0; i < 12; ++i)
        points.emplace_back(0.1 * i - 0.5, 0.05 * i, 2.0 + 0.5 * i);
    const Eigen::Vector3d t(-0.2, 0.0, 0.0);
    const TwoViewFrames frames = sideBySide(points, t);
    double smallest = 180.0;
    for (const Eigen::Vector3d& x : points) {
        const Eigen::Vector3d ray2 = x + t; // x − centre₂ with centre₂ = −t
        smallest = std::min(smallest, std::acos(x.normalized().dot(ray2.normalized())) * 180 / kPi);
    }
    // With exact pixels the four triangulation methods must agree, so they share one set of
    // expectations.
    for (int method : {0, 1, 2, 3}) {
        SCOPED_TRACE(method);
        SparseConfig settings;
        settings.initTriangulationMethod = method;
        std::vector<Eigen::Vector3d> out;
        float parallax = 0.0f;
        int32_t parallaxGood = 0;
        const int32_t good = triangulateTwoViews(settings, frames, Eigen::Matrix3d::Identity(), t,
                                                 identityMatches(points.size()), 4.0, out, parallax,
                                                 parallaxGood);
        EXPECT_EQ(good, int32_t(points.size()));
        EXPECT_EQ(parallaxGood, good);
        // The reported parallax is the smallest angle of these 12 points, not their mean or
        // median; one distant point is enough to lower it.
        EXPECT_NEAR(parallax, smallest, 1e-3);
        // Points come back in reference camera coordinates and at true scale, because t is passed
        // with its real length.
        for (size_t i = 0; i < points.size(); ++i)
            EXPECT_TRUE(out[i].isApprox(points[i], 1e-6));
    }
}

TEST(MotionRecoveryRules, LowParallaxPointBehindTheReference)
{
    // A far point behind both cameras: parallax cosine about 0.999985.
    const Eigen::Vector3d behind(0.05, 0.02, -180.0);
    const Eigen::Vector3d t(-1.0, 0.0, 0.0);
    const TwoViewFrames frames = sideBySide({behind}, t);
    const double cosine = behind.normalized().dot((behind + t).normalized());
    // Guards the setup: if the limit were raised above this cosine, the point would no longer
    // count as low parallax and the checks below would test another path.
    ASSERT_GT(cosine, kInitParallaxCosineLimit);
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        SparseConfig settings;
        settings.keepLowParallaxBehind = keep;
        std::vector<Eigen::Vector3d> out;
        float parallax = 0.0f;
        int32_t parallaxGood = 0;
        const int32_t good = triangulateTwoViews(settings, frames, Eigen::Matrix3d::Identity(), t,
                                                 identityMatches(1), 4.0, out, parallax,
                                                 parallaxGood);
        // The setting decides only whether such a point is counted as good; it never enters the
        // parallax-good count.
        EXPECT_EQ(good, keep ? 1 : 0);
        EXPECT_EQ(parallaxGood, 0);
        ASSERT_EQ(out.size(), size_t(1));
        // The stored point has NaN even when it was counted, so the good count may exceed the
        // number of usable points, and callers must test the entries themselves.
        EXPECT_TRUE(out[0].hasNaN());
    }
}

TEST(MotionRecoveryRules, RunIndexedTasksRunsEveryIndexInOrder)
{
    std::vector<size_t> seen;
    // With a default-constructed queue the tasks must run one after another and finish before the
    // call returns: the lambda appends to a local vector without a lock.
    runIndexedTasks(5, cxx_dispatch_queue_t(), [&](size_t i) { seen.push_back(i); });
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

} // namespace
