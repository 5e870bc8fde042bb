/*
 * Checks the double-precision quaternion and vector helpers, which work on plain arrays, against
 * values worked out by hand. Quaternions are stored x, y, z, w, with the scalar last, and a shared
 * helper compares them component by component. The inputs include degenerate ones (zero, NaN,
 * nearly equal) and calls whose output array is also an input.
 */
#include "base/geometry/QuaternionMath3d.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The comparison is sign-sensitive: q and −q are the same rotation but do not match here.
void expectQuaternion(const double* actual, double x, double y, double z, double w)
{
    EXPECT_NEAR(actual[0], x, 1e-12);
    EXPECT_NEAR(actual[1], y, 1e-12);
    EXPECT_NEAR(actual[2], z, 1e-12);
    EXPECT_NEAR(actual[3], w, 1e-12);
}

TEST(QuaternionMath3d, InverseScalesByTheSquaredNormAndZeroesDegenerateInput)
{
    struct Case {
        const char* name;
        double q[4];
        double expected[4];
    };
    // "scalar two" tells the squared norm from the norm: 2 / 4 = 0.5, while 2 / 2 would give 1.
    // Zero and NaN inputs must give all zeros, not a division by zero or a spread of NaN.
    const Case cases[] = {
        {"scalar two", {0, 0, 0, 2}, {0, 0, 0, 0.5}},
        {"unit", {0.6, 0, 0, 0.8}, {-0.6, 0, 0, 0.8}},
        {"zero", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"nan", {NAN, 0, 0, 1}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double out[4];
        // The return value is the output pointer itself, so calls can be chained.
        EXPECT_EQ(bv::quaternionInverse3d(c.q, out), out);
        expectQuaternion(out, c.expected[0], c.expected[1], c.expected[2], c.expected[3]);
    }
}

TEST(QuaternionMath3d, ProductIsHamiltonWithTheIdentityNeutralOnBothSides)
{
    // i·j = k and j·i = −k fix both the handedness and the argument order; a swapped product would
    // flip the sign.
    const double i[4] = {1, 0, 0, 0}, j[4] = {0, 1, 0, 0}, identity[4] = {0, 0, 0, 1};
    const double q[4] = {0.1, -0.2, 0.3, 0.9};
    double out[4];
    bv::quaternionProduct3d(i, j, out);
    expectQuaternion(out, 0, 0, 1, 0);
    bv::quaternionProduct3d(j, i, out);
    expectQuaternion(out, 0, 0, -1, 0);
    bv::quaternionProduct3d(q, identity, out);
    expectQuaternion(out, q[0], q[1], q[2], q[3]);
    bv::quaternionProduct3d(identity, q, out);
    expectQuaternion(out, q[0], q[1], q[2], q[3]);
    // In place on the first argument.
    double p[4] = {1, 0, 0, 0};
    // The output overwrites the first argument, so the product must have read each component of p
    // before storing over it.
    bv::quaternionProduct3d(p, j, p);
    expectQuaternion(p, 0, 0, 1, 0);
}

TEST(QuaternionMath3d, RotationTurnsXIntoYAndZeroQuaternionKeepsTheVector)
{
    // A quaternion holds half the turn: sin and cos of 45 degrees make a 90 degree rotation about
    // z.
    const double s = std::sin(M_PI / 4.0), c = std::cos(M_PI / 4.0);
    const double q[4] = {0, 0, s, c};
    const double x[3] = {1, 0, 0};
    double out[3];
    bv::rotateByQuaternion3d(q, x, out);
    EXPECT_NEAR(out[0], 0.0, 1e-12);
    EXPECT_NEAR(out[1], 1.0, 1e-12);
    EXPECT_NEAR(out[2], 0.0, 1e-12);
    const double zero[4] = {0, 0, 0, 0};
    const double v[3] = {0.5, -2.0, 3.0};
    // A bare q·v·q* with a zero quaternion would collapse v to zero; the vector must come back
    // unchanged instead.
    bv::rotateByQuaternion3d(zero, v, out);
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    EXPECT_DOUBLE_EQ(out[1], -2.0);
    EXPECT_DOUBLE_EQ(out[2], 3.0);
}

TEST(QuaternionMath3d, SlerpTakesTheShortArc)
{
    // 120 degrees apart as stored, dot −0.5: the short way is −60 degrees at the middle.
    const double a[4] = {0, 0, 0, 1};
    const double b[4] = {0, 0, std::sin(M_PI * 2.0 / 3.0), std::cos(M_PI * 2.0 / 3.0)};
    double out[4];
    bv::quaternionSlerp3d(a, b, 0.5, out);
    // −0.5 and √3/2 are the sine and cosine of −30 degrees, half of the −60 degree turn. The long
    // way would give 0.866 and 0.5.
    EXPECT_NEAR(out[2], -0.5, 1e-12);
    EXPECT_NEAR(out[3], std::sqrt(3.0) / 2.0, 1e-12);
    // Nearly equal quaternions blend linearly.
    const double c[4] = {0, 0, 1e-9, 1};
    // The dot product rounds to 1 here, so dividing by the sine of the angle would break down.
    bv::quaternionSlerp3d(a, c, 0.25, out);
    EXPECT_NEAR(out[2], 0.25e-9, 1e-20);
}

TEST(QuaternionMath3d, VectorHelpers)
{
    double a[3] = {1, 2, 3};
    const double b[3] = {0.5, 0.5, 0.5};
    double out[3];
    bv::subtractVector3d(a, b, out);
    EXPECT_DOUBLE_EQ(out[2], 2.5);
    bv::scaleVector3d(a, 2.0, out);
    EXPECT_DOUBLE_EQ(out[1], 4.0);
    bv::divideVector3d(a, 2.0, out);
    EXPECT_DOUBLE_EQ(out[0], 0.5);
    // From here a changes in place and the checks build on each other: 1 + 0.5 = 1.5, then (3 +
    // 0.5) / 0.5 = 7.
    bv::addVector3dInPlace(a, b);
    EXPECT_DOUBLE_EQ(a[0], 1.5);
    bv::divideVector3dInPlace(a, 0.5);
    EXPECT_DOUBLE_EQ(a[2], 7.0);
    const double v[3] = {3, 4, 12};
    EXPECT_DOUBLE_EQ(bv::vectorNorm3d(v), 13.0);
    const float m[9] = {1.5f, 2, 3, 4, 5, 6, 7, 8, 9.25f};
    double md[9];
    bv::matrix3fToMatrix3d(m, md);
    EXPECT_DOUBLE_EQ(md[0], 1.5);
    EXPECT_DOUBLE_EQ(md[8], 9.25);
    double q[4] = {0, 3, 0, 4};
    bv::quaternionNormalize3d(q);
    expectQuaternion(q, 0, 0.6, 0, 0.8);
}

} // namespace
