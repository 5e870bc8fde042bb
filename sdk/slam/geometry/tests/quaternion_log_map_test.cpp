// The quaternion exponential and logarithm of SO(3) together: their fixed points, round trips
// over the whole angle range (near zero and near a half turn included), the sign symmetry of the
// logarithm and the derivatives the Jet forms carry.
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/QuaternionLogMap.h"

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using Jet = ceres::Jet<double, 4>;
using Vector3 = Eigen::Vector3d;

constexpr double kPi = 3.141592653589793;
constexpr int kRandomCases = 2000;
constexpr double kRoundTrip = 1e-12;
constexpr double kStep = 1e-6;
constexpr double kDerivativeAgreement = 1e-7;

Eigen::Quaterniond expMap(const Vector3& v)
{
    Eigen::Quaterniond q;
    bv::quaternionExpMap(q, v);
    return q;
}

struct LogCase {
    const char* name;
    double q[4];
    Vector3 expected;
};

TEST(QuaternionLogMap, FixedPointsOfTheBranches)
{
    const LogCase cases[] = {
        {"identity", {0.0, 0.0, 0.0, 1.0}, Vector3::Zero()},
        {"negated identity", {0.0, 0.0, 0.0, -1.0}, Vector3::Zero()},
        {"half turn, w zero", {1.0, 0.0, 0.0, 0.0}, Vector3(-kPi, 0.0, 0.0)},
        {"half turn, w slightly positive", {1.0, 0.0, 0.0, 2e-11}, Vector3(kPi, 0.0, 0.0)},
        {"half turn, w slightly negative", {0.0, 1.0, 0.0, -2e-11}, Vector3(0.0, -kPi, 0.0)},
        {"quarter turn about z",
         {0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)},
         Vector3(0.0, 0.0, kPi / 2.0)},
    };
    for (const LogCase& c : cases) {
        const Vector3 v = bv::quaternionLogMap(c.q);
        EXPECT_NEAR((v - c.expected).norm(), 0.0, 1e-15) << c.name << ": " << v.transpose();
        // The quaternion form reads the same four values.
        const Eigen::Quaterniond q(c.q[3], c.q[0], c.q[1], c.q[2]);
        EXPECT_EQ(bv::quaternionLogMap(q), v) << c.name;
    }
}

TEST(QuaternionExpMap, FixedPointsOfTheMap)
{
    const Eigen::Quaterniond zero = expMap(Vector3::Zero());
    EXPECT_EQ(zero.coeffs(), Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
    const Eigen::Quaterniond halfTurn = expMap(Vector3(kPi, 0.0, 0.0));
    EXPECT_DOUBLE_EQ(halfTurn.x(), 1.0);
    EXPECT_EQ(halfTurn.y(), 0.0);
    EXPECT_EQ(halfTurn.z(), 0.0);
    EXPECT_EQ(halfTurn.w(), std::cos(kPi / 2.0));
}

// Log(Exp(φ)) = φ for q and for −q, at angles from far below the series threshold up to just
// below a half turn, on random axes.
TEST(QuaternionLogMap, InvertsTheExponentialForBothSignsOfTheQuaternion)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    const double angles[] = {0.0, 1e-14, 5e-11, 1e-10, 2e-10, 1e-6, 1e-3, 0.5, 2.0, 3.0,
                             kPi - 1e-6, kPi - 1e-9};
    for (int i = 0; i < kRandomCases; ++i) {
        const Vector3 axis = Vector3(coordinate(random), coordinate(random), coordinate(random))
                                 .normalized();
        const double angle = i < int(std::size(angles)) ? angles[i] : kPi * (coordinate(random) + 1.0) / 2.0;
        if (angle >= kPi)
            continue;
        const Vector3 phi = axis * angle;
        const Eigen::Quaterniond q = expMap(phi);
        const Eigen::Quaterniond minus(-q.w(), -q.x(), -q.y(), -q.z());
        // The round trip loses a few ulps of the angle near a half turn, where w is tiny.
        const double tolerance = kRoundTrip * std::max(1.0, 1.0 / std::max(std::abs(q.w()), 1e-4));
        EXPECT_NEAR((bv::quaternionLogMap(q) - phi).norm(), 0.0, tolerance) << "angle " << angle;
        EXPECT_NEAR((bv::quaternionLogMap(minus) - phi).norm(), 0.0, tolerance)
            << "angle " << angle;
    }
}

