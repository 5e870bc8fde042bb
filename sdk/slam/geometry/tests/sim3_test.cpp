/*
 * Checks the similarity type, its exponential and its logarithm against hand-computed values,
 * round trips and products that must come back to the identity. The seven stored values are a
 * quaternion in x, y, z, w order, whose squared length is the scale, followed by the translation.
 * The helpers simExp, simLog and expectValues wrap the pointer interface and compare value by
 * value. A tolerance of 0.0 demands exact equality and is used where the arithmetic is exact.
 */
#include "slam/geometry/PoseConversions.h"
#include "slam/geometry/Sim3.h"
#include "slam/geometry/Sim3Jet.h"

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace {

using Sim = bv::Sim3<double>;
using SimTangent = std::array<double, 7>;

constexpr double kSimAgreement = 1e-12;

// A tangent holds the translation part in entries 0 to 2, the rotation vector in 3 to 5 and σ, the
// logarithm of the scale, in 6.
Sim simExp(const SimTangent& t) { return Sim::exp(t.data()); }

SimTangent simLog(const Sim& s)
{
    SimTangent t;
    s.log(t.data());
    return t;
}

void expectValues(const Sim& s, const std::array<double, 7>& expected, double tolerance)
{
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(s.values[i], expected[i], tolerance) << i;
}

TEST(Sim3, ConstructionCompositionAndInverse)
{
    Sim fromMatrix = Sim::identity();
    // The input is s·R with s = 2 and R = I, so the stored quaternion is √2 times the unit one.
    fromMatrix.setFromScaledRotation(2.0 * Eigen::Matrix3d::Identity());
    expectValues(fromMatrix, {0, 0, 0, std::sqrt(2.0), 0, 0, 0}, 1e-15);
    EXPECT_NEAR(fromMatrix.scale(), 2.0, 1e-15);

    // The quaternion (0, 0, 0, 2) has scale 4, so the inverse has w = 2/4 = 0.5 and translation
    // -(1, 2, 3)/4.
    const Sim inverse = Sim{{0, 0, 0, 2, 1, 2, 3}}.inverse();
    expectValues(inverse, {0, 0, 0, 0.5, -0.25, -0.5, -0.75}, 0.0);
    // A zero quaternion has scale 0 and no true inverse; the expected result is all zeros, not
    // infinities or NaNs.
    expectValues(Sim{{0, 0, 0, 0, 1, 2, 3}}.inverse(), {0, 0, 0, 0, 0, 0, 0}, 0.0);

    for (double scale : {0.5, 1.0, 3.0}) {
        SimTangent t = {0.3, -0.2, 1.1, 0.4, -0.7, 0.2, std::log(scale)};
        const Sim s = simExp(t);
        expectValues(s * s.inverse(), {0, 0, 0, 1, 0, 0, 0}, kSimAgreement);
        expectValues(s.inverse() * s, {0, 0, 0, 1, 0, 0, 0}, kSimAgreement);
    }

    // Two scales of 1e-6 multiply to 1e-12, floored to 1e-10 with the rotation kept.
    const double root = std::sqrt(1e-6);
    // (0.6, 0, 0, 0.8) has unit length, so the squared length, and with it the scale, is 1e-6.
    const Sim tiny = Sim{{root * 0.6, 0, 0, root * 0.8, 0, 0, 0}};
    const Sim product = tiny * tiny;
    EXPECT_NEAR(product.scale(), 1e-10, 1e-22);
    Sim unit = tiny;
    unit.normalizeQuaternion();
    const Sim expected = unit * unit;
    // A scale of 1e-10 means a quaternion of length 1e-5; dividing by it leaves the unit rotation
    // to compare.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(product.values[i] / std::sqrt(1e-10), expected.values[i], 1e-12);

    // q = (0, 0, 0, 2) scales points by 4.
    const Eigen::Vector3d v(1, -2, 0.5);
    EXPECT_EQ(Sim({0, 0, 0, 2, 7, 7, 7}).rotatePoint(v), 4.0 * v);
}

TEST(Sim3, AnglesConversionsAndMatrices)
{
    const Sim q{{0.1, -0.3, 0.2, -0.9, 0, 0, 0}};
    const Sim negated{{-0.1, 0.3, -0.2, 0.9, 0, 0, 0}};
    // q and -q are the same rotation, so angle and axis must not depend on the sign, here with a
    // negative w.
    EXPECT_NEAR(q.rotationAngle().angle, negated.rotationAngle().angle, 1e-15);
    EXPECT_NEAR((q.rotationAngle().axis - negated.rotationAngle().axis).norm(), 0.0, 1e-15);
    EXPECT_EQ(Sim::identity().rotationAngle().angle, 0.0);
    // A zero rotation has no axis of its own; the x axis is the agreed result.
    EXPECT_EQ(Sim::identity().rotationAngle().axis, Eigen::Vector3d(1, 0, 0));

    // Scale 9: the rigid pose keeps the rotation and translation.
    SimTangent t = {0.5, 1.0, -0.3, 0.2, 0.1, -0.4, std::log(9.0)};
    const Sim scaled = simExp(t);
    const Pose3d rigid = scaled.toPose3d();
    const Eigen::Matrix3d rotation = scaled.scaledRotation() / 9.0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(rigid.r(r, c), rotation(r, c), 1e-12);
        // The rigid pose stores its translation after the nine rotation entries, and the scale
        // must not touch it.
        EXPECT_EQ(rigid.m[9 + r], scaled.values[4 + r]);
    }
    const Sim back = Sim::fromPose3d(rigid);
    EXPECT_NEAR(back.scale(), 1.0, 1e-12);
    const Eigen::Matrix4d m = back.toMatrix4();
    EXPECT_NEAR((m.topLeftCorner<3, 3>() - rotation).norm(), 0.0, 1e-12);
    EXPECT_EQ(m(1, 3), rigid.m[10]);
    EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    // The 4x4 matrix of a similarity carries s·R.
    EXPECT_NEAR((scaled.toMatrix4().topLeftCorner<3, 3>() - 9.0 * rotation).norm(), 0.0, 1e-11);

    // The length is 5 and the target scale 4, so the result has length √4 = 2: 3/5·2 = 1.2 and
    // 4/5·2 = 1.6.
    double v[4] = {0, 3, 0, 4};
    bv::normalizeAndScale4(v, 4.0);
    EXPECT_EQ(v[1], 1.2);
    EXPECT_EQ(v[3], 1.6);
    double zero[4] = {0, 0, 0, 0};
    bv::normalizeAndScale4(zero, 4.0);
    EXPECT_EQ(zero[3], 0.0);
}

