/*
 * Checks the inertial residuals and the normal equations built from them without running the
 * optimiser. buildPrior makes a scene and its prior; a test then moves poses and velocities off
 * the truth, asks an accumulate function for H, g and the cost, and expectNormalEquations rebuilds
 * these from differences of the matching evaluate function. The steps must follow the variable
 * order and the side of the pose update that the analytic Jacobian uses. The last test covers
 * poseFromTwist, on which the pose steps rest.
 */
#include "pose_inertial_rig.h"

#include "slam/inertial/PoseInertialResiduals.h"
#include "slam/geometry/PoseConversions.h"

#include "base/estimation/SharedProducts.h"

#include <gtest/gtest.h>

using pose_scene::InertialScene;
using pose_scene::makeInertialScene;
using bv::slam::PoseInertialPrior;

namespace {

constexpr double kStep = 1e-6;
constexpr double kRelativeTolerance = 1e-5;

struct BuiltPrior {
    std::unique_ptr<InertialScene> s;
    PoseInertialPrior prior;
    Pose3d end;   // camera-from-world at the truth
    Pose3d start; // camera-from-world at the truth
};

BuiltPrior buildPrior(int mode, bool startPrior)
{
    BuiltPrior b;
    b.s = makeInertialScene(mode);
    b.s->scene->optimizer.fixedSigmaStartPrior = startPrior;
    // Must be set before buildInertialPrior, since the start prior is centred on this guess. The
    // rig's own guess is about 0.062 m/s off, which at σ = 0.06 would leave a residual near 1
    // instead of one that vanishes at the truth.
    b.s->scene->optimizer.startVelocity = b.s->startVelocity;
    Eigen::Vector3d estimate, start, end;
    b.s->scene->optimizer.buildInertialPrior(b.prior, estimate, start, end);
    b.end = b.s->scene->truePose.inversed();
    b.start = b.s->startPose.inversed();
    return b;
}

Pose3d leftStep(const Pose3d& pose, int i, double step)
{
    // Elements 0–2 are rotation and 3–5 translation. The step multiplies from the left, so it acts
    // in the camera frame; a step from the right would give other Jacobian columns.
    double twist[6] = {0, 0, 0, 0, 0, 0};
    twist[i] = step;
    return bv::poseFromTwist(twist) * pose;
}

Pose3d offsetPose(const Pose3d& pose, double scale)
{
    // Moves the pose by about 0.027 rad and 0.024 m at scale 1. Away from the truth r is not zero,
    // so g = w·Jᵀr has a size to compare against.
    const double twist[6] = {0.01 * scale, -0.02 * scale, 0.015 * scale,
                             0.01 * scale, 0.02 * scale, -0.01 * scale};
    return bv::poseFromTwist(twist) * pose;
}

// Checks H = w·JᵀJ and g = w·Jᵀr against a central-difference J of `residual`.
template <int N, typename Residual>
void expectNormalEquations(const Eigen::MatrixXd& h, const Eigen::VectorXd& g, double cost,
                           double weight, const Residual& residual)
{
    const Eigen::VectorXd r = residual(0, 0.0);
    Eigen::MatrixXd J(r.size(), N);
    for (int i = 0; i < N; ++i)
        J.col(i) = (residual(i, kStep) - residual(i, -kStep)) / (2.0 * kStep);
    const Eigen::MatrixXd hExpected = weight * J.transpose() * J;
    // There is no factor 2, so g is half the gradient of the cost w·|r|², and H·δ = −g gives the
    // Gauss-Newton step.
    const Eigen::VectorXd gExpected = weight * J.transpose() * r;
    EXPECT_LT((h - hExpected).norm(), kRelativeTolerance * hExpected.norm());
    EXPECT_LT((g - gExpected).norm(), kRelativeTolerance * gExpected.norm());
    EXPECT_NEAR(cost, weight * r.squaredNorm(), 1e-9 * cost);
}

Eigen::Vector3d step3(const Eigen::Vector3d& v, int i, double step)
{
    Eigen::Vector3d out = v;
    out[i] += step;
    return out;
}

} // namespace

