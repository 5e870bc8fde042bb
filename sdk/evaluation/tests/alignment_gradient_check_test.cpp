#include "alignment_scene.h"

#include "evaluation/AlignmentResidualSteps.h"
#include "evaluation/AlignmentResiduals.h"
#include "slam/geometry/PoseIncrements.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/autodiff_manifold.h>
#include <ceres/gradient_checker.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

// The automatic derivatives of the residuals and of the two increments against central
// differences (ceres::GradientChecker), at random points and at error angles of 1e-11 and
// π − 1e-6.

namespace {

using namespace alignment_test;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRelativePrecision = 1e-6;
constexpr double kRiddersStep = 1e-5;
constexpr double kAbsoluteZero = 1e-10;

const ceres::AutoDiffManifold<bv::LocalParamSe3, 7, 6> kSe3;
const ceres::AutoDiffManifold<bv::LocalParamSo3, 4, 3> kSo3;

// The checker's automatic and numeric Jacobians (in the tangent spaces of the manifolds) agree
// to kRelativePrecision, or to kAbsoluteZero where both are zero but for rounding: the rotation
// rows of a pose's translation, for example, come out as 1e-33 from one and 1e-12 from the other.
void expectGradientsAgree(const ceres::CostFunction& cost,
                          const std::vector<const ceres::Manifold*>& manifolds,
                          const std::vector<const double*>& blocks, const std::string& name,
                          double relativeStep = kRiddersStep)
{
    // The checker differentiates by Ridders' extrapolation: its first step must stay inside one
    // interval of trajectory 1 (10 ms here), where the residual is smooth in the time offset.
    ceres::NumericDiffOptions options;
    options.ridders_relative_initial_step_size = relativeStep;
    const ceres::GradientChecker checker(&cost, &manifolds, options);
    ceres::GradientChecker::ProbeResults results;
    checker.Probe(blocks.data(), kRelativePrecision, &results);
    ASSERT_TRUE(results.return_value) << name;
    ASSERT_EQ(results.local_jacobians.size(), blocks.size()) << name;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const Eigen::MatrixXd& automatic = results.local_jacobians[b];
        const Eigen::MatrixXd& numeric = results.local_numeric_jacobians[b];
        ASSERT_EQ(automatic.rows(), numeric.rows());
        ASSERT_EQ(automatic.cols(), numeric.cols());
        for (int r = 0; r < automatic.rows(); ++r) {
            for (int c = 0; c < automatic.cols(); ++c) {
                const double a = automatic(r, c), n = numeric(r, c);
                const double tolerance =
                    kRelativePrecision * std::max(std::abs(a), std::abs(n)) + kAbsoluteZero;
                EXPECT_NEAR(a, n, tolerance)
                    << name << ": block " << b << " (" << r << ", " << c << ")";
            }
        }
    }
}

Eigen::Vector3d randomAxis(std::mt19937& random)
{
    std::normal_distribution<double> normal;
    return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
}

// The rotation of `angle` about a random axis, as a quaternion block.
std::array<double, 4> rotationBlock(double angle, const Eigen::Vector3d& axis)
{
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis));
    return {q.x(), q.y(), q.z(), q.w()};
}

class AlignmentGradients : public ::testing::Test {
protected:
    std::mt19937 random{20240611};
    const TruthBlocks truth = chosenBlocks();
    const bv::PoseTrajectory trajectory0 = movingTrajectory(80);
    const bv::PoseTrajectory trajectory1 = coupledTrajectory(trajectory0, truth);
};

// Random blocks near the truth with the shifted time strictly inside an interval of trajectory 1,
// so that the time offset has a non-zero derivative.
TEST_F(AlignmentGradients, TimeOffsetResidualsAtRandomPoints)
{
    std::uniform_real_distribution<double> jitter(-0.1, 0.1);
    std::uniform_int_distribution<int> index(5, 70);
    for (int trial = 0; trial < 6; ++trial) {
        std::array<double, 7> world = blockOf(truth.world1FromWorld0 *
                                              isometryOf(jitter(random), randomAxis(random),
                                                         {jitter(random), jitter(random), 0}));
        std::array<double, 7> device = blockOf(truth.device0FromDevice1 *
                                               isometryOf(jitter(random), randomAxis(random),
                                                          {0, jitter(random), jitter(random)}));
        std::array<double, 4> rotation = {device[0], device[1], device[2], device[3]};
        double offset = truth.time1FromTime0 + 0.003 + 0.004 * (jitter(random) + 0.1);
        double scale = truth.scaleWorld1FromWorld0 * (1.0 + jitter(random));
        const float known[3] = {float(device[4]), float(device[5]), float(device[6])};
        const StampedPose& sample = trajectory0[index(random)];
        for (int flags = 0; flags < 3; ++flags) {
            const bool rotationOnly = flags == 1, translationOnly = flags == 2;
            const std::string name = "trial " + std::to_string(trial) + " flags " +
                                     std::to_string(flags);
            const std::unique_ptr<ceres::CostFunction> full(bv::AlignedPosesTimeOffsetCost::create(
                trajectory1, sample, kNaN, rotationOnly, translationOnly));
            expectGradientsAgree(*full, {&kSe3, &kSe3, nullptr, nullptr},
                                 {world.data(), device.data(), &offset, &scale}, name);
            const std::unique_ptr<ceres::CostFunction> knownCost(
                bv::AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost::create(
                    trajectory1, sample.pose, sample.timestamp, known, kNaN, rotationOnly,
                    translationOnly));
            expectGradientsAgree(*knownCost, {&kSe3, &kSo3, nullptr, nullptr},
                                 {world.data(), rotation.data(), &offset, &scale}, name + " known");
        }
    }
}

