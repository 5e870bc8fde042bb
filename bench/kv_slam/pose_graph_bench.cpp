// A pose-graph run (request mode 4) over a 400-keyframe chain with half a metre of drift closed by
// one loop constraint, beside the same graph as a plain Ceres problem with automatic-
// differentiation edges on (quaternion, translation) blocks and the same iteration budget. The run's
// counters say how far its keyframes end from the plain problem's solution.
#include "local_ba_fixture.h"

#include "slam/records/LoopConstraint.h"
#include "slam/window/LocalBaDriver.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/rotation.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kKeyframes = 400;
constexpr double kDrift = 0.5;
constexpr int kIterations = 15; // the two rounds of a run: 5 + 10

Pose3d drifted(int i)
{
    Pose3d pose = localba::arcPose(i);
    pose.m[9] += kDrift * i / double(kKeyframes - 1);
    return pose;
}

// The textbook edge: Eigen quaternions, error (2·vec(q_m⁻¹·q_ab), t_ab − t_m), weighted.
struct PlainEdge {
    Eigen::Quaterniond rotation;
    Eigen::Vector3d translation;
    double rotationWeight;
    double translationWeight;

    template <typename T>
    bool operator()(const T* qa, const T* ta, const T* qb, const T* tb, T* r) const
    {
        const Eigen::Quaternion<T> a(qa[3], qa[0], qa[1], qa[2]), b(qb[3], qb[0], qb[1], qb[2]);
        const Eigen::Matrix<T, 3, 1> pa(ta[0], ta[1], ta[2]), pb(tb[0], tb[1], tb[2]);
        const Eigen::Quaternion<T> aInverse = a.conjugate();
        const Eigen::Quaternion<T> qab = b * aInverse;
        const Eigen::Matrix<T, 3, 1> tab = pb - qab * pa;
        const Eigen::Quaternion<T> error = rotation.template cast<T>().conjugate() * qab;
        for (int i = 0; i < 3; ++i) {
            r[i] = T(2.0 * rotationWeight) * error.vec()[i];
            r[3 + i] = T(translationWeight) * (tab[i] - T(translation[i]));
        }
        return true;
    }
};

// The plain problem's solution: camera-from-world rotations and translations per keyframe.
struct PlainSolution {
    std::vector<Eigen::Quaterniond> q;
    std::vector<Eigen::Vector3d> t;
    double finalCost = 0.0;
};

// From the poses to the solved problem, building included.
PlainSolution solvePlain()
{
    PlainSolution s;
    std::vector<Eigen::Quaterniond>& q = s.q;
    std::vector<Eigen::Vector3d>& t = s.t;
    q.resize(kKeyframes);
    t.resize(kKeyframes);
    for (int i = 0; i < kKeyframes; ++i) {
        const Pose3d inverse = drifted(i).inversed();
        Eigen::Matrix3d r;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                r(a, b) = inverse.r(a, b);
        q[size_t(i)] = Eigen::Quaterniond(r);
        t[size_t(i)] = Eigen::Vector3d(inverse.m[9], inverse.m[10], inverse.m[11]);
    }
    ceres::Problem problem;
    auto* manifold = new ceres::EigenQuaternionManifold();
    const auto edge = [&](int a, int b, const Eigen::Quaterniond& qm, const Eigen::Vector3d& tm,
                          double rw, double tw) {
        auto* cost = new ceres::AutoDiffCostFunction<PlainEdge, 6, 4, 3, 4, 3>(
            new PlainEdge{qm, tm, rw, tw});
        problem.AddResidualBlock(cost, nullptr, q[size_t(a)].coeffs().data(), t[size_t(a)].data(),
                                 q[size_t(b)].coeffs().data(), t[size_t(b)].data());
    };
    for (int i = 2; i < kKeyframes; ++i) {
        const Eigen::Quaterniond qab = q[size_t(i)] * q[size_t(i - 1)].conjugate();
        edge(i - 1, i, qab, t[size_t(i)] - qab * t[size_t(i - 1)], 10.0, 33.3);
    }
    const Pose3d a = localba::arcPose(1).inversed();
    const Pose3d b = localba::arcPose(kKeyframes - 1).inversed();
    const Pose3d relative = b * a.inversed();
    Eigen::Matrix3d r;
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
            r(x, y) = relative.r(x, y);
    edge(1, kKeyframes - 1, Eigen::Quaterniond(r),
         Eigen::Vector3d(relative.m[9], relative.m[10], relative.m[11]), 100.0, 333.3);
    for (int i = 1; i < kKeyframes; ++i)
        problem.SetManifold(q[size_t(i)].coeffs().data(), manifold);
    problem.SetParameterBlockConstant(q[1].coeffs().data());
    problem.SetParameterBlockConstant(t[1].data());
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    options.max_num_iterations = kIterations;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    s.finalCost = summary.final_cost;
    return s;
}

