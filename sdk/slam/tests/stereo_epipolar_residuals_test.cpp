// The stereo consistency monitor's pair records and the epipolar residual that refines the rig's
// relative rotation.

#include "slam/records/FrameImageData.h"
#include "slam/world/StereoEpipolarResiduals.h"

#include <ceres/cost_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <random>

namespace {

using bv::slam::EpipolarDistanceFunctor;
using bv::slam::FrameImageData;
using bv::slam::StereoConsistencyMonitor;
using bv::slam::StereoPairRecord;

constexpr double kDegree = M_PI / 180.0;

// Focal length 500 and principal point (320, 240) are repeated as literals in the projections of
// syntheticRig. A change here must be made there too, or the synthetic points no longer fit the
// stored camera.
KV::Intrinsics pinhole() { return KV::Intrinsics(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0); }

// Builds the pose that takes first-camera to second-camera coordinates, x2 = r * x1 + t, with the
// translation in m[9] to m[11].
Pose3d rigPose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            pose.r(row, c) = r(row, c);
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = t[i];
    return pose;
}

// Returns a reference to the record held by the monitor, so the tests add correspondences directly
// to what the functor will read.
StereoPairRecord& recordWith(StereoConsistencyMonitor& monitor, const Pose3d& rig)
{
    StereoPairRecord& record = monitor.appendPairRecord();
    record.stereoPose = rig;
    record.intrinsicsFirst = pinhole();
    record.intrinsicsSecond = pinhole();
    return record;
}

// Runs the functor on plain doubles. The three parameter blocks are the intrinsics of each camera,
// four values each and zero here, and the rotation correction as an angle-axis vector. The monitor
// must hold at least one record; the buffer is sized from the first one, with two residuals per
// correspondence in the symmetric form and one otherwise.
std::vector<double> evaluate(const StereoConsistencyMonitor& monitor, bool symmetric, const double* rotation)
{
    const double zero[4] = {0, 0, 0, 0};
    const double* blocks[3] = {zero, zero, rotation};
    EpipolarDistanceFunctor functor;
    functor.symmetric = symmetric;
    functor.monitor = &monitor;
    std::vector<double> residuals(monitor.pairRecords.front().correspondences.size() * (symmetric ? 2 : 1));
    EXPECT_TRUE(functor(blocks, residuals.data()));
    return residuals;
}

// With an identity rotation and a translation along x, epipolar lines are image rows. The first
// pair shares row 50 and gives 0 in both images; the second has rows 50 and 51 and gives 1 pixel
// in each. Only the magnitude is checked, as the sign depends on the orientation of the line.
TEST(StereoEpipolarResiduals, SameRowIsZeroOnePixelOffIsOne)
{
    StereoConsistencyMonitor monitor;
    StereoPairRecord& record = recordWith(monitor, rigPose(Eigen::Matrix3d::Identity(), {1, 0, 0}));
    record.correspondences = {{100, 50, 80, 50}, {100, 50, 80, 51}};
    const double noRotation[3] = {0, 0, 0};
    const std::vector<double> r = evaluate(monitor, true, noRotation);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NEAR(r[0], 0.0, 1e-12);
    EXPECT_NEAR(r[1], 0.0, 1e-12);
    EXPECT_NEAR(std::abs(r[2]), 1.0, 1e-9);
    EXPECT_NEAR(std::abs(r[3]), 1.0, 1e-9);
}

TEST(StereoEpipolarResiduals, RecordsTakeMatchedKeypointsOfStereoSourcesOnly)
{
    StereoConsistencyMonitor monitor;
    // Taken as a copy, since the list is cleared below. A new record is recognisably unfilled:
    // width 0, NaN focal length and a pose that is all zeros at m[0] rather than identity.
    const StereoPairRecord fresh = monitor.appendPairRecord();
    EXPECT_EQ(fresh.intrinsicsFirst.width, 0);
    EXPECT_TRUE(std::isnan(fresh.intrinsicsFirst.fx));
    EXPECT_EQ(fresh.stereoPose.m[0], 0.0);
    monitor.pairRecords.clear();

    FrameImageData camera;
    camera.cameraKind = 2;
    camera.primaryIntrinsics = pinhole();
    camera.secondaryIntrinsics = pinhole();
    camera.secondaryFromPrimary = rigPose(Eigen::Matrix3d::Identity(), {-0.1, 0, 0});
    for (int i = 0; i < 10; ++i) {
        bv::KeyPoint k;
        k.x = float(10 * i);
        k.y = float(i);
        camera.detectedKeypoints.keypoints.push_back(k);
        bv::KeyPoint match = k;
        match.x -= 5;
        // A positive size marks a match. Only keypoints 1, 4 and 9 have one, so three of the ten
        // pairs should be recorded.
        match.size = (i == 1 || i == 4 || i == 9) ? 7.0f : 0.0f;
        camera.detectedKeypoints.secondaryKeypoints.push_back(match);
    }
    // Nonzero start values show that the totals accumulate over calls: 5 + 3 matches gives 8, and
    // 20 + 10 keypoints gives 30. Keypoints without a partner count in the second total only.
    monitor.residualCount = 5;
    monitor.keypointTotal = 20;
    EXPECT_EQ(bv::slam::addStereoCorrespondences(camera, monitor), 3);
    ASSERT_EQ(monitor.pairRecords.size(), 1u);
    const StereoPairRecord& record = monitor.pairRecords.front();
    EXPECT_EQ(record.keypointCount, 10u);
    EXPECT_EQ(monitor.residualCount, 8);
    EXPECT_EQ(monitor.keypointTotal, 30);
    ASSERT_EQ(record.correspondences.size(), 3u);
    // Entry 1 is the second matched keypoint, i = 4, at column 40 with its partner at 40 - 5 = 35.
    // A correspondence is laid out as x1, y1, x2, y2.
    EXPECT_EQ(record.correspondences[1][0], 40.0f);
    EXPECT_EQ(record.correspondences[1][2], 35.0f);
    EXPECT_EQ(record.stereoPose.m[9], -0.1);

    // Not a stereo pair, or no matches: nothing is appended.
    camera.cameraKind = 1;
    EXPECT_EQ(bv::slam::addStereoCorrespondences(camera, monitor), 0);
    camera.cameraKind = 2;
    camera.detectedKeypoints.secondaryKeypoints.clear();
    EXPECT_EQ(bv::slam::addStereoCorrespondences(camera, monitor), 0);
    EXPECT_EQ(monitor.pairRecords.size(), 1u);
    EXPECT_EQ(monitor.residualCount, 8);
}

