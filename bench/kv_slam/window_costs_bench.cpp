// Evaluate with Jacobians of the analytic monocular point cost against its automatic-
// differentiation twin (the same residual differentiated by ceres::Jet).
#include "slam/window/PosePointCosts.h"

#include <ceres/autodiff_cost_function.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Both benchmarks send a cost function through one shared evaluation loop with the same pose,
// point and camera, so the timings differ only by how the residuals and Jacobians are computed.
constexpr double kFx = 500.0, kFy = 500.0, kCx = 320.0, kCy = 240.0;

// Holds the observed pixel with the principal point already subtracted: 350 - 320 = 30 and 200 -
// 240 = -40. The residual then needs no centre term.
struct MonoPointTwin {
    double ou, ov;

    template <typename T>
    bool operator()(const T* pose, const T* x, T* r) const
    {
        // The pose is laid out as quaternion x, y, z, w followed by the translation. The rotation
        // below is expanded without normalising, so it expects a quaternion of unit length.
        const T qx = pose[0], qy = pose[1], qz = pose[2], qw = pose[3];
        const T one(1.0), two(2.0);
        const T p0 = (one - two * (qy * qy + qz * qz)) * x[0] + two * (qx * qy - qw * qz) * x[1] +
                     two * (qx * qz + qw * qy) * x[2] + pose[4];
        const T p1 = two * (qx * qy + qw * qz) * x[0] + (one - two * (qx * qx + qz * qz)) * x[1] +
                     two * (qy * qz - qw * qx) * x[2] + pose[5];
        const T p2 = two * (qx * qz - qw * qy) * x[0] + two * (qy * qz + qw * qx) * x[1] +
                     (one - two * (qx * qx + qy * qy)) * x[2] + pose[6];
        r[0] = kFx * p0 / p2 - ou;
        r[1] = kFy * p1 / p2 - ov;
        return true;
    }
};

void evaluateWithJacobians(benchmark::State& state, const ceres::CostFunction& cost)
{
    // The quaternion is close to unit length: its squares sum to about 1.0001.
    const double pose[7] = {0.01, -0.02, 0.03, 0.99935, 0.1, -0.2, 0.3};
    const double point[3] = {0.4, -0.3, 4.0};
    const double* parameters[2] = {pose, point};
    // Row-major Jacobian blocks: 2 residuals × 7 pose values and 2 × 3 point values.
    double r[2], jPose[14], jPoint[6];
    double* jacobians[2] = {jPose, jPoint};
    for (auto _ : state) {
        benchmark::DoNotOptimize(cost.Evaluate(parameters, r, jacobians));
        benchmark::ClobberMemory();
    }
}

void BM_MonoPointCostAnalytic(benchmark::State& state)
{
    const bv::MonoPointCost cost({350.0, 200.0}, {float(kFx), float(kFy), float(kCx), float(kCy)},
                                 2.0);
    evaluateWithJacobians(state, cost);
}
BENCHMARK(BM_MonoPointCostAnalytic);

void BM_MonoPointCostAutoDiff(benchmark::State& state)
{
    // The sizes are residuals, pose values and point values. The cost function takes ownership of
    // the functor.
    const ceres::AutoDiffCostFunction<MonoPointTwin, 2, 7, 3> cost(
        new MonoPointTwin{350.0 - kCx, 200.0 - kCy});
    evaluateWithJacobians(state, cost);
}
BENCHMARK(BM_MonoPointCostAutoDiff);

} // namespace
