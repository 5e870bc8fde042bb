// A program that uses the capture session through the shared library and its public headers
// only: a session with a delegate, settings kept in a temporary home, the samples' and events'
// names, the live source waiting for a sensor, and the neutral answers and errors of a session
// without a source.

#include <KV/CaptureSession.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

class CountingDelegate : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample&) override { ++samples; }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId) override { ++events; }
    int samples = 0;
    int events = 0;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KelvoraCaptureSessionApiTest, IsUsableThroughTheSharedLibrary)
{
    const std::string root = std::string(std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp") +
                             "/kelvora_api_session";
    const std::string documents = root + "/Documents";
    mkdir(root.c_str(), 0700);
    mkdir(documents.c_str(), 0700);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    const std::string file = documents + "/CaptureSessionSettings.json";

    // Saved settings read into a record.
    { std::ofstream(file) << "{\"capture_source\": 1, \"frame_sync\": false, \"tracking_mode\": 3}"; }
    KV::CaptureSessionSettings settings;
    ASSERT_TRUE(settings.readSavedSettings());
    EXPECT_EQ(settings.source, 1);
    EXPECT_FALSE(settings.frameSync);
    EXPECT_EQ(settings.bvrPlayback.mode, 2);

    KV::CaptureSession session;
    CountingDelegate delegate;
    // Without a delegate nothing starts; the settings are kept.
    EXPECT_FALSE(session.startMonitoring(settings));
    EXPECT_EQ(session.settings().source, 1);
    session.setDelegate(&delegate);
    // The live sensor source starts monitoring even without a sensor attached (it waits for one,
    // here briefly); settings naming no source that can be made let it go and make none: no
    // source, so every answer is neutral.
    settings.kelvoraCore.initializationTimeout = 50;
    EXPECT_TRUE(session.startMonitoring(settings));
    settings.source = 0; // playback without a recording
    EXPECT_FALSE(session.startMonitoring(settings));
    EXPECT_FALSE(session.startStreaming());
    session.stopStreaming();

    float exposure = 0, gain = 0;
    session.getInfraredCamerasExposureAndGain(&exposure, &gain);
    EXPECT_TRUE(std::isnan(exposure) && std::isnan(gain));
    EXPECT_EQ(session.USBVersion(), KV::CaptureSessionUSBVersionUnknown);
    EXPECT_TRUE(session.getImuFromDepthExtrinsics().isApprox(KV::Matrix4::identity()));
    EXPECT_FALSE(session.rebootCaptureSource());
    EXPECT_EQ(session.getLighthouseStandingWorldFromRawAppWorld(), nullptr);
    EXPECT_STREQ(session.sensorInfo().serial, "unknown");
    EXPECT_FALSE(session.getNumericalProperty(KV::CaptureSessionPropertyNumerical));
    session.setNumericalProperty(KV::CaptureSessionPropertyNumerical, true);
    EXPECT_TRUE(session.getNumericalProperty(KV::CaptureSessionPropertyNumerical));
    EXPECT_FALSE(KV::CaptureSessionPrivate::openvrSupportEnabled());
    EXPECT_EQ(delegate.samples + delegate.events, 0);

    // Exposures without a source are written as null beside the keys already stored.
    session.persistExposureAndGainSettings(false);
    const std::string stored = readFile(file);
    EXPECT_NE(stored.find("\"visible_exposure\": null"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"tracking_mode\": 3"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("ir_gain"), std::string::npos) << stored;
    session.clearSavedSettings();
    EXPECT_FALSE(std::ifstream(file).good());

    // Names and IMU events.
    EXPECT_STREQ(KV::CaptureSessionSample::toString(KV::CaptureSessionSample::Type::DepthFrame), "DepthFrame");
    EXPECT_STREQ(KV::CaptureSessionSample::toString(KV::CaptureSessionEventEndOfFile), "End of File");
    KV::GyroscopeEvent gyro;
    gyro.setGyroEvent(0.5, 0, 0, 3.25, "heron");
    EXPECT_EQ(gyro.timestamp(), 3.25);
    EXPECT_EQ(gyro.rotationRate().x, 0.5);
    KV::CaptureSessionSample sample;
    sample.type = KV::CaptureSessionSample::Type::GyroscopeEvent;
    sample.gyroscopeEvent = gyro;
    const KV::CaptureSessionSample copy = sample;
    EXPECT_EQ(copy.gyroscopeEvent.timestamp(), 3.25);
    EXPECT_FALSE(copy.isImage());
    float min = 0, max = 0;
    KV::CaptureSessionSettings::minMaxDepthInMmOfDepthRangeMode(KV::KelvoraCoreDepthRangeModeBodyScanning, min, max);
    EXPECT_EQ(min, 400);
    EXPECT_EQ(max, 1800);
}

} // namespace
