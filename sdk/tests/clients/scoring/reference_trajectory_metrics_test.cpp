// The reference metrics on a five-pose trajectory whose figures are worked by hand. The
// reference moves on a unit square in the plane z = 0 and ends at its centre, without turning;
// the estimate is the reference with errors along z of +0.1, -0.1, +0.1, -0.1 and 0 m, seen in
// another frame (rotated and shifted). The errors have zero mean and are uncorrelated with the
// centred positions, so the best alignment undoes the frame change exactly and
//   ATE = sqrt((4 · 0.1²) / 5) = sqrt(0.008) m,
// while one step apart the relative errors are the differences of the errors, -0.2, 0.2, -0.2
// and 0.1 m, so that
//   RPE(Δ = 1) = sqrt((3 · 0.2² + 0.1²) / 4) = sqrt(0.0325) m.

#include "ReferenceTrajectoryMetrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using clienttest::AssociatedPoses;

AssociatedPoses fivePoses(const Eigen::Isometry3d& estimateFrame)
{
    const Eigen::Vector3d positions[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 0}};
    const double errors[] = {0.1, -0.1, 0.1, -0.1, 0.0};
    AssociatedPoses poses;
    for (int i = 0; i < 5; ++i) {
        Eigen::Isometry3d reference = Eigen::Isometry3d::Identity();
        reference.translation() = positions[i];
        Eigen::Isometry3d estimated = reference;
        estimated.translation().z() += errors[i];
        poses.times.push_back(0.5 * i);
        poses.reference.push_back(reference);
        poses.estimated.push_back(estimateFrame * estimated);
    }
    return poses;
}

TEST(ReferenceTrajectoryMetrics, ReproduceTheHandWorkedFivePoseFigures)
{
    Eigen::Isometry3d turnedAndShifted = Eigen::Isometry3d::Identity();
    turnedAndShifted.linear() =
        Eigen::AngleAxisd(2.1, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    turnedAndShifted.translation() = Eigen::Vector3d(3, -4, 5);
    const Eigen::Isometry3d frames[] = {Eigen::Isometry3d::Identity(), turnedAndShifted};
    for (const Eigen::Isometry3d& frame : frames) {
        const AssociatedPoses poses = fivePoses(frame);
        EXPECT_NEAR(clienttest::absoluteTrajectoryError(poses), std::sqrt(0.008), 1e-9);
        EXPECT_NEAR(clienttest::relativePoseError(poses, 1), std::sqrt(0.0325), 1e-9);
        // Poses 0.5 s apart are one step apart.
        EXPECT_NEAR(clienttest::relativePoseErrorOverTime(poses, 0.5, 0.01), std::sqrt(0.0325), 1e-9);
    }
}

TEST(ReferenceTrajectoryMetrics, AnErrorOfRotationShowsInTheNextRelativeTranslation)
{
    // The estimate turns by a at the second pose only: the step into it carries no translation
    // error, the step out of it (1 m along x in the reference) is seen turned by a.
    AssociatedPoses poses = fivePoses(Eigen::Isometry3d::Identity());
    for (Eigen::Isometry3d& estimated : poses.estimated)
        estimated.translation().z() = 0;
    const double a = 0.3;
    poses.estimated[1].linear() = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // Step 1 → 2 moves (0, 1, 0) in the world; seen from the turned pose it is R(-a)(0, 1, 0).
    const double stepError = (Eigen::AngleAxisd(-a, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d(0, 1, 0) -
                              Eigen::Vector3d(0, 1, 0)).norm();
    EXPECT_NEAR(clienttest::relativePoseError(poses, 1), std::sqrt(stepError * stepError / 4), 1e-9);
    EXPECT_NEAR(clienttest::absoluteTrajectoryError(poses), 0.0, 1e-9);
}

TEST(ReferenceTrajectoryMetrics, TooFewPosesGiveNoFigure)
{
    AssociatedPoses poses = fivePoses(Eigen::Isometry3d::Identity());
    EXPECT_TRUE(std::isnan(clienttest::relativePoseError(poses, 5)));
    EXPECT_TRUE(std::isnan(clienttest::relativePoseErrorOverTime(poses, 10.0, 0.1)));
    poses.times.resize(2);
    poses.estimated.resize(2);
    poses.reference.resize(2);
    EXPECT_TRUE(std::isnan(clienttest::absoluteTrajectoryError(poses)));
}

TEST(ReferenceTrajectoryMetrics, AssociatesPosesByNearestTime)
{
    const auto at = [](double t) { return clienttest::StampedPose{t, Eigen::Isometry3d::Identity()}; };
    const std::vector<clienttest::StampedPose> reference = {at(0.0), at(1.0), at(2.0)};
    const std::vector<clienttest::StampedPose> estimated = {at(0.0004), at(0.9996), at(1.5), at(3.0)};
    const AssociatedPoses poses = clienttest::associate(estimated, reference, 0.001);
    ASSERT_EQ(poses.times.size(), 2u);
    EXPECT_EQ(poses.times[0], 0.0004);
    EXPECT_EQ(poses.times[1], 0.9996);
}

TEST(ReferenceTrajectoryMetrics, InterpolatesTheReferenceUnderAClockOffset)
{
    // The reference turns by 90 degrees about z while it moves 1 m along x; a gap of 2 s is too
    // wide to interpolate over.
    Eigen::Isometry3d turned = Eigen::Isometry3d::Identity();
    turned.linear() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    turned.translation() = Eigen::Vector3d(1, 0, 0);
    const std::vector<clienttest::StampedPose> reference = {
        {0.0, Eigen::Isometry3d::Identity()}, {1.0, turned}, {3.0, turned}};
    const auto at = [](double t) { return clienttest::StampedPose{t, Eigen::Isometry3d::Identity()}; };
    const AssociatedPoses poses =
        clienttest::associateInterpolated({at(0.2), at(0.75), at(2.25), at(4.0)}, reference, 0.25, 1.5);
    ASSERT_EQ(poses.times.size(), 1u) << "before the first, across the gap and after the last pose: none";
    EXPECT_EQ(poses.times[0], 0.75) << "the estimated time";
    EXPECT_NEAR(poses.reference[0].translation().x(), 0.5, 1e-12);
    EXPECT_NEAR(Eigen::AngleAxisd(poses.reference[0].linear()).angle(), M_PI / 4, 1e-9);
}

} // namespace