TEST(PoseInertialResiduals, VanishAtTheTrueMotion)
{
    BuiltPrior full = buildPrior(2, true);
    const auto& s = *full.s;
    // The rig scales the rows by 1e4, so a norm below 1e-6 means errors below about 1e-10 in
    // radians, metres and metres per second.
    EXPECT_LT(bv::slam::evaluateInertialResidual(full.end, s.startVelocity, s.endVelocity,
                                                  full.prior).norm(), 1e-6);
    EXPECT_LT(bv::slam::evaluateInertialResidualWithStartPose(full.start, full.end,
                                                              s.startVelocity, s.endVelocity,
                                                              full.prior).norm(), 1e-6);
    BuiltPrior rotation = buildPrior(1, false);
    EXPECT_LT(bv::slam::evaluateRotationPrior(rotation.end, rotation.prior).norm(), 1e-6);
    // A moved pose or velocity is seen.
    EXPECT_GT(bv::slam::evaluateInertialResidual(offsetPose(full.end, 1.0), s.startVelocity,
                                                 s.endVelocity, full.prior).norm(), 1.0);
    EXPECT_GT(bv::slam::evaluateInertialResidual(full.end, s.startVelocity,
                                                 step3(s.endVelocity, 1, 0.01), full.prior)
                  .norm(), 1.0);
}

TEST(PoseInertialResiduals, RotationPriorSystemMatchesCentralDifferences)
{
    BuiltPrior b = buildPrior(1, false);
    const Pose3d T = offsetPose(b.end, 1.0);
    Eigen::Matrix<double, 6, 6> h;
    Eigen::Matrix<double, 6, 1> g;
    // h and g go in uninitialised and cost as −1, so the call has to overwrite them rather than
    // add to them.
    double cost = -1.0;
    ASSERT_TRUE(bv::slam::accumulateRotationPrior(T, b.prior, false, &h, &g, &cost));
    // The prior does not depend on translation, so those rows and columns must be exactly zero; a
    // sum of norms is zero only if each norm is.
    EXPECT_EQ(h.bottomRows<3>().norm() + h.rightCols<3>().norm() + g.tail<3>().norm(), 0.0);
    expectNormalEquations<3>(h.topLeftCorner<3, 3>(), g.head<3>(), cost, b.prior.weight,
                             [&](int i, double step) {
                                 return Eigen::VectorXd(bv::slam::evaluateRotationPrior(
                                     leftStep(T, i, step), b.prior));
                             });
}

TEST(PoseInertialResiduals, NineResidualSystemMatchesCentralDifferences)
{
    BuiltPrior b = buildPrior(2, false);
    const Pose3d T = offsetPose(b.end, 1.0);
    const Eigen::Vector3d v0 = b.s->startVelocity + Eigen::Vector3d(0.1, 0.0, -0.1);
    const Eigen::Vector3d v1 = b.s->endVelocity + Eigen::Vector3d(0.0, 0.2, 0.1);
    Eigen::Matrix<double, 12, 12> h;
    Eigen::Matrix<double, 12, 1> g;
    double cost = -1.0;
    ASSERT_TRUE(bv::slam::accumulateInertialResidual(T, v0, v1, b.prior, false, &h, &g, &cost));
    // Variable order here: pose 0–5, start velocity 6–8, end velocity 9–11. Index 7 is thus the y
    // component of the start velocity.
    expectNormalEquations<12>(h, g, cost, b.prior.weight, [&](int i, double step) {
        const Pose3d pose = i < 6 ? leftStep(T, i, step) : T;
        const Eigen::Vector3d a = i >= 6 && i < 9 ? step3(v0, i - 6, step) : v0;
        const Eigen::Vector3d e = i >= 9 ? step3(v1, i - 9, step) : v1;
        return Eigen::VectorXd(bv::slam::evaluateInertialResidual(pose, a, e, b.prior));
    });
}

