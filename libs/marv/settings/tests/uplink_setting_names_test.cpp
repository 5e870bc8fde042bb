/*
 * Checks that the setting texts and their indices convert both ways, and that unknown input gives
 * -1 or an empty text. The texts are stored in the settings, so a renamed one would no longer
 * match what users have saved.
 */
#include <marv/settings/uplink_setting_names.h>

#include <gtest/gtest.h>

TEST(UplinkSettingNames, IndicesAndTextsConvertBothWays)
{
    struct Case
    {
        int index;
        const char* name;
    };
    const Case configs[] = {
        {0, "depth-only"},       {1, "sporadic-color"},           {2, "sporadic-high-res-color"},
        {3, "continuous-color"}, {4, "continuous-high-res-color"}, {5, "on-demand-color"},
        {6, "on-demand-high-res-color"},
    };
    for (const Case& c : configs) {
        EXPECT_EQ(marv::uplinkSessionConfigName(c.index), QString(c.name));
        EXPECT_EQ(marv::uplinkSessionConfigFromName(c.name), c.index) << c.name;
    }
    const Case modes[] = {{0, "locked-on-record"}, {1, "always-automatic"}};
    for (const Case& c : modes) {
        EXPECT_EQ(marv::uplinkColorGainModeName(c.index), QString(c.name));
        EXPECT_EQ(marv::uplinkColorGainModeFromName(c.name), c.index) << c.name;
    }
}

// Matching is exact: case, a trailing space or a shortened text defeats it, and a name from the
// other setting is refused. Indices are tried just outside the valid ranges, 0 to 6 and 0 to 1.
TEST(UplinkSettingNames, UnknownTextsAndIndicesHaveNoCounterpart)
{
    for (const char* text : {"", "Depth-Only", "depth-only ", "sporadic", "locked-on-record"})
        EXPECT_EQ(marv::uplinkSessionConfigFromName(text), -1) << text;
    for (const char* text : {"", "Always-Automatic", "depth-only"})
        EXPECT_EQ(marv::uplinkColorGainModeFromName(text), -1) << text;
    for (int index : {-1, 7, 100})
        EXPECT_TRUE(marv::uplinkSessionConfigName(index).isEmpty()) << index;
    for (int index : {-1, 2})
        EXPECT_TRUE(marv::uplinkColorGainModeName(index).isEmpty()) << index;
}
