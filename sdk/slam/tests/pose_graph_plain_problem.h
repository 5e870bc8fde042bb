#pragma once

// The pose-graph tests' and benchmark's loop: the arc of keyframes of the local-BA window World
// with a drift along x that one loop constraint (frame 1 to the last frame, from the truth)
// closes, and the same graph as a textbook Ceres problem with automatic-differentiation edges on
// (quaternion, translation) blocks, to compare a pose-graph run with.

#include "local_ba_fixture.h"
#include "pose_optimizer_scene.h"

#include "slam/records/LoopConstraint.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <memory>
#include <vector>

namespace posegraph {

// The edge weights of the pose graph: 1/σ of its rotation and translation residuals, for edges
// measured from the poses and for loop edges.
constexpr double kPoseRotationWeight = 10.0;
constexpr double kPoseTranslationWeight = 33.3;
constexpr double kLoopRotationWeight = 100.0;
constexpr double kLoopTranslationWeight = 333.3;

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

using pose_scene::rotationOf;
using pose_scene::translationOf;

// The drifted loop: `keyframes` poses of the arc, the last `drift` metres off along x.
struct Loop {
    int keyframes;
    double drift;

    Pose3d drifted(int i) const
    {
        Pose3d pose = localba::arcPose(i);
        pose.m[9] += drift * i / double(keyframes - 1);
        return pose;
    }

    // The loop constraint from frame 1 to the last frame, measured on the undrifted arc.
    std::shared_ptr<bv::slam::LoopConstraint> closingConstraint() const
    {
        auto loop = std::make_shared<bv::slam::LoopConstraint>();
        loop->frameA = localba::frameId(localba::WindowWorld::kSession, 1);
        loop->frameB = localba::frameId(localba::WindowWorld::kSession, uint64_t(keyframes - 1));
        loop->relative = bv::Sim3<double>::fromPose3d(localba::arcPose(1).inversed() *
                                                      localba::arcPose(keyframes - 1));
        return loop;
    }

    // A window World over the loop's keyframes ready for a pose-graph run but for its poses and
    // pending constraint: every frame in covisibility table 0, frame 1 held by the pose graph.
    void prepare(localba::WindowWorld& window) const
    {
        for (int i = 0; i < keyframes; ++i)
            window.world.observationIndex.table(0).addFrame(
                localba::frameId(localba::WindowWorld::kSession, uint64_t(i)));
        window.frame(1)->poseGraphFixed = true;
    }

    // Drifted poses on every frame and the closing constraint as the only pending one.
    void reset(localba::WindowWorld& window,
               const std::shared_ptr<bv::slam::LoopConstraint>& constraint) const
    {
        for (int i = 0; i < keyframes; ++i)
            window.frame(uint64_t(i))->setPose(drifted(i));
        window.world.acceptedLoopConstraints.clear();
        window.world.pendingLoopConstraints.assign(1, constraint);
    }
};

// The plain problem's solution: camera-from-world rotations and translations per keyframe.
struct PlainSolution {
    std::vector<Eigen::Quaterniond> q;
    std::vector<Eigen::Vector3d> t;
    ceres::Solver::Summary summary;

    // The largest camera-centre distance (metres) and rotation angle (radians) between the
    // given world-from-camera poses of frames 1 … n − 1 and the solution.
    void gaps(const std::vector<Pose3d>& poses, double& centre, double& angle) const
    {
        centre = angle = 0.0;
        for (size_t i = 1; i < poses.size(); ++i) {
            const Eigen::Quaterniond qi = q[i].normalized();
            const Eigen::Vector3d plainCentre = -(qi.conjugate() * t[i]);
            centre = std::max(centre, (plainCentre - translationOf(poses[i])).norm());
            angle = std::max(angle,
                             Eigen::AngleAxisd(qi * Eigen::Quaterniond(rotationOf(poses[i]))).angle());
        }
    }
};

// From the drifted poses to the solved plain problem, building included: edges between
// neighbours from their poses, the loop (1, last) from the truth, frame 1 held, frame 0 left out
// (it has no pose node in the run).
inline PlainSolution solvePlain(const Loop& loop, int maxIterations)
{
    const int n = loop.keyframes;
    PlainSolution s;
    std::vector<Eigen::Quaterniond>& q = s.q;
    std::vector<Eigen::Vector3d>& t = s.t;
    q.resize(size_t(n));
    t.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const Pose3d inverse = loop.drifted(i).inversed();
        q[size_t(i)] = Eigen::Quaterniond(rotationOf(inverse));
        t[size_t(i)] = translationOf(inverse);
    }
    ceres::Problem problem;
    const auto edge = [&](int a, int b, const Eigen::Quaterniond& qm, const Eigen::Vector3d& tm,
                          double rw, double tw) {
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<TextbookEdge, 6, 4, 3, 4, 3>(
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
    edge(1, n - 1, Eigen::Quaterniond(rotationOf(relative)), translationOf(relative),
         kLoopRotationWeight, kLoopTranslationWeight);
    auto* manifold = new ceres::EigenQuaternionManifold(); // the problem owns it
    for (int i = 1; i < n; ++i)
        problem.SetManifold(q[size_t(i)].coeffs().data(), manifold);
    problem.SetParameterBlockConstant(q[1].coeffs().data());
    problem.SetParameterBlockConstant(t[1].data());
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    options.max_num_iterations = maxIterations;
    ceres::Solve(options, &problem, &s.summary);
    return s;
}

} // namespace posegraph
