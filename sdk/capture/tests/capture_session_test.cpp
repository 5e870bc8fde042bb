// A real capture session driven through a scripted capture source: delegate calls with their
// types and delivery kinds, synchronized sets, the late-frame rule, events, the monitoring and
// streaming rules, forwarded controls and the settings file.

#include "capture/CaptureSessionThat.h"
#include "base/settings/SettingsFile.h"
#include "kvtest/ScriptedCaptureSource.h"

#include <KV/CaptureSession.h>
#include <KV/Utilities.h>

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Type = KV::CaptureSessionSample::Type;
using kvtest::ScriptedCaptureSource;

constexpr double kImuRate = 400;   // samples per second
constexpr double kFrameRate = 30;  // frames per second

// Every delegate call as a line: "out SynchronizedFrames", "early VisibleFrame",
// "dropped SynchronizedFrames", "event Streaming".
class Recorder : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        record("out", s);
    }
    void captureSessionDidOutputEarlySample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        record("early", s);
    }
    void captureSessionDidDropPartiallySynchronizedSample(KV::CaptureSession*,
                                                          const KV::CaptureSessionSample& s) override
    {
        record("dropped", s);
    }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(KV::CaptureSessionSample::toString(event));
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<KV::CaptureSessionSample> samples() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_events.clear();
        m_samples.clear();
    }
    int count(const std::string& call) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const std::string& c : m_calls)
            n += c == call ? 1 : 0;
        return n;
    }

private:
    void record(const char* kind, const KV::CaptureSessionSample& sample)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::string(kind) + " " + KV::CaptureSessionSample::toString(sample.type));
        m_samples.push_back(sample);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_events;
    std::vector<KV::CaptureSessionSample> m_samples;
};

template <typename Condition>
bool eventually(Condition condition)
{
    return kvtest::eventually(condition, std::chrono::seconds(10));
}

// Live-class settings streaming depth, visible and both IMU sensors, paired.
KV::CaptureSessionSettings liveSettings()
{
    KV::CaptureSessionSettings s;
    s.source = 1;
    s.kelvoraCore.depthEnabled = true;
    s.kelvoraCore.visibleEnabled = true;
    s.kelvoraCore.accelerometerEnabled = true;
    s.kelvoraCore.gyroscopeEnabled = true;
    return s;
}

// A session with a recording delegate whose sources are scripted, in a home of its own.
class ScriptedSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* root = std::getenv("MARAVEL_TEST_TMP");
        m_home = fs::path(root ? root : "/tmp") / "kv_capture_session" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_home);
        fs::create_directories(m_home / "Documents");
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (m_home / "Documents").c_str(), 1);
        session = std::make_unique<KV::CaptureSession>();
        session->setDelegate(&recorder);
        session->that()->setSourceFactory(ScriptedCaptureSource::factory(&source));
    }
    void TearDown() override { session.reset(); }

    // Monitors and streams; returns once the source runs.
    void startStreaming(const KV::CaptureSessionSettings& settings)
    {
        ASSERT_TRUE(session->startMonitoring(settings));
        ASSERT_TRUE(session->startStreaming());
        ASSERT_TRUE(eventually([&] { return source->running(); }));
    }

    // Posts a paired depth and visible frame (colour 10 ms after depth) and waits for the set.
    void postSet(double t, double arrival)
    {
        const uint64_t before = source->deliveries();
        source->postDepth(t, arrival);
        source->postVisible(t + 0.010, arrival, arrival);
        ASSERT_TRUE(source->waitForDeliveries(before + 1));
    }

    fs::path m_home;
    Recorder recorder;
    std::unique_ptr<KV::CaptureSession> session;
    std::shared_ptr<ScriptedCaptureSource> source;
};

