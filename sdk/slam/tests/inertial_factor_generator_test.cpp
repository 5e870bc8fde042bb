// The inertial factors on the visual-inertial generator's exact trajectory: the true states with
// their noise-free pre-integrations give whitened residuals near zero for every factor, the bias
// Jacobians carry an integration at zero biases to the true ones, and a small window recovers
// velocities and biases from zero.

#include "inertial_factor_rig.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/records/ImuSettings.h"
#include "slam/records/InertialState.h"

#include "kvtest/VisualInertialGenerator.h"

#include <ceres/problem.h>
#include <ceres/solver.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using inertial_rig::FactorKind;
using inertial_rig::FunctorSetup;
using bv::slam::ImuPreintegration;
using bv::slam::InertialFunctorBase;
using inertial_rig::PairBlocks;
using bv::Se3Pose;
using inertial_rig::Vector9;
using inertial_rig::kAllKinds;
using inertial_rig::makeCostFunction;
using bv::slam::IMUData;
using bv::slam::ImuBiases;
using bv::slam::InertialState;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr double kMapScale = 3.0;

VisualInertialSettings generatorSettings()
{
    VisualInertialSettings settings;
    settings.duration = 4.0;
    settings.gyroBias[0] = 0.01;
    settings.gyroBias[2] = -0.02;
    settings.accelBias[1] = 0.1;
    settings.accelBias[2] = -0.05;
    settings.timeOffset = 0.0123;
    settings.gravityDirection[0] = 0.3;
    settings.gravityDirection[1] = std::sqrt(1.0 - 0.09);
    settings.mapScale = kMapScale;
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(1.0, -1.0, 0.5).normalized()).toRotationMatrix();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            settings.imuFromCamera.r(r, c) = rotation(r, c);
    settings.imuFromCamera.m[9] = 0.05;
    settings.imuFromCamera.m[10] = 0.01;
    settings.imuFromCamera.m[11] = -0.02;
    return settings;
}

// One frame's true state: its pose block (world into camera, map units) and its metric velocity.
struct TrueFrame {
    std::array<double, 7> pose;
    Eigen::Vector3d velocity;
};

class InertialFactorsOnGenerator : public testing::Test
{
protected:
    InertialFactorsOnGenerator() : settings(generatorSettings()), generator(settings)
    {
        samples.gyroscope = generator.gyroscope();
        samples.accelerometer = generator.accelerometer();
        state.applyNoiseSettings(bv::ImuSettings());
        extrinsic = bv::toQuaternionTranslation(settings.imuFromCamera);
        for (int i = 0; i < 3; ++i) {
            trueBiases.gyroBias[i] = settings.gyroBias[i];
            trueBiases.accelBias[i] = settings.accelBias[i];
            zeroBiases.gyroBias[i] = zeroBiases.accelBias[i] = 0.0;
        }
    }

    TrueFrame frame(size_t index) const
    {
        TrueFrame out;
        const Se3Pose<double> pose =
            bv::toQuaternionTranslation(generator.cameraPoses()[index].inversed());
        std::copy(pose.values, pose.values + 7, out.pose.begin());
        out.velocity = generator.imuVelocityAt(generator.frameTimes()[index]);
        return out;
    }

    // The pre-integration between two frames on the IMU clock, covariances on.
    std::shared_ptr<ImuPreintegration> integrate(size_t i, size_t j, const ImuBiases& biases) const
    {
        return integrate(i, j, biases, false);
    }

    // The same with the increments replaced by the generator's exact ones (the scheme's own
    // error, some 1e-8 over a frame interval, would dominate whitened residuals of a record
    // whose square-root information is near 1e5).
    std::shared_ptr<ImuPreintegration> exactRecord(size_t i, size_t j) const
    {
        return integrate(i, j, trueBiases, true);
    }

