#include "base/utilities/FillValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

TEST(FillFloats, FillsWholeElementsOfTheRangeOnly)
{
    float values[6] = {1, 2, 3, 4, 5, 6};
    // Two whole elements and a trailing partial one from the second value on.
    bv::fillFloats(values + 1, reinterpret_cast<char*>(values + 3) + 2, bv::kFloatNaNBits);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_TRUE(std::isnan(values[1]));
    EXPECT_TRUE(std::isnan(values[2]));
    EXPECT_EQ(values[3], 4.0f);
    uint32_t one;
    const float value = 1.5f;
    std::memcpy(&one, &value, sizeof one);
    bv::fillFloats(values + 4, values + 6, one);
    EXPECT_EQ(values[5], 1.5f);
    // Empty and reversed ranges change nothing.
    bv::fillFloats(values + 2, values + 2, one);
    bv::fillFloats(values + 5, values + 1, one);
    EXPECT_TRUE(std::isnan(values[2]));
}

} // namespace
