/*
 * Checks the logarithm, exponential, inverse, product and matrix of a pose at the points where
 * their formulas change and on random poses. Tangents hold the translation part first and the
 * rotation vector in the last three places. Exact comparisons pin down which formula was taken,
 * while round trips and products check that the operations undo each other. The last test runs the
 * Jet forms at the identity, where a plain norm has no finite derivative.
 */
#include "slam/geometry/Se3Pose.h"

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using Pose = bv::Se3Pose<double>;
using Tangent = std::array<double, 6>;

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kRoundTrip = 1e-12;

Tangent logOf(const Pose& pose)
{
    Tangent t;
    pose.log(t.data());
    return t;
}

struct LogCase {
    std::string name;
    Pose pose;
    Tangent expected;
    // Zero demands the exact value, so such a case also fixes the branch and not just the
    // accuracy.
    double tolerance;
};

TEST(Se3PoseMaths, LogarithmBranches)
{
    const double s = std::sin(kHalfPi / 2), c = std::cos(kHalfPi / 2);
    // A half turn about +x and one about -x are the same rotation, so the sign of the result is a
    // convention: w of either zero gives -π and a tiny positive w gives +π. For w = 1e-12 the true
    // angle is π - 2e-12, yet the constant itself is expected.
    const std::vector<LogCase> cases = {
        {"identity rotation keeps the translation", {{0, 0, 0, 1, 1, -2, 3}}, {1, -2, 3, 0, 0, 0}, 0},
        {"quarter turn about z", {{0, 0, s, c, 0, 0, 0}}, {0, 0, 0, 0, 0, kHalfPi}, 1e-15},
        {"the same turn as -q", {{0, 0, -s, -c, 0, 0, 0}}, {0, 0, 0, 0, 0, kHalfPi}, 1e-15},
        {"half turn, w = +0", {{1, 0, 0, 0.0, 0, 0, 0}}, {0, 0, 0, -bv::kLogPi, 0, 0}, 0},
        {"half turn, w = -0", {{1, 0, 0, -0.0, 0, 0, 0}}, {0, 0, 0, -bv::kLogPi, 0, 0}, 0},
        {"half turn, w = 1e-12", {{1, 0, 0, 1e-12, 0, 0, 0}}, {0, 0, 0, bv::kLogPi, 0, 0}, 0},
        // Series: f = 2 − 2|v|², so ω = 2·v to rounding.
        {"|v| = 1e-11 takes the series", {{1e-11, 0, 0, 1, 0, 0, 0}}, {0, 0, 0, 2e-11, 0, 0}, 0},
    };
    for (const LogCase& lc : cases) {
        const Tangent t = logOf(lc.pose);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(t[i], lc.expected[i], lc.tolerance) << lc.name << " " << i;
    }
}

TEST(Se3PoseMaths, LogarithmThresholdsTestDifferentQuantities)
{
    // With a small w the series 2/w − 2|v|²/w³ and the atan form differ visibly: |v| = 1e-11
    // takes the series, |v| = 1e-10 already the atan form.
    const double w = 1e-5;
    for (double length : {1e-11, 1e-10}) {
        const double q[4] = {length, 0, 0, w};
        double omega[3], theta;
        bv::quaternionLogAndAngle(q, omega, theta);
        const double series = 2.0 / w - 2.0 * length * length / (w * w * w);
        const double atanForm = 2.0 * std::atan(length / w) / length;
        // If both forms rounded to the same number, the check below could not tell which one ran.
        // At |v| = 1e-10 they are about 1.3e-5 apart on a value of 2e5.
        ASSERT_NE(series, atanForm);
        EXPECT_EQ(omega[0], (length < 1e-10 ? series : atanForm) * length) << length;
    }
    // w = 1: |v| = 6e-11 is a series logarithm whose θ = f·|v| is already 1.2e-10 (the closed
    // Vinv), |v| = 4e-11 keeps both in the series. Either way ρ = Vinv·t to rounding.
    const double t[3] = {1.0, 2.0, 3.0};
    for (double length : {6e-11, 4e-11}) {
        const Pose pose{{0, 0, length, 1, t[0], t[1], t[2]}};
        double omega[3], theta;
        bv::quaternionLogAndAngle(pose.values, omega, theta);
        EXPECT_EQ(omega[2], 2.0 * length);
        EXPECT_EQ(theta < bv::kLogSeriesThreshold, length == 4e-11);
        const Tangent tangent = logOf(pose);
        // The inverse of V is I - ½[ω]× plus terms in θ², here about 1e-20 and lost in rounding,
        // so one cross product is a sufficient reference for both lengths.
        const Eigen::Vector3d expected =
            Eigen::Vector3d(t[0], t[1], t[2]) -
            0.5 * Eigen::Vector3d(omega[0], omega[1], omega[2]).cross(Eigen::Vector3d(t[0], t[1], t[2]));
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isfinite(tangent[i]));
            EXPECT_NEAR(tangent[i], expected[i], 1e-15);
        }
    }
}

