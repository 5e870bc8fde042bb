// The stereo-visible sensor model through a real capture session: its per-device calibration
// file (written by the test into a scratch documents folder), the visible pair delivered as
// two-camera colour frames with the file's calibration, the IMU scales and extrinsics from the
// file, the head-up display report, the multi-camera hook's parameters, and the refusal of a
// sensor whose file is missing or unusable.

#include "base/geometry/Pose3.h"
#include "base/visual/VisualLogger.h"
#include "capture/CaptureSessionThat.h"
#include "capture/live/KelvoraCoreCaptureSource.h"
#include "capture/live/LiveSourceRules.h"
#include "capture/live/StereoVisibleConversion.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/session/CaptureSessionSample.h"
#include "kvtest/ScratchHome.h"
#include "kvtest/SimulatedSensor.h"
#include "kvtest/StereoCalibrationFile.h"
#include "live_session_recorder.h"

#include <KV/ColorFrame.h>
#include <KV/MultiCameraColorFrame.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

using namespace std::chrono_literals;
using namespace livetest;

namespace {

constexpr const char* kSerial = "SIMSV01";

kvtest::StereoCalibrationFile calibrationFile()
{
    kvtest::StereoCalibrationFile file;
    file.serial = kSerial;
    return file;
}

kvtest::SimulatedSensor::Options stereoSensorOptions()
{
    kvtest::SimulatedSensor::Options o;
    o.serial = kSerial;
    o.model = KV::kStereoVisibleModelName;
    o.visibleBytesPerPixel = 2; // the 10-bit monochrome pair, format 8
    return o;
}

// Collects the head-up display's lines.
class HudSink : public bv::VisualLogSink {
public:
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (window == "PontraEngine HUD")
            lines[key] = value;
    }
    std::string line(const std::string& key) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = lines.find(key);
        return it == lines.end() ? std::string() : it->second;
    }

    mutable std::mutex mutex;
    std::map<std::string, std::string> lines;
};

// Installs a sink at verbosity 1 for a test's lifetime.
class HudCapture {
public:
    HudCapture()
    {
        bv::VisualLogger::instance().setSink(&sink);
        bv::VisualLogger::instance().setVerbosity(1);
    }
    ~HudCapture()
    {
        bv::VisualLogger::instance().setVerbosity(0);
        bv::VisualLogger::instance().setSink(nullptr);
    }
    HudSink sink;
};

// What the session's multi-camera hook sees.
struct HookRecord {
    std::atomic<int> before{0}, after{0}, parametersSet{0};
    std::mutex mutex;
    KV::StereoParameters parameters;
};

class RecordingMultiCameraHook : public KV::MultiCameraColorFrameHook {
public:
    explicit RecordingMultiCameraHook(HookRecord& record) : m_record(record) {}
    void call(bv::MultiCameraColorFrame&, int32_t phase) override
    {
        if (phase == KV::ColorFrameHookBeforeEarly)
            ++m_record.before;
        if (phase == KV::ColorFrameHookAfterEarly)
            ++m_record.after;
    }
    void setStereoParameters(const KV::StereoParameters& parameters) override
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        m_record.parameters = parameters;
        ++m_record.parametersSet;
    }

private:
    HookRecord& m_record;
};

KV::CaptureSessionSettings stereoSettings()
{
    KV::CaptureSessionSettings s = liveSettings(nullptr);
    s.kelvoraCore.initializationTimeout = 10000;
    return s;
}

void expectMatrix(const KV::Matrix4& actual, const float (&rowMajor)[16], const char* what)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(actual.m[4 * c + r], rowMajor[4 * r + c], 1e-6) << what << " row " << r << " column " << c;
}

} // namespace

