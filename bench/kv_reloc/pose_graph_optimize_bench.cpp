// PoseGraph::optimize on a drifted loop of 100 and 300 keyframes closed by one loop edge, beside
// the same graph as a plain Ceres problem: (quaternion, translation) blocks on Ceres's quaternion
// manifold, automatic-differentiation edges with the same error, the same dense solver and
// iteration limit. Both are clocked from building the problem to writing the poses back.
#include "pose_graph_fixture.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using posegraphtest::poseOf;

namespace {

// Two solvers are timed on the same drifted circle of keyframes. makeLoop yields drifted starting
// poses and the relative poses of the undrifted circle; PoseGraph::optimize and a hand-built Ceres
// problem both work from these. Each iteration restores the drifted start with the clock stopped,
// because the poses are overwritten by the solve and the next run would otherwise begin from its
// result.
constexpr double kRadius = 3.0; // metres
constexpr double kDrift = 0.5;  // metres at the end of the loop
constexpr int kIterations = PoseGraph::kOptimizationIterations;

struct Loop {
    std::vector<Pose3f> start;
    std::vector<Pose3f> relative; // i → i + 1, then the loop edge last → 0
};

// The drift grows linearly along the unit direction (0.6, 0, 0.8) and leaves rotations alone:
// keyframe 0 has none, the last is off by (0.3, 0, 0.4), or 0.5 m. With 100 keyframes each
// consecutive edge starts about 5 mm off (0.5 / 99) and the closing edge the whole 0.5 m. At least
// two keyframes are needed, since the drift divides by keyframes - 1.
Loop makeLoop(int keyframes)
{
    Loop loop;
    std::vector<Eigen::Isometry3d> truth;
    for (int i = 0; i < keyframes; ++i) {
        const double a = 2 * M_PI * i / keyframes;
        Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
        p.linear() = Eigen::AngleAxisd(-a, Eigen::Vector3d::UnitY()).toRotationMatrix();
        p.translation() = Eigen::Vector3d(kRadius * std::cos(a), 0, kRadius * std::sin(a));
        truth.push_back(p);
        Eigen::Isometry3d drifted = p;
        drifted.translation() += Eigen::Vector3d(0.6, 0, 0.8) * kDrift * i / (keyframes - 1);
        loop.start.push_back(poseOf(drifted));
    }
    for (int i = 0; i + 1 < keyframes; ++i)
        loop.relative.push_back(poseOf(truth[size_t(i)].inverse() * truth[size_t(i + 1)]));
    loop.relative.push_back(poseOf(truth.back().inverse() * truth.front()));
    return loop;
}

void BM_PoseGraphOptimize(benchmark::State& state)
{
    const int n = int(state.range(0));
    const Loop loop = makeLoop(n);
    PoseGraph graph;
    for (int i = 0; i < n; ++i)
        graph.addNode(graph.addKeyframe()->index);
    const auto& k = graph.keyframes();
    // The target index wraps for the last i: with n = 100, i = 99 joins keyframe 99 to 0 as the
    // loop closure and takes relative[99], the entry makeLoop appended last.
    for (int i = 0; i < n; ++i)
        graph.addEdge(i + 1 < n ? PoseGraph::kConsecutiveEdge : PoseGraph::kLoopClosureEdge,
                      *k[size_t(i)], *k[size_t((i + 1) % n)], loop.relative[size_t(i)], 0);
    // The optimiser's per-iteration report goes to the log; keep it off the console.
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < n; ++i)
            k[size_t(i)]->pose = loop.start[size_t(i)];
        state.ResumeTiming();
        benchmark::DoNotOptimize(graph.optimize());
    }
}
BENCHMARK(BM_PoseGraphOptimize)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

// The relative-pose error of the graph's edges: translation and vector part (w >= 0) of
// Z⁻¹ · A⁻¹ · B.
struct PlainRelativePose {
    Eigen::Quaterniond zInverse;
    Eigen::Vector3d z;