TEST(Se3PoseMaths, InverseExtrinsicsAndMatrix)
{
    // The quaternion has length 2 and must come back as unit length, while the translation is only
    // negated and not scaled.
    const Pose inverse = Pose{{0, 0, 0, 2, 1, 2, 3}}.inverse();
    const std::array<double, 7> expected = {0, 0, 0, 1, -1, -2, -3};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(inverse.values[i], expected[i]) << i;

    const float extrinsics[7] = {0, 0, 0, 2, 1, 2, 3};
    const Pose widened = Pose::fromExtrinsics(extrinsics);
    const std::array<double, 7> unit = {0, 0, 0, 1, 1, 2, 3};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(widened.values[i], unit[i]) << i;
    // A zero quaternion has no direction to normalise; the result is NaN and not a silent
    // identity.
    const float zero[7] = {0, 0, 0, 0, 1, 2, 3};
    EXPECT_TRUE(std::isnan(Pose::fromExtrinsics(zero).values[3]));

    // The matrix of a quaternion of norm 2 is 4 times the rotation.
    const Eigen::Matrix4d m = Pose{{0, 0, std::sqrt(2.0), std::sqrt(2.0), 1, 2, 3}}.toMatrix();
    // Entry (0, 1) is 2(xy - zw) = -2·√2·√2 = -4. The factor 4 touches only the rotation block;
    // the translation and the bottom row stay as they are.
    EXPECT_NEAR(m(0, 1), -4.0, 1e-12);
    EXPECT_NEAR(m(1, 0), 4.0, 1e-12);
    EXPECT_NEAR(m(2, 2), 4.0, 1e-12);
    EXPECT_EQ(m(0, 3), 1.0);
    EXPECT_EQ(m(3, 3), 1.0);
    EXPECT_EQ(m(3, 0), 0.0);
}

TEST(Se3PoseMaths, ExponentialLogarithmAndCompositionAgree)
{
    std::mt19937 random(131);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 200; ++i) {
        // Rotation components stay within 1.5, so the angle is at most 1.5·√3 ≈ 2.6. Below π the
        // logarithm returns the same vector; beyond it the shorter turn would come back and the
        // round trip would fail.
        Tangent delta;
        for (double& v : delta)
            v = 1.5 * unit(random);
        const Pose pose = Pose::exp(delta.data());
        const Tangent back = logOf(pose);
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(back[k], delta[k], kRoundTrip) << k;

        const Pose product = pose * pose.inverse();
        for (int k = 0; k < 7; ++k)
            EXPECT_NEAR(product.values[k], k == 3 ? 1.0 : 0.0, kRoundTrip) << k;
        Pose inPlace = pose;
        inPlace *= pose;
        const Pose copy = pose * pose;
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(inPlace.values[k], copy.values[k]);
    }
    // Below θ = 1e-10, V is the rotation matrix of the small quaternion.
    const Tangent tiny = {1, 2, 3, 0, 0, 9e-11};
    const Pose small = Pose::exp(tiny.data());
    double rotated[3];
    Pose rotation = small;
    // transformPoint adds the translation, so it is cleared to leave the bare rotation of (1, 2,
    // 3).
    rotation.values[4] = rotation.values[5] = rotation.values[6] = 0;
    rotation.transformPoint(tiny.data(), rotated);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(small.values[4 + k], rotated[k]);
}

TEST(Se3PoseMaths, JetLogarithmIsFiniteAtTheIdentity)
{
    using Jet = ceres::Jet<double, 7>;
    bv::Se3Pose<Jet> pose;
    const double identity[7] = {0, 0, 0, 1, 0.5, 0, 0};
    for (int i = 0; i < 7; ++i)
        pose.values[i] = Jet(identity[i], i);
    Jet tangent[6];
    pose.log(tangent);
    for (const Jet& t : tangent)
        for (int d = 0; d < 7; ++d)
            EXPECT_TRUE(std::isfinite(t.v[d]));
    // dω = (2/w)·dv at the identity.
    EXPECT_EQ(tangent[3].v[0], 2.0);
    // At zero rotation V is the identity, so the translation passes through with slope 1.
    EXPECT_EQ(tangent[0].v[4], 1.0);

    Jet zero[6];
    for (int i = 0; i < 6; ++i)
        zero[i] = Jet(0.0, i);
    const bv::Se3Pose<Jet> one = bv::Se3Pose<Jet>::exp(zero);
    for (const Jet& v : one.values)
        for (int d = 0; d < 7; ++d)
            EXPECT_TRUE(std::isfinite(v.v[d]));
    // Direction 3 is the first rotation component, and the quaternion's x grows at half its rate.
    EXPECT_EQ(one.values[0].v[3], 0.5);
}

} // namespace
