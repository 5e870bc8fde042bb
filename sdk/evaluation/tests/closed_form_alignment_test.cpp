/*
 * Fits one run of positions onto another with the closed-form alignment and checks the returned
 * error, the fitted pose and the optional scale. The second run is usually the first one passed
 * through a known map, so the expected answer is that map. Points pair up by index, and a pair
 * with an unset x on either side takes no part. Outputs are filled with marker values before the
 * call where a test must show that the fit left them alone.
 */
#include "position_runs.h"

#include "evaluation/ClosedFormAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// The closed-form fit of two index-paired position runs.

namespace {

using namespace alignment_test;

struct FitCase {
    std::string name;
    // Trajectory 1 of the cloud; either may be edited further.
    std::function<Eigen::Vector3d(const Eigen::Vector3d&)> map;
    // Chooses between passing a scale output and passing null, which asks for a rigid fit.
    bool withScale;
    Eigen::Matrix3d rotation; // expected when the error is small
    Eigen::Vector3d translation;
    double scale;
    // When false, the rotation, translation and scale above are not compared; the test expects a
    // clear error instead.
    bool exact; // error ~0 expected
};

TEST(ClosedFormAlignment, FitsRotationTranslationAndScale)
{
    // A quarter turn about z takes (x, y, z) to (-y, x, z).
    const Eigen::Matrix3d rz90 = Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()).matrix();
    const FitCase cases[] = {
        {"rotated and shifted",
         [&](const Eigen::Vector3d& p) { return Eigen::Vector3d(rz90 * p + Eigen::Vector3d(1, 2, 3)); },
         false, rz90, {1, 2, 3}, 1.0, true},
        {"scaled with scale", [](const Eigen::Vector3d& p) { return Eigen::Vector3d(2 * p); },
         true,
         Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 2.0, true},
        {"scaled, rotated, shifted with scale",
         [&](const Eigen::Vector3d& p) {
             // The shift is added after scaling and is not scaled itself: (2, 0, 0) turns to (0,
             // 2, 0), halves to (0, 1, 0) and ends at (-1, 1, 4).
             return Eigen::Vector3d(0.5 * (rz90 * p) + Eigen::Vector3d(-1, 0, 4));
         },
         true, rz90, {-1, 0, 4}, 0.5, true},
        {"scaled without scale", [](const Eigen::Vector3d& p) { return Eigen::Vector3d(2 * p); },
         false,
         Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 1.0, false},
    };
    const bv::PoseTrajectory a = cloud();
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bv::PoseTrajectory b = mapped(a, c.map);
        Pose3f fit;
        double scale = -1.0;
        // Only the first run has an end pointer, so the second must hold at least as many samples.
        const double error = bv::closedFormAlignment(a.data(), a.data() + a.size(), b.data(), fit,
                                                     c.withScale ? &scale : nullptr);
        ASSERT_FALSE(fit.hasNaN());
        EXPECT_NEAR(rotationOf(fit).determinant(), 1.0, 1e-5);
        // A rigid fit cannot double the distances between points, so an error remains. The scale
        // keeps its marker because null was passed.
        if (!c.exact) {
            EXPECT_GT(error, 0.1);
            EXPECT_EQ(scale, -1.0);
            continue;
        }
        EXPECT_LT(error, 1e-5);
        EXPECT_LT((rotationOf(fit) - c.rotation).norm(), 1e-5);
        EXPECT_LT((isometryOf(fit).translation() - c.translation).norm(), 1e-5);
        if (c.withScale) {
            EXPECT_NEAR(scale, c.scale, 1e-6);
        }
    }
}

// Flipping x is a reflection, with determinant -1. The fit must return a rotation with determinant
// +1, even though no rotation can reproduce the mirrored cloud and an error remains.
TEST(ClosedFormAlignment, MirrorImageStillGivesAProperRotation)
{
    const bv::PoseTrajectory a = cloud();
    const bv::PoseTrajectory b =
        mapped(a, [](const Eigen::Vector3d& p) { return Eigen::Vector3d(-p.x(), p.y(), p.z()); });
    Pose3f fit;
    const double error = bv::closedFormAlignment(a.data(), a.data() + a.size(), b.data(), fit);
    EXPECT_NEAR(rotationOf(fit).determinant(), 1.0, 1e-5);
    EXPECT_GT(error, 0.01);
}

TEST(ClosedFormAlignment, SkipsPairsWithANaNxOnEitherSide)
{
    const bv::PoseTrajectory a = cloud();
    bv::PoseTrajectory b = mapped(a, [](const Eigen::Vector3d& p) {
        return Eigen::Vector3d(p + Eigen::Vector3d(1, 2, 3));
    });
    bv::PoseTrajectory a2 = a;
    // Far-off pairs that would spoil the fit, each with only x unset on one side.
    a2[3].pose.m[10] = b[3].pose.m[10] = 100.0f;
    // Elements 9, 10 and 11 of the pose are the translation's x, y and z. Pair 3 is unset in the
    // first run.
    a2[3].pose.m[9] = float(kNaN);
    // Pair 7 covers the other side: its z is far off in both runs and its x is unset in the
    // second.
    a2[7].pose.m[11] = b[7].pose.m[11] = -50.0f;
    b[7].pose.m[9] = float(kNaN);
    Pose3f fit;
    const double error = bv::closedFormAlignment(a2.data(), a2.data() + a2.size(), b.data(), fit);
    EXPECT_LT(error, 1e-5);
    EXPECT_LT((isometryOf(fit).translation() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-5);
}

TEST(ClosedFormAlignment, NothingToFitLeavesTheOutputsUntouched)
{
    const bv::PoseTrajectory a = cloud();
    bv::PoseTrajectory unsetX = a;
    for (StampedPose& s : unsetX)
        s.pose.m[9] = float(kNaN);
    // Identical points have no spread, so no scale can be derived from them.
    bv::PoseTrajectory allEqual = a;
    for (StampedPose& s : allEqual)
        s.pose = a[0].pose;
    struct Case {
        std::string name;
        const bv::PoseTrajectory* zero;
        // Given separately from the trajectory so that a valid pointer can go with an empty range.
        std::size_t count;
        bool withScale;
    };
    const Case cases[] = {{"empty range", &a, 0, true},
                          {"every x NaN", &unsetX, a.size(), true},
                          {"trajectory 0 one point, scale asked", &allEqual, a.size(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Markers that a fit would overwrite: the translation (7, 8, 9) with no rotation, and a
        // scale of 42.
        Pose3f fit = Pose3f::fromTranslation(7, 8, 9);
        double scale = 42.0;
        EXPECT_EQ(bv::closedFormAlignment(c.zero->data(), c.zero->data() + c.count, a.data(), fit,
                                          c.withScale ? &scale : nullptr),
                  bv::kNoAlignmentError);
        // Checks one translation element and one rotation element, so a change to either part of
        // the pose would show.
        EXPECT_EQ(fit.m[9], 7.0f);
        EXPECT_EQ(fit.m[0], 1.0f);
        EXPECT_EQ(scale, 42.0);
    }
}

} // namespace
