#include "alignment_scene.h"

#include "evaluation/AlignmentResiduals.h"
#include "slam/geometry/PoseIncrements.h"

#include <ceres/autodiff_manifold.h>
#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cmath>
#include <random>
#include <string>

// Real trajectory shapes: a motion-capture ground truth aligned with a copy of itself under a
// random world transform, device transform and clock offset, with 1 mm of noise on the copy's
// positions. The time-offset residuals' problem, started a few degrees, centimetres and
// milliseconds away, recovers all three.

namespace {

using namespace alignment_test;

double angleBetween(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle();
}

Eigen::Isometry3d isometryOfBlock(const std::array<double, 7>& block)
{
    bv::Se3Pose<double> pose;
    for (int i = 0; i < 7; ++i)
        pose.values[i] = block[i];
    return isometryOf(pose);
}

struct Stretch {
    std::string folder;
    // Largest errors accepted: metres, degrees, seconds.
    double translation, angle, clock;
};

// The transforms are separable only through the variety of the stretch's rotations: the 8 s
// stretch turns by at most 48° about few axes, so 1 mm of noise leaves a world and device
// rotation error of about 0.03° (the two compensate each other); the 3 s stretch turns by 82°.
const Stretch kStretches[] = {
    {"tum_fr1_rpy", 3e-3, 0.05, 1e-4},
    {"tum_fr1_rpy_fast", 1e-3, 0.01, 1e-4},
};

class TumTimeOffsetRecovery : public ::testing::TestWithParam<Stretch> {};

TEST_P(TumTimeOffsetRecovery, RecoversWorldDeviceAndClockOffset)
{
    const Stretch& stretch = GetParam();
    const std::string path = std::string(MARAVEL_SHARED_DATA) + "/" + stretch.folder +
                             "/rgbd_dataset_freiburg1_rpy/groundtruth.txt";
    bv::PoseTrajectory trajectory0;
    std::string error;
    if (!readTrajectoryTextFile(trajectory0, TrajectoryFormat::QuaternionSpace, path, &error))
        GTEST_SKIP() << "no ground truth: " << error;
    ASSERT_GT(trajectory0.size(), 300u);

    std::mt19937 random(7 + stretch.folder.size());
    std::normal_distribution<double> normal;
    const auto randomAxis = [&] {
        return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
    };
    const TruthBlocks truth = {
        isometryOf(30 * kDegree, randomAxis(), 1.0 * randomAxis()),
        isometryOf(10 * kDegree, randomAxis(), 0.05 * randomAxis()), 1.0, 0.0371};
    // The copy is sampled midway between the samples of the original: queried at the true
    // offset, the lookup blends two noisy samples equally, so the noise does not pull the offset
    // towards the sample times (where no blending would leave more noise to fit).
    bv::PoseTrajectory midway;
    for (std::size_t i = 0; i + 1 < trajectory0.size(); ++i) {
        StampedPose s;
        s.timestamp = 0.5 * (trajectory0[i].timestamp + trajectory0[i + 1].timestamp);
        Eigen::Matrix4d m;
        ASSERT_TRUE(bv::poseAtTime(trajectory0, s.timestamp, std::nan(""), m));
        Eigen::Isometry3d pose;
        pose.matrix() = m;
        s.pose = pose3fOf(pose);
        midway.push_back(s);
    }
    bv::PoseTrajectory trajectory1 = coupledTrajectory(midway, truth);
    trajectory0.erase(trajectory0.begin());
    trajectory0.pop_back();
    std::normal_distribution<double> millimetre(0.0, 1e-3);
    for (StampedPose& s : trajectory1)
        for (int i = 0; i < 3; ++i)
            s.pose.m[9 + i] += float(millimetre(random));

    // Starting values: 3° and 3 cm away for both transforms, 4 ms for the clock.
    std::array<double, 7> world =
        blockOf(truth.world1FromWorld0 * isometryOf(3 * kDegree, randomAxis(), 0.03 * randomAxis()));
    std::array<double, 7> device =
        blockOf(truth.device0FromDevice1 * isometryOf(3 * kDegree, randomAxis(), 0.03 * randomAxis()));
    double offset = truth.time1FromTime0 + 0.004;
    double scale = 1.0;

    ceres::AutoDiffManifold<bv::LocalParamSe3, 7, 6> se3;
    ceres::Problem::Options problemOptions;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    const double maxTimeGap = 0.05;
    for (const StampedPose& sample : trajectory0)
        problem.AddResidualBlock(bv::AlignedPosesTimeOffsetCost::create(trajectory1, sample,
                                                                         maxTimeGap, false, false),
                                 nullptr, world.data(), device.data(), &offset, &scale);
    problem.SetManifold(world.data(), &se3);
    problem.SetManifold(device.data(), &se3);
    // The ground truth is rotation-dominated: the scale is held at its true value.
    problem.SetParameterBlockConstant(&scale);

    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = 100;
    options.num_threads = 1;
    options.function_tolerance = 1e-14;
    options.gradient_tolerance = 1e-16;
    options.parameter_tolerance = 1e-14;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();

    const Eigen::Isometry3d worldEstimate = isometryOfBlock(world);
    const Eigen::Isometry3d deviceEstimate = isometryOfBlock(device);
    EXPECT_LT((worldEstimate.translation() - truth.world1FromWorld0.translation()).norm(),
              stretch.translation);
    EXPECT_LT((deviceEstimate.translation() - truth.device0FromDevice1.translation()).norm(),
              stretch.translation);
    EXPECT_LT(angleBetween(worldEstimate, truth.world1FromWorld0), stretch.angle * kDegree);
    EXPECT_LT(angleBetween(deviceEstimate, truth.device0FromDevice1), stretch.angle * kDegree);
    EXPECT_LT(std::abs(offset - truth.time1FromTime0), stretch.clock);
    std::printf("%s: world %.3f mm %.5f deg, device %.3f mm %.5f deg, clock %.4f ms, %d iterations\n",
                stretch.folder.c_str(),
                1e3 * (worldEstimate.translation() - truth.world1FromWorld0.translation()).norm(),
                angleBetween(worldEstimate, truth.world1FromWorld0) / kDegree,
                1e3 * (deviceEstimate.translation() - truth.device0FromDevice1.translation()).norm(),
                angleBetween(deviceEstimate, truth.device0FromDevice1) / kDegree,
                1e3 * std::abs(offset - truth.time1FromTime0), int(summary.iterations.size()));
}

INSTANTIATE_TEST_SUITE_P(Stretches, TumTimeOffsetRecovery, ::testing::ValuesIn(kStretches),
                         [](const ::testing::TestParamInfo<Stretch>& info) {
                             return info.param.folder;
                         });

} // namespace
