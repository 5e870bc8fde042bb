/*
 * Checks the settings against real files in scratch folders: defaults, reading, and writing with
 * change signals. Session config and colour gain mode are stored as names but handled as indices,
 * so the tests look at both sides, with -1 standing for a name or index that is not known. Where a
 * test prepares or reopens a store, an inner scope ends the first object's life before the next
 * one opens the file.
 */
#include "application_settings.h"

#include <ntk/utils/parameter_set.h>

#include <testsupport/TempDir.h>

#include <QSettings>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

TEST(ApplicationSettings, AnEmptyStoreGivesTheDefaults)
{
    testsupport::TempDir dir("settings");
    marv::ApplicationSettings settings(dir.file("empty.conf"));
    EXPECT_TRUE(settings.forcePrimesenseQVGA());
    EXPECT_EQ(settings.uplinkSessionConfig(), 1); // "sporadic-color"
    EXPECT_EQ(settings.uplinkColorGainMode(), 0); // "locked-on-record"
    EXPECT_TRUE(settings.uplinkListenAddress().isEmpty());
    EXPECT_EQ(settings.verbosity(), 2);
    EXPECT_EQ(settings.kelvoraDownloadsSite(), "https://www.kelvora.com");
    EXPECT_FALSE(settings.roadshow());
    EXPECT_FALSE(settings.noSensors());
    // The parameter set exists even when nothing was put into it, so callers get an empty set and
    // not null.
    ASSERT_NE(settings.parameterSet(), nullptr);
    EXPECT_TRUE(settings.parameterSet()->values().isEmpty());
}

TEST(ApplicationSettings, StoredNamesAreReadAsTheirIndices)
{
    struct Case
    {
        const char* key;
        QVariant stored;
        // A pointer to the getter lets one table cover several settings; each row names the key,
        // the stored value, the getter and the index it should give.
        int (marv::ApplicationSettings::*read)() const;
        int expected;
    };
    // Names must match exactly: "Sporadic-Color" differs from a known name only in case and still
    // reads as -1. Verbosity works differently, as text that is no number falls back to the
    // default 2.
    const Case cases[] = {
        {"uplink/session_config", "depth-only", &marv::ApplicationSettings::uplinkSessionConfig, 0},
        {"uplink/session_config", "continuous-high-res-color", &marv::ApplicationSettings::uplinkSessionConfig, 4},
        {"uplink/session_config", "on-demand-high-res-color", &marv::ApplicationSettings::uplinkSessionConfig, 6},
        {"uplink/session_config", "Sporadic-Color", &marv::ApplicationSettings::uplinkSessionConfig, -1},
        {"uplink/session_config", "", &marv::ApplicationSettings::uplinkSessionConfig, -1},
        {"uplink/color_gain_mode", "always-automatic", &marv::ApplicationSettings::uplinkColorGainMode, 1},
        {"uplink/color_gain_mode", "never", &marv::ApplicationSettings::uplinkColorGainMode, -1},
        {"global/verbosity", 3, &marv::ApplicationSettings::verbosity, 3},
        {"global/verbosity", "loud", &marv::ApplicationSettings::verbosity, 2},
    };
    for (const Case& c : cases) {
        // A new folder for each row keeps a key stored by one row from reaching the next.
        testsupport::TempDir dir("settings");
        {
            // QSettings writes its changes out at the latest when destroyed, so the block must end
            // before the settings object reads the file.
            QSettings store(dir.file("s.conf"), QSettings::IniFormat);
            store.setValue(c.key, c.stored);
        }
        marv::ApplicationSettings settings(dir.file("s.conf"));
        EXPECT_EQ((settings.*c.read)(), c.expected) << c.key << " = " << c.stored.toString().toStdString();
    }
    testsupport::TempDir dir("settings");
    {
        QSettings store(dir.file("s.conf"), QSettings::IniFormat);
        // The default is true, so only a value really read from the store can make the check below
        // pass.
        store.setValue("grabber/force_primesense_qvga", false);
        store.setValue("uplink/listen_address", "127.0.0.1");
        store.setValue("grabber/kelvora_downloads_site", "https://mirror.example");
    }
    marv::ApplicationSettings settings(dir.file("s.conf"));
    EXPECT_FALSE(settings.forcePrimesenseQVGA());
    EXPECT_EQ(settings.uplinkListenAddress(), "127.0.0.1");
    EXPECT_EQ(settings.kelvoraDownloadsSite(), "https://mirror.example");
}

TEST(ApplicationSettings, SettersStoreNamesAndEmitTheirIndices)
{
    testsupport::TempDir dir("settings");
    {
        marv::ApplicationSettings settings(dir.file("s.conf"));
        // The setters are called and the signals watched through the interface, as code that knows
        // only the base class would do.
        marv::SettingsInterface& asInterface = settings;
        QSignalSpy configs(&asInterface, &marv::SettingsInterface::uplinkSessionConfigChanged);
        QSignalSpy modes(&asInterface, &marv::SettingsInterface::uplinkColorGainModeChanged);

        asInterface.setUplinkSessionConfig(5);
        asInterface.setUplinkColorGainMode(1);
        // Reads the raw entry to show that the name "on-demand-color" was stored, while the signal
        // checked below carries the index 5.
        EXPECT_EQ(settings.value("uplink/session_config").toString(), "on-demand-color");
        EXPECT_EQ(settings.value("uplink/color_gain_mode").toString(), "always-automatic");
        ASSERT_EQ(configs.count(), 1);
        EXPECT_EQ(configs.at(0).at(0).toInt(), 5);
        ASSERT_EQ(modes.count(), 1);
        EXPECT_EQ(modes.at(0).at(0).toInt(), 1);

        // Through the QML property too; an index without a name reads back as unknown.
        EXPECT_TRUE(settings.setProperty("uplinkSessionConfig", 99));
        // The index 99 still counts as a change, but the signal carries -1, the same value the
        // property then reads back.
        ASSERT_EQ(configs.count(), 2);
        EXPECT_EQ(configs.at(1).at(0).toInt(), -1);
        EXPECT_EQ(settings.property("uplinkSessionConfig").toInt(), -1);
        // Replaces the unknown entry with a valid one, so the reopened store has a name to find.
        settings.setUplinkSessionConfig(3);
    }
    // The names are what the store keeps from one run to the next.
    marv::ApplicationSettings reopened(dir.file("s.conf"));
    // 3 is the last of the three configs set above, and the gain mode is still 1 because the later
    // config changes did not touch it.
    EXPECT_EQ(reopened.uplinkSessionConfig(), 3);
    EXPECT_EQ(reopened.uplinkColorGainMode(), 1);
}