TEST_F(LiveSourceFixture, StereoVisibleSensorStreamsItsPairWithItsFileCalibration)
{
    kvtest::ScratchHome home("stereo_visible");
    home.writeDocument(calibrationFile().fileName(), calibrationFile().text());
    HudCapture hud;

    kvtest::SimulatedSensor sensor(stereoSensorOptions());
    sensor.plug(true);
    ASSERT_TRUE(sensor.waitBooted(5s));
    sensor.firmware()->setSupportedFormats(bv::control::StreamSource::VISIBLE,
                                           {bv::control::FrameFormat::MONOCHROME10});
    Recorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    ASSERT_TRUE(session.startMonitoring(stereoSettings()));
    ASSERT_TRUE(session.startStreaming());
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventStreaming); }))
        << recorder.eventCount() << " events";

    // The hooks rebuilt: the multi-camera hook gets the gamma switch and the file's black level.
    HookRecord hook;
    session.that()->setColorFrameHooks(nullptr, [&] { return std::make_unique<RecordingMultiCameraHook>(hook); });
    ASSERT_EQ(hook.parametersSet.load(), 1) << "no hidden OpenGL context for the hook";
    {
        std::lock_guard<std::mutex> lock(hook.mutex);
        EXPECT_TRUE(hook.parameters.gammaCorrection);
        EXPECT_EQ(hook.parameters.blackLevel, 64);
        EXPECT_FLOAT_EQ(hook.parameters.blackLevelGain, 1023.0f / 959.0f);
    }

    ASSERT_TRUE(eventually([&] {
        return recorder.read([&] { return recorder.multiCamera >= 5 && recorder.accelerometer >= 20; }) &&
               hook.after >= 3;
    })) << recorder.read([&] { return std::to_string(recorder.multiCamera) + " pairs"; });
    recorder.read([&] {
        // Each pair arrives early first; depth (the model has none) never comes.
        EXPECT_GE(recorder.earlyMultiCamera, recorder.multiCamera);
        EXPECT_EQ(recorder.singleDepth + recorder.setsWithDepth, 0);
        const KV::MultiCameraColorFrame& pair = recorder.lastMultiCamera;
        EXPECT_EQ(pair.getNumberOfCameras(), 2);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(pair.width(k), 160) << k;
            EXPECT_EQ(pair.height(k), 240) << k;
            const KV::Intrinsics intrinsics = pair.getColorFrame(k).intrinsics();
            EXPECT_FLOAT_EQ(intrinsics.fx, 111.0f + float(k)) << "the file's pinhole model, camera " << k;
        }
        // Camera 2's pose in camera 1: 5 cm to the right.
        EXPECT_NEAR(pair.firstCameraFromCameraExtrinsic(1).m[12], 0.05f, 1e-6);
        return 0;
    });
    EXPECT_GE(hook.before.load(), hook.after.load() - 1);

    // The scales of the file (row by row: the second factor first on the diagonal, the
    // accelerometer's cross-axis term beside it) and the IMU's place from its extrinsics.
    const float accel[16] = {1.02f, 0.001f, 0, 0, 0, 1.01f, 0, 0, 0, 0, 1.03f, 0, 0, 0, 0, 1};
    const float gyro[16] = {0.98f, 0, 0, 0, 0, 0.99f, 0, 0, 0, 0, 0.97f, 0, 0, 0, 0, 1};
    expectMatrix(session.getImuScaleAccel(), accel, "accelerometer scale");
    expectMatrix(session.getImuScaleGyro(), gyro, "gyroscope scale");
    const float imuFromVisible[16] = {1, 0, 0, -0.01f, 0, 1, 0, -0.02f, 0, 0, 1, -0.03f, 0, 0, 0, 1};
    expectMatrix(session.getImuFromVisibleExtrinsics(), imuFromVisible, "IMU from visible");
    EXPECT_EQ(int(session.getCameraType()), 0);

    EXPECT_EQ(hud.sink.line("IMU Scaling"), "Gyro: [0.98, 0.99, 0.97] Accel: [1.02, 1.01, 1.03]");
    EXPECT_EQ(hud.sink.line("IMU Scaling Cross Axis Present"), "Gyro NO. Accel YES.");
    EXPECT_NE(hud.sink.line("USB3 Status"), "");

    // Every IMU event carries the file's scaling.
    const KV::AccelerometerEvent event = recorder.read([&] { return recorder.lastAccelerometer; });
    ASSERT_TRUE(event.that());
    const auto* scaling = static_cast<const KV::ImuScalingRecord*>(event.that()->sourceData.get());
    ASSERT_NE(scaling, nullptr);
    EXPECT_NEAR(scaling->accelerometerScale[1], 0.001, 1e-6);
    EXPECT_NEAR(scaling->gyroscopeOffsets[0], 0.02, 1e-9) << "the file's biases, its first two swapped";
    session.stopStreaming();

    // A row of the built-in table wins over the file's IMU extrinsics.
    KV::BuiltInImuTable::instance().add(kSerial, {{0, 0, 90}, {0, 0, 0}});
    const int streamingBefore = recorder.count(KV::CaptureSessionEventStreaming);
    ASSERT_TRUE(session.startMonitoring(stereoSettings()));
    ASSERT_TRUE(session.startStreaming());
    const bool restarted =
        eventually([&] { return recorder.count(KV::CaptureSessionEventStreaming) > streamingBefore; });
    KV::BuiltInImuTable::instance().remove(kSerial);
    ASSERT_TRUE(restarted);
    const KV::Matrix4 fromTable = session.getImuFromVisibleExtrinsics();
    EXPECT_NEAR(fromTable.m[4], -1.0f, 1e-6) << "row 0, column 1 of a +90 degree turn about z";
    EXPECT_NEAR(fromTable.m[12], 0.0f, 1e-6);
    session.stopStreaming();
}