// A rig with a 10 cm baseline seeing 300 points; its stored rotation is off by `errorDegrees`
// about a tilted axis (applied on the left, to the rotation and the translation alike).
StereoConsistencyMonitor syntheticRig(double errorDegrees, Eigen::Matrix3d& error)
{
    // The points are projected with this true pose, while the record stores error * truth. The
    // rotation to be found is therefore the inverse of `error`, applied on the left.
    const Eigen::Matrix3d truthR = Eigen::AngleAxisd(2 * kDegree, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Vector3d truthT(-0.1, 0.002, 0.001);
    error = Eigen::AngleAxisd(errorDegrees * kDegree, Eigen::Vector3d(0.3, 1, 0.5).normalized()).toRotationMatrix();
    StereoConsistencyMonitor monitor;
    StereoPairRecord& record = recordWith(monitor, rigPose(error * truthR, error * truthT));
    std::mt19937 random(4);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(1.0, 6.0);
    while (record.correspondences.size() < 300) {
        const Eigen::Vector3d x1(lateral(random), lateral(random), depth(random));
        const Eigen::Vector3d x2 = truthR * x1 + truthT;
        const double u1 = 500 * x1.x() / x1.z() + 320, v1 = 500 * x1.y() / x1.z() + 240;
        const double u2 = 500 * x2.x() / x2.z() + 320, v2 = 500 * x2.y() / x2.z() + 240;
        // Points outside either image are drawn again, so the loop counts accepted pairs and ends
        // with exactly 300.
        if (u1 < 0 || u1 > 640 || v1 < 0 || v1 > 480 || u2 < 0 || u2 > 640 || v2 < 0 || v2 > 480)
            continue;
        record.correspondences.push_back({float(u1), float(v1), float(u2), float(v2)});
    }
    return monitor;
}

// First the residuals computed with automatic derivatives are compared with the plain evaluation,
// then a solver has to find the half-degree error from the correspondences.
TEST(StereoEpipolarResiduals, JetsAgreeWithDoublesAndCeresRecoversTheRotationError)
{
    Eigen::Matrix3d error;
    const StereoConsistencyMonitor monitor = syntheticRig(0.5, error);
    const double rotation[3] = {0.001, -0.002, 0.0005};
    const std::vector<double> direct = evaluate(monitor, false, rotation);

    std::unique_ptr<ceres::CostFunction> cost(bv::slam::makeEpipolarCostFunction(monitor, false));
    ASSERT_EQ(cost->num_residuals(), 300);
    const double zero[4] = {0, 0, 0, 0};
    const double* blocks[3] = {zero, zero, rotation};
    std::vector<double> viaJets(300), jacobian(300 * 3);
    // Ceres skips the derivatives of a block whose pointer is null. Asking for the rotation block
    // alone is enough to make the cost function evaluate with derivatives, and it needs 300 rows
    // of 3.
    double* jacobians[3] = {nullptr, nullptr, jacobian.data()};
    ASSERT_TRUE(cost->Evaluate(blocks, viaJets.data(), jacobians));
    for (size_t i = 0; i < direct.size(); ++i)
        ASSERT_NEAR(viaJets[i], direct[i], 1e-12) << i;

    double intrinsicsA[4] = {0, 0, 0, 0}, intrinsicsB[4] = {0, 0, 0, 0}, correction[3] = {0, 0, 0};
    ceres::Problem problem;
    // The problem takes ownership of this cost function by default, unlike the one above, which
    // the test holds itself.
    problem.AddResidualBlock(bv::slam::makeEpipolarCostFunction(monitor, true), nullptr, intrinsicsA,
                             intrinsicsB, correction);
    // With both intrinsics blocks fixed, the three rotation values are the only unknowns, so the
    // error cannot be absorbed by focal length or principal point.
    problem.SetParameterBlockConstant(intrinsicsA);
    problem.SetParameterBlockConstant(intrinsicsB);
    ceres::Solver::Options options;
    options.max_num_iterations = 50;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable());

    // The correction undoes the error: corrected = correction · stored = truth.
    const Eigen::Vector3d v(correction[0], correction[1], correction[2]);
    // The length of the vector is the angle and its direction the axis. Multiplied by `error` it
    // should give nearly the identity; without any correction the remaining angle would be 0.5
    // degrees.
    const Eigen::Matrix3d corrected = Eigen::AngleAxisd(v.norm(), v.normalized()).toRotationMatrix() * error;
    const double residualDegrees = Eigen::AngleAxisd(corrected).angle() / kDegree;
    EXPECT_LT(residualDegrees, 0.01);
    EXPECT_GT(v.norm() / kDegree, 0.45);
}

} // namespace