// world1FromWorld0 chosen so that the error transform E is a rotation of the given angle: with
// scale 1, E = D·B⁻¹·X·A, so X = B·D⁻¹·E·A⁻¹ in the residual's own pose arithmetic.
TEST_F(AlignmentGradients, TimeOffsetResidualsAtSmallAndNearHalfTurnErrors)
{
    const StampedPose& sample = trajectory0[33];
    // Inside an interval of trajectory 1, so that the time offset has a derivative.
    double offset = truth.time1FromTime0 + 0.004;
    double scale = 1.0;
    bv::Se3Pose<double> b;
    ASSERT_TRUE(bv::alignment::lookUpSe3(trajectory1, sample.timestamp + offset, kNaN, b));
    const bv::Se3Pose<double> a = bv::Se3Pose<double>::fromPose3f(sample.pose);
    std::array<double, 7> device = blockOf(truth.device0FromDevice1);
    const bv::Se3Pose<double> d = bv::Se3Pose<double>::fromValues(device.data());
    for (double angle : {1e-11, kPi - 1e-6}) {
        const std::array<double, 4> q = rotationBlock(angle, randomAxis(random));
        const bv::Se3Pose<double> e = {{q[0], q[1], q[2], q[3], 0, 0, 0}};
        std::array<double, 7> world;
        const bv::Se3Pose<double> x = b * d.inverse() * e * a.inverse();
        for (int i = 0; i < 7; ++i)
            world[i] = x.values[i];
        std::array<double, 4> rotation = {device[0], device[1], device[2], device[3]};
        const float known[3] = {float(device[4]), float(device[5]), float(device[6])};
        // Near a half turn a step of the default size can carry the angle across π, where the
        // rotation vector flips: smaller steps keep the differences on one side.
        const double step = angle > 1.0 ? 1e-10 : kRiddersStep;
        const std::string name = "angle " + std::to_string(angle);
        const std::unique_ptr<ceres::CostFunction> full(
            bv::AlignedPosesTimeOffsetCost::create(trajectory1, sample, kNaN, false, false));
        std::array<double, 6> r;
        const double* values[] = {world.data(), device.data(), &offset, &scale};
        ASSERT_TRUE(full->Evaluate(values, r.data(), nullptr));
        EXPECT_NEAR(std::sqrt(r[3] * r[3] + r[4] * r[4] + r[5] * r[5]), angle, 1e-9) << name;
        expectGradientsAgree(*full, {&kSe3, &kSe3, nullptr, nullptr},
                             {world.data(), device.data(), &offset, &scale}, name, step);
        const std::unique_ptr<ceres::CostFunction> knownCost(
            bv::AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost::create(
                trajectory1, sample.pose, sample.timestamp, known, kNaN, false, false));
        expectGradientsAgree(*knownCost, {&kSe3, &kSo3, nullptr, nullptr},
                             {world.data(), rotation.data(), &offset, &scale}, name + " known", step);
    }
}

