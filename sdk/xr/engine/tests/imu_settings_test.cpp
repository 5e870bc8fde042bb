// The per-sensor IMU settings file: its exact form, the self-protection of a complete file, and
// reading files that are partial, malformed or hold unknown keys, in a documents folder of the
// test's own.

#include "xr/engine/ImuSettings.h"

#include "HudRecorder.h"

#include <kvtest/ScratchHome.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <vector>

namespace {

// Marks a bias component as unset. It must be tested with isnan, since an equality check against
// it always fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class ImuSettingsFile : public testing::Test
{
protected:
    // Builds the expected path by hand instead of asking PE::imuSettingsPath, so a change of the
    // file's name or folder makes these tests fail.
    std::filesystem::path fileOf(const std::string& serial) const
    {
        return m_home.documents() / ("PontraEngineSettings_" + serial + ".txt");
    }
    // Binary mode keeps the bytes as they are on disk, which the exact match of line ends relies
    // on. A file that cannot be opened reads as an empty string.
    std::string read(const std::string& serial) const
    {
        std::ifstream in(fileOf(serial), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void write(const std::string& serial, const std::string& text) const
    {
        m_home.writeDocument("PontraEngineSettings_" + serial + ".txt", text);
    }
    // The gyroscope comes first here, while the file lists the accelerometer lines first; swapped
    // arguments would still compile.
    static PE::ImuBiases biases(std::array<double, 3> gyro, std::array<double, 3> accel)
    {
        PE::ImuBiases b;
        b.gyro = gyro;
        b.accel = accel;
        return b;
    }

    kvtest::ScratchHome m_home{"imu_settings_home"};
};

TEST_F(ImuSettingsFile, WritesEightLinesWithSixDigitsAndReadsThemBack)
{
    // Each value exercises one case of the number format: rounding to six significant digits
    // (0.0123456789 becomes 0.0123457), an exact value, an unset one, and two magnitudes that need
    // an exponent (123456789 becomes 1.23457e+08).
    const PE::ImuBiases saved = biases({0.0123456789, -2.5, kNaN}, {1e-7, 9.80665, 123456789.0});
    ASSERT_TRUE(PE::persistImuSettings("SN-01", [&] { return saved; }));

    const std::string text = read("SN-01");
    // The date can only be matched by its shape, so the whole text goes through a regular
    // expression. The optional minus before nan is there because a NaN may print with its sign.
    const std::regex golden("date=\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\n"
                            "sensorSerial=SN-01\n"
                            "accelX=1e-07\naccelY=9\\.80665\naccelZ=1\\.23457e\\+08\n"
                            "gyroX=0\\.0123457\ngyroY=-2\\.5\ngyroZ=-?nan\n");
    EXPECT_TRUE(std::regex_match(text, golden)) << text;

    PE::ImuBiases loaded;
    ASSERT_TRUE(PE::readImuSettingsFile("SN-01", loaded));
    // The file holds only six digits, so the value read back is compared at float precision with
    // the rounded number, not with the one saved. -2.5 survives exactly and can be compared with
    // EXPECT_EQ.
    EXPECT_FLOAT_EQ(loaded.gyro[0], 0.0123457f);
    EXPECT_EQ(loaded.gyro[1], -2.5);
    EXPECT_TRUE(std::isnan(loaded.gyro[2]));
    EXPECT_FLOAT_EQ(loaded.accel[1], 9.80665f);
    // One NaN among the six components, here gyro z, is enough to make the set incomplete.
    EXPECT_FALSE(loaded.complete());
}

TEST_F(ImuSettingsFile, CompleteFileIsKeptPartialOrUnsetOneRewritten)
{
    const PE::ImuBiases complete = biases({0.1, 0.2, 0.3}, {1, 2, 3});
    const PE::ImuBiases other = biases({0.5, 0.5, 0.5}, {5, 5, 5});

    // Before the inertial state is initialised the tracker reports NaN: such a file is written,
    // and does not protect itself.
    ASSERT_TRUE(PE::persistImuSettings("S1", [] { return PE::ImuBiases(); }));
    EXPECT_NE(read("S1").find("gyroX=nan"), std::string::npos);
    ASSERT_TRUE(PE::persistImuSettings("S1", [&] { return complete; }));

    // Only the refused save runs under the capture, so the message found must come from it. The
    // capture has to be ended by GetCapturedStderr before another can start.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PE::persistImuSettings("S1", [&] { return other; }));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Not overwritting previously saved values."),
              std::string::npos);
    PE::ImuBiases loaded;
    ASSERT_TRUE(PE::readImuSettingsFile("S1", loaded));
    // Still the first complete set, not the 0.5 of the refused one. The comparison is with 0.3f
    // because the value comes back with float precision, which differs from the double 0.3.
    EXPECT_EQ(loaded.gyro[2], 0.3f);

    // Only gyroX and gyroY: not complete, so overwritten.
    write("S2", "gyroX=0.25\ngyroY=0.5\n");
    ASSERT_TRUE(PE::persistImuSettings("S2", [&] { return other; }));
    ASSERT_TRUE(PE::readImuSettingsFile("S2", loaded));
    EXPECT_EQ(loaded.gyro[0], 0.5);

    // Two serials keep two independent files; no tracker means nothing is written.
    EXPECT_FALSE(PE::persistImuSettings("S3", PE::CurrentImuBiases()));
    // An empty callable stands for a missing tracker: the save returns false and does not even
    // create the file.
    EXPECT_FALSE(std::filesystem::exists(fileOf("S3")));
    EXPECT_NE(read("S1"), read("S2"));
}

TEST_F(ImuSettingsFile, ReadsLeniently)
{
    // Each line is one kind of bad or odd input: an unknown key, a blank line, no equals sign, no
    // value, no key, text for a number, a number with a space before and a unit after it, a value
    // beyond float, and a repeated key.
    write("S", "colour=red\n\nnoequals\ngyroY=\n=x\ngyroX=abc\ngyroZ= 0.75kg\n"
               "accelX=1e99\naccelY=2\naccelY=3\nsensorSerial=S\ndate=today\n");
    testing::internal::CaptureStderr();
    PE::ImuBiases loaded;
    ASSERT_TRUE(PE::readImuSettingsFile("S", loaded));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("Unknown setting colour (value = red)"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown setting  (value = x)"), std::string::npos) << log;
    EXPECT_NE(log.find("gyroX"), std::string::npos) << log; // abc: logged, unset
    EXPECT_NE(log.find("accelX"), std::string::npos) << log; // out of float range
    EXPECT_TRUE(std::isnan(loaded.gyro[0]));
    EXPECT_TRUE(std::isnan(loaded.gyro[1]));
    // The leading space and the trailing "kg" are ignored: " 0.75kg" reads as 0.75, whereas "abc",
    // with no number at its start, leaves gyro x unset.
    EXPECT_EQ(loaded.gyro[2], 0.75);
    EXPECT_TRUE(std::isnan(loaded.accel[0]));
    EXPECT_EQ(loaded.accel[1], 3.0); // the later line wins
    EXPECT_TRUE(std::isnan(loaded.accel[2]));
    EXPECT_EQ(log.find("sensorSerial"), std::string::npos);
}

TEST_F(ImuSettingsFile, ReloadShowsOnTheHudAndAppliesWhatTheFileHolds)
{
    // The recorder has to exist before the first reload, as it collects the HUD lines that the
    // reloads below produce.
    xrenginetest::HudRecorder hud(1);
    int applied = 0;
    PE::ImuBiases given;
    const PE::ApplyImuBiasPriors apply = [&](const PE::ImuBiases& b) {
        ++applied;
        given = b;
    };

    EXPECT_FALSE(PE::reloadImuSettings("NOFILE", apply));
    EXPECT_EQ(applied, 0);

    write("GY", "gyroX=0.25\ngyroY=0.5\n");
    // An empty callable is accepted: the reload still counts as successful because the file was
    // read, and there is nobody to hand the biases to.
    EXPECT_TRUE(PE::reloadImuSettings("GY", PE::ApplyImuBiasPriors())); // no sparse tracker
    EXPECT_TRUE(PE::reloadImuSettings("GY", apply));
    ASSERT_EQ(applied, 1);
    // The tracker takes a vector only without NaN: neither is whole here.
    EXPECT_TRUE(std::isnan(given.gyro[2]));
    EXPECT_TRUE(std::isnan(given.accel[0]));

    const auto lines = hud.lines();
    // Three reloads ran, but two lines are expected: one for the missing file and one for GY.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].value, "No IMU settings to reload for NOFILE.");
    EXPECT_EQ(lines[0].key, "Persistent IMU Settings");
    EXPECT_EQ(lines[0].window, "PontraEngine HUD");
    EXPECT_EQ(lines[1].value, "RELOADED for GY");

    PE::clearImuSettings("GY");
    EXPECT_FALSE(std::filesystem::exists(fileOf("GY")));
    PE::clearImuSettings("GY"); // a missing file is no error
}

TEST_F(ImuSettingsFile, RefusesSerialsThatAreNotPlainWords)
{
    write("victim", "gyroX=1\n");
    const std::filesystem::path outside = m_home.home() / "PontraEngineSettings_x.txt";
    // Path separators, blanks and control characters are refused, and so is a word of 65 letters;
    // the checks after the loop show that 64 letters, digits, underscore and hyphen pass.
    for (const std::string& serial : std::vector<std::string>{"../x", "a/b", "", "with space", "nul\n",
                                     std::string(65, 'a')}) {
        // Every entry point gets the same refused serial inside one capture. The message is
        // searched for once, so this shows that at least one of the calls logged it, not that each
        // did.
        testing::internal::CaptureStderr();
        EXPECT_EQ(PE::imuSettingsPath(serial), "") << serial;
        EXPECT_FALSE(PE::persistImuSettings(serial, [] { return PE::ImuBiases(); }));
        PE::ImuBiases b;
        EXPECT_FALSE(PE::readImuSettingsFile(serial, b));
        PE::clearImuSettings(serial);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Refused sensor serial"),
                  std::string::npos)
            << serial;
    }
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(fileOf("victim")));
    EXPECT_NE(PE::imuSettingsPath(std::string(64, 'a') ), "");
    EXPECT_NE(PE::imuSettingsPath("Az09_-"), "");
}

} // namespace
