/*
 * Checks the pose, direction, line-end and similarity parameterisations first on steps with
 * hand-worked results, then on seeded random samples. Where an analytic manifold exists, its
 * Jacobians are compared with those Ceres derives automatically from the matching plus functor, so
 * the functor serves as the reference. The random loops also step with Plus and recover the step
 * with Minus, which ties the two operations to the same tangent basis.
 */
#include "slam/window/LocalParameterisations.h"

#include <ceres/autodiff_manifold.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kAgreement = 1e-12;

// Compares two manifolds' Jacobians (PlusJacobian and MinusJacobian) at x.
void expectSameJacobians(const ceres::Manifold& analytic, const ceres::Manifold& automatic,
                         const double* x, double tolerance)
{
    // PlusJacobian is ambient × tangent and MinusJacobian tangent × ambient, so one buffer length
    // serves both, 7 · 6 = 42 for a pose.
    const int size = analytic.AmbientSize() * analytic.TangentSize();
    std::vector<double> a(size), b(size);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // sample.
    ASSERT_TRUE(analytic.PlusJacobian(x, a.data()));
    ASSERT_TRUE(automatic.PlusJacobian(x, b.data()));
    for (int i = 0; i < size; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << "plus " << i;
    ASSERT_TRUE(analytic.MinusJacobian(x, a.data()));
    ASSERT_TRUE(automatic.MinusJacobian(x, b.data()));
    for (int i = 0; i < size; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << "minus " << i;
}

// The layout is quaternion x, y, z, w, then translation. Normalising keeps the samples on unit
// quaternions, where Plus does not rescale its input. The order in which the constructor's
// arguments are drawn is left to the compiler, so a seed need not give the same poses everywhere.
std::array<double, 7> randomPose(std::mt19937& random)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Eigen::Vector4d q(unit(random), unit(random), unit(random), unit(random));
    q.normalize();
    return {q[0], q[1], q[2], q[3], unit(random), unit(random), unit(random)};
}

TEST(LocalParamSe3, PlusSteps)
{
    const bv::LocalParamSe3Analytic se3;
    const double zero[6] = {0, 0, 0, 0, 0, 0};
    // A unit quaternion comes back unchanged, another one scaled by 2/(1 + |q|²).
    const double unit[7] = {0, 0.6, 0, 0.8, 1, 2, 3};
    double out[7];
    ASSERT_TRUE(se3.Plus(unit, zero, out));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], unit[i]);
    const double longer[7] = {0, 0, 0, 2, 1, 2, 3};
    ASSERT_TRUE(se3.Plus(longer, zero, out));
    // |q|² = 4 gives the factor 2/5, so w becomes 0.8 and not 1: one Plus moves a quaternion
    // towards unit length without fully normalising it.
    EXPECT_DOUBLE_EQ(out[3], 2.0 * 2.0 / 5.0);
    EXPECT_EQ(out[4], 1.0);

    const double identity[7] = {0, 0, 0, 1, 0, 0, 0};
    // The tangent holds translation first, then rotation. A turn by π about z is the quaternion
    // (0, 0, sin(π/2), cos(π/2)) = (0, 0, 1, 0), and the tolerance absorbs the rounding of π.
    const double halfTurn[6] = {0, 0, 0, 0, 0, kPi};
    ASSERT_TRUE(se3.Plus(identity, halfTurn, out));
    EXPECT_NEAR(out[2], 1.0, 1e-15);
    EXPECT_NEAR(out[3], 0.0, 1e-15);
    EXPECT_EQ(out[0], 0.0);

    // The step is applied on the right: a translation step moves along the rotated axes.
    const double quarter[7] = {0, 0, std::sqrt(0.5), std::sqrt(0.5), 0, 0, 0};
    // The quarter turn about z carries the x axis onto y, so the step ends at (0, 1, 0). Applied
    // on the left it would end at (1, 0, 0).
    const double forward[6] = {1, 0, 0, 0, 0, 0};
    ASSERT_TRUE(se3.Plus(quarter, forward, out));
    EXPECT_NEAR(out[4], 0.0, 1e-15);
    EXPECT_NEAR(out[5], 1.0, 1e-15);
}