TEST_F(ScriptedSession, DeliversSamplesInOrderWithTypesAndKinds)
{
    startStreaming(liveSettings());
    ASSERT_TRUE(source->synchronizing());

    // A tenth of a second: IMU at 400 Hz, depth and visible at 30 Hz.
    std::vector<std::string> expected;
    int frames = 0;
    for (int tick = 0; tick < 40; ++tick) {
        const double t = 100.0 + tick / kImuRate;
        uint64_t before = source->deliveries();
        source->postAccelerometer(t, 0.0, -1.0, 0.001 * tick);
        ASSERT_TRUE(source->waitForDeliveries(before + 1));
        source->postGyroscope(t, 0.1, 0.2, 0.3);
        ASSERT_TRUE(source->waitForDeliveries(before + 2));
        expected.insert(expected.end(), {"out AccelerometerEvent", "out GyroscopeEvent"});
        if (tick * kFrameRate >= frames * kImuRate) {
            postSet(t, KV::getTimestampNow());
            expected.insert(expected.end(), {"early VisibleFrame", "out SynchronizedFrames"});
            ++frames;
        }
    }
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(recorder.calls(), expected);

    // Sets hold both frames, paired across the 10 ms; IMU values arrive as posted.
    int sets = 0;
    for (const KV::CaptureSessionSample& s : recorder.samples()) {
        if (s.type == Type::SynchronizedFrames) {
            EXPECT_TRUE(s.depthFrame.isValid());
            EXPECT_TRUE(s.visibleFrame.isValid());
            EXPECT_NEAR(s.visibleFrame.timestamp() - s.depthFrame.timestamp(), 0.010, 1e-9);
            ++sets;
        }
        if (s.type == Type::AccelerometerEvent) {
            EXPECT_EQ(s.accelerometerEvent.acceleration().y, -1.0);
        }
    }
    EXPECT_EQ(sets, 3);
    EXPECT_NEAR(session->that()->latestFrameTime(), 100.0 + 2 * 0.0333 + 0.01, 0.002);
    EXPECT_NEAR(session->that()->latestGyroscopeTime(), 100.0 + 39 / kImuRate, 1e-9);

    session->stopStreaming();
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"Booting", "Connected", "Streaming", "Ready"}));
}

TEST_F(ScriptedSession, UnmatchedFramesComeBackAsADroppedPartialSet)
{
    startStreaming(liveSettings());
    // Six depth frames without colour: the sixth finds every slot taken and gives up the oldest.
    const uint64_t before = source->deliveries();
    for (int i = 0; i < 6; ++i)
        source->postDepth(10.0 + i / kFrameRate, KV::getTimestampNow());
    ASSERT_TRUE(source->waitForDeliveries(before + 1));
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"dropped SynchronizedFrames"}));
    const KV::CaptureSessionSample dropped = recorder.samples().at(0);
    EXPECT_TRUE(dropped.depthFrame.isValid());
    EXPECT_FALSE(dropped.visibleFrame.isValid());
    EXPECT_DOUBLE_EQ(dropped.depthFrame.timestamp(), 10.0);
}

// Ten consecutive late sets are delivered, the eleventh dropped, the twelfth delivered again; a
// set on time restarts the count; IMU samples are never late; without the rule nothing drops.
// Multi-camera colour frames are judged by their first camera's end of preprocessing.
TEST_F(ScriptedSession, LateSetRule)
{
    struct Step {
        char what; // 'L' late set, 'T' set on time, 'I' IMU sample of long ago,
                   // 'M' late multi-camera frame, 'N' multi-camera frame on time
        bool delivered;
    };
    struct Case {
        const char* name;
        bool dropLateFrames;
        std::vector<Step> steps;
    };
    std::vector<Step> rule(10, Step{'L', true});
    rule.push_back({'L', false});
    rule.push_back({'L', true});
    std::vector<Step> restarted(9, Step{'L', true});
    restarted.push_back({'T', true});
    restarted.insert(restarted.end(), 10, Step{'L', true});
    restarted.push_back({'I', true});
    restarted.push_back({'L', false});
    std::vector<Step> multiCamera(10, Step{'M', true});
    multiCamera.push_back({'M', false});
    multiCamera.push_back({'M', true});
    multiCamera.insert(multiCamera.end(), 9, Step{'M', true});
    multiCamera.push_back({'N', true});
    multiCamera.insert(multiCamera.end(), 10, Step{'M', true});
    multiCamera.push_back({'L', false}); // sets and multi-camera frames share one count
    const std::vector<Case> cases = {
        {"eleventh late set dropped", true, rule},
        {"late multi-camera frames follow the rule", true, multiCamera},
        {"on-time set restarts the count", true, restarted},
        {"rule off", false, std::vector<Step>(12, Step{'L', true})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.reset();
        recorder.clear();
        session = std::make_unique<KV::CaptureSession>();
        session->setDelegate(&recorder);
        session->that()->setSourceFactory(ScriptedCaptureSource::factory(&source));
        KV::CaptureSessionSettings settings = liveSettings();
        settings.kelvoraCore.dropLateFrames = c.dropLateFrames;
        startStreaming(settings);
        double t = 50.0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            auto delivered = [&] {
                return recorder.count("out SynchronizedFrames") + recorder.count("out AccelerometerEvent") +
                       recorder.count("out MultiCameraColorFrame");
            };
            const int before = delivered();
            const double now = KV::getTimestampNow();
            if (step.what == 'I') {
                const uint64_t deliveries = source->deliveries();
                source->postAccelerometer(now - 100.0, 0, 0, 1);
                ASSERT_TRUE(source->waitForDeliveries(deliveries + 1));
            } else if (step.what == 'M' || step.what == 'N') {
                const uint64_t deliveries = source->deliveries();
                source->postMultiCamera(t, step.what == 'M' ? now - 1.0 : now);
                ASSERT_TRUE(source->waitForDeliveries(deliveries + 1));
            } else {
                postSet(t, step.what == 'L' ? now - 1.0 : now);
            }
            t += 1 / kFrameRate;
            EXPECT_EQ(delivered() - before, step.delivered ? 1 : 0) << "step " << i;
        }
        session.reset();
    }
}

