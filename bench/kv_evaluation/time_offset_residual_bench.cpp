/*
 * Times how long the time-offset alignment residual and its Jacobians take to evaluate, with
 * automatic derivatives and with central differences. Both benchmarks build one cost per sample of
 * trajectory 0 from a single shared scene, outside the timed loop, and hand them to the same
 * evaluation routine. The costs therefore have to agree on the order and sizes of the parameter
 * blocks: world (7), device (7), offset (1) and scale (1).
 */
#include "evaluation/AlignmentResiduals.h"

#include <benchmark/benchmark.h>
#include <ceres/cost_function.h>
#include <ceres/numeric_diff_cost_function.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

// Residual-and-Jacobian evaluations of the time-offset alignment residual over 10,000 samples of
// a 100 Hz trajectory: the automatic derivatives against central numeric differences of the same
// functor, in one run.

namespace {

constexpr int kSamples = 10000;
constexpr double kOffset = 0.0123;

Pose3f poseAt(double s)
{
    // The constant 0.5 keeps the vector from ever having zero length, so normalising it is well
    // defined at every s.
    const Eigen::Vector3d axis = Eigen::Vector3d(std::cos(1.3 * s), std::sin(0.7 * s), 0.5).normalized();
    const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7 * std::sin(0.8 * s), axis).toRotationMatrix();
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            pose.r(row, c) = float(r(row, c));
    pose.m[9] = float(0.3 * std::sin(1.1 * s));
    pose.m[10] = float(0.2 * std::cos(0.9 * s));
    pose.m[11] = float(0.1 * std::sin(0.3 * s));
    return pose;
}

struct Scene {
    bv::PoseTrajectory trajectory0, trajectory1;
    std::array<double, 7> world = {0.1, -0.05, 0.2, 0.97, 0.5, -0.3, 0.2};
    std::array<double, 7> device = {0.02, 0.03, -0.01, 0.999, 0.03, 0.04, 0.0};
    // Starts 4 ms away from the stamp difference between the trajectories. As samples are 10 ms
    // apart, times shifted by 0.0163 s fall between samples and not on them.
    double offset = kOffset + 0.004;
    double scale = 0.9;

    Scene()
    {
        for (int i = 0; i < kSamples; ++i) {
            const double t = 10.0 + 0.01 * i;
            trajectory0.push_back({poseAt(t - 10.0), t});
            // Trajectory 1 shows the motion 2 ms further on than trajectory 0 and is stamped
            // kOffset later, so the paired poses are close but not equal.
            trajectory1.push_back({poseAt(t - 10.0 + 0.002), t + kOffset});
        }
        // Eigen's constructor takes w first, while the block stores x, y, z, w and then the
        // translation. The literals are only nearly unit length (the world one is about 0.997), so
        // they are normalised and written back in block order.
        const Eigen::Quaterniond w = Eigen::Quaterniond(world[3], world[0], world[1], world[2]).normalized();
        world = {w.x(), w.y(), w.z(), w.w(), world[4], world[5], world[6]};
        const Eigen::Quaterniond d = Eigen::Quaterniond(device[3], device[0], device[1], device[2]).normalized();
        device = {d.x(), d.y(), d.z(), d.w(), device[4], device[5], device[6]};
    }
};

const Scene& scene()
{
    static const Scene s;
    return s;
}

void evaluateAll(benchmark::State& state, const std::vector<std::unique_ptr<ceres::CostFunction>>& costs)
{
    const Scene& s = scene();
    const double* blocks[] = {s.world.data(), s.device.data(), &s.offset, &s.scale};
    double residuals[6];
    // Each Jacobian holds 6 residual rows by the block's size: 6 × 7 = 42 for the poses, 6 × 1 = 6
    // for offset and scale. No pointer is null, so Ceres is asked for all four; each cost
    // overwrites the last one's values.
    double j0[42], j1[42], j2[6], j3[6];
    double* jacobians[] = {j0, j1, j2, j3};
    for (auto _ : state) {
        for (const std::unique_ptr<ceres::CostFunction>& cost : costs)
            cost->Evaluate(blocks, residuals, jacobians);
        benchmark::DoNotOptimize(residuals);
        benchmark::DoNotOptimize(j2);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(costs.size()));
}

void BM_TimeOffsetResidualAutomatic(benchmark::State& state)
{
    const Scene& s = scene();
    std::vector<std::unique_ptr<ceres::CostFunction>> costs;
    for (const StampedPose& sample : s.trajectory0)
        costs.emplace_back(bv::AlignedPosesTimeOffsetCost::create(s.trajectory1, sample,
                                                                   std::nan(""), false, false));
    evaluateAll(state, costs);
}
BENCHMARK(BM_TimeOffsetResidualAutomatic)->Unit(benchmark::kMillisecond);

void BM_TimeOffsetResidualNumericCentral(benchmark::State& state)
{
    // Central differences call the functor twice per parameter, so 16 parameters take 32 calls on
    // top of the one for the residuals. The template sizes are the 6 residuals followed by the
    // blocks in the order evaluateAll passes them.
    const Scene& s = scene();
    using Numeric = ceres::NumericDiffCostFunction<bv::AlignedPosesTimeOffsetCost, ceres::CENTRAL,
                                                   6, 7, 7, 1, 1>;
    std::vector<std::unique_ptr<ceres::CostFunction>> costs;
    // The numeric cost function owns the functor it is given by default, so only the outer object
    // needs a smart pointer.
    for (const StampedPose& sample : s.trajectory0)
        costs.emplace_back(new Numeric(new bv::AlignedPosesTimeOffsetCost(
            s.trajectory1, sample, std::nan(""), false, false)));
    evaluateAll(state, costs);
}
BENCHMARK(BM_TimeOffsetResidualNumericCentral)->Unit(benchmark::kMillisecond);

} // namespace
