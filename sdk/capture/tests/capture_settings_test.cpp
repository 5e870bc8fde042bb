// The capture-session settings record and its settings file.

#include "base/settings/SettingsFile.h"
#include "kvtest/Fuzz.h"

#include <KV/CaptureSessionSettings.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Points the documents folder at a fresh folder of its own for the test.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is named after the running test, so with the variable unset ReadingTable
        // works under /tmp/kv_capture/ReadingTable and shares no files with the other tests of
        // this fixture.
        const char* root = std::getenv("MARAVEL_TEST_TMP");
        m_home = fs::path(root ? root : "/tmp") / "kv_capture" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clearing comes first because files from an earlier run would change results:
        // MissingFileAndPlaybackPath needs a folder without a settings file. remove_all accepts a
        // path that does not exist.
        fs::remove_all(m_home);
        fs::create_directories(m_home / "Documents");
        // The last argument makes setenv replace an existing value. The variables belong to the
        // whole process and stay set after the test, so each test of the fixture points them at
        // its own folder again.
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (m_home / "Documents").c_str(), 1);
    }

    fs::path settingsFile() const { return m_home / "Documents" / "CaptureSessionSettings.json"; }
    // Opening truncates, so each call replaces the whole file. The stream is a temporary that
    // closes at the end of the statement, which puts the text on disk before the reader opens it.
    void writeFile(const std::string& text) const { std::ofstream(settingsFile()) << text; }
    // Gives an empty string when the file cannot be opened, so a comparison with the expected text
    // fails rather than the test crashing.
    std::string readFile() const
    {
        std::ifstream in(settingsFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_home;
};

// Other tests lean on these values: the reading table expects mode 2 and frame sync on wherever
// the file names neither, and the damaged-file test takes them as the sign of an untouched record.
TEST(CaptureSessionSettings, Defaults)
{
    const KV::CaptureSessionSettings s;
    EXPECT_EQ(s.source, -1);
    EXPECT_TRUE(s.frameSync);
    EXPECT_EQ(s.bvrPlayback.mode, 2);
    EXPECT_TRUE(s.bvrPlayback.loop);
    EXPECT_EQ(s.bvrPlayback.path, nullptr);
    EXPECT_EQ(s.kelvoraCore.imuRate, 2);
    EXPECT_EQ(s.kelvoraCore.depthRangeMode, 7);
    EXPECT_EQ(s.dispatchMethod, 1);
    EXPECT_FLOAT_EQ(s.kelvoraCore.visibleExposure, 0.016f);
    EXPECT_EQ(s.kelvoraCore.infraredGain, 3);
}

TEST(CaptureSessionSettings, DepthRanges)
{
    // Modes 0 to 7 have their own ranges. 42 and -1 lie outside them and must give 0 to 10000
    // rather than leave the outputs alone.
    const struct {
        int mode;
        float min, max;
    } cases[] = {{0, 300, 1000}, {1, 400, 1400}, {2, 500, 6000},  {3, 500, 10000}, {4, 500, 12000},
                 {5, 300, 10000}, {6, 400, 1800}, {7, 500, 10000}, {42, 0, 10000}, {-1, 0, 10000}};
    for (const auto& c : cases) {
        // No row expects -5, so an output the function forgot to write shows up as a mismatch.
        float min = -5, max = -5;
        KV::CaptureSessionSettings::minMaxDepthInMmOfDepthRangeMode(
            KV::KelvoraCoreDepthRangeMode(c.mode), min, max);
        EXPECT_EQ(min, c.min) << c.mode;
        EXPECT_EQ(max, c.max) << c.mode;
    }
}

TEST(SettingsFile, OneLineForm)
{
    kvjson::Json::object o;
    // Keys go in as b, a, c and must come out sorted. JSON has no way to write NaN, so it becomes
    // null.
    o["b"] = kvjson::Json(std::numeric_limits<double>::quiet_NaN());
    // The integer must print as 1 without a fraction, and the quote and the newline must come out
    // escaped, which keeps the result on one line.
    o["a"] = kvjson::Json(kvjson::Json::array{1, 0.5, "x\"\n"});
    o["c"] = kvjson::Json(kvjson::Json::object{{"k", true}});
    EXPECT_EQ(kv::capture::oneLineJson(o), "{\"a\": [1, 0.5, \"x\\\"\\n\"], \"b\": null, \"c\": {\"k\": true}}");
}

TEST_F(SettingsFileTest, PersistWritesTheGoldenLineAndKeepsOtherKeys)
{
    // tracking_mode and report_latency_imu are not set through the record here and must survive
    // the save. visible_gain stays 2.5 although the record still holds its default of 2, so saving
    // does not write the gain.
    writeFile("{\"tracking_mode\": 3, \"visible_gain\": 2.5, \"report_latency_imu\": true}");
    KV::CaptureSessionSettings s;
    s.source = 1;
    s.reportLatency = true;
    s.frameSync = false;
    s.persistCaptureSettings();
    // The text is compared whole, so key order and spacing count too. bvr_path is null because
    // neither the record nor the old file had a path.
    EXPECT_EQ(readFile(),
              "{\"bvr_path\": null, \"capture_source\": 1, \"collect_realtime_metrics\": false, "
              "\"expensive_correction\": false, \"frame_sync\": false, \"ir_autoexp\": false, "
              "\"playback_mode\": 2, \"report_latency\": true, \"report_latency_imu\": true, "
              "\"show_realtime_metrics\": false, \"tracking_mode\": 3, "
              "\"visible_gain\": 2.5, \"visible_gama_correction\": true}");

    // A fresh record has source -1 and frame sync on, so the values below can only have come from
    // the file.
    KV::CaptureSessionSettings back;
    ASSERT_TRUE(back.readSavedSettings());
    EXPECT_EQ(back.source, 1);
    EXPECT_TRUE(back.reportLatency);
    EXPECT_FALSE(back.frameSync);
    EXPECT_FLOAT_EQ(back.kelvoraCore.visibleGain, 2.5f);

    // A null path keeps what is stored.
    writeFile("{\"bvr_path\": \"/kept.bvr\"}");
    KV::CaptureSessionSettings().persistCaptureSettings();
    EXPECT_NE(readFile().find("\"bvr_path\": \"/kept.bvr\""), std::string::npos);
}

TEST_F(SettingsFileTest, ReadingTable)
{
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Each case starts from a record with visible exposure 0.02, visible gain 2, infrared gain 1.
    const struct Case {
        const char* json;
        // The expected return value. It is true even when a value was out of range and skipped, or
        // when the file holds an array; it is false for text that does not parse and for a value
        // of the wrong kind.
        bool ok;
        // An unusable source is not skipped like other values: 7 and -3 both turn the starting 4
        // into -1. Only a file that leaves the key out, or is refused, keeps 4.
        int source;
        int mode;
        // 0.03 is taken and 0.05 is out of range, which keeps 0.02. A null exposure is skipped
        // without refusing the file, unlike a null source or frame sync.
        float visibleExposure;
        // The string "NaN" is accepted as a number and stored, while "loud" refuses the whole
        // file, including the good source beside it.
        float visibleGain;
        // Fractions round to the nearest whole, 2.5 to 3 and 2.4 to 2. The range is checked before
        // rounding: 3.2 would round to 3 but is skipped and leaves 1.
        int infraredGain;
        bool frameSync;
    } cases[] = {
        {"{\"capture_source\": 1, \"frame_sync\": false}", true, 1, 2, 0.02f, 2, 1, false},
        {"{\"capture_source\": 7}", true, -1, 2, 0.02f, 2, 1, true},
        {"{\"capture_source\": -3}", true, -1, 2, 0.02f, 2, 1, true},
        {"{\"playback_mode\": 5}", true, 4, 2, 0.02f, 2, 1, true},
        {"{\"playback_mode\": 0}", true, 4, 0, 0.02f, 2, 1, true},
        {"{\"visible_exposure\": 0.05}", true, 4, 2, 0.02f, 2, 1, true},
        {"{\"visible_exposure\": 0.03}", true, 4, 2, 0.03f, 2, 1, true},
        {"{\"ir_gain\": 2.5}", true, 4, 2, 0.02f, 2, 3, true},
        {"{\"ir_gain\": 2.4}", true, 4, 2, 0.02f, 2, 2, true},
        {"{\"ir_gain\": 3.2}", true, 4, 2, 0.02f, 2, 1, true},
        {"{\"visible_gain\": \"NaN\"}", true, 4, 2, 0.02f, kNaN, 1, true},
        {"{\"visible_gain\": 9}", true, 4, 2, 0.02f, 2, 1, true},
        {"{\"visible_exposure\": null, \"visible_gain\": 4}", true, 4, 2, 0.02f, 4, 1, true},
        {"{}", true, 4, 2, 0.02f, 2, 1, true},
        {"[1, 2]", true, 4, 2, 0.02f, 2, 1, true},
        // Wrong kinds and bad files change nothing.
        {"{\"capture_source\": 1, \"bvr_path\": 5}", false, 4, 2, 0.02f, 2, 1, true},
        {"{\"capture_source\": 1, \"frame_sync\": null}", false, 4, 2, 0.02f, 2, 1, true},
        {"{\"capture_source\": null}", false, 4, 2, 0.02f, 2, 1, true},
        {"{\"visible_gain\": \"loud\", \"capture_source\": 1}", false, 4, 2, 0.02f, 2, 1, true},
        {"{\"capture_source\": 1,", false, 4, 2, 0.02f, 2, 1, true},
        {"", false, 4, 2, 0.02f, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        writeFile(c.json);
        KV::CaptureSessionSettings s;
        // Source 4 and infrared gain 1 differ from the defaults of -1 and 3, so a reader that
        // reset a field instead of leaving it would be noticed.
        s.source = 4;
        s.kelvoraCore.visibleExposure = 0.02f;
        s.kelvoraCore.visibleGain = 2;
        s.kelvoraCore.infraredGain = 1;
        EXPECT_EQ(s.readSavedSettings(), c.ok);
        EXPECT_EQ(s.source, c.source);
        EXPECT_EQ(s.bvrPlayback.mode, c.mode);
        EXPECT_FLOAT_EQ(s.kelvoraCore.visibleExposure, c.visibleExposure);
        // NaN compares unequal even to itself, so the row expecting it needs a test of its own.
        if (std::isnan(c.visibleGain))
            EXPECT_TRUE(std::isnan(s.kelvoraCore.visibleGain));
        else
            EXPECT_FLOAT_EQ(s.kelvoraCore.visibleGain, c.visibleGain);
        EXPECT_EQ(s.kelvoraCore.infraredGain, c.infraredGain);
        EXPECT_EQ(s.frameSync, c.frameSync);
        EXPECT_FLOAT_EQ(s.kelvoraCore.infraredExposure, 0.0146f); // never named: unchanged
    }
}

TEST_F(SettingsFileTest, MissingFileAndPlaybackPath)
{
    KV::CaptureSessionSettings s;
    EXPECT_FALSE(s.readSavedSettings());

    const fs::path recording = m_home / "Documents" / "take.bvr";
    // The path is only taken if the recording exists. One byte is enough, as nothing here plays
    // it.
    std::ofstream(recording) << "x";
    // The [AppDocuments] prefix must be replaced by the documents folder that SetUp chose, giving
    // the full path of take.bvr.
    writeFile("{\"bvr_path\": \"[AppDocuments]/take.bvr\"}");
    ASSERT_TRUE(s.readSavedSettings());
    ASSERT_NE(s.bvrPlayback.path, nullptr);
    EXPECT_EQ(std::string(s.bvrPlayback.path), recording.string());
    // The path is kept once however often the file is read (each read used to leave a copy).
    KV::CaptureSessionSettings again;
    ASSERT_TRUE(again.readSavedSettings());
    // This compares the two pointers, not the characters: both records must point at the same
    // stored text.
    EXPECT_EQ(again.bvrPlayback.path, s.bvrPlayback.path);

    // A recording that does not exist leaves the previous path.
    writeFile("{\"bvr_path\": \"/no/such/take.bvr\"}");
    // A missing recording is treated like an out-of-range value, so the read still succeeds.
    ASSERT_TRUE(s.readSavedSettings());
    EXPECT_EQ(std::string(s.bvrPlayback.path), recording.string());
}

} // namespace

namespace {

// The settings file is outside input: damaged, cut and random files never crash the reader, and
// a refused file leaves the record as it was.
TEST_F(SettingsFileTest, DamagedFilesAreRefusedWithoutChange)
{
    const std::string valid =
        "{\"bvr_path\": null, \"capture_source\": 1, \"collect_realtime_metrics\": false, "
        "\"expensive_correction\": true, \"frame_sync\": false, \"ir_autoexp\": true, "
        "\"ir_exposure\": 0.01, \"ir_gain\": 2, \"playback_mode\": 1, \"report_latency\": true, "
        "\"visible_exposure\": \"nan\", \"visible_gain\": 3}";
    int accepted = 0, refused = 0;
    // The callback runs once for each variant made from the valid text. It rewrites the file and
    // starts from a new record, so no variant sees what the one before it left.
    kvtest::fuzzReader(std::vector<uint8_t>(valid.begin(), valid.end()), [&](const ByteBuffer& bytes) {
        writeFile(std::string(reinterpret_cast<const char*>(bytes.data()), size_t(bytes.size())));
        KV::CaptureSessionSettings s;
        s.source = 4;
        // Some variants are still well-formed settings with other values, so nothing is checked
        // about the record after a successful read.
        if (s.readSavedSettings()) {
            ++accepted;
            return;
        }
        ++refused;
        // The valid text would set source 1, frame sync off, mode 1 and gain 3. Each check
        // therefore watches a field the file tries to change, and a file applied halfway before
        // its refusal would fail here.
        EXPECT_EQ(s.source, 4);
        EXPECT_TRUE(s.frameSync);
        EXPECT_EQ(s.bvrPlayback.mode, 2);
        EXPECT_FLOAT_EQ(s.kelvoraCore.visibleGain, 2.0f);
    }, 200, 60);
    // Without both counts the test could pass with the checks above never reached, for instance if
    // every variant were accepted.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
