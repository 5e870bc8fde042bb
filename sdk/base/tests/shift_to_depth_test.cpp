/*
 * Checks the parameter presets and the pair of lookup tables built from them, one from shift index
 * to depth and one from whole depth back to shift index. A parameter set goes into build, which
 * fills both tables or refuses and leaves none. NaN marks an entry without a usable value, so the
 * tests probe where the NaN ranges begin and end as well as the values between them.
 */
#include "base/depth/ShiftToDepthTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Holds for the default parameters only: index 1104 is the last whose depth stays below the cutoff
// of 10000. A change to those defaults moves it.
constexpr int kLastValidShift = 1104;

} // namespace

TEST(ShiftToDepthTest, DefaultsAndDeviceValues)
{
    ShiftToDepthParameters p;
    // A value other than the default, so the check for 90 below shows that setDefaults overwrites
    // what was there.
    p.zeroPlaneDistance = 1;
    p.setDefaults();
    EXPECT_EQ(p.zeroPlanePixelSize, 0.078);
    EXPECT_EQ(p.zeroPlaneDistance, 90);
    EXPECT_EQ(p.emitterToCameraDistance, 6.5);
    EXPECT_EQ(p.maxDepthCutoff, 10000);
    EXPECT_EQ(p.minDepthCutoff, 10);
    EXPECT_EQ(p.pixelSizeFactor, 1);
    EXPECT_EQ(p.shiftScale, 10);
    EXPECT_EQ(p.depthTableSize, 10000);
    EXPECT_EQ(p.parameterCoefficient, 4);
    EXPECT_EQ(p.constantShift, 200);
    EXPECT_EQ(p.shiftTableSize, 2048);
    EXPECT_EQ(p.depthOffset, 0.0);
    EXPECT_EQ(p.disparityDepthProduct, 300000.0);
    EXPECT_FALSE(std::isnan(p.spare));
    p.setDefaults(true);
    EXPECT_TRUE(std::isnan(p.spare));

    // The distance is cut to a whole number before the product is formed: 90.7 becomes 90 and
    // gives 300000, where 90.7 itself would give about 302333.
    const ShiftToDepthParameters device = ShiftToDepthParameters::fromDeviceValues(6.5f, 90.7f, 0.078f);
    EXPECT_EQ(device.zeroPlaneDistance, 90);
    // Compared as float because 0.078f widened to double is not the double 0.078.
    EXPECT_FLOAT_EQ(static_cast<float>(device.zeroPlanePixelSize), 0.078f);
    EXPECT_FLOAT_EQ(static_cast<float>(device.emitterToCameraDistance), 6.5f);
    EXPECT_NEAR(device.disparityDepthProduct, 300000.0, 0.1);
    EXPECT_TRUE(std::isnan(device.spare));
    EXPECT_EQ(device.constantShift, 200);

    const ShiftToDepthParameters other = ShiftToDepthParameters::fromDeviceValues(7.5f, 120.2f, 0.1f);
    EXPECT_EQ(other.zeroPlaneDistance, 120);
    // Worked through: 120 * 10 * 7.5 = 9000, divided by 0.025, is 360000. An uncut 120.2 would
    // give 360600, far outside the tolerance.
    EXPECT_NEAR(other.disparityDepthProduct, 120 * 10 * 7.5 / (0.1 * 0.25), 0.1);

    // A distance no int32 holds, or none at all, gives 0 (and a product of 0).
    for (const float distance : {std::numeric_limits<float>::quiet_NaN(), 3.0e9f, -3.0e9f}) {
        // Converting a float that is NaN or outside the int32 range to an integer is undefined in
        // C++, so these inputs need a check before the conversion.
        const ShiftToDepthParameters odd =
            ShiftToDepthParameters::fromDeviceValues(6.5f, distance, 0.078f);
        EXPECT_EQ(odd.zeroPlaneDistance, 0) << distance;
        EXPECT_EQ(odd.disparityDepthProduct, 0.0) << distance;
    }
}