// Jets seeded with the unit directions of their first three (or four) derivative components.
Eigen::Matrix<Jet, 3, 1> seededVector(const Vector3& v)
{
    Eigen::Matrix<Jet, 3, 1> out;
    for (int i = 0; i < 3; ++i)
        out[i] = Jet(v[i], i);
    return out;
}

TEST(QuaternionMapsOnJets, DerivativesAtTheIdentityAreFinite)
{
    Eigen::Quaternion<Jet> q;
    bv::quaternionExpMap(q, seededVector(Vector3::Zero()));
    const Jet* exp[4] = {&q.x(), &q.y(), &q.z(), &q.w()};
    for (int row = 0; row < 4; ++row)
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(exp[row]->v[d], row == d ? 0.5 : 0.0) << "Exp row " << row << " by " << d;

    Jet identity[4];
    for (int i = 0; i < 4; ++i)
        identity[i] = Jet(i == 3 ? 1.0 : 0.0, i);
    const Eigen::Matrix<Jet, 3, 1> log = bv::quaternionLogMap(identity);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(log[row].a, 0.0);
        for (int d = 0; d < 4; ++d)
            EXPECT_EQ(log[row].v[d], row == d ? 2.0 : 0.0) << "Log row " << row << " by " << d;
    }
}

// Away from the identity both Jet forms carry the derivative that central differences of the
// double forms give, in every branch that has one (the series, the arc tangent, both signs of w).
TEST(QuaternionMapsOnJets, DerivativesAgreeWithCentralDifferences)
{
    const Vector3 phis[] = {Vector3(1e-11, -2e-11, 3e-11), Vector3(0.3, -0.2, 0.1),
                            Vector3(-1.0, 2.0, 0.5), Vector3(0.0, 0.0, 3.0)};
    for (const Vector3& phi : phis) {
        Eigen::Quaternion<Jet> q;
        bv::quaternionExpMap(q, seededVector(phi));
        for (int d = 0; d < 3; ++d) {
            const Vector3 step = Vector3::Unit(d) * kStep;
            const Eigen::Vector4d numeric =
                (expMap(phi + step).coeffs() - expMap(phi - step).coeffs()) / (2.0 * kStep);
            for (int row = 0; row < 4; ++row)
                EXPECT_NEAR(q.coeffs()[row].v[d], numeric[row], kDerivativeAgreement)
                    << "Exp at " << phi.transpose() << " row " << row << " by " << d;
        }
    }

    const Eigen::Vector4d quaternions[] = {
        Eigen::Vector4d(1e-12, 2e-12, -1e-12, 0.9), Eigen::Vector4d(0.2, -0.3, 0.1, 0.9),
        Eigen::Vector4d(0.2, -0.3, 0.1, -0.9), Eigen::Vector4d(0.6, 0.5, -0.4, 0.05)};
    for (const Eigen::Vector4d& q : quaternions) {
        Jet jets[4];
        for (int i = 0; i < 4; ++i)
            jets[i] = Jet(q[i], i);
        const Eigen::Matrix<Jet, 3, 1> log = bv::quaternionLogMap(jets);
        for (int d = 0; d < 4; ++d) {
            Eigen::Vector4d plus = q, minus = q;
            plus[d] += kStep;
            minus[d] -= kStep;
            const Vector3 numeric =
                (bv::quaternionLogMap(plus.data()) - bv::quaternionLogMap(minus.data())) /
                (2.0 * kStep);
            for (int row = 0; row < 3; ++row)
                EXPECT_NEAR(log[row].v[d], numeric[row], kDerivativeAgreement * 10.0)
                    << "Log at " << q.transpose() << " row " << row << " by " << d;
        }
    }
}

} // namespace