// The World is built once, as a tracker's lives: building one starts its queues and pools, and a
// thread that has just waited for them to start is placed afresh by the scheduler, which on a
// shared machine costs the clocked run more than the run itself (plain Ceres clocked after the
// same set-up shows the same loss). Each pass restores the drifted poses and the pending loop.
void BM_PoseGraphRun(benchmark::State& state)
{
    bv::SparseConfig config;
    localba::WindowWorld window(kKeyframes, config);
    for (int i = 0; i < kKeyframes; ++i)
        window.world.observationIndex.table(0).addFrame(
            localba::frameId(localba::WindowWorld::kSession, uint64_t(i)));
    window.frame(1)->poseGraphFixed = true;
    auto loop = std::make_shared<bv::slam::LoopConstraint>();
    loop->frameA = localba::frameId(localba::WindowWorld::kSession, 1);
    loop->frameB = localba::frameId(localba::WindowWorld::kSession, kKeyframes - 1);
    loop->relative = bv::Sim3<double>::fromPose3d(localba::arcPose(1).inversed() *
                                                  localba::arcPose(kKeyframes - 1));
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kKeyframes; ++i)
            window.frame(uint64_t(i))->setPose(drifted(i));
        window.world.acceptedLoopConstraints.clear();
        window.world.pendingLoopConstraints.assign(1, loop);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bv::slam::runLocalBundleAdjustment(
            config, window.world, bv::slam::kLocalBaPoseGraph, bv::slam::FrameId(), NAN));
    }
    // How far the run's keyframes end from the plain problem's solution: the largest distance of
    // the camera centres (metres) and the largest rotation angle between them (radians).
    const PlainSolution plain = solvePlain();
    double centreGap = 0.0, angleGap = 0.0;
    for (int i = 1; i < kKeyframes; ++i) {
        const Pose3d& pose = window.frame(uint64_t(i))->pose;
        const Eigen::Quaterniond qi = plain.q[size_t(i)].normalized();
        const Eigen::Vector3d centre = -(qi.conjugate() * plain.t[size_t(i)]);
        Eigen::Matrix3d r;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                r(a, b) = pose.r(a, b);
        centreGap = std::max(centreGap, (centre - Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11])).norm());
        angleGap = std::max(angleGap, Eigen::AngleAxisd(qi * Eigen::Quaterniond(r)).angle());
    }
    state.counters["centre_gap_m"] = centreGap;
    state.counters["angle_gap_rad"] = angleGap;
}
BENCHMARK(BM_PoseGraphRun)->Unit(benchmark::kMillisecond);

void BM_PlainCeresPoseGraph(benchmark::State& state)
{
    for (auto _ : state) {
        const PlainSolution solution = solvePlain();
        benchmark::DoNotOptimize(solution.finalCost);
    }
}
BENCHMARK(BM_PlainCeresPoseGraph)->Unit(benchmark::kMillisecond);

} // namespace
