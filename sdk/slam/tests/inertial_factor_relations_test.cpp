// How the four inertial factors relate: the scaled factor at scale 1 and the full factor, the
// pose factor and the first six rows, the rotation factor's own weighting; the double evaluation
// against Ceres' evaluation; the automatic Jacobians against numeric differentiation.

#include "inertial_factor_rig.h"

#include <ceres/numeric_diff_cost_function.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

namespace {

using inertial_rig::FactorKind;
using inertial_rig::FunctorSetup;
using bv::slam::ImuPreintegration;
using inertial_rig::PairBlocks;
using inertial_rig::Vector9;
using inertial_rig::evaluate;
using inertial_rig::isometryOf;
using inertial_rig::kAllKinds;
using inertial_rig::makeFunctor;
using inertial_rig::makeTyped;
using inertial_rig::matrix3;
using inertial_rig::randomBlocks;
using inertial_rig::randomPose;
using inertial_rig::randomRecord;
using inertial_rig::sampleExtrinsic;
using inertial_rig::uniform;

constexpr double kExactAgreement = 1e-12;
constexpr int kRandomStates = 4;

// The same functor under central numeric differentiation (here rather than in the rig: the four
// numeric-difference cost functions cost each file that compiles them several seconds).
std::unique_ptr<ceres::CostFunction> makeNumericCostFunction(FactorKind kind, const FunctorSetup& s)
{
    using namespace bv::slam;
    switch (kind) {
    case FactorKind::Full:
        return std::make_unique<ceres::NumericDiffCostFunction<InertialFunctor, ceres::CENTRAL, 9,
                                                               7, 3, 7, 3, 3, 3, 3>>(
            makeTyped<InertialFunctor>(s).release());
    case FactorKind::Scaled:
        return std::make_unique<ceres::NumericDiffCostFunction<
            ScaledInertialFunctor, ceres::CENTRAL, 9, 7, 3, 7, 3, 1, 3, 3, 3>>(
            makeTyped<ScaledInertialFunctor>(s).release());
    case FactorKind::Pose:
        return std::make_unique<ceres::NumericDiffCostFunction<InertialPoseFunctor,
                                                               ceres::CENTRAL, 6, 7, 3, 7, 3, 3,
                                                               3>>(
            makeTyped<InertialPoseFunctor>(s).release());
    case FactorKind::Rotation:
        return std::make_unique<
            ceres::NumericDiffCostFunction<InertialRotationFunctor, ceres::CENTRAL, 3, 7, 7, 3>>(
            makeTyped<InertialRotationFunctor>(s).release());
    }
    return nullptr;
}

FunctorSetup randomSetup(std::mt19937& rng)
{
    FunctorSetup setup;
    setup.record = randomRecord(rng);
    setup.imuFromColor = sampleExtrinsic();
    setup.weight = 1.0 + uniform(rng, 0.5);
    return setup;
}

TEST(InertialFactorRelations, ScaledAtUnitScaleEqualsTheFullFactor)
{
    std::mt19937 rng(21);
    for (int k = 0; k < kRandomStates; ++k) {
        const FunctorSetup setup = randomSetup(rng);
        PairBlocks blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
        blocks.scale[0] = 1.0;
        const Eigen::VectorXd full = evaluate(*makeFunctor(FactorKind::Full, setup), blocks);
        const Eigen::VectorXd scaled = evaluate(*makeFunctor(FactorKind::Scaled, setup), blocks);
        EXPECT_LT((full - scaled).norm(), kExactAgreement * full.norm()) << "state " << k;

        // Another scale is the full factor on scaled translations and velocities.
        blocks.scale[0] = 1.7;
        PairBlocks metric = blocks;
        for (int i = 0; i < 3; ++i) {
            metric.poseI[4 + i] *= blocks.scale[0];
            metric.poseJ[4 + i] *= blocks.scale[0];
            metric.velocityI[i] *= blocks.scale[0];
            metric.velocityJ[i] *= blocks.scale[0];
        }
        const Eigen::VectorXd atScale = evaluate(*makeFunctor(FactorKind::Scaled, setup), blocks);
        const Eigen::VectorXd onMetric = evaluate(*makeFunctor(FactorKind::Full, setup), metric);
        EXPECT_LT((atScale - onMetric).norm(), 1e-10 * onMetric.norm()) << "state " << k;
    }
}

// Frame j's velocity that makes the velocity error zero: R(q_Ai)ᵀ·Δṽ + v_i + g·Δt.
void zeroVelocityError(const FunctorSetup& setup, PairBlocks& blocks)
{
    const ImuPreintegration& r = *setup.record;
    const Eigen::Matrix3d rotation =
        (isometryOf(setup.imuFromColor.values) * isometryOf(blocks.poseI)).linear();
    const Eigen::Vector3d dbg =
        Eigen::Vector3d(blocks.gyroBias) - Eigen::Vector3d(r.gyroBias.data());
    const Eigen::Vector3d dba =
        Eigen::Vector3d(blocks.accelBias) - Eigen::Vector3d(r.accelBias.data());
    const Eigen::Vector3d corrected = Eigen::Vector3d(r.deltaVelocity.data()) +
                                      matrix3(r.jVelocityGyroBias) * dbg +
                                      matrix3(r.jVelocityAccelBias) * dba;
    const Eigen::Vector3d vj = rotation.transpose() * corrected +
                               Eigen::Vector3d(blocks.velocityI) +
                               Eigen::Vector3d(blocks.gravity) * (r.endTime - r.startTime);
    for (int i = 0; i < 3; ++i)
        blocks.velocityJ[i] = vj[i];
}

TEST(InertialFactorRelations, PoseFactorIsTheFirstSixRowsWithoutVelocityError)
{
    std::mt19937 rng(22);
    for (int k = 0; k < kRandomStates; ++k) {
        for (bool weightedMode : {true, false}) {
            SCOPED_TRACE(testing::Message() << "state " << k << ", weighted " << weightedMode);
            FunctorSetup setup = randomSetup(rng);
            setup.weightedMode = weightedMode;
            PairBlocks blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
            zeroVelocityError(setup, blocks);
            const Eigen::VectorXd full = evaluate(*makeFunctor(FactorKind::Full, setup), blocks);
            const Eigen::VectorXd pose = evaluate(*makeFunctor(FactorKind::Pose, setup), blocks);
            ASSERT_EQ(pose.size(), 6);
            EXPECT_LT((pose - full.head<6>()).norm(), 1e-10 * full.norm());

            // With a velocity error they differ by the first six rows of the information's
            // velocity columns applied to it.
            blocks.velocityJ[0] += 0.3;
            blocks.velocityJ[2] -= 0.2;
            const Eigen::VectorXd fullMoved =
                evaluate(*makeFunctor(FactorKind::Full, setup), blocks);
            const Vector9 e = referenceErrors(*setup.record, setup.imuFromColor, blocks, false);
            const Eigen::Matrix<double, 9, 9> l = bv::slam::asMatrix(
                weightedMode ? setup.record->sqrtInformation1 : setup.record->sqrtInformation2);
            const double w = weightedMode ? setup.weight : 1.0;
            const Eigen::VectorXd gap = w * l.block<6, 3>(0, 6) * e.tail<3>();
            ASSERT_GT(gap.norm(), 1e-3);
            EXPECT_LT((fullMoved.head<6>() - pose - gap).norm(), 1e-10 * fullMoved.norm());
        }
    }
}

// With rotation correlated to position and velocity, the rotation factor's K1 is not the
// top-left block of L1: the residuals differ from the full factor's first rows even when its
// position and velocity errors are zero.
TEST(InertialFactorRelations, RotationFactorWeighsWithTheRotationBlockOnly)
{
    std::mt19937 rng(23);
    FunctorSetup setup = randomSetup(rng);
    const Eigen::Quaterniond dq(Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.0, 0.6, 0.8)));
    setup.record->deltaRotation = {dq.x(), dq.y(), dq.z(), dq.w()};
    setup.record->deltaPosition = {0.0, 0.0, 0.0};
    setup.record->deltaVelocity = {0.0, 0.0, 0.0};
    PairBlocks blocks;
    randomPose(rng, 2.0, blocks.poseI);
    std::copy(blocks.poseI, blocks.poseI + 7, blocks.poseJ);
    for (int i = 0; i < 3; ++i) {
        blocks.velocityI[i] = blocks.velocityJ[i] = blocks.gravity[i] = 0.0;
        blocks.gyroBias[i] = setup.record->gyroBias[i];
        blocks.accelBias[i] = setup.record->accelBias[i];
    }
    blocks.scale[0] = 1.0;
    const Vector9 e = referenceErrors(*setup.record, setup.imuFromColor, blocks, false);
    ASSERT_LT(e.tail<6>().norm(), kExactAgreement);
    ASSERT_NEAR(e.head<3>().norm(), 0.2, 1e-12);

    const Eigen::VectorXd full = evaluate(*makeFunctor(FactorKind::Full, setup), blocks);
    const Eigen::VectorXd rotation = evaluate(*makeFunctor(FactorKind::Rotation, setup), blocks);
    ASSERT_EQ(rotation.size(), 9);
    EXPECT_TRUE(rotation.tail<6>().isZero(0.0));
    const Eigen::Vector3d expected =
        setup.weight * matrix3(setup.record->rotationSqrtInformation1) * e.head<3>();
    EXPECT_LT((rotation.head<3>() - expected).norm(), 1e-10 * expected.norm());
    EXPECT_GT((rotation.head<3>() - full.head<3>()).norm(), 1e-3 * expected.norm());
}

