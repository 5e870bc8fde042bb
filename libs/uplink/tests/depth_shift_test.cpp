/*
 * Checks that setting the depth parameters derives K1 and K2 and that shifts then turn into
 * rounded millimetres, singly or by the row, with 0 for a shift that gives no valid depth.
 */
#include <uplink/depth_shift.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(DepthShiftParameters, TurnShiftsIntoMillimetres)
{
    ntk::DepthShiftParameters p;
    ntk::setDepthShiftParameters(p, 7.5f, 120.f, 0.1f, 1, 0.0);
    EXPECT_NEAR(p.k1, -360000.0, 0.1);
    EXPECT_NEAR(p.k2, -1101.5, 1e-4);
    EXPECT_EQ(p.pixelSizeFactor, 1);

    struct Case { uint16_t shift; uint16_t millimeters; };
    // The expected values fit K1 / (K2 + shift): for 1000, -360000 / -101.5 is 3546.8, rounded to
    // 3547; for 1200 the divisor is +98.5, hence the negative result.
    const Case cases[] = {{1000, 3547}, {1, 327}, {0, 0}, {2047, 0}, {3000, 0},
                          {1200, 0}}; // beyond the reference plane the formula turns negative
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        EXPECT_EQ(ntk::depthShiftToMillimeters(p, c.shift), c.millimeters);
    }

    // With an offset, and over a whole row.
    ntk::setDepthShiftParameters(p, 7.5f, 120.f, 0.1f, 1, 10.0);
    const uint16_t shifts[3] = {1000, 0, 1};
    uint16_t depth[3] = {9, 9, 9};
    ntk::depthShiftsToMillimeters(p, shifts, depth, 3);
    EXPECT_EQ(depth[0], 3557);
    // Shift 0 means no depth, so it stays 0 and does not become the offset of 10.
    EXPECT_EQ(depth[1], 0);
    EXPECT_EQ(depth[2], 337);
}

TEST(DepthShiftParameters, NonFiniteConversionsGiveZero)
{
    ntk::DepthShiftParameters p;
    ntk::setDepthShiftParameters(p, 7.5f, 120.f, 0.f, 1, 0.0); // no pixel size: K1 infinite
    EXPECT_EQ(ntk::depthShiftToMillimeters(p, 1000), 0);
    ntk::setDepthShiftParameters(p, std::numeric_limits<float>::quiet_NaN(), 120.f, 0.1f, 1, 0.0);
    EXPECT_EQ(ntk::depthShiftToMillimeters(p, 1000), 0);
}

} // namespace
