// A pose-graph run (request mode 4) ends where the same graph solved as a textbook Ceres problem
// ends: automatic-differentiation edges on (quaternion, translation) blocks, solved to convergence.
// The arc of keyframes carries a drift along x that one loop constraint closes.

#include "local_ba_fixture.h"

#include "slam/records/LoopConstraint.h"
#include "slam/window/LocalBaDriver.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// The edge weights of the pose graph: 1/σ of its rotation and translation residuals, for edges
// measured from the poses and for loop edges.
constexpr double kPoseRotationWeight = 10.0;
constexpr double kPoseTranslationWeight = 33.3;
constexpr double kLoopRotationWeight = 100.0;
constexpr double kLoopTranslationWeight = 333.3;
// Enough iterations for the plain problem to stop on its function tolerance.
constexpr int kPlainIterations = 100;

// Error (2·vec(q_m⁻¹·q_ab), t_ab − t_m), weighted, of two camera-from-world blocks.
struct TextbookEdge {
    Eigen::Quaterniond rotation;
    Eigen::Vector3d translation;
    double rotationWeight;
    double translationWeight;

    template <typename T>
    bool operator()(const T* qa, const T* ta, const T* qb, const T* tb, T* r) const
    {
        const Eigen::Quaternion<T> a(qa[3], qa[0], qa[1], qa[2]), b(qb[3], qb[0], qb[1], qb[2]);
        const Eigen::Matrix<T, 3, 1> pa(ta[0], ta[1], ta[2]), pb(tb[0], tb[1], tb[2]);
        const Eigen::Quaternion<T> qab = b * a.conjugate();
        const Eigen::Matrix<T, 3, 1> tab = pb - qab * pa;
        const Eigen::Quaternion<T> error = rotation.template cast<T>().conjugate() * qab;
        for (int i = 0; i < 3; ++i) {
            r[i] = T(2.0 * rotationWeight) * error.vec()[i];
            r[3 + i] = T(translationWeight) * (tab[i] - T(translation[i]));
        }
        return true;
    }
};

Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            r(a, b) = pose.r(a, b);
    return r;
}

Eigen::Vector3d centreOf(const Pose3d& pose)
{
    return Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

struct Case {
    const char* name;
    int keyframes;
    double drift;     // metres along x at the end of the arc
    double centreGap; // largest allowed camera-centre distance to the plain solution, metres
    double angleGap;  // largest allowed rotation between them, radians
};

class PoseGraphAgainstPlainSolve : public ::testing::TestWithParam<Case>
{
protected:
    Pose3d drifted(int i) const
    {
        const Case& c = GetParam();
        Pose3d pose = localba::arcPose(i);
        pose.m[9] += c.drift * i / double(c.keyframes - 1);
        return pose;
    }

    // The plain problem from the drifted poses: edges between neighbours from their poses, the
    // loop (1, last) from the truth, frame 1 held, frame 0 left out (it has no pose node).
    void solvePlain()
    {
        const int n = GetParam().keyframes;
        q.resize(size_t(n));
        t.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            const Pose3d inverse = drifted(i).inversed();
            q[size_t(i)] = Eigen::Quaterniond(rotationOf(inverse));
            t[size_t(i)] = centreOf(inverse);
        }
        ceres::Problem problem;
        const auto edge = [&](int a, int b, const Eigen::Quaterniond& qm, const Eigen::Vector3d& tm,
                              double rw, double tw) {
            problem.AddResidualBlock(
                new ceres::AutoDiffCostFunction<TextbookEdge, 6, 4, 3, 4, 3>(
                    new TextbookEdge{qm, tm, rw, tw}),
                nullptr, q[size_t(a)].coeffs().data(), t[size_t(a)].data(),
                q[size_t(b)].coeffs().data(), t[size_t(b)].data());
        };
        for (int i = 2; i < n; ++i) {
            const Eigen::Quaterniond qab = q[size_t(i)] * q[size_t(i - 1)].conjugate();
            edge(i - 1, i, qab, t[size_t(i)] - qab * t[size_t(i - 1)], kPoseRotationWeight,
                 kPoseTranslationWeight);
        }
        const Pose3d first = localba::arcPose(1).inversed();
        const Pose3d relative = localba::arcPose(n - 1).inversed() * first.inversed();
        edge(1, n - 1, Eigen::Quaterniond(rotationOf(relative)), centreOf(relative),
             kLoopRotationWeight, kLoopTranslationWeight);
        auto* manifold = new ceres::EigenQuaternionManifold(); // the problem owns it
        for (int i = 1; i < n; ++i)
            problem.SetManifold(q[size_t(i)].coeffs().data(), manifold);
        problem.SetParameterBlockConstant(q[1].coeffs().data());
        problem.SetParameterBlockConstant(t[1].data());
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
        options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
        options.max_num_iterations = kPlainIterations;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        ASSERT_EQ(summary.termination_type, ceres::CONVERGENCE);
    }

    // The largest camera-centre distance and rotation angle between the given poses of frames
    // 1 … n − 1 and the plain solution.
    void gaps(const std::vector<Pose3d>& poses, double& centre, double& angle) const
    {
        centre = angle = 0.0;
        for (size_t i = 1; i < poses.size(); ++i) {
            const Eigen::Quaterniond qi = q[i].normalized();
            const Eigen::Vector3d plainCentre = -(qi.conjugate() * t[i]);
            centre = std::max(centre, (plainCentre - centreOf(poses[i])).norm());
            angle = std::max(angle,
                             Eigen::AngleAxisd(qi * Eigen::Quaterniond(rotationOf(poses[i]))).angle());
        }
    }

    std::vector<Eigen::Quaterniond> q;
    std::vector<Eigen::Vector3d> t;
};

