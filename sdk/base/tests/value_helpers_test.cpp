/*
 * Pins the exact text of the vector formatters, the storage order of the matrix product and the
 * kinds for which a scaling curve has exponents.
 */
#include "base/ScalingCurve.h"
#include "base/geometry/ValueHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(ValueHelpersTest, VectorTextForms)
{
    const double six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(formatVector6d(six), "[ 1 2 3 4 5 6 ]");
    // Numbers keep six significant digits, so 1234567 becomes 1.23457e+06.
    const double mixed[6] = {0.5, -0.25, 1234567, 1e-7, 0, 3.14159265};
    EXPECT_EQ(formatVector6d(mixed), "[ 0.5 -0.25 1.23457e+06 1e-07 0 3.14159 ]");

    struct Case {
        BVVector3<float> v;
        const char* text;
    };
    const Case cases[] = {
        {{1, 2, 3}, "[1 2 3 ]"},
        {{0.1f, 2, -3}, "[0.1 2 -3 ]"},
        {{0.5f, 100000, 1000000}, "[0.5 100000 1e+06 ]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatVector3f(c.v), c.text);
        // 0.1f widens to about 0.10000000149, which still rounds to 0.1 at six digits, so both
        // forms must give the same text.
        EXPECT_EQ(formatVector3d({c.v.x, c.v.y, c.v.z}), c.text);
    }
    EXPECT_EQ(formatVector3d({1.0 / 3, -2e-5, 7}), "[0.333333 -2e-05 7 ]");
}

TEST(ValueHelpersTest, MatrixProductIsColumnMajor)
{
    // A = [1 2 3; 4 5 6; 7 8 10], B = [0 1 0; 0 0 1; 1 0 0] (a permutation), stored by columns.
    const BVMatrix3<double> a{{1, 4, 7, 2, 5, 8, 3, 6, 10}};
    const BVMatrix3<double> b{{0, 0, 1, 1, 0, 0, 0, 1, 0}};
    // A·B = [3 1 2; 6 4 5; 10 7 8]; B·A = [4 5 6; 7 8 10; 1 2 3].
    const BVMatrix3<double> ab = multiplyMatrix3d(a, b);
    // A·B rearranges the columns of A and B·A its rows, so the results differ. Reading the storage
    // by rows would swap them.
    const BVMatrix3<double> ba = multiplyMatrix3d(b, a);
    const double abRows[3][3] = {{3, 1, 2}, {6, 4, 5}, {10, 7, 8}};
    const double baRows[3][3] = {{4, 5, 6}, {7, 8, 10}, {1, 2, 3}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(ab(r, c), abRows[r][c]);
            EXPECT_EQ(ba(r, c), baRows[r][c]);
        }
}

TEST(ValueHelpersTest, ScalingCurveExponentsByKind)
{
    for (int kind = -1; kind <= 4; ++kind) {
        ScalingCurve curve;
        curve.kind = kind;
        curve.outer = 2.5;
        curve.inner = 0.5;
        // The loop runs past both ends of 0 to 2. Outside that range both exponents are NaN, even
        // though outer and inner are set.
        const bool used = kind >= 0 && kind <= 2;
        EXPECT_EQ(std::isnan(curve.outerExponent()), !used) << kind;
        EXPECT_EQ(std::isnan(curve.innerExponent()), !used) << kind;
        if (used) {
            EXPECT_EQ(curve.outerExponent(), 2.5);
            EXPECT_EQ(curve.innerExponent(), 0.5);
        }
    }
}