TEST(ShiftToDepthTest, DefaultTablesFormAnInverseStepFunction)
{
    ShiftToDepthTables tables;
    ShiftToDepthParameters p;
    ASSERT_TRUE(tables.build(p));
    ASSERT_EQ(tables.shiftTableSize(), 2048u);
    ASSERT_EQ(tables.depthTableSize(), 10000u);
    const float* depth = tables.shiftToDepth();
    const float* shift = tables.depthToShift();

    // Shift index 1 is the first valid one (about 264.59 mm) but, like 0 and 2047, is reserved.
    EXPECT_TRUE(std::isnan(depth[0]));
    EXPECT_TRUE(std::isnan(depth[1]));
    EXPECT_TRUE(std::isnan(depth[2047]));
    EXPECT_GT(depth[2], 264.59f);
    EXPECT_LT(depth[2], 280.0f);
    // The strict rise is what makes the reverse table well defined: a depth falls between exactly
    // one pair of neighbouring entries.
    for (int j = 3; j <= kLastValidShift; ++j)
        ASSERT_GT(depth[j], depth[j - 1]) << j;
    EXPECT_LT(depth[kLastValidShift], 10000.0f);
    EXPECT_GT(depth[kLastValidShift], 9000.0f);
    for (int j = kLastValidShift + 1; j < 2048; ++j)
        ASSERT_TRUE(std::isnan(depth[j])) << j;

    // Depths below the first valid one map to shift index 0; 0 and 1 are reserved.
    EXPECT_TRUE(std::isnan(shift[0]));
    EXPECT_TRUE(std::isnan(shift[1]));
    for (int d = 2; d < 264; ++d)
        ASSERT_EQ(shift[d], 0.0f) << d;
    // Every other reachable depth d maps to the shift index s with floor(depth[s]) <= d <
    // depth[s + 1].
    const int lastDepth = static_cast<int>(depth[kLastValidShift]);
    for (int d = 300; d < lastDepth; ++d) {
        const int s = static_cast<int>(shift[d]);
        // The index is stored as a float; the round trip through int shows that it is a whole
        // number.
        ASSERT_EQ(shift[d], static_cast<float>(s)) << d;
        ASSERT_GE(s, 2) << d;
        ASSERT_LT(s, kLastValidShift) << d;
        EXPECT_LE(std::floor(depth[s]), d) << d;
        EXPECT_GT(depth[s + 1], static_cast<float>(d)) << d;
    }
    for (int d = lastDepth; d < 10000; ++d)
        ASSERT_TRUE(std::isnan(shift[d])) << d;

    tables.release();
    EXPECT_FALSE(tables.isBuilt());
    EXPECT_EQ(tables.shiftTableSize(), 0u);
    EXPECT_EQ(tables.depthTableSize(), 0u);
}

TEST(ShiftToDepthTest, OffsetAndCutoffsMoveTheTables)
{
    ShiftToDepthParameters base;
    ShiftToDepthTables reference;
    ASSERT_TRUE(reference.build(base));

    ShiftToDepthParameters shifted = base;
    shifted.depthOffset = 50.0;
    shifted.maxDepthCutoff = 5000;
    ShiftToDepthTables tables;
    ASSERT_TRUE(tables.build(shifted));
    int valid = 0;
    for (int j = 2; j < 2047; ++j) {
        if (std::isnan(tables.shiftToDepth()[j]))
            continue;
        ++valid;
        // A NaN in the reference would fail this comparison, so it also shows that the offset
        // makes no new index valid. The cutoff applies to the depth after the offset is added.
        EXPECT_NEAR(tables.shiftToDepth()[j], reference.shiftToDepth()[j] + 50.0f, 1e-3f);
        EXPECT_LT(tables.shiftToDepth()[j], 5000.0f);
    }
    // Without a lower bound on the count, a table full of NaN would pass the loop above.
    EXPECT_GT(valid, 500);
    EXPECT_LT(valid, kLastValidShift);
}

TEST(ShiftToDepthTest, UnsupportedParametersAreRefused)
{
    struct Case {
        const char* name;
        void (*change)(ShiftToDepthParameters&);
    };
    const Case cases[] = {
        {"shift table size other than 2048", [](ShiftToDepthParameters& p) { p.shiftTableSize = 1024; }},
        {"no depth table", [](ShiftToDepthParameters& p) { p.depthTableSize = 0; }},
        {"depth table beyond 16 bits", [](ShiftToDepthParameters& p) { p.depthTableSize = 70000; }},
        {"zero parameter coefficient", [](ShiftToDepthParameters& p) { p.parameterCoefficient = 0; }},
        {"zero pixel size factor", [](ShiftToDepthParameters& p) { p.pixelSizeFactor = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShiftToDepthParameters p;
        c.change(p);
        ShiftToDepthTables tables;
        // Tables are built successfully first, so the refusal that follows must also discard them;
        // otherwise a caller could go on using tables of older parameters.
        ASSERT_TRUE(tables.build(ShiftToDepthParameters()));
        EXPECT_FALSE(tables.build(p));
        EXPECT_FALSE(tables.isBuilt());
    }

    // A depth table shorter than the depth range is filled up to its end and no further.
    ShiftToDepthParameters shortTable;
    // The default depth range reaches almost 10000, so index 2999 has a real value and must be
    // filled although the table ends there.
    shortTable.depthTableSize = 3000;
    ShiftToDepthTables tables;
    ASSERT_TRUE(tables.build(shortTable));
    EXPECT_EQ(tables.depthTableSize(), 3000u);
    EXPECT_FALSE(std::isnan(tables.depthToShift()[2999]));
}
