/*
 * Checks LinePoseCost, which scores a seven-value camera pose against a fixed 3D segment and its
 * two observed endpoints, beside LineEndpointsCost, which holds the pose and takes the endpoints.
 * One small scene with residuals of 3 and 4 pixels serves the error and inlier checks. Further
 * tests cover a segment behind the camera and compare the pose Jacobian with numeric derivatives.
 */
#include "slam/geometry/LineSegmentCosts.h"
#include "slam/geometry/PoseConversions.h"

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// fx = fy = 100 with the principal point at the origin; the segment from (−1, 0, 1) to (1, 0, 1)
// at the identity pose projects onto the line v = 0.
const KV::Intrinsics kCamera(640, 480, 100.0f, 100.0f, 0.0f, 0.0f, 0, 0, 0, 0, 0);
const Eigen::Vector3d kP(-1.0, 0.0, 1.0), kQ(1.0, 0.0, 1.0);
// Quaternion x, y, z, w, then the translation.
const double kIdentity[7] = {0, 0, 0, 1, 0, 0, 0};

Pose3d identityPose()
{
    return bv::poseFromRotation(bv::Se3Pose<double>::identity());
}

// Observed endpoints 3 and 4 pixels off the projected line.
const bv::ObservedEndpoint kFirst(-50.0, 3.0), kSecond(50.0, 4.0);

TEST(LinePoseCost, ErrorIsNotAveragedUnlikeTheOtherLineErrors)
{
    bv::LinePoseCost pose(kP, kQ, kFirst, kSecond, kCamera, 1.0);
    bv::LineEndpointsCost endpoints(kFirst, kSecond, identityPose(), kCamera, 1.0, true);
    // √(3² + 4²) = 5 here, while LineEndpointsCost takes the root of the mean square, √(25 / 2).
    EXPECT_NEAR(pose.error(kIdentity), 5.0, 1e-9);
    EXPECT_EQ(pose.lastError, pose.error(kIdentity));
    EXPECT_NEAR(endpoints.error(kP.data(), kQ.data()), std::sqrt(12.5), 1e-9);

    // The cost function's residuals are those of the error.
    const std::unique_ptr<ceres::CostFunction> cost(
        bv::LinePoseCost::create(kP, kQ, kFirst, kSecond, kCamera, 1.0));
    const double* parameters[1] = {kIdentity};
    double r[2];
    ASSERT_TRUE(cost->Evaluate(parameters, r, nullptr));
    // Magnitudes only, since the sign of a distance depends on which way the line runs.
    EXPECT_NEAR(std::abs(r[0]), 3.0, 1e-9);
    EXPECT_NEAR(std::abs(r[1]), 4.0, 1e-9);

    // An error of exactly half the threshold is an inlier.
    endpoints.threshold = 2.0 * endpoints.error(kP.data(), kQ.data());
    EXPECT_TRUE(endpoints.isInlier(kP.data(), kQ.data()));
    // One representable step lower, and half the threshold falls below the error.
    endpoints.threshold = std::nextafter(endpoints.threshold, 0.0);
    EXPECT_FALSE(endpoints.isInlier(kP.data(), kQ.data()));
}

TEST(LinePoseCost, BothEndpointsBehindTheCamera)
{
    const Eigen::Vector3d p(-1.0, 0.0, -1.0), q(1.0, 0.0, -1.0);
    bv::LinePoseCost pose(p, q, kFirst, kSecond, kCamera, 1.0);
    bv::LineEndpointsCost endpoints(kFirst, kSecond, identityPose(), kCamera, 1.0, true);
    // Each residual is the constant 1000, so the plain norm is √2 · 1000 and the root mean square
    // is 1000 itself.
    EXPECT_NEAR(pose.error(kIdentity), std::sqrt(2.0) * 1000.0, 1e-9);
    EXPECT_NEAR(pose.lastError, 1414.2, 0.1);
    EXPECT_EQ(endpoints.error(p.data(), q.data()), 1000.0);
}

TEST(LinePoseCost, PoseJacobianMatchesNumericDifferentiation)
{
    const Eigen::Vector3d p(-0.7, 0.2, 3.0), q(0.9, -0.4, 4.0);
    const std::unique_ptr<ceres::CostFunction> cost(
        bv::LinePoseCost::create(p, q, {-20.0, 13.0}, {35.0, -9.0}, kCamera, 1.0));
    const Eigen::Quaterniond rotation(
        Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized()));
    const double pose[7] = {rotation.x(), rotation.y(), rotation.z(), rotation.w(), 0.1, -0.2, 0.3};
    ceres::NumericDiffOptions options;
    // Without manifolds all seven pose values are differenced as free numbers, quaternion
    // included.
    ceres::GradientChecker checker(
        cost.get(), static_cast<const std::vector<const ceres::Manifold*>*>(nullptr), options);
    ceres::GradientChecker::ProbeResults results;
    const double* parameters[1] = {pose};
    EXPECT_TRUE(checker.Probe(parameters, 1e-6, &results)) << results.error_log;
}

} // namespace