// Device 1 still and a rotation of device 0 about z whose single-precision matrix keeps the
// angle: 1e-11 (trace branch) and π − 1e-6 (largest-diagonal branch).
TEST_F(AlignmentGradients, DriftResidual)
{
    std::uniform_real_distribution<double> jitter(-0.1, 0.1);
    for (int trial = 0; trial < 4; ++trial) {
        const int a = 5 + 15 * trial, b = a + 6;
        const Eigen::Isometry3d m0 = isometryOf(trajectory0[a].pose).inverse() *
                                     isometryOf(trajectory0[b].pose);
        Eigen::Isometry3d m1 = isometryOf(trajectory1[a].pose).inverse() *
                               isometryOf(trajectory1[b].pose);
        m1.translation() /= truth.scaleWorld1FromWorld0;
        std::array<double, 7> y = blockOf(truth.device0FromDevice1 *
                                          isometryOf(jitter(random), randomAxis(random),
                                                     {jitter(random), 0, jitter(random)}));
        const std::unique_ptr<ceres::CostFunction> cost(
            bv::AlignedPosesDriftCost::create(pose3fOf(m0), pose3fOf(m1)));
        expectGradientsAgree(*cost, {&kSe3}, {y.data()}, "trial " + std::to_string(trial));
    }
    // Y turns about z and device 1 turns a quarter about z, so C = Y·M1·Y⁻¹ keeps that quarter
    // turn; device 0 turns by a quarter plus the error angle, whose single-precision matrix keeps
    // it: 1e-11 (trace branch) and π − 1e-6 (largest-diagonal branch).
    const Eigen::Isometry3d yPose = isometryOf(0.7, {0, 0, 1}, {0.1, -0.2, 0.3});
    std::array<double, 7> y = blockOf(yPose);
    const Eigen::Isometry3d m1 = isometryOf(kPi / 2, {0, 0, 1}, {0.5, 0.25, -0.75});
    Pose3f m1f = pose3fOf(m1);
    m1f.r(0, 0) = m1f.r(1, 1) = 0.0f;
    const Eigen::Isometry3d coupled = yPose * isometryOf(m1f) * yPose.inverse();
    for (double angle : {1e-11, kPi - 1e-6}) {
        Pose3f m0 = pose3fOf(coupled);
        m0.r(0, 0) = m0.r(1, 1) = -float(std::sin(angle));
        m0.r(1, 0) = float(std::cos(angle));
        m0.r(0, 1) = -float(std::cos(angle));
        m0.r(2, 2) = 1.0f;
        m0.r(0, 2) = m0.r(1, 2) = m0.r(2, 0) = m0.r(2, 1) = 0.0f;
        const std::unique_ptr<ceres::CostFunction> cost(bv::AlignedPosesDriftCost::create(m0, m1f));
        std::array<double, 6> r;
        const double* values[] = {y.data()};
        ASSERT_TRUE(cost->Evaluate(values, r.data(), nullptr));
        // To the single-precision rounding of the matrix.
        EXPECT_NEAR(std::abs(r[5]), angle, 1e-7) << angle;
        expectGradientsAgree(*cost, {&kSe3}, {y.data()}, "angle " + std::to_string(angle),
                             angle > 1.0 ? 1e-10 : kRiddersStep);
    }
}

// An increment's Plus at a fixed block x as a cost function of the step δ, so that the checker
// compares PlusJacobian's source, the automatic derivative in δ, with numeric differences.
template <typename Increment, int kAmbient>
struct PlusOfStep {
    std::array<double, kAmbient> x;

    template <typename T>
    bool operator()(const T* delta, T* out) const
    {
        T block[kAmbient];
        for (int i = 0; i < kAmbient; ++i)
            block[i] = T(x[i]);
        return Increment().Plus(block, delta, out);
    }
};

// Below a rotation of 1e-10 the step's translation is R(q)·ρ, whose derivative in φ is twice that
// of V·ρ above it; the two meet only at ρ = 0 (where the solver takes PlusJacobian), so the step
// with a rotation below 1e-10 has no translational part.
TEST_F(AlignmentGradients, IncrementsAtRandomPointsAndSmallAndNearHalfTurnSteps)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> angles = {0.0, 1e-11, kPi - 1e-6};
    for (int i = 0; i < 4; ++i)
        angles.push_back(std::abs(unit(random)) * 2.0);
    using Se3Plus = PlusOfStep<bv::LocalParamSe3, 7>;
    using So3Plus = PlusOfStep<bv::LocalParamSo3, 4>;
    for (double angle : angles) {
        const Eigen::Vector3d axis = randomAxis(random);
        const std::array<double, 7> x = blockOf(isometryOf(
            unit(random) * 3.0, randomAxis(random), {unit(random), unit(random), unit(random)}));
        const double rho = angle < 1e-10 ? 0.0 : 1.0;
        std::array<double, 6> delta = {rho * unit(random), rho * unit(random), rho * unit(random),
                                       angle * axis.x(), angle * axis.y(), angle * axis.z()};
        const std::string name = "angle " + std::to_string(angle);
        const double step = angle > 1.0 ? 1e-7 : kRiddersStep;
        const ceres::AutoDiffCostFunction<Se3Plus, 7, 6> se3(new Se3Plus{x});
        expectGradientsAgree(se3, {nullptr}, {delta.data()}, name + " se3", step);
        // The rotation block a little off unit length: Plus normalises it first.
        const std::array<double, 4> q = {x[0] * 1.3, x[1] * 1.3, x[2] * 1.3, x[3] * 1.3};
        const ceres::AutoDiffCostFunction<So3Plus, 4, 3> so3(new So3Plus{q});
        expectGradientsAgree(so3, {nullptr}, {delta.data() + 3}, name + " so3", step);
    }
}

} // namespace
