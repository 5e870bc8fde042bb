// The uplink setting texts and the grabber settings of each session configuration.

#include <marv/sensors/uplink_session_config.h>
#include <marv/settings/uplink_setting_names.h>

#include <gtest/gtest.h>

namespace {

TEST(UplinkSessionConfig, MapsEveryConfigurationToItsGrabberSettings)
{
    struct Case
    {
        int config;
        const char* name;
        int colorMode;
        bool highResolution;
    };
    // Configurations that share a colour mode differ in resolution alone: 1 and 2 both use mode 2.
    // The last two rows lie just outside the range 0 to 6 and must get the first row's settings
    // under an empty name.
    const Case cases[] = {
        {0, "depth-only", 0, false},
        {1, "sporadic-color", 2, false},
        {2, "sporadic-high-res-color", 2, true},
        {3, "continuous-color", 1, false},
        {4, "continuous-high-res-color", 1, true},
        {5, "on-demand-color", 3, false},
        {6, "on-demand-high-res-color", 3, true},
        {-1, "", 0, false}, // unknown: streams like depth-only
        {7, "", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(marv::uplinkSessionConfigName(c.config), QString(c.name)) << c.config;
        // An empty name isn't looked up in reverse: it yields -1, which wouldn't match the row for
        // 7.
        if (*c.name) {
            EXPECT_EQ(marv::uplinkSessionConfigFromName(c.name), c.config) << c.name;
        }
        const ntk::UplinkGrabberSettings s = marv::uplinkSessionSettingsForConfig(c.config);
        EXPECT_EQ(s.colorMode, c.colorMode) << c.config;
        EXPECT_EQ(s.highResolution, c.highResolution) << c.config;
        EXPECT_EQ(s.port, 6666) << c.config;
    }
    // Names must match exactly: a different case, no text or a trailing space all give -1.
    for (const char* unknown : {"Depth-Only", "", "depth-only "})
        EXPECT_EQ(marv::uplinkSessionConfigFromName(unknown), -1) << unknown;
}

// An index past the last mode gives an empty text, and a text that matches a mode only in part,
// such as "automatic", gives -1.
TEST(UplinkSessionConfig, NamesTheColourGainModes)
{
    EXPECT_EQ(marv::uplinkColorGainModeName(0), QString("locked-on-record"));
    EXPECT_EQ(marv::uplinkColorGainModeName(1), QString("always-automatic"));
    EXPECT_EQ(marv::uplinkColorGainModeName(2), QString(""));
    EXPECT_EQ(marv::uplinkColorGainModeFromName("always-automatic"), 1);
    EXPECT_EQ(marv::uplinkColorGainModeFromName("locked-on-record"), 0);
    EXPECT_EQ(marv::uplinkColorGainModeFromName("automatic"), -1);
}

} // namespace
