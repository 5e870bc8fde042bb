// Residual-and-Jacobian evaluations of the line costs that the window optimisation runs in its
// inner loop, under automatic differentiation (the shipped cost functions) against the same
// functors under central numeric differences.
#include "slam/geometry/LineSegmentCosts.h"
#include "slam/geometry/PoseConversions.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <memory>
#include <vector>

namespace {

const KV::Intrinsics& benchCamera()
{
    static const KV::Intrinsics k(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    return k;
}

// The pose is the identity rotation plus a translation kept in elements 9 to 11, here (0.1, 0,
// 0.5). The last three values of kPoseBlock repeat that translation.
const Pose3d& benchPose()
{
    static const Pose3d pose = [] {
        Pose3d p = Pose3d::identity();
        p.m[9] = 0.1;
        p.m[11] = 0.5;
        return p;
    }();
    return pose;
}

const bv::ObservedEndpoint kFirst(200.0, 210.0), kSecond(450.0, 260.0);

// The blocks must match the cost's parameter blocks in number, order and size, because Evaluate
// receives bare pointers and cannot check lengths. All buffers are set up before the loop, so only
// evaluation is timed.
void runEvaluations(benchmark::State& state, const ceres::CostFunction& cost,
                    std::vector<std::vector<double>> blocks)
{
    std::vector<const double*> parameters;
    std::vector<std::vector<double>> jacobians;
    std::vector<double*> jacobianPointers;
    for (const auto& block : blocks) {
        parameters.push_back(block.data());
        // One value per residual and parameter: with 2 residuals, a block of 7 needs 14 doubles.
        jacobians.emplace_back(block.size() * cost.num_residuals());
    }
    // A non-null pointer for each block makes Evaluate fill that block's Jacobian; a null entry
    // would skip it and shrink the measured work.
    for (auto& j : jacobians)
        jacobianPointers.push_back(j.data());
    std::vector<double> residuals(cost.num_residuals());
    for (auto _ : state) {
        cost.Evaluate(parameters.data(), residuals.data(), jacobianPointers.data());
        benchmark::DoNotOptimize(residuals.data());
        benchmark::DoNotOptimize(jacobians.front().data());
    }
    state.SetItemsProcessed(state.iterations());
}

const std::vector<double> kP = {-0.4, 0.1, 3.0}, kQ = {0.5, -0.2, 3.5};

void BM_FixedPoseLineCost_AutoDiff(benchmark::State& state)
{
    std::unique_ptr<ceres::CostFunction> cost(bv::FixedPoseLineSegmentCost::create(
        kFirst, kSecond, benchPose(), benchCamera(), 2.0));
    runEvaluations(state, *cost, {kP, kQ});
}

void BM_FixedPoseLineCost_NumericDiff(benchmark::State& state)
{
    // The sizes are 2 residuals and two blocks of 3. Central differences call the functor twice
    // per parameter, so one evaluation takes 12 calls plus one for the residuals. The cost
    // function owns the functor passed to it.
    ceres::NumericDiffCostFunction<bv::FixedPoseLineSegmentCost, ceres::CENTRAL, 2, 3, 3> cost(
        new bv::FixedPoseLineSegmentCost(kFirst, kSecond, benchPose(), benchCamera(), 2.0, true));
    runEvaluations(state, cost, {kP, kQ});
}

const std::vector<double> kPoseBlock = {0.01, -0.02, 0.005, 0.99972, 0.1, 0.0, 0.5};

void BM_PoseLineCost_AutoDiff(benchmark::State& state)
{
    std::unique_ptr<ceres::CostFunction> cost(
        bv::PoseLineSegmentCost::create(kFirst, kSecond, benchCamera(), 2.0, true));
    runEvaluations(state, *cost, {kPoseBlock, kP, kQ});
}

void BM_PoseLineCost_NumericDiff(benchmark::State& state)
{
    // With 7 + 3 + 3 = 13 parameters, an evaluation here takes 26 functor calls plus one.
    ceres::NumericDiffCostFunction<bv::PoseLineSegmentCost, ceres::CENTRAL, 2, 7, 3, 3> cost(
        new bv::PoseLineSegmentCost(kFirst, kSecond, benchCamera(), 2.0, true));
    runEvaluations(state, cost, {kPoseBlock, kP, kQ});
}

} // namespace

BENCHMARK(BM_FixedPoseLineCost_AutoDiff);
BENCHMARK(BM_FixedPoseLineCost_NumericDiff);
BENCHMARK(BM_PoseLineCost_AutoDiff);
BENCHMARK(BM_PoseLineCost_NumericDiff);
