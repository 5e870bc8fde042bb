// One evaluation with Jacobians of the full inertial factor (9 residuals over blocks 7, 3, 7, 3,
// 3, 3, 3: a Jet of 29 components), beside the same functor under central numeric
// differentiation (two evaluations on doubles per parameter). The window evaluates one per frame
// pair and solver iteration.
#include "base/estimation/SharedProducts.h"
#include "slam/inertial/ImuPreintegrator.h"
#include "slam/inertial/InertialFunctors.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <array>
#include <memory>
#include <vector>

namespace {

using bv::slam::ImuPreintegration;
using bv::slam::InertialFunctor;

// A 0.1 s interval with a turn, non-zero bias Jacobians and a coupled covariance.
std::shared_ptr<ImuPreintegration> sampleRecord()
{
    auto r = std::make_shared<ImuPreintegration>();
    // AngleAxisd expects a unit axis, hence the normalisation; without it the quaternion would not
    // be a pure turn of 0.05 rad.
    const Eigen::Quaterniond dq(
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.3, 0.9, 0.1).normalized()));
    r->deltaRotation = {dq.x(), dq.y(), dq.z(), dq.w()};
    r->deltaVelocity = {0.1, -0.98, 0.05};
    r->deltaPosition = {0.01, -0.049, 0.002};
    r->startTime = 0.0;
    r->endTime = 0.1;
    r->gyroBias = {0.01, 0.0, -0.01};
    r->accelBias = {0.02, 0.05, 0.0};
    // The five bias Jacobians get the same dense pattern. The diagonal entries k = 0, 4 and 8 have
    // k % 4 = 0 and come out as -0.1; the others lie between 0.01 and 0.03, for example k = 6
    // gives 0.02. No entry is zero, so the bias terms take part in the evaluation.
    for (bv::slam::Matrix3Values* m : {&r->jRotationGyroBias, &r->jVelocityGyroBias,
                                       &r->jPositionGyroBias, &r->jVelocityAccelBias,
                                       &r->jPositionAccelBias}) {
        for (int k = 0; k < 9; ++k)
            (*m)[k] = 0.01 * (k % 4) - 0.1 * (k == 0 || k == 4 || k == 8);
    }
    // Deterministic entries between -0.005 and 0.005: k = 0 gives -0.005, and k = 1 gives 37 % 11
    // = 4, hence -0.001. Each run therefore times the same record.
    Eigen::Matrix<double, 9, 9> a;
    for (int k = 0; k < 81; ++k)
        a.data()[k] = 1e-3 * ((k * 37) % 11 - 5);
    // The product a * a^T is symmetric but may be singular; the small multiple of the identity
    // makes it positive definite, so it can be inverted and factored.
    bv::slam::asMatrix(r->covariance1) =
        a * a.transpose() + 1e-6 * Eigen::Matrix<double, 9, 9>::Identity();
    r->covariance2 = r->covariance1;
    // Comes last, once both covariances are filled in.
    bv::slam::computePreintegrationSqrtInformation(*r);
    return r;
}

struct Blocks {
    std::array<double, 7> poseI = {0.1, -0.2, 0.05, 0.97, 0.3, 0.1, 1.0};
    std::array<double, 3> velocityI = {0.5, 0.0, -0.2};
    std::array<double, 7> poseJ = {0.12, -0.21, 0.04, 0.97, 0.35, 0.1, 0.98};
    std::array<double, 3> velocityJ = {0.52, 0.01, -0.21};
    std::array<double, 3> gyroBias = {0.011, 0.001, -0.01};
    std::array<double, 3> accelBias = {0.02, 0.04, 0.01};
    std::array<double, 3> gravity = {0.0, 9.81, 0.0};

    // The order is the factor's block order, with sizes 7, 3, 7, 3, 3, 3, 3. The last three blocks
    // have equal sizes, so swapping them would pass unnoticed by any size check. The pointers lead
    // into this object, which has to outlive their use and stay where it is.
    std::vector<double*> pointers()
    {
        return {poseI.data(),    velocityI.data(), poseJ.data(),  velocityJ.data(),
                gyroBias.data(), accelBias.data(), gravity.data()};
    }
};

// Shared by both benchmarks, so that they differ only in the cost function. Buffers are set up
// before the loop and reused, which keeps allocation out of the measured time.
void evaluateWithJacobians(benchmark::State& state, const ceres::CostFunction& cost)
{
    Blocks blocks;
    const std::vector<double*> parameters = blocks.pointers();
    std::array<double, 9> residuals;
    std::vector<std::vector<double>> storage;
    std::vector<double*> jacobians;
    // One buffer of 9 rows by block size for each parameter block: 63 doubles for a pose, 27 for a
    // block of three, 261 in all.
    for (int size : cost.parameter_block_sizes())
        storage.emplace_back(size_t(9 * size));
    // Ceres skips the Jacobian of a block whose pointer is null; with all seven set, each
    // evaluation computes the full matrix.
    for (std::vector<double>& j : storage)
        jacobians.push_back(j.data());
    for (auto _ : state) {
        const bool ok = cost.Evaluate(parameters.data(), residuals.data(), jacobians.data());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(residuals);
        // The Jacobians lie on the heap behind pointers, so this makes the compiler treat their
        // writes as observed.
        benchmark::ClobberMemory();
    }
}

void automaticJacobians(benchmark::State& state)
{
    const std::shared_ptr<ceres::CostFunction> cost =
        InertialFunctor::makeCostFunction(std::make_unique<InertialFunctor>(sampleRecord()));
    evaluateWithJacobians(state, *cost);
}
BENCHMARK(automaticJacobians)->Name("InertialFunctor/Evaluate/AutoDiff29");

void numericJacobians(benchmark::State& state)
{
    // The template list gives the residual count and then the block sizes, in the order of
    // Blocks::pointers(). The cost function owns the functor by default and deletes it. Central
    // differences take 2 * 29 = 58 functor calls, on top of the one for the residuals.
    const ceres::NumericDiffCostFunction<InertialFunctor, ceres::CENTRAL, 9, 7, 3, 7, 3, 3, 3, 3>
        cost(new InertialFunctor(sampleRecord()));
    evaluateWithJacobians(state, cost);
}
BENCHMARK(numericJacobians)->Name("InertialFunctor/Evaluate/NumericCentral");

} // namespace
