// A pose-graph run (request mode 4) over a 400-keyframe chain with half a metre of drift closed by
// one loop constraint, beside the same graph as a plain Ceres problem with automatic-
// differentiation edges on (quaternion, translation) blocks and the same iteration budget.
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

void BM_PoseGraphRun(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        bv::SparseConfig config;
        auto window = std::make_unique<localba::WindowWorld>(kKeyframes, config);
        for (int i = 0; i < kKeyframes; ++i) {
            window->world.observationIndex.table(0).addFrame(
                localba::frameId(localba::WindowWorld::kSession, uint64_t(i)));
            window->frame(uint64_t(i))->setPose(drifted(i));
        }
        window->frame(1)->poseGraphFixed = true;
        auto loop = std::make_shared<bv::slam::LoopConstraint>();
        loop->frameA = localba::frameId(localba::WindowWorld::kSession, 1);
        loop->frameB = localba::frameId(localba::WindowWorld::kSession, kKeyframes - 1);
        loop->relative = bv::Sim3<double>::fromPose3d(localba::arcPose(1).inversed() *
                                                      localba::arcPose(kKeyframes - 1));
        window->world.pendingLoopConstraints.push_back(loop);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bv::slam::runLocalBundleAdjustment(
            config, window->world, bv::slam::kLocalBaPoseGraph, bv::slam::FrameId(), NAN));
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PoseGraphRun)->Unit(benchmark::kMillisecond);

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

// Clocked as the run is: from the poses to the solved problem, building included.
void BM_PlainCeresPoseGraph(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<Eigen::Quaterniond> q(kKeyframes);
        std::vector<Eigen::Vector3d> t(kKeyframes);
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
            problem.AddResidualBlock(cost, nullptr, q[size_t(a)].coeffs().data(),
                                     t[size_t(a)].data(), q[size_t(b)].coeffs().data(),
                                     t[size_t(b)].data());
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
        benchmark::DoNotOptimize(summary.final_cost);
    }
}
BENCHMARK(BM_PlainCeresPoseGraph)->Unit(benchmark::kMillisecond);

} // namespace