TEST_F(LiveSourceFixture, StereoVisibleSensorWithoutItsCalibrationFileIsRefused)
{
    kvtest::ScratchHome home("stereo_visible_missing");
    kvtest::SimulatedSensor sensor(stereoSensorOptions());
    sensor.plug(true);
    Recorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings settings = stereoSettings();
    settings.kelvoraCore.initializationTimeout = 2000; // a start waits this long for the failed set-up
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventCalibrationMissingOrInvalid); }))
        << recorder.eventCount() << " events";
    EXPECT_TRUE(recorder.saw(KV::CaptureSessionEventConnected));
    // Without its calibration the model has no scales of its own.
    EXPECT_TRUE(session.getImuScaleAccel().isApprox(KV::Matrix4::identity()));
    EXPECT_FALSE(session.startStreaming() &&
                 eventually([&] { return recorder.saw(KV::CaptureSessionEventStreaming); }, 500ms));
}

// Files the stereo-visible model cannot use: each load fails with an error line, none throws.
TEST(StereoVisibleConversion, RefusesUnusableCalibrationFiles)
{
    kvtest::ScratchHome home("stereo_visible_files");
    const std::string name = calibrationFile().fileName();
    const std::string good = calibrationFile().text();
    {
        KV::StereoVisibleConversion conversion(kSerial);
        EXPECT_FALSE(conversion.load()) << "no file";
    }
    kvtest::StereoCalibrationFile otherSerial = calibrationFile(), oneCamera = otherSerial, noImu = otherSerial;
    otherSerial.serial = "SOMEONE-ELSE";
    oneCamera.cameras = 1;
    noImu.withImu = false;
    const struct {
        const char* what;
        std::string text;
    } rows[] = {
        {"another device's", otherSerial.text()},
        {"one camera", oneCamera.text()},
        {"no IMU block", noImu.text()},
        {"not JSON", "blackLevel = 64"},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        home.writeDocument(name, row.text);
        KV::StereoVisibleConversion conversion(kSerial);
        EXPECT_FALSE(conversion.load()) << row.what;
    }
    // Every truncation of a good file.
    for (size_t length = 0; length + 2 < good.size(); length += 7) {
        home.writeDocument(name, good.substr(0, length));
        KV::StereoVisibleConversion conversion(kSerial);
        EXPECT_FALSE(conversion.load()) << "cut at " << length;
    }
    home.writeDocument(name, good);
    KV::StereoVisibleConversion conversion(kSerial);
    ASSERT_TRUE(conversion.load());
    EXPECT_EQ(conversion.blackLevel(), 64);
    EXPECT_NEAR(conversion.imuScaling().accelerometerScale[0], 1.02, 1e-6); // kept in single precision
    EXPECT_NEAR(conversion.imuScaling().accelerometerScale[1], 0.001, 1e-6);
    EXPECT_NEAR(conversion.imuScaling().gyroscopeScale[4], 0.99, 1e-6);
}
