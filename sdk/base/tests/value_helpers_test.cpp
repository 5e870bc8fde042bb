#include "base/geometry/ValueHelpers.h"

#include <gtest/gtest.h>

TEST(ValueHelpersTest, MatrixProductIsColumnMajor)
{
    // A = [1 2 3; 4 5 6; 7 8 10], B = [0 1 0; 0 0 1; 1 0 0] (a permutation), stored by columns.
    const BVMatrix3<float> a{{1, 4, 7, 2, 5, 8, 3, 6, 10}};
    const BVMatrix3<float> b{{0, 0, 1, 1, 0, 0, 0, 1, 0}};
    // A·B = [3 1 2; 6 4 5; 10 7 8]; B·A = [4 5 6; 7 8 10; 1 2 3].
    const BVMatrix3<float> ab = multiplyMatrix3f(a, b);
    const BVMatrix3<float> ba = multiplyMatrix3f(b, a);
    const float abRows[3][3] = {{3, 1, 2}, {6, 4, 5}, {10, 7, 8}};
    const float baRows[3][3] = {{4, 5, 6}, {7, 8, 10}, {1, 2, 3}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(ab(r, c), abRows[r][c]);
            EXPECT_EQ(ba(r, c), baRows[r][c]);
        }
}
