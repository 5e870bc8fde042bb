/*
 * Exercises small helpers: float comparison, the clock offset estimator, USB interface lookup,
 * udev rule matching, folder creation and the console logging switches. Several tests walk a table
 * of inputs and print the failing row. The USB and rule-file tests build their trees under a
 * ScratchHome and pass those paths in, so the outcome does not depend on what is plugged in or
 * installed. The threaded clock test shares one synchronizer between a producer, a reader and the
 * main thread. The logging switches are process-wide, so their test ends by turning file logging
 * off.
 */
#include "base/Log.h"
#include "base/utilities/UsbSensorProbe.h"

#include <KV/ClockSynchronizerToHost.h>
#include <KV/Utilities.h>

#include "scratch_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The bound is FLT_EPSILON, inclusive and not scaled by the operands. So 1e-8 and -1e-8, 2e-8
// apart, count as equal, while near 1000 even adjacent floats do not.
TEST(FloatEqualsTest, ComparesWithinTheFloatEpsilon)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float a;
        float b;
        bool equal;
    };
    const Case cases[] = {
        {1.0f, 1.0f, true},
        {1.0f, 1.0f + FLT_EPSILON, true},         // 2^-23 apart
        {1.0f, 1.0f + 2 * FLT_EPSILON, false},    // 2^-22 apart
        {0.0f, -0.0f, true},
        {1e-8f, -1e-8f, true},                    // absolute, not relative
        {1000.0f, std::nextafter(1000.0f, 2000.0f), false}, // neighbours, but 2^-14 apart
        {nan, nan, false},
        {nan, 1.0f, false},
        {inf, inf, false},                        // inf - inf is NaN
    };
    for (const Case& c : cases)
        EXPECT_EQ(KV::floatEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// The estimate is the element at index n / 2 of the sorted samples, with no averaging: 1 2 3 4
// gives index 2, which is 3, and 1 2 gives 2. Outliers such as 100 and -100 do not pull it. Since
// it is one of the samples, it can be compared exactly.
TEST(ClockSynchronizerTest, EstimateIsTheUpperMedian)
{
    struct Case
    {
        std::vector<double> samples;
        double expected;
    };
    const Case cases[] = {
        {{3, 1, 2, 4}, 3},
        {{5}, 5},
        {{2, 1}, 2},
        {{-1, -3, -2}, -2},
        {{0.5, 0.25, 100, 0.75, -100}, 0.5},
    };
    for (const Case& c : cases) {
        KV::ClockSynchronizerToHost synchronizer;
        EXPECT_FALSE(synchronizer.hasClockOffsetEstimate());
        for (const double sample : c.samples)
            EXPECT_TRUE(synchronizer.addClockOffsetSample(sample));
        EXPECT_TRUE(synchronizer.estimateClockOffset());
        EXPECT_TRUE(synchronizer.hasClockOffsetEstimate());
        EXPECT_EQ(synchronizer.estimatedClockOffset(), c.expected);
        // Estimating does not consume the samples.
        EXPECT_EQ(synchronizer.numClockOffsetSamples(), c.samples.size());
    }
}

// Nothing to estimate from is reported as an error, never read out of an empty list.
TEST(ClockSynchronizerTest, EmptyListIsAnError)
{
    KV::ClockSynchronizerToHost synchronizer;
    // Samples that are not finite are refused and not counted, so the list is still empty when the
    // estimate is requested.
    EXPECT_FALSE(synchronizer.addClockOffsetSample(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(synchronizer.addClockOffsetSample(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(synchronizer.numClockOffsetSamples(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(synchronizer.estimateClockOffset());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("ERROR: Cannot estimate the clock offset"));
    EXPECT_FALSE(synchronizer.hasClockOffsetEstimate());
    // Without an estimate the offset reads as NaN, the marker the threaded test below looks for.
    EXPECT_TRUE(std::isnan(synchronizer.estimatedClockOffset()));
}

// Samples arrive and estimates are made on other threads; a reader that sees the estimate valid
// always reads a published offset. Meant for TSan.
TEST(ClockSynchronizerTest, ConcurrentSamplesAndEstimates)
{
    KV::ClockSynchronizerToHost synchronizer;
    std::atomic<bool> done{false};
    std::atomic<int> unpublished{0};
    // The flag is read before the offset, so a NaN seen here means the estimate was announced
    // before its value was stored. Such cases are counted and checked after the join.
    std::thread reader([&] {
        while (!done)
            if (synchronizer.hasClockOffsetEstimate() && std::isnan(synchronizer.estimatedClockOffset()))
                ++unpublished;
    });
    std::thread producer([&] {
        for (int i = 0; i < 5000; ++i)
            synchronizer.addClockOffsetSample(0.001 * (i % 17));
    });
    // The results are ignored because early calls may run before the first sample has arrived.
    for (int i = 0; i < 200; ++i)
        synchronizer.estimateClockOffset();
    // The producer is joined before the reader is told to stop, so the reader keeps polling for as
    // long as samples arrive.
    producer.join();
    done = true;
    reader.join();
    EXPECT_EQ(unpublished.load(), 0);
    // With both threads joined, this estimate must succeed and the count shows that no concurrent
    // insertion was lost.
    EXPECT_TRUE(synchronizer.estimateClockOffset());
    EXPECT_EQ(synchronizer.numClockOffsetSamples(), 5000u);
}

// A sysfs-like folder of USB devices made by the test.
class FakeUsbDevices
{
public:
    explicit FakeUsbDevices(const fs::path& root) : m_root(root) { fs::create_directories(root); }
    // Writes the IDs as text with a trailing newline, which the probe has to tolerate. The
    // temporary streams close at the end of each statement, so the contents are on disk before the
    // probe reads them.
    void device(const std::string& name, const std::string& vendor, const std::string& product)
    {
        fs::create_directories(m_root / name);
        std::ofstream(m_root / name / "idVendor") << vendor << "\n";
        std::ofstream(m_root / name / "idProduct") << product << "\n";
    }
    // An interface gets its own folder beside the device's, not inside it. The name ties them
    // together: 1-2:1.1 belongs to device 1-2.
    void interface(const std::string& name, const std::string& number)
    {
        fs::create_directories(m_root / name);
        std::ofstream(m_root / name / "bInterfaceNumber") << number << "\n";
    }
    std::string path() const { return m_root.string(); }

private:
    fs::path m_root;
};

TEST(UsbSensorProbeTest, FindsTheSensorInterfaceAmongDevices)
{
    ScratchHome scratch;
    struct Case
    {
        const char* what;
        std::function<void(FakeUsbDevices&)> build;
        bool present;
    };
    // A match needs vendor, product and interface number on the same device. Malformed, overlong
    // or empty attributes count as no match instead of raising an error.
    const std::vector<Case> cases = {
        {"sensor with interface 1", [](FakeUsbDevices& d) { d.device("1-2", "2959", "3001"); d.interface("1-2:1.0", "00"); d.interface("1-2:1.1", "01"); }, true},
        {"behind a hub", [](FakeUsbDevices& d) { d.device("3-1.4", "2959", "3001"); d.interface("3-1.4:1.1", "01"); }, true},
        {"only interface 0", [](FakeUsbDevices& d) { d.device("1-2", "2959", "3001"); d.interface("1-2:1.0", "00"); }, false},
        {"other product", [](FakeUsbDevices& d) { d.device("1-2", "2959", "3002"); d.interface("1-2:1.1", "01"); }, false},
        {"other vendor", [](FakeUsbDevices& d) { d.device("1-2", "046d", "3001"); d.interface("1-2:1.1", "01"); }, false},
        {"interface without device", [](FakeUsbDevices& d) { d.interface("1-9:1.1", "01"); }, false},
        {"garbage attributes", [](FakeUsbDevices& d) { d.device("1-2", "29590000000", "zz"); d.interface("1-2:1.1", "0x1"); }, false},
        {"empty attributes", [](FakeUsbDevices& d) { d.device("1-2", "", ""); d.interface("1-2:1.1", ""); }, false},
        {"nothing plugged", [](FakeUsbDevices&) {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a new folder (usb0, usb1 and so on), so devices from an earlier row
        // cannot satisfy a later one.
        FakeUsbDevices devices(fs::path(scratch.path()) / ("usb" + std::to_string(n++)));
        c.build(devices);
        EXPECT_EQ(bv::usbInterfacePresent(devices.path(), 0x2959, 0x3001, 1), c.present) << c.what;
    }
    // A root folder that does not exist means not present, not an exception.
    EXPECT_FALSE(bv::usbInterfacePresent(scratch.path() + "/missing", 0x2959, 0x3001, 1));
}

TEST(UsbSensorProbeTest, RecognisesRuleLinesForTheVendor)
{
    struct Case
    {
        const char* line;
        bool matches;
    };
    // Spaces at the start and around the operator are accepted, but the operator must be == and
    // the quoted value must match in full, so 29590 fails. A comparison for the vendor counts even
    // after one for another vendor in the same line.
    const Case cases[] = {
        {R"(SUBSYSTEM=="usb", ATTR{idVendor}=="2959", MODE="0666")", true},
        {R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="2959", ATTRS{idProduct}=="3001", TAG+="uaccess")", true},
        {R"(  ATTRS{idVendor} == "2959" , MODE="0660")", true},
        {R"(ATTR{idVendor}=="2959")", true},
        {R"(# ATTR{idVendor}=="2959")", false},
        {R"(ATTR{idVendor}=="2958", MODE="0666")", false},
        {R"(ATTR{idVendor}!="2959", GOTO="end")", false},
        {R"(ENV{idVendor}=="2959")", false},
        {R"(ATTR{idVendor}=="2959)", false}, // unterminated
        {R"(ATTR{idVendor}==)", false},
        {R"(ATTR{idVendor}=="29590")", false},
        {R"(ATTR{idProduct}=="3001", ATTR{idVendor}=="046d")", false},
        {R"(ATTR{idVendor}=="046d", ATTR{idVendor}=="2959")", true},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::udevRuleLineMatchesVendor(c.line, 0x2959), c.matches) << c.line;
}

// Random and truncated rule lines never crash the parser or read past the text.
TEST(UsbSensorProbeTest, RuleParserSurvivesRandomAndTruncatedLines)
{
    const std::string good = R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="2959", MODE="0666")";
    // Covers each prefix from the empty string to the full line, so the text ends once at every
    // position inside keys, operators and quotes. The results are not checked.
    for (std::size_t length = 0; length <= good.size(); ++length)
        bv::udevRuleLineMatchesVendor(good.substr(0, length), 0x2959);
    // The fixed seed and the direct use of the generator, with no distribution object, give the
    // same lines on every run.
    std::mt19937 random(7);
    const std::string alphabet = "ATRS{}idVendor=\"2959 #,";
    int matches = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string line(random() % 60, ' ');
        // About one character in four is an arbitrary byte, including zero and values that are
        // negative as a signed char; the rest come from the characters that rules are made of.
        for (char& c : line)
            c = random() % 4 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        if (bv::udevRuleLineMatchesVendor(line, 0x2959))
            ++matches;
    }
    // A loose bound: it fails only if every single line matched.
    EXPECT_LT(matches, 20000);
}

TEST(UsbSensorProbeTest, LooksForTheRuleInRuleFilesOnly)
{
    ScratchHome scratch;
    const fs::path etc = fs::path(scratch.path()) / "etc";
    const fs::path lib = fs::path(scratch.path()) / "lib";
    fs::create_directories(etc);
    fs::create_directories(lib);
    std::ofstream(etc / "10-other.rules") << "# nothing here\nATTR{idVendor}==\"046d\", MODE=\"0666\"\n";
    // This rule names the right vendor, but the file name does not end in .rules, so it must not
    // count. The folder named like a rule file must not count or cause an error either.
    std::ofstream(etc / "90-sensor.rules.disabled") << "ATTR{idVendor}==\"2959\", MODE=\"0666\"\n";
    fs::create_directories(etc / "folder.rules");
    const std::vector<std::string> folders = {etc.string(), (fs::path(scratch.path()) / "missing").string(), lib.string()};
    EXPECT_FALSE(bv::udevRuleForVendorInstalled(folders, 0x2959));
    // Written only after the negative check. It lies in the last folder of the list, so the search
    // has to continue past the missing one.
    std::ofstream(lib / "60-kelvora.rules") << "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"2959\", TAG+=\"uaccess\"\n";
    EXPECT_TRUE(bv::udevRuleForVendorInstalled(folders, 0x2959));
}

TEST(UtilitiesTest, CreateDirectoriesMakesParentsOrThrows)
{
    ScratchHome scratch;
    const std::string nested = scratch.path() + "/a/b/c";
    EXPECT_TRUE(KV::createDirectories(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(KV::createDirectories(nested)); // exists already
    std::ofstream(scratch.path() + "/file") << "x";
    // A regular file in the way is an error, unlike a folder that already exists.
    EXPECT_THROW(KV::createDirectories(scratch.path() + "/file"), fs::filesystem_error);
    // The placeholder resolves to the documents folder of the scratch home, so scratch must still
    // be alive here.
    EXPECT_EQ(KV::resolveSmartPath("[AppDocuments]/x.json"), scratch.documents() + "/x.json");
}

TEST(UtilitiesTest, ConsoleLoggingSwitches)
{
    EXPECT_TRUE(KV::setConsoleLoggingVerbosity(3));
    EXPECT_EQ(bv::consoleVerbosity(), 3);
    // 0x1FF keeps 0xFF, which is -1 as a signed byte.
    EXPECT_TRUE(KV::setConsoleLoggingVerbosity(0x1FF)); // low 8 bits, signed
    EXPECT_EQ(bv::consoleVerbosity(), -1);
    EXPECT_TRUE(KV::setConsoleLoggingVerbosity(1));

    KV::setConsoleLoggingToWriteToFile(true);
    EXPECT_TRUE(bv::logToFileEnabled());
    KV::setConsoleLoggingToWriteToFile(false);
    EXPECT_FALSE(bv::logToFileEnabled());
}

} // namespace
