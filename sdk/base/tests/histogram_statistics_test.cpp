// Histogram statistics: bins, mean, median, standard deviation and the robust spread.

#include "base/metrics/Histogram.h"

#include <gtest/gtest.h>

#include <cmath>

namespace histogram_statistics_test {

TEST(HistogramStatistics, BinsAndRanges)
{
    const bv::Histogram tenBins(0, 10, 1, 0);
    EXPECT_EQ(tenBins.histogram.size(), 10u);
    EXPECT_EQ(tenBins.lastBin, 9);
    // A partial last bin still counts; equal ends and unusable widths give one bin.
    EXPECT_EQ(bv::Histogram(0, 10.5, 1, 0).histogram.size(), 11u);
    EXPECT_EQ(bv::Histogram(3, 3, 1, 0).histogram.size(), 1u);
    EXPECT_EQ(bv::Histogram(0, 10, 0, 0).histogram.size(), 1u);
    EXPECT_EQ(bv::Histogram(0, 10, -1, 0).histogram.size(), 1u);
    EXPECT_EQ(bv::Histogram(0, NAN, 1, 0).histogram.size(), 1u);

    bv::Histogram h(0, 10, 1, 0);
    for (double v : {-5.0, 0.0, 0.99, 9.99, 10.0, 1e300, double(NAN)})
        h.add(v);
    EXPECT_EQ(h.histogram[0], 4.0); // below, 0, 0.99 and NaN
    EXPECT_EQ(h.histogram[9], 3.0); // 9.99, the upper end and above
    EXPECT_DOUBLE_EQ(h.binCentre(2), 2.5);
}

TEST(HistogramStatistics, MeanMedianAndDeviation)
{
    bv::Histogram h(0, 10, 1, 0);
    for (double v : {2.2, 2.7, 7.1})
        h.add(v);
    ASSERT_TRUE(h.computeStatistics());
    EXPECT_EQ(h.totalWeight, 3.0);
    EXPECT_NEAR(h.mean, (2.5 * 2 + 7.5) / 3, 1e-12);
    EXPECT_DOUBLE_EQ(h.median, 2.5);
    // Bin centres 2.5, 2.5, 7.5 about 4.1667, divided by n − 1.
    const double m = (2.5 * 2 + 7.5) / 3;
    EXPECT_NEAR(h.standardDeviation,
                std::sqrt((2 * (2.5 - m) * (2.5 - m) + (7.5 - m) * (7.5 - m)) / 2.0), 1e-12);

    // Refilled and computed again from scratch.
    h.clear();
    for (double v : {6.1, 6.2, 6.3, 6.4})
        h.add(v);
    ASSERT_TRUE(h.computeStatistics());
    EXPECT_DOUBLE_EQ(h.mean, 6.5);
    EXPECT_DOUBLE_EQ(h.median, 6.5);
    EXPECT_DOUBLE_EQ(h.standardDeviation, 0.25); // no spread: a quarter of a bin
}

TEST(HistogramStatistics, TooLittleWeightOrNoBins)
{
    bv::Histogram one(0, 10, 1, 0);
    one.add(4.2);
    one.median = 123;
    EXPECT_FALSE(one.computeStatistics());
    EXPECT_EQ(one.totalWeight, 1.0);
    EXPECT_DOUBLE_EQ(one.mean, 4.5); // the weighted sum of the centres
    EXPECT_EQ(one.median, 123);      // left alone

    bv::Histogram none;
    none.mean = 7;
    EXPECT_FALSE(none.computeStatistics());
    EXPECT_EQ(none.mean, 7);
    EXPECT_EQ(none.totalWeight, 0);
}

TEST(HistogramStatistics, Spread)
{
    // All weight in one bin: the floor of a quarter bin or the minimum spread.
    bv::Histogram single(0, 10, 2, 0);
    single.add(3);
    single.add(3.5);
    ASSERT_TRUE(single.computeStatistics());
    EXPECT_DOUBLE_EQ(single.spread, 0.5);
    bv::Histogram floored(0, 10, 2, 1.5);
    floored.add(3);
    floored.add(3.5);
    ASSERT_TRUE(floored.computeStatistics());
    EXPECT_DOUBLE_EQ(floored.spread, 1.5);

    // Half the weight is reached three bins above the median bin.
    bv::Histogram wide(0, 20, 1, 0);
    for (double v : {5.5, 8.5, 8.5, 11.5, 11.5})
        wide.add(v);
    ASSERT_TRUE(wide.computeStatistics());
    EXPECT_DOUBLE_EQ(wide.median, 8.5);
    EXPECT_DOUBLE_EQ(wide.spread, 1.4826 * 3.0);

    // A median in the first bin that holds half the weight: no window beyond it.
    bv::Histogram edge(0, 10, 1, 0);
    for (double v : {0.5, 0.5, 0.5, 4.5, 4.5, 4.5})
        edge.add(v);
    ASSERT_TRUE(edge.computeStatistics());
    EXPECT_DOUBLE_EQ(edge.median, 0.5);
    EXPECT_DOUBLE_EQ(edge.spread, 0.25);
}

} // namespace histogram_statistics_test