TEST_F(ScriptedSession, StartAndStopCases)
{
    KV::CaptureSessionSettings settings = liveSettings();
    ASSERT_TRUE(session->startMonitoring(settings));
    std::shared_ptr<ScriptedCaptureSource> first = source;
    // Twice in a row: one start block.
    ASSERT_TRUE(session->startStreaming());
    ASSERT_TRUE(session->startStreaming());
    ASSERT_TRUE(eventually([&] { return first->running(); }));
    EXPECT_EQ(first->starts, 1);

    // Stopped, it streams again on the next start.
    session->stopStreaming();
    EXPECT_FALSE(first->running() || first->startRequested() || first->stopRequested());
    ASSERT_TRUE(session->startStreaming());
    ASSERT_TRUE(eventually([&] { return first->running(); }));
    postSet(1.0, KV::getTimestampNow());
    EXPECT_EQ(recorder.count("out SynchronizedFrames"), 1);
    session->stopStreaming();

    // A start the source refuses: "Error", nothing streams, and the next start tries again.
    first->startAnswer = false;
    ASSERT_TRUE(session->startStreaming());
    ASSERT_TRUE(eventually([&] { return recorder.events().back() == "Error"; }));
    EXPECT_FALSE(first->running());
    EXPECT_FALSE(first->startRequested());
    first->startAnswer = true;
    ASSERT_TRUE(session->startStreaming());
    ASSERT_TRUE(eventually([&] { return first->running(); }));
    EXPECT_EQ(first->starts, 4);

    // Destroying the session stops the source.
    session.reset();
    EXPECT_FALSE(first->running());
    EXPECT_EQ(first->stops, 3);
}

TEST_F(ScriptedSession, SourceThatCannotStartIsLetGo)
{
    ASSERT_TRUE(session->startMonitoring(liveSettings()));
    std::weak_ptr<ScriptedCaptureSource> first = source;
    source->occupyDispatchers();
    source.reset();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(session->startStreaming());
    EXPECT_STREQ(session->sensorInfo().serial, "unknown");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not start streaming from selected source"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot call getAndCacheSensorInfo on an uninitialized CaptureSession."),
              std::string::npos);
    // Released once its initialisation block has run.
    EXPECT_TRUE(eventually([&] { return first.expired(); }));
    // Monitoring again makes a new source that streams.
    ASSERT_TRUE(session->startMonitoring(liveSettings()));
    ASSERT_TRUE(session->startStreaming());
    ASSERT_TRUE(eventually([&] { return source->running(); }));
    EXPECT_STREQ(session->sensorInfo().serial, "scripted");
}

// A delegate that stops the stream from inside its callback (on the dispatcher's own thread).
class StoppingDelegate : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession* session, const KV::CaptureSessionSample&) override
    {
        ++outputs;
        session->stopStreaming();
    }
    std::atomic<int> outputs{0};
};

TEST_F(ScriptedSession, DelegateMayStopTheStreamFromItsCallback)
{
    StoppingDelegate stopper;
    session->setDelegate(&stopper);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        startStreaming(liveSettings());
        source->postAccelerometer(1.0, 0, 0, 1);
        ASSERT_TRUE(eventually([&] { return stopper.outputs == run && !source->running(); }));
        EXPECT_FALSE(source->startRequested() || source->stopRequested());
    }
    session->setDelegate(&recorder);
}

TEST_F(ScriptedSession, StartRaceWithStopLeavesNothingStreaming)
{
    ASSERT_TRUE(session->startMonitoring(liveSettings()));
    // Start and stop at once: whichever way the control queue runs, nothing streams after the stop.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(session->startStreaming());
        session->stopStreaming();
        EXPECT_FALSE(source->running());
    }
    session.reset();
    EXPECT_FALSE(source->running());
}

