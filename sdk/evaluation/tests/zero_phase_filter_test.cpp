#include "evaluation/ZeroPhaseFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

std::vector<BVVector3<double>> seriesOf(const std::vector<double>& values)
{
    std::vector<BVVector3<double>> out;
    for (double v : values)
        out.push_back({v, -2.0 * v, v + 1.0});
    return out;
}

TEST(IirFilter, NormalisesAndRejectsFeedback)
{
    // a = [2, 1], b = [2] is y[i] = x[i] − 0.5·y[i−1]: the impulse response 1, −0.5, 0.25.
    std::vector<double> y, z;
    ASSERT_TRUE(bv::iirFilter({2.0}, {2.0, 1.0}, {1.0, 0.0, 0.0}, y, z).ok());
    ASSERT_EQ(y.size(), 3u);
    EXPECT_DOUBLE_EQ(y[0], 1.0);
    EXPECT_DOUBLE_EQ(y[1], -0.5);
    EXPECT_DOUBLE_EQ(y[2], 0.25);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_DOUBLE_EQ(z[0], 0.25); // the state the last output was formed with

    // An initial state enters the first output.
    z = {3.0};
    ASSERT_TRUE(bv::iirFilter({1.0}, {1.0, 0.5}, {1.0}, y, z).ok());
    EXPECT_DOUBLE_EQ(y[0], 4.0);

    struct Case {
        std::vector<double> a;
        std::string error;
    };
    const Case cases[] = {
        {{}, "The feedback filter coefficients are empty."},
        {{0.0, 0.0}, "At least one of the feedback filter coefficients has to be non-zero."},
        {{0.0, 1.0}, "First feedback coefficient has to be non-zero."},
    };
    for (const Case& c : cases) {
        std::vector<double> out = {7.0};
        std::vector<double> state;
        EXPECT_EQ(bv::iirFilter({1.0}, c.a, {1.0, 2.0}, out, state).error, c.error);
        EXPECT_EQ(out, std::vector<double>{7.0});
    }
}

TEST(ZeroPhaseFilter, ConstantSeriesKeepsTheDesignGainTwice)
{
    auto series = seriesOf(std::vector<double>(40, 3.0));
    ASSERT_TRUE(bv::smoothVector3Series(series).ok());
    ASSERT_EQ(series.size(), 40u);
    // Two passes of the gain 0.99995: 0.99990 to the digits given.
    for (const BVVector3<double>& v : series) {
        EXPECT_NEAR(v.x / 3.0, 0.99990, 5e-6);
        EXPECT_NEAR(v.y / -6.0, 0.99990, 5e-6);
        EXPECT_NEAR(v.z / 4.0, 0.99990, 5e-6);
        // The same value over the whole length: both passes start in their steady state.
        EXPECT_NEAR(v.x, series[0].x, 1e-9);
    }
}

TEST(ZeroPhaseFilter, NeedsMoreThanThreeTimesTheOrder)
{
    const std::string tooShort =
        "Input data too short! Data must have length more than 3 times filter order.";
    auto accepted = seriesOf(std::vector<double>(25, 1.0));
    EXPECT_TRUE(bv::smoothVector3Series(accepted).ok());
    EXPECT_EQ(accepted.size(), 25u);

    auto rejected = seriesOf(std::vector<double>(24, 1.0));
    const bv::FilterResult result = bv::smoothVector3Series(rejected);
    EXPECT_EQ(result.error, tooShort);
    EXPECT_EQ(rejected[0].x, 1.0); // untouched

    std::vector<double> y = {5.0};
    EXPECT_EQ(bv::zeroPhaseFilter({1.0, 1.0}, {1.0, 0.5}, {1.0, 2.0, 3.0}, y).error, tooShort);
    EXPECT_EQ(y, std::vector<double>{5.0});
    EXPECT_EQ(bv::zeroPhaseFilter({1.0, 1.0}, {0.0, 0.5}, std::vector<double>(10, 1.0), y).error,
              "First feedback coefficient has to be non-zero.");
}

TEST(ZeroPhaseFilter, EndRampsComeOutWithoutTransients)
{
    // Far from zero, rising over the first 150 samples, flat, falling over the last 150. Started
    // from a zero state, each pass would begin some 10 away from the series; odd reflection and
    // the steady start leave the ends within a fraction of one sample's step (0.02).
    std::vector<double> values;
    for (int i = 0; i < 400; ++i)
        values.push_back(i < 150 ? 10.0 + 0.02 * i : i < 250 ? 13.0 : 13.0 - 0.02 * (i - 250));
    auto series = seriesOf(values);
    ASSERT_TRUE(bv::smoothVector3Series(series).ok());
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_NEAR(series[i].x, values[i], 5e-3) << "sample " << i;
        const std::size_t j = values.size() - 1 - i;
        EXPECT_NEAR(series[j].x, values[j], 5e-3) << "sample " << j;
    }
    // The kinks are smoothed.
    EXPECT_GT(std::abs(series[150].x - values[150]), 5e-3);
}

TEST(ZeroPhaseFilter, SlowSineKeepsItsPhase)
{
    // 1 Hz at 200 Hz, far below the 12.5 Hz cutoff: no delay and next to no damping away from
    // the ends.
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back(std::sin(2 * kPi * i / 200.0));
    auto series = seriesOf(values);
    ASSERT_TRUE(bv::smoothVector3Series(series).ok());
    ASSERT_EQ(series.size(), values.size());
    double largest = 0.0;
    for (std::size_t i = 100; i + 100 < values.size(); ++i)
        largest = std::max(largest, std::abs(series[i].x - values[i]));
    EXPECT_LT(largest, 2e-4);
    // A delay of even a tenth of a sample would move the zero crossing by 3e-3.
    for (std::size_t i : {100u, 300u, 500u, 700u})
        EXPECT_NEAR(series[i].x, 0.0, 1e-5) << "sample " << i;
}

} // namespace
