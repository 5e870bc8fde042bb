// The median of a list of values: middle value, mean of the two middle ones, NaN ignored.

#include "base/metrics/Median.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace median_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Median, MiddleValueOfTheNumbers)
{
    struct Case {
        std::vector<double> values;
        double median;
    };
    const Case cases[] = {
        {{4, 1, 3}, 3},
        {{4, 1, 3, 2}, 2.5},
        {{7}, 7},
        {{5, kNaN, 1, kNaN, 3}, 3}, // NaN takes no part
        {{-2, -2, 8, -2}, -2},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(bv::medianOf(c.values), c.median) << c.values.size();
    EXPECT_TRUE(std::isnan(bv::medianOf({})));
    EXPECT_TRUE(std::isnan(bv::medianOf({kNaN, kNaN})));
}

} // namespace median_test