    std::shared_ptr<ImuPreintegration> integrate(size_t i, size_t j, const ImuBiases& biases,
                                                 bool exactIncrements) const
    {
        auto record = std::make_shared<ImuPreintegration>();
        const double offset = settings.timeOffset;
        EXPECT_EQ(bv::slam::preintegrateImu(generator.frameTimes()[i] + offset,
                                            generator.frameTimes()[j] + offset, samples, state,
                                            biases, true, *record),
                  bv::slam::kPreintegrationSuccess);
        if (exactIncrements) {
            Eigen::Matrix3d rotation;
            Eigen::Vector3d velocity, position;
            generator.truthIncrement(generator.frameTimes()[i], generator.frameTimes()[j],
                                     rotation, velocity, position);
            const Eigen::Quaterniond q(rotation);
            record->deltaRotation = {q.x(), q.y(), q.z(), q.w()};
            for (int k = 0; k < 3; ++k) {
                record->deltaVelocity[k] = velocity[k];
                record->deltaPosition[k] = position[k];
            }
        }
        return record;
    }

    // The blocks of the pair (i, j) at the truth: velocities in map units with the scale that
    // brings the map back to metres.
    PairBlocks trueBlocks(size_t i, size_t j) const
    {
        PairBlocks b;
        const TrueFrame fi = frame(i), fj = frame(j);
        std::copy(fi.pose.begin(), fi.pose.end(), b.poseI);
        std::copy(fj.pose.begin(), fj.pose.end(), b.poseJ);
        const Eigen::Vector3d g = generator.gravity();
        for (int k = 0; k < 3; ++k) {
            b.velocityI[k] = kMapScale * fi.velocity[k];
            b.velocityJ[k] = kMapScale * fj.velocity[k];
            b.gyroBias[k] = settings.gyroBias[k];
            b.accelBias[k] = settings.accelBias[k];
            b.gravity[k] = g[k];
        }
        b.scale[0] = 1.0 / kMapScale;
        return b;
    }

    // The same blocks in metres, for the factors without a scale.
    PairBlocks metricBlocks(size_t i, size_t j) const
    {
        PairBlocks b = trueBlocks(i, j);
        for (int k = 0; k < 3; ++k) {
            b.poseI[4 + k] /= kMapScale;
            b.poseJ[4 + k] /= kMapScale;
            b.velocityI[k] /= kMapScale;
            b.velocityJ[k] /= kMapScale;
        }
        b.scale[0] = 1.0;
        return b;
    }

    VisualInertialSettings settings;
    VisualInertialGenerator generator;
    IMUData samples;
    InertialState state;
    Se3Pose<double> extrinsic;
    ImuBiases trueBiases;
    ImuBiases zeroBiases;
};

TEST_F(InertialFactorsOnGenerator, TrueStatesGiveNearZeroWhitenedResiduals)
{
    const size_t frames = generator.frameTimes().size();
    ASSERT_GT(frames, 100u);
    double worst = 0.0;
    for (size_t i = 0; i + 1 < frames; i += 3) {
        FunctorSetup setup;
        setup.record = exactRecord(i, i + 1);
        setup.imuFromColor = extrinsic;
        for (FactorKind kind : kAllKinds) {
            for (bool weightedMode : {true, false}) {
                setup.weightedMode = weightedMode;
                const PairBlocks blocks =
                    kind == FactorKind::Scaled ? trueBlocks(i, i + 1) : metricBlocks(i, i + 1);
                const Eigen::VectorXd r = evaluate(*makeFunctor(kind, setup), blocks);
                ASSERT_TRUE(r.allFinite()) << kindName(kind) << ", frame " << i;
                worst = std::max(worst, r.cwiseAbs().maxCoeff());
            }
        }
    }
    EXPECT_LT(worst, 1e-6);
}