// evaluateResiduals and Ceres' evaluation of the same blocks agree, with and without Jacobians.
TEST(InertialFactorRelations, DoubleEvaluationMatchesCeres)
{
    std::mt19937 rng(24);
    for (FactorKind kind : kAllKinds) {
        for (int k = 0; k < kRandomStates; ++k) {
            SCOPED_TRACE(testing::Message() << kindName(kind) << ", state " << k);
            FunctorSetup setup = randomSetup(rng);
            setup.weightedMode = k % 2 == 0;
            PairBlocks blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
            const Eigen::VectorXd direct = evaluate(*makeFunctor(kind, setup), blocks);
            const std::shared_ptr<ceres::CostFunction> cost = makeCostFunction(kind, setup);
            const int rows = residualCount(kind);
            ASSERT_EQ(cost->num_residuals(), rows);
            const std::vector<double*> parameters = blocksOf(kind, blocks);
            ASSERT_EQ(cost->parameter_block_sizes().size(), parameters.size());

            Eigen::VectorXd plain(rows);
            ASSERT_TRUE(cost->Evaluate(parameters.data(), plain.data(), nullptr));
            for (int i = 0; i < rows; ++i)
                EXPECT_EQ(plain[i], direct[i]) << "row " << i;

            std::vector<std::vector<double>> storage;
            std::vector<double*> jacobians;
            for (int size : cost->parameter_block_sizes())
                storage.emplace_back(size_t(rows * size));
            for (std::vector<double>& j : storage)
                jacobians.push_back(j.data());
            Eigen::VectorXd withJets(rows);
            ASSERT_TRUE(cost->Evaluate(parameters.data(), withJets.data(), jacobians.data()));
            EXPECT_LT((withJets - direct.head(rows)).norm(), kExactAgreement * direct.norm());
        }
    }
}

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The Jacobian of a pose block with the direction along its own quaternion removed. On a unit
// quaternion a product of exactly unit length skips the renormalisation of compose (the branch
// follows the value), so automatic differentiation sees no renormalisation along that direction
// while a numeric step off the unit sphere does; the window moves poses on the unit sphere only,
// where that direction never enters.
RowMajor tangentPart(const RowMajor& jacobian, const double* pose)
{
    Eigen::Matrix<double, 7, 1> radial = Eigen::Matrix<double, 7, 1>::Zero();
    radial.head<4>() = Eigen::Vector4d(pose).normalized();
    return jacobian * (Eigen::Matrix<double, 7, 7>::Identity() - radial * radial.transpose());
}