TEST(Sim3, ExponentialAndLogarithm)
{
    expectValues(simExp({0, 0, 0, 0, 0, 0, 0}), {0, 0, 0, 1, 0, 0, 0}, 0.0);
    expectValues(simExp({0, 0, 0, 0, 0, 0, std::log(4.0)}), {0, 0, 0, 2, 0, 0, 0}, 1e-15);
    expectValues(simExp({1, 2, 3, 0, 0, 0, 0}), {0, 0, 0, 1, 1, 2, 3}, 1e-15);
    const double ln2 = std::log(2.0);
    // Without rotation the translation is u·(s − 1)/σ; for s = 2 the factor is 1/ln 2.
    expectValues(simExp({1, 2, 3, 0, 0, 0, ln2}),
                 {0, 0, 0, std::sqrt(2.0), 1 / ln2, 2 / ln2, 3 / ln2}, 1e-14);

    // σ = 1e-6 falls in the small-σ branch of the inverse Jacobian, whose B and C are those of
    // σ = 0: the translation then comes back to O(σ) only.
    for (double sigma : {0.0, 0.5, 1e-6}) {
        const double tolerance = sigma == 1e-6 ? 1e-6 : 1e-9;
        for (double theta : {0.0, 1e-6, 0.3, 2.5}) {
            // The angles stay below π, where the logarithm gives back the same rotation vector.
            const Eigen::Vector3d axis = Eigen::Vector3d(0.2, -0.5, 0.8).normalized();
            SimTangent t = {0.7, -1.2, 0.4, theta * axis.x(), theta * axis.y(), theta * axis.z(),
                            sigma};
            const SimTangent back = simLog(simExp(t));
            for (int i = 0; i < 7; ++i)
                EXPECT_NEAR(back[i], t[i], tolerance) << "σ " << sigma << " θ " << theta << " " << i;
        }
    }
}

TEST(Sim3, JacobiansBranchOnDifferentQuantities)
{
    // σ = 1e-6: the left Jacobian takes its general branch, whose A = (s − 1)/σ differs from 1,
    // while the inverse takes its small-σ branch A = 1 − σ/2; their product is I to O(σ).
    const double sigma = 1e-6;
    const double omega[3] = {0.1, -0.2, 0.3};
    const double theta = Eigen::Vector3d(omega[0], omega[1], omega[2]).norm();
    const Eigen::Matrix3d w = bv::skewMatrix(omega);
    const Eigen::Matrix3d zero = Eigen::Matrix3d::Zero();
    EXPECT_EQ(Sim::leftJacobian(zero, theta, sigma)(0, 0),
              (std::exp(sigma) - 1.0) / sigma);
    EXPECT_EQ(Sim::inverseLeftJacobian(zero, theta, sigma, std::exp(sigma))(0, 0),
              1.0 - sigma / 2);
    const Eigen::Matrix3d product = Sim::leftJacobian(w, theta, sigma) *
                                    Sim::inverseLeftJacobian(w, theta, sigma, std::exp(sigma));
    EXPECT_NEAR((product - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-6);
    for (double s : {0.5, 2.0}) {
        for (double angle : {0.0, 0.4}) {
            const double rotation[3] = {angle, 0, 0};
            const Eigen::Matrix3d wr = bv::skewMatrix(rotation);
            const double sg = std::log(s);
            const Eigen::Matrix3d identity = Sim::leftJacobian(wr, angle, sg) *
                                             Sim::inverseLeftJacobian(wr, angle, sg, s);
            EXPECT_NEAR((identity - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-12)
                << s << " " << angle;
        }
    }
}

TEST(Sim3, JetExponentialIsFiniteAtZero)
{
    using Jet = ceres::Jet<double, 14>;
    Jet t[7];
    // Derivative slot i follows tangent entry i; slots 7 to 13 stay zero.
    for (int i = 0; i < 7; ++i)
        t[i] = Jet(0.0, i);
    const bv::Sim3<Jet> s = bv::Sim3<Jet>::exp(t);
    for (const Jet& v : s.values)
        for (int d = 0; d < 14; ++d)
            EXPECT_TRUE(std::isfinite(v.v[d]));
    // ∂t/∂u = V = I and ∂w/∂σ = 1/2 at zero.
    EXPECT_EQ(s.values[4].v[0], 1.0);
    // At zero rotation w = √s = exp(σ/2), whose derivative at σ = 0 is 1/2.
    EXPECT_EQ(s.values[3].v[6], 0.5);
}

} // namespace