// What startMonitoring makes of settings, and what it writes into the source.
TEST_F(ScriptedSession, MonitoringRules)
{
    // No delegate: false, settings copied anyway.
    {
        KV::CaptureSession bare;
        KV::CaptureSessionSettings s = liveSettings();
        s.kelvoraCore.imuRate = 1;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(bare.startMonitoring(s));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Cannot start playback: Capture session delegate is null."), std::string::npos);
        EXPECT_EQ(bare.settings().kelvoraCore.imuRate, 1);
    }

    // Settings naming no source that can be made: false and an error line, nothing configured.
    struct Refusal {
        const char* name;
        int source;
        const char* path;
        int mode;
        const char* error;
    };
    const std::vector<Refusal> refusals = {
        {"playback without a path", 0, nullptr, 2, "Cannot start streaming: BVR path is invalid."},
        {"unknown playback mode", 0, "/tmp/x.bvr", 5, "Cannot start streaming: invalid playback mode 5."},
        {"unknown source", 4, nullptr, 2, "Cannot start streaming: invalid capture source 4."},
        {"no source", -1, nullptr, 2, "Cannot start streaming: invalid capture source -1."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        KV::CaptureSessionSettings s;
        s.source = r.source;
        s.bvrPlayback.path = r.path;
        s.bvrPlayback.mode = r.mode;
        source.reset();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(session->startMonitoring(s));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
        EXPECT_EQ(source, nullptr);
        EXPECT_FALSE(session->startStreaming());
    }

    // The texts belong to the session; the playback gets the path, the loop flag and the rate.
    {
        std::string path = "/recordings/walk.bvr";
        KV::CaptureSessionSettings s;
        s.source = 0;
        s.bvrPlayback.mode = 0;
        s.bvrPlayback.rate = 10.0f;
        s.bvrPlayback.loop = false;
        s.bvrPlayback.path = path.c_str();
        ASSERT_TRUE(session->startMonitoring(s));
        path.assign(path.size(), 'x');
        EXPECT_STREQ(session->settings().bvrPlayback.path, "/recordings/walk.bvr");
        EXPECT_EQ(source->sourceClass(), KV::CaptureSourceClass::RateLimitedPlayback);
        EXPECT_EQ(source->playback.path, "/recordings/walk.bvr");
        EXPECT_FALSE(source->playback.loop);
        EXPECT_EQ(source->playback.rate, 10.0f);
        EXPECT_EQ(source->liveConfiguration(), nullptr);
    }

    // Another kind of source replaces the playback; the same kind is reused and initialised again.
    std::shared_ptr<ScriptedCaptureSource> playback = source;
    KV::CaptureSessionSettings s = liveSettings();
    ASSERT_TRUE(session->startMonitoring(s));
    ASSERT_NE(source, playback);
    std::shared_ptr<ScriptedCaptureSource> live = source;
    EXPECT_EQ(live->live.firmwareBootPath, "");
    EXPECT_EQ(session->settings().kelvoraCore.firmwareBootPath, nullptr);
    EXPECT_EQ(live->live.accelerometerRate, 400);

    struct LiveCase {
        const char* name;
        int infraredCameraMode;
        int imuRate;
        bool left, right;
        int visibleResolution; // copied after the camera mode
        float imuHz;           // set after the copied fields
        float depthFrameRate;  // copied after the IMU rate
    };
    // Each starts from the previous case's configuration.
    const std::vector<LiveCase> liveCases = {
        {"imu rate 1", 1, 1, false, true, 3, 200, 15},
        {"camera mode 3 ends at the camera switches", 3, 3, false, true, 3, 200, 15},
        {"imu rate 4 ends after the copied fields", 0, 4, true, false, 5, 200, 15},
        {"all valid", 2, 3, true, true, 5, 1000, 60},
    };
    int round = 0;
    for (const LiveCase& c : liveCases) {
        SCOPED_TRACE(c.name);
        s.kelvoraCore.infraredCameraMode = c.infraredCameraMode;
        s.kelvoraCore.imuRate = c.imuRate;
        s.kelvoraCore.visibleResolution = round < 2 ? 3 : 5;
        s.kelvoraCore.depthFrameRate = round < 3 ? 15.0f : 60.0f;
        s.kelvoraCore.infraredEnabled = round % 2 == 1;
        ASSERT_TRUE(session->startMonitoring(s));
        EXPECT_EQ(source, live);
        EXPECT_EQ(live->live.channelEnabled[KV::LiveChannelInfrared], round % 2 == 1);
        EXPECT_EQ(live->live.infraredLeftEnabled, c.left);
        EXPECT_EQ(live->live.infraredRightEnabled, c.right);
        EXPECT_EQ(live->live.visibleResolution, c.visibleResolution);
        EXPECT_EQ(live->live.gyroscopeRate, c.imuHz);
        EXPECT_EQ(live->live.depthFrameRate, c.depthFrameRate);
        ++round;
    }
    ASSERT_TRUE(eventually([&] { return live->initializations == 1 + round; }));
}

TEST_F(ScriptedSession, ForwardedControlsAndSettingsFile)
{
    const fs::path file = m_home / "Documents" / "CaptureSessionSettings.json";
    // Without a source: neutral answers, and the error lines the table gives.
    float exposure = 1, gain = 1;
    testing::internal::CaptureStderr();
    session->getVisibleCameraExposureAndGain(&exposure, &gain);
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::isnan(exposure) && std::isnan(gain));
    EXPECT_EQ(quiet, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(session->USBVersion(), KV::CaptureSessionUSBVersionUnknown);
    EXPECT_TRUE(session->getImuScaleGyro().isApprox(KV::Matrix4::identity()));
    EXPECT_FALSE(session->setCurrentCalibration("/tmp/none.json"));
    EXPECT_EQ(session->getLighthouseStandingWorldFromRawAppWorld(), nullptr);
    EXPECT_FALSE(session->rebootCaptureSource());
    EXPECT_STREQ(session->sensorInfo().serial, "unknown");
    const std::string errors = testing::internal::GetCapturedStderr();
    for (const char* op : {"USBVersion", "getImuScaleGyro", "setCurrentCalibration",
                           "getLighthouseStandingWorldFromRawAppWorld", "getAndCacheSensorInfo"})
        EXPECT_NE(errors.find(std::string("Cannot call ") + op + " on an uninitialized CaptureSession."),
                  std::string::npos)
            << op;
    session->persistExposureAndGainSettings(true);
    EXPECT_EQ(kv::capture::readStoredSettings(file.string()).at("visible_gain").type(),
              kvjson::Json::Type::Null);

    // With a source: forwarded.
    ASSERT_TRUE(session->startMonitoring(liveSettings()));
    session->setVisibleCameraExposureAndGain(0.02f, 3.5f);
    session->getVisibleCameraExposureAndGain(&exposure, &gain);
    EXPECT_EQ(exposure, 0.02f);
    EXPECT_EQ(gain, 3.5f);
    EXPECT_EQ(session->USBVersion(), KV::CaptureSessionUSBVersion3);
    EXPECT_STREQ(session->sensorInfo().serial, "scripted");
    EXPECT_TRUE(session->rebootCaptureSource());
    EXPECT_TRUE(std::isnan(session->getBvrFromSystemTimeOffset()));
    session->setNumericalProperty(KV::CaptureSessionProperty(0), true);
    session->setNumericalProperty(KV::CaptureSessionProperty(1), true);
    EXPECT_TRUE(session->getNumericalProperty(KV::CaptureSessionProperty(0)));
    EXPECT_FALSE(session->getNumericalProperty(KV::CaptureSessionProperty(1)));

    // The exposures go to the file beside the keys already there; NaN ones as null.
    { std::ofstream(file) << "{\"tracking_mode\": 2, \"frame_sync\": false}"; }
    session->persistExposureAndGainSettings(true);
    const kvjson::Json::object stored = kv::capture::readStoredSettings(file.string());
    EXPECT_NEAR(stored.at("visible_exposure").numberValue(), 0.02, 1e-7);
    EXPECT_NEAR(stored.at("visible_gain").numberValue(), 3.5, 1e-7);
    EXPECT_TRUE(stored.at("ir_gain").isNull());
    EXPECT_EQ(stored.at("tracking_mode").intValue(), 2);
    KV::CaptureSessionSettings back;
    ASSERT_TRUE(back.readSavedSettings());
    EXPECT_NEAR(back.kelvoraCore.visibleExposure, 0.02f, 1e-7);
    EXPECT_FALSE(back.frameSync);
    EXPECT_EQ(back.kelvoraCore.infraredGain, 3); // null reads as absent

    session->clearSavedSettings();
    EXPECT_FALSE(fs::exists(file));
    session->clearSavedSettings(); // nothing to delete: no complaint
}

} // namespace