void compareJacobians(FactorKind kind, const FunctorSetup& setup, PairBlocks& blocks,
                      bool unitQuaternions)
{
    const std::shared_ptr<ceres::CostFunction> automatic = makeCostFunction(kind, setup);
    const std::unique_ptr<ceres::CostFunction> numeric = makeNumericCostFunction(kind, setup);
    const std::vector<double*> parameters = blocksOf(kind, blocks);
    const int rows = residualCount(kind);
    const std::vector<int32_t>& sizes = automatic->parameter_block_sizes();
    std::vector<RowMajor> a, n;
    std::vector<double*> aPointers, nPointers;
    for (int32_t size : sizes) {
        a.emplace_back(rows, size);
        n.emplace_back(rows, size);
    }
    for (size_t b = 0; b < sizes.size(); ++b) {
        aPointers.push_back(a[b].data());
        nPointers.push_back(n[b].data());
    }
    Eigen::VectorXd ra(rows), rn(rows);
    ASSERT_TRUE(automatic->Evaluate(parameters.data(), ra.data(), aPointers.data()));
    ASSERT_TRUE(numeric->Evaluate(parameters.data(), rn.data(), nPointers.data()));
    for (size_t b = 0; b < sizes.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        const bool pose = sizes[b] == 7;
        const RowMajor ja = pose && unitQuaternions ? tangentPart(a[b], parameters[b]) : a[b];
        const RowMajor jn = pose && unitQuaternions ? tangentPart(n[b], parameters[b]) : n[b];
        const double scale = std::max(1.0, ja.cwiseAbs().maxCoeff());
        EXPECT_LT((ja - jn).cwiseAbs().maxCoeff(), 1e-6 * scale);
        // Every block the factor reads moves its residuals, so no comparison is between zeros.
        EXPECT_GT(ja.cwiseAbs().maxCoeff(), 1e-3);
    }
}

// Jacobians of automatic differentiation against central differences, every block of every
// factor at random states: unit pose quaternions (compared off their radial direction) and
// quaternions 5 % longer, where every branch of compose renormalises and all seven directions
// compare.
TEST(InertialFactorRelations, JacobiansMatchNumericDifferentiation)
{
    constexpr double kLongerQuaternion = 1.05;
    std::mt19937 rng(25);
    for (FactorKind kind : kAllKinds) {
        for (int k = 0; k < kRandomStates; ++k) {
            SCOPED_TRACE(testing::Message() << kindName(kind) << ", state " << k);
            FunctorSetup setup = randomSetup(rng);
            setup.weightedMode = k % 2 == 1;
            PairBlocks blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
            compareJacobians(kind, setup, blocks, true);
            for (int i = 0; i < 4; ++i) {
                blocks.poseI[i] *= kLongerQuaternion;
                blocks.poseJ[i] *= kLongerQuaternion;
            }
            compareJacobians(kind, setup, blocks, false);
        }
    }
}

} // namespace