TEST(LocalParamSe3, JacobianAtTheIdentityAndAgainstAutomaticDifferentiation)
{
    const bv::LocalParamSe3Analytic analytic;
    const double identity[7] = {0, 0, 0, 1, 0, 0, 0};
    double j[42];
    ASSERT_TRUE(analytic.PlusJacobian(identity, j));
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 6; ++c) {
            // Rows are ambient and columns tangent. The quaternion's x, y, z change by half the
            // rotation angle, w has zero slope at no rotation, and the translation rows 4 to 6
            // depend on columns 0 to 2.
            double expected = 0.0;
            if (r < 3 && c == r + 3)
                expected = 0.5;
            if (r >= 4 && c == r - 4)
                expected = 1.0;
            EXPECT_EQ(j[r * 6 + c], expected) << r << " " << c;
        }

    const ceres::AutoDiffManifold<bv::LocalParamSe3, 7, 6> automatic;
    std::mt19937 random(121);
    for (int i = 0; i < 50; ++i) {
        const std::array<double, 7> x = randomPose(random);
        expectSameJacobians(analytic, automatic, x.data(), 1e-12);
    }
}

TEST(LocalParamSe3, MinusUndoesPlus)
{
    const bv::LocalParamSe3Analytic se3;
    std::mt19937 random(7);
    // With components within ±1 the rotation is at most √3 ≈ 1.73 rad, below π, so the step that
    // Minus has to find is unique.
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 50; ++i) {
        const std::array<double, 7> x = randomPose(random);
        double delta[6], moved[7], back[6];
        for (double& d : delta)
            d = unit(random);
        ASSERT_TRUE(se3.Plus(x.data(), delta, moved));
        ASSERT_TRUE(se3.Minus(moved, x.data(), back));
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(back[k], delta[k], 1e-9) << k;
    }
}

TEST(LocalParamDirection, BasisPlusAndJacobians)
{
    const bv::LocalParamDirectionAnalytic direction;
    const double up[3] = {0, 0, 1};
    double u[3], v[3];
    bv::tangentBasis(up, u, v);
    EXPECT_EQ(Eigen::Vector3d(u[0], u[1], u[2]), Eigen::Vector3d(-1, 0, 0));
    EXPECT_EQ(Eigen::Vector3d(v[0], v[1], v[2]), Eigen::Vector3d(0, -1, 0));
    // The first component moves along u = (−1, 0, 0): (0, 0, 1) + 0.1 · u = (−0.1, 0, 1), which is
    // then normalised.
    const double step[2] = {0.1, 0.0};
    double out[3];
    ASSERT_TRUE(direction.Plus(up, step, out));
    const Eigen::Vector3d expected = Eigen::Vector3d(-0.1, 0, 1).normalized();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-15);

    // Directions along the negative axes keep a non-degenerate basis.
    for (const Eigen::Vector3d& d : {Eigen::Vector3d(-1, 0, 0), Eigen::Vector3d(0, -1, 0)}) {
        bv::tangentBasis(d.data(), u, v);
        EXPECT_NEAR(Eigen::Vector3d(u[0], u[1], u[2]).norm(), 1.0, 1e-15);
        EXPECT_NEAR(Eigen::Vector3d(v[0], v[1], v[2]).norm(), 1.0, 1e-15);
    }
    // A zero sum is written out unchanged.
    const double tiny[3] = {1, 0, 0};
    const double cancel[2] = {0, 0};
    ASSERT_TRUE(direction.Plus(tiny, cancel, out));
    EXPECT_EQ(out[0], 1.0);

    const ceres::AutoDiffManifold<bv::DirectionPlus, 3, 2> automatic;
    std::mt19937 random(2);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 50; ++i) {
        Eigen::Vector3d x(unit(random), unit(random), unit(random));
        x.normalize();
        expectSameJacobians(direction, automatic, x.data(), 1e-12);
        double moved[3], back[2];
        const double delta[2] = {0.2 * unit(random), 0.2 * unit(random)};
        ASSERT_TRUE(direction.Plus(x.data(), delta, moved));
        ASSERT_TRUE(direction.Minus(moved, x.data(), back));
        EXPECT_NEAR(back[0], delta[0], 1e-12);
        EXPECT_NEAR(back[1], delta[1], 1e-12);
    }
    // Plus adds a tangent step and normalises, so its result keeps a positive component along the
    // start. No step leads from up to its opposite, and Minus has to report failure.
    const double opposite[3] = {0, 0, -1};
    EXPECT_FALSE(direction.Minus(opposite, up, out));
}