    template <typename T>
    bool operator()(const T* qa, const T* ta, const T* qb, const T* tb, T* r) const
    {
        const Eigen::Map<const Eigen::Quaternion<T>> a(qa), b(qb);
        const Eigen::Map<const Eigen::Matrix<T, 3, 1>> pa(ta), pb(tb);
        const Eigen::Quaternion<T> zi = zInverse.template cast<T>();
        const Eigen::Quaternion<T> q = zi * (a.conjugate() * b);
        // z is stored uninverted: subtracting it before rotating by zInverse gives the translation
        // of the whole product without composing poses.
        const Eigen::Matrix<T, 3, 1> t = zi * (a.conjugate() * (pb - pa) - z.template cast<T>());
        // q and -q are the same rotation, so flipping to w >= 0 gives both the same residual.
        const T sign = q.w() < T(0) ? T(-1) : T(1);
        for (int i = 0; i < 3; ++i) {
            r[i] = t[i];
            r[3 + i] = sign * q.vec()[i];
        }
        return true;
    }
};

Eigen::Quaterniond quaternionOf(const Pose3f& p)
{
    Eigen::Matrix3d r;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            r(a, b) = p.r(a, b);
    // The matrix comes from rounded floats, and conjugate() equals the inverse only for a unit
    // quaternion, hence the normalisation.
    return Eigen::Quaterniond(r).normalized();
}

void BM_PlainCeresPoseGraph(benchmark::State& state)
{
    const int n = int(state.range(0));
    const Loop loop = makeLoop(n);
    std::vector<Pose3f> poses(loop.start);
    for (auto _ : state) {
        state.PauseTiming();
        poses = loop.start;
        state.ResumeTiming();
        // Ceres keeps raw pointers into these vectors, so they get their full size here and must
        // not grow while the problem lives.
        std::vector<Eigen::Quaterniond> q(static_cast<size_t>(n));
        std::vector<Eigen::Vector3d> t(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            q[size_t(i)] = quaternionOf(poses[size_t(i)]);
            t[size_t(i)] = Eigen::Vector3d(poses[size_t(i)].m[9], poses[size_t(i)].m[10],
                                           poses[size_t(i)].m[11]);
        }
        ceres::Problem problem;
        for (int i = 0; i < n; ++i) {
            const Pose3f& z = loop.relative[size_t(i)];
            // The sizes are 6 residuals, then quaternion and translation of A and of B, in the
            // order of the functor's arguments. The problem owns the cost, which owns the functor.
            auto* cost = new ceres::AutoDiffCostFunction<PlainRelativePose, 6, 4, 3, 4, 3>(
                new PlainRelativePose{quaternionOf(z).conjugate(),
                                      Eigen::Vector3d(z.m[9], z.m[10], z.m[11])});
            const size_t a = size_t(i), b = size_t((i + 1) % n);
            problem.AddResidualBlock(cost, nullptr, q[a].coeffs().data(), t[a].data(),
                                     q[b].coeffs().data(), t[b].data());
        }
        // This must follow the residual blocks, since a manifold can only be set on a block the
        // problem already knows. It keeps each quaternion at unit length.
        for (int i = 0; i < n; ++i)
            problem.SetManifold(q[size_t(i)].coeffs().data(), new ceres::EigenQuaternionManifold);
        // Relative edges fix the poses only up to a common rigid motion; holding keyframe 0
        // removes that freedom, so the write-back below starts at 1.
        problem.SetParameterBlockConstant(q[0].coeffs().data());
        problem.SetParameterBlockConstant(t[0].data());
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
        options.max_num_iterations = kIterations;
        options.num_threads = 1;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        for (int i = 1; i < n; ++i) {
            const Eigen::Matrix3d r = q[size_t(i)].toRotationMatrix();
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    poses[size_t(i)].r(a, b) = float(r(a, b));
            for (int a = 0; a < 3; ++a)
                poses[size_t(i)].m[9 + a] = float(t[size_t(i)][a]);
        }
        benchmark::DoNotOptimize(poses.data());
    }
}
BENCHMARK(BM_PlainCeresPoseGraph)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

} // namespace
