#include <ntk/utils/random15.h>

#include <gtest/gtest.h>

#include <vector>

// The sequence is the classic one (seed 1: 41, 18467, 6334, ...), so seeded runs match everywhere.
TEST(Random15, RepeatsTheClassicSequenceAndStaysInFifteenBits)
{
    ntk::Rand15 own(1);
    const std::vector<int> expected = {41, 18467, 6334, 26500, 19169};
    for (int value : expected)
        EXPECT_EQ(own.next(), value);

    ntk::srand15(1);
    for (int value : expected)
        EXPECT_EQ(ntk::rand15(), value);

    ntk::Rand15 wide(0xdeadbeef);
    for (int i = 0; i < 10000; ++i) {
        const int v = wide.next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, ntk::kRand15Max);
    }
}