TEST(PoseInertialResiduals, EighteenResidualSystemMatchesCentralDifferences)
{
    BuiltPrior b = buildPrior(2, true);
    const Pose3d T = offsetPose(b.end, 1.0);
    const Pose3d Ts = offsetPose(b.start, -0.5);
    const Eigen::Vector3d v0 = b.s->startVelocity + Eigen::Vector3d(0.1, 0.0, -0.1);
    const Eigen::Vector3d v1 = b.s->endVelocity + Eigen::Vector3d(0.0, 0.2, 0.1);
    Eigen::Matrix<double, 18, 18> h;
    Eigen::Matrix<double, 18, 1> g;
    double cost = -1.0;
    ASSERT_TRUE(bv::slam::accumulateInertialResidualWithStartPose(Ts, T, v0, v1, b.prior, false,
                                                                  &h, &g, &cost));
    // The order differs from the 12-variable system: pose 0–5, end velocity 6–8, start pose 9–14,
    // start velocity 15–17. Index 7 is now the y component of the end velocity.
    expectNormalEquations<18>(h, g, cost, b.prior.weight, [&](int i, double step) {
        const Pose3d pose = i < 6 ? leftStep(T, i, step) : T;
        const Eigen::Vector3d e = i >= 6 && i < 9 ? step3(v1, i - 6, step) : v1;
        const Pose3d start = i >= 9 && i < 15 ? leftStep(Ts, i - 9, step) : Ts;
        const Eigen::Vector3d a = i >= 15 ? step3(v0, i - 15, step) : v0;
        return Eigen::VectorXd(
            bv::slam::evaluateInertialResidualWithStartPose(start, pose, a, e, b.prior));
    });
}

TEST(PoseInertialResiduals, WithoutSystemOnlyEvaluates)
{
    BuiltPrior b = buildPrior(2, false);
    // 7.0 is a marker: without h and g the call succeeds but leaves cost as it was.
    double cost = 7.0;
    EXPECT_TRUE(bv::slam::accumulateInertialResidual(b.end, b.s->startVelocity,
                                                     b.s->endVelocity, b.prior, false, nullptr,
                                                     nullptr, &cost));
    EXPECT_EQ(cost, 7.0);
}

TEST(PoseTwist, ExponentialOfTwists)
{
    const double rotation[6] = {0.0, 0.0, M_PI / 2, 0.0, 0.0, 0.0};
    const Pose3d r = bv::poseFromTwist(rotation);
    EXPECT_NEAR(r.r(0, 1), -1.0, 1e-12);
    EXPECT_NEAR(r.r(1, 0), 1.0, 1e-12);
    EXPECT_NEAR(r.m[9], 0.0, 1e-12);
    const double translation[6] = {0.0, 0.0, 0.0, 1.0, -2.0, 3.0};
    const Pose3d t = bv::poseFromTwist(translation);
    EXPECT_NEAR(t.r(0, 0), 1.0, 1e-12);
    EXPECT_NEAR(t.m[10], -2.0, 1e-12);
    // A screw motion: half a turn about z while moving along x curves the path (V·d).
    const double screw[6] = {0.0, 0.0, M_PI, 1.0, 0.0, 0.0};
    const Pose3d sc = bv::poseFromTwist(screw);
    // V·d for θ = π and d = (1, 0, 0) gives x = sin π / π = 0 and y = (1 − cos π) / π = 2/π ≈
    // 0.637.
    EXPECT_NEAR(sc.m[9], 0.0, 1e-12);
    EXPECT_NEAR(sc.m[10], 2.0 / M_PI, 1e-12);
    const double bad[6] = {0.0, std::nan(""), 0.0, 0.0, 0.0, 0.0};
    EXPECT_TRUE(bv::poseFromTwist(bad).hasNaN());
}