// An interval integrated at zero biases, evaluated at the true biases: the first-order
// correction removes nearly all of the bias effect the uncorrected comparison shows.
TEST_F(InertialFactorsOnGenerator, BiasJacobiansCorrectTheIncrements)
{
    const size_t i = 40, j = 43; // 0.1 s
    FunctorSetup setup;
    setup.record = integrate(i, j, zeroBiases);
    setup.imuFromColor = extrinsic;
    PairBlocks atTruth = metricBlocks(i, j);
    PairBlocks atZero = atTruth;
    for (int k = 0; k < 3; ++k)
        atZero.gyroBias[k] = atZero.accelBias[k] = 0.0;
    const Vector9 uncorrected = referenceErrors(*setup.record, extrinsic, atZero, false);
    const Vector9 corrected = referenceErrors(*setup.record, extrinsic, atTruth, false);
    // The uncorrected errors are the size of the biases' effect over 0.1 s.
    EXPECT_GT(uncorrected.head<3>().norm(), 1e-3);
    EXPECT_GT(uncorrected.tail<3>().norm(), 5e-3);
    EXPECT_LT(corrected.head<3>().norm(), 1e-3 * uncorrected.head<3>().norm());
    EXPECT_LT(corrected.tail<6>().norm(), 1e-2 * uncorrected.tail<6>().norm());
    for (FactorKind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        PairBlocks truth = kind == FactorKind::Scaled ? trueBlocks(i, j) : atTruth;
        PairBlocks zero = truth;
        for (int k = 0; k < 3; ++k)
            zero.gyroBias[k] = zero.accelBias[k] = 0.0;
        const std::unique_ptr<InertialFunctorBase> functor = makeFunctor(kind, setup);
        const Eigen::VectorXd withBiases = evaluate(*functor, truth);
        const Eigen::VectorXd without = evaluate(*functor, zero);
        EXPECT_LT(withBiases.norm(), 1e-2 * without.norm());
    }
}

// Six frames 0.1 s apart with their poses and gravity held, the velocities and a bias pair
// shared by the window free and started at zero, five full factors integrated at zero biases.
TEST_F(InertialFactorsOnGenerator, WindowRecoversVelocitiesAndBiases)
{
    constexpr int kFrames = 6;
    constexpr size_t kStride = 3; // camera frames per interval
    constexpr size_t kFirst = 30;
    std::array<std::array<double, 7>, kFrames> poses;
    std::array<std::array<double, 3>, kFrames> velocities{};
    std::array<double, 3> gyroBias{}, accelBias{}, gravity;
    const Eigen::Vector3d g = generator.gravity();
    for (int k = 0; k < 3; ++k)
        gravity[k] = g[k];

    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    std::vector<std::shared_ptr<ceres::CostFunction>> costs;
    for (int f = 0; f < kFrames; ++f) {
        const TrueFrame truth = frame(kFirst + f * kStride);
        for (int k = 0; k < 7; ++k)
            poses[f][k] = truth.pose[k];
        for (int k = 4; k < 7; ++k)
            poses[f][k] /= kMapScale;
    }
    for (int f = 0; f + 1 < kFrames; ++f) {
        FunctorSetup setup;
        setup.record = integrate(kFirst + f * kStride, kFirst + (f + 1) * kStride, zeroBiases);
        setup.imuFromColor = extrinsic;
        costs.push_back(makeCostFunction(FactorKind::Full, setup));
        problem.AddResidualBlock(costs.back().get(), nullptr, poses[f].data(),
                                 velocities[f].data(), poses[f + 1].data(),
                                 velocities[f + 1].data(), gyroBias.data(), accelBias.data(),
                                 gravity.data());
    }
    for (int f = 0; f < kFrames; ++f)
        problem.SetParameterBlockConstant(poses[f].data());
    problem.SetParameterBlockConstant(gravity.data());

    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::DENSE_QR;
    solverOptions.max_num_iterations = 50;
    solverOptions.function_tolerance = 1e-16;
    solverOptions.gradient_tolerance = 1e-16;
    solverOptions.parameter_tolerance = 1e-14;
    solverOptions.num_threads = 1;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();

    for (int f = 0; f < kFrames; ++f) {
        const Eigen::Vector3d truth = frame(kFirst + f * kStride).velocity;
        EXPECT_LT((Eigen::Vector3d(velocities[f].data()) - truth).norm(), 1e-3) << "frame " << f;
    }
    EXPECT_LT((Eigen::Vector3d(gyroBias.data()) - Eigen::Vector3d(settings.gyroBias)).norm(),
              1e-3);
    EXPECT_LT((Eigen::Vector3d(accelBias.data()) - Eigen::Vector3d(settings.accelBias)).norm(),
              1e-3);
}

} // namespace