TEST_P(PoseGraphAgainstPlainSolve, RunEndsAtThePlainSolution)
{
    const Case& c = GetParam();
    bv::SparseConfig config;
    localba::WindowWorld window(c.keyframes, config);
    for (int i = 0; i < c.keyframes; ++i)
        window.world.observationIndex.table(0).addFrame(
            localba::frameId(localba::WindowWorld::kSession, uint64_t(i)));
    window.frame(1)->poseGraphFixed = true;
    auto loop = std::make_shared<bv::slam::LoopConstraint>();
    loop->frameA = localba::frameId(localba::WindowWorld::kSession, 1);
    loop->frameB = localba::frameId(localba::WindowWorld::kSession, uint64_t(c.keyframes - 1));
    loop->relative = bv::Sim3<double>::fromPose3d(localba::arcPose(1).inversed() *
                                                  localba::arcPose(c.keyframes - 1));
    window.world.pendingLoopConstraints.assign(1, loop);
    std::vector<Pose3d> before;
    for (int i = 0; i < c.keyframes; ++i) {
        window.frame(uint64_t(i))->setPose(drifted(i));
        before.push_back(drifted(i));
    }
    ASSERT_NO_FATAL_FAILURE(solvePlain());

    // The drift is far from the solution to begin with, so closeness after the run is the run's.
    double centre = 0.0, angle = 0.0;
    gaps(before, centre, angle);
    ASSERT_GT(centre, 50.0 * c.centreGap);

    ASSERT_TRUE(bv::slam::runLocalBundleAdjustment(config, window.world,
                                                   bv::slam::kLocalBaPoseGraph,
                                                   bv::slam::FrameId(), NAN));
    std::vector<Pose3d> after;
    for (int i = 0; i < c.keyframes; ++i)
        after.push_back(window.frame(uint64_t(i))->pose);
    gaps(after, centre, angle);
    EXPECT_LT(centre, c.centreGap);
    EXPECT_LT(angle, c.angleGap);
}

// Both stop on a function tolerance, which leaves the 40-keyframe loop 1.6e-5 m and 1.4e-5 rad from
// the plain solution (measured); the 400-keyframe one is the
// benchmark's, where the run stops on its iteration limits a little short of the optimum (0.8 mm
// and 1.3e-4 rad measured).
INSTANTIATE_TEST_SUITE_P(Loops, PoseGraphAgainstPlainSolve,
                         ::testing::Values(Case{"short", 40, 0.5, 5e-5, 5e-5},
                                           Case{"long", 400, 0.5, 1e-3, 2e-4}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
