// The XR session without a tracking service (every call answers its status and text and fills
// nothing) and its settings in the settings file.

#include "FakeService.h"

#include <KV/XRSession.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using KV::XRStatus;

// Calls a session that has no server to talk to and checks each refusal, then runs the settings
// reader and writer against a real JSON file. A refusal has two halves: the status is returned by
// the call, while the text is kept in the session and is gone once it has been read. The settings
// tests point the home and documents variables at a scratch folder, write a file there, and
// compare the resulting mode, the log and the bytes on disk. No service is started in either part.
TEST(XRSessionWithoutService, CallsAnswerTheirStatusAndTextOnce)
{
    xrtest::channelScope();
    KV::XRSession session;
    EXPECT_EQ(std::string(session.lastSessionError()), "none");
    EXPECT_EQ(session.connectToServer([] {}), XRStatus::SessionError);
    EXPECT_EQ(std::string(session.lastSessionError()), "The XR service is not currently running!");
    // Reading the text the first time used it up, so the second read gives "none" again. A caller
    // that needs it twice has to keep a copy.
    EXPECT_EQ(std::string(session.lastSessionError()), "none");
    EXPECT_FALSE(session.isConnectedToServer());
    EXPECT_FALSE(session.isTrackingRunning());

    KV::Mesh mesh, second;
    KV::XRPose pose;
    KV::PerformanceMetrics metrics;
    KV::OpenVRTrackingStatus openvr;
    KV::MultiCameraColorFrame frame;
    float values[16] = {};
    int32_t count = 0;
    struct Case {
        const char* name;
        XRStatus status;
        const char* text;
    };
    const char* notConnected = "Client is not connected!";
    // Building this table already makes all the calls, in the order of the rows, before the loop
    // looks at any of them. The statuses are kept in the rows, but each refusal replaces the text
    // of the one before.
    const Case cases[] = {
        {"disconnect", session.disconnectFromServer(), notConnected},
        {"start", session.startTracking(KV::XRSessionSettings()), notConnected},
        {"stop", session.stopTracking(), notConnected},
        {"pause", session.pauseTracking(), notConnected},
        {"resume", session.resumeTracking(), notConnected},
        {"reset", session.resetTracking(), notConnected},
        {"metrics", session.getCurrentMetrics(metrics), notConnected},
        {"predict", session.predictWorldFromCameraPose(0, 1.0, pose), notConnected},
        {"last pose", session.readLastWorldFromCameraPose(0, pose, 1.0), notConnected},
        {"poses", session.readWorldFromCameraPoses(0, [](const KV::XRPose&) {}),
         "XRSession::readWorldFromCameraPoses is not yet implemented!"},
        {"openvr", session.readOpenVRTrackingStatus(openvr, "hmd"), notConnected},
        {"stereo", session.readLastStereoPair(frame, 1.0, KV::OwnImage), notConnected},
        {"dense", session.getDenseMap(mesh), "getDenseMap is not implemented yet."},
        {"lines", session.getGlobalSparseLineMap(mesh), notConnected},
        {"sparse", session.getSparseMap(mesh, second), notConnected},
        {"room", session.getRoomLayout(mesh, second), notConnected},
        {"get property", session.getNumericalProperty(1, values, count), notConnected},
        {"set property", session.setNumericalProperty(1, values, 1), notConnected},
        {"hint", session.setAppUsageHint(2), notConnected},
        {"options", session.setDynamicOptions("{}"), notConnected},
    };
    for (const Case& c : cases) {
        // Each row's text is read before the next call replaces it, so check the status here and
        // the text through a fresh call of the same kind below.
        const bool notImplemented = std::string(c.text) != notConnected;
        // The text column only selects the expected status here. Functions that are not
        // implemented say so even without a connection, so for them that answer takes precedence
        // over NotConnected.
        EXPECT_EQ(c.status, notImplemented ? XRStatus::NotImplemented : XRStatus::NotConnected)
            << c.name;
    }
    EXPECT_EQ(session.getDenseMap(mesh), XRStatus::NotImplemented);
    EXPECT_EQ(std::string(session.lastSessionError()), "getDenseMap is not implemented yet.");
    EXPECT_EQ(session.disconnectFromServer(), XRStatus::NotConnected);
    EXPECT_EQ(std::string(session.lastSessionError()), notConnected);
    // Outputs stay as they were.
    EXPECT_FALSE(pose.isValid());
    // The outputs still hold what they had when they were constructed: no cameras, status -1 and a
    // count of 0. A refused call must not touch them.
    EXPECT_EQ(frame.getNumberOfCameras(), 0);
    EXPECT_EQ(openvr.status, -1);
    EXPECT_EQ(count, 0);

    struct Received {
        int calls = 0;
        XRStatus status = XRStatus::Ok;
        const KV::MultiCameraColorFrame* frame = nullptr;
    } received;
    // The callback is owed even without a connection: it runs once, before the function returns,
    // with the status and a null frame. The record starts with status Ok, so a callback that never
    // ran would fail the checks.
    session.readLastStereoPairWithoutCopy(
        1.0, KV::OwnImage,
        [](XRStatus status, const KV::MultiCameraColorFrame* f, void* user) {
            auto* r = static_cast<Received*>(user);
            ++r->calls;
            r->status = status;
            r->frame = f;
        },
        &received);
    EXPECT_EQ(received.calls, 1);
    EXPECT_EQ(received.status, XRStatus::NotConnected);
    EXPECT_EQ(received.frame, nullptr);

    // The session above is still alive but never connected, so its mere existence must not count
    // as a running session.
    EXPECT_FALSE(KV::XRSession::isTheServiceProcessCurrentlyRunning());
    EXPECT_FALSE(KV::XRSession::isThereASessionRunningInAnyProcess());
    EXPECT_FALSE(KV::XRSession::isThereASessionRunningInAnotherProcess());
    const double t = KV::XRSession::currentTime();
    EXPECT_TRUE(std::isfinite(t));
    // The clock is read again for the comparison, so this holds as long as time does not run
    // backwards; two equal readings are accepted.
    EXPECT_LE(t, KV::XRSession::currentTime());
}

} // namespace