TEST(LocalParamInfiniteLineEnd, BasisFollowsTheOtherEnd)
{
    // The manifold keeps referring to this array, so it must outlive the manifold, and writing to
    // it changes the later results.
    double anchor[3] = {1, 2, 3};
    const bv::LocalParamInfiniteLineEndAnalytic end(anchor);
    // At its anchor: no direction, zero Jacobian, Plus leaves the point.
    const double atAnchor[3] = {1, 2, 3};
    double j[6], out[3];
    ASSERT_TRUE(end.PlusJacobian(atAnchor, j));
    for (double value : j)
        EXPECT_EQ(value, 0.0);
    const double step[2] = {0.5, -0.5};
    ASSERT_TRUE(end.Plus(atAnchor, step, out));
    EXPECT_EQ(Eigen::Vector3d(out[0], out[1], out[2]), Eigen::Vector3d(1, 2, 3));

    // d = (1, 0, 0): k = (0, 1, 0), u = (0, 0, 1), v = (0, −1, 0).
    const double along[3] = {3, 2, 3};
    ASSERT_TRUE(end.PlusJacobian(along, j));
    // Stored by rows with u and v as the columns: the rows are (0, 0), (0, −1) and (1, 0).
    const double expected[6] = {0, 0, 0, -1, 1, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(j[i], expected[i]) << i;
    // The anchor is read at every call: now d = (0, 1, 0), k = (1, 0, 0), u = (0, 0, −1) and
    // v = (−1, 0, 0).
    anchor[0] = 3;
    anchor[1] = 0;
    ASSERT_TRUE(end.PlusJacobian(along, j));
    const double turned[6] = {0, -1, 0, 0, -1, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(j[i], turned[i]) << i;

    // Ceres takes ownership of the functor by default, hence the bare new. The anchor is (3, 0, 3)
    // by now, and samples with x in [−1, 1] stay at least 2 away from it, so the line's direction
    // never vanishes.
    const ceres::AutoDiffManifold<bv::LineEndPlus, 3, 2> automatic(new bv::LineEndPlus{anchor});
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Vector3d x(unit(random), unit(random), unit(random));
        expectSameJacobians(end, automatic, x.data(), 1e-12);
        double moved[3], back[2];
        const double delta[2] = {unit(random), unit(random)};
        ASSERT_TRUE(end.Plus(x.data(), delta, moved));
        ASSERT_TRUE(end.Minus(moved, x.data(), back));
        EXPECT_NEAR(back[0], delta[0], 1e-12);
        EXPECT_NEAR(back[1], delta[1], 1e-12);
    }
}

TEST(LocalParamSim3, PlusMultipliesOnTheRightWithTheScaleGuard)
{
    // The tangent has seven entries because the quaternion is not kept at unit length: its squared
    // length is the scale, so w = 2 below means scale 4.
    const ceres::AutoDiffManifold<bv::LocalParamSim3AutoDiffPlus, 7, 7> sim3;
    const double x[7] = {0, 0, 0, 2, 1, 2, 3};
    const double zero[7] = {0, 0, 0, 0, 0, 0, 0};
    double out[7];
    ASSERT_TRUE(sim3.Plus(x, zero, out));
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(out[i], x[i], kAgreement);
    // A scale step: the quaternion grows, the translation stays.
    const double grow[7] = {0, 0, 0, 0, 0, 0, std::log(4.0)};
    ASSERT_TRUE(sim3.Plus(x, grow, out));
    EXPECT_NEAR(out[3], 4.0, kAgreement);
    EXPECT_NEAR(out[4], 1.0, kAgreement);
    // Shrinking far below the floor stops at scale 1e-10.
    const double shrink[7] = {0, 0, 0, 0, 0, 0, -40.0};
    ASSERT_TRUE(sim3.Plus(x, shrink, out));
    // Without the floor the scale would be 4 · e⁻⁴⁰ ≈ 1.7e-17. The tolerance is far below the
    // usual one because the value itself is only 1e-10.
    EXPECT_NEAR(out[3] * out[3], 1e-10, 1e-22);

    std::mt19937 random(26);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double j[49];
    // The derivative is taken at a zero step, where the rotation angle is 0. A formula dividing by
    // the angle without a special case would give NaN here.
    ASSERT_TRUE(sim3.PlusJacobian(x, j));
    for (double value : j)
        EXPECT_TRUE(std::isfinite(value));
    for (int i = 0; i < 20; ++i) {
        double delta[7], back[7];
        // Halving keeps the scale factor between e⁻⁰·⁵ ≈ 0.61 and e⁰·⁵ ≈ 1.65, well clear of the
        // floor, where Minus could not recover the step.
        for (double& d : delta)
            d = 0.5 * unit(random);
        ASSERT_TRUE(sim3.Plus(x, delta, out));
        ASSERT_TRUE(sim3.Minus(out, x, back));
        for (int k = 0; k < 7; ++k)
            EXPECT_NEAR(back[k], delta[k], 1e-9) << k;
    }
}

} // namespace