namespace {

// The tracking mode in the capture-session settings file of a documents folder of the test's own.
class XRSessionSettingsFile : public testing::Test
{
protected:
    // Leftovers of an earlier run are removed first, so every test starts without a settings file.
    // The Documents folder has to be created here, because opening a file for writing does not
    // create its folder.
    void SetUp() override
    {
        m_home = xrtest::scratch("xr_settings_home");
        std::filesystem::remove_all(m_home);
        std::filesystem::create_directories(m_home + "/Documents");
        for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"}) {
            const char* value = std::getenv(variable);
            // The old value is saved before it is overwritten. An empty optional means that the
            // variable was not set at all, which differs from being set to an empty text.
            m_saved.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (m_home + "/Documents").c_str(), 1);
    }
    // The environment belongs to the whole process, so each variable is put back or unset again;
    // otherwise later tests would keep looking in the folder that is deleted here.
    void TearDown() override
    {
        for (const auto& [variable, value] : m_saved) {
            if (value)
                setenv(variable.c_str(), value->c_str(), 1);
            else
                unsetenv(variable.c_str());
        }
        std::filesystem::remove_all(m_home);
    }
    std::string path() const { return m_home + "/Documents/CaptureSessionSettings.json"; }
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file when write() returns. Any previous content is replaced.
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
    // A missing file gives an empty text and no error, so a comparison with the expected content
    // also catches a file that was never written.
    std::string read() const
    {
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Reads the settings starting from mode 1; the log lines it wrote.
    std::string readSaved(KV::XRSessionSettings& settings)
    {
        // Mode 1 is neither the fallback 0 nor the 2 the files use, so the result tells three
        // outcomes apart: left alone, reset, or taken from the file.
        settings.trackingMode = 1;
        testing::internal::CaptureStderr();
        settings.readSavedXRSessionSettings();
        return testing::internal::GetCapturedStderr();
    }

private:
    std::string m_home;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(XRSessionSettingsFile, ReadingTakesTheModeOrFallsBackToZero)
{
    const char* warning = "Error Tracking Mode settings and will revert it to default value: 0";
    struct Case {
        const char* text;
        int32_t mode;
        bool warns;
    } cases[] = {
        {"{\"tracking_mode\": 7}", 0, true},
        {"{\"tracking_mode\": -1}", 0, true},
        {"{\"tracking_mode\": 2}", 2, false},
        {"{\"other\": 2}", 0, false},
        {"{\"tracking_mode\": \"2\"}", 0, false},
    };
    for (const Case& c : cases) {
        write(c.text);
        KV::XRSessionSettings settings;
        const std::string log = readSaved(settings);
        EXPECT_EQ(settings.trackingMode, c.mode) << c.text;
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warns) << c.text << log;
        EXPECT_NE(log.find("Finished loading XRSession persistant settings."), std::string::npos) << c.text;
    }

    // A file that does not parse, or none, leaves the mode as it was.
    KV::XRSessionSettings settings;
    // The text breaks off in the middle of the value. Unlike a readable file without the key,
    // which sets the mode to 0, an unreadable or absent file changes nothing, so the 1 set by
    // readSaved remains.
    write("{\"tracking_mode\": ");
    EXPECT_NE(readSaved(settings).find("Error parsing json settings file: " + path()), std::string::npos);
    EXPECT_EQ(settings.trackingMode, 1);
    std::filesystem::remove(path());
    EXPECT_NE(readSaved(settings).find("Error opening json settings file: " + path()), std::string::npos);
    EXPECT_EQ(settings.trackingMode, 1);

    write("{\"tracking_mode\": null}");
    try {
        // The reader is called directly here: an exception passing through readSaved would skip
        // the end of its capture and leave standard error redirected.
        settings.readSavedXRSessionSettings();
        ADD_FAILURE() << "a null mode must throw";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("OptionMissingValueException"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("tracking_mode"), std::string::npos) << e.what();
    }
}

TEST_F(XRSessionSettingsFile, PersistingKeepsTheOtherKeysAndLeavesAnUnparsableFile)
{
    KV::XRSessionSettings settings;
    settings.trackingMode = 2;
    // The mode stands between two other keys to show what happens to the order: the others keep
    // theirs and their values, and the mode moves to the end with its new value 2.
    write("{\"depth_range\": [0.5, 4], \"tracking_mode\": 0, \"name\": \"rig\"}");
    settings.persistXRSessionSettings();
    EXPECT_EQ(read(), "{\"depth_range\": [0.5, 4], \"name\": \"rig\", \"tracking_mode\": 2}");
    KV::XRSessionSettings back;
    // Reading starts from mode 1, so the 2 can only have come from the file just written.
    readSaved(back);
    EXPECT_EQ(back.trackingMode, 2);

    const std::string broken = "{\"depth_range\": [0.5, 4], \"tracking_mo";
    // The file cannot be understood, so writing a new one would lose the user's other settings.
    // Persisting logs the parse error and leaves the bytes alone.
    write(broken);
    testing::internal::CaptureStderr();
    settings.persistXRSessionSettings();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error parsing json settings file"), std::string::npos);
    EXPECT_EQ(read(), broken) << "byte for byte";

    std::filesystem::remove(path());
    // With no file to merge into, one is created that holds only the mode.
    settings.persistXRSessionSettings();
    EXPECT_EQ(read(), "{\"tracking_mode\": 2}");
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

} // namespace
