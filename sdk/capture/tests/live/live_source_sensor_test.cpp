// The live sensor source end to end: a real capture session with settings `source` 1 against the
// simulated sensor on the stand-in libusb. Boot, connection, streaming of paired depth and visible
// frames and IMU events, camera controls, hot-plug (unplug, replug, a late sensor), a sensor that
// may not be opened, the firmware check, twist compensation and corrupt firmware.

#include "capture/CaptureSessionThat.h"
#include "capture/live/KelvoraCoreCaptureSource.h"
#include "capture/live/LiveSourceRules.h"
#include "driver/control/DriverState.h"
#include "kvtest/SimulatedSensor.h"
#include "live_session_recorder.h"

#include <KV/CaptureSession.h>
#include <KV/DepthFrame.h>

#include <libusb.h>

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

using namespace livetest;

TEST_F(LiveSourceFixture, UnbootedSensorBootsConnectsAndStreamsPairedFramesAndImu)
{
    kvtest::SimulatedSensor sensor(sensorOptions());
    sensor.setFrameRates(30, 30, 30);
    sensor.plug();
    const std::string directory = bootDirectory("stream");
    ASSERT_FALSE(directory.empty());

    Recorder recorder;
    {
        KV::CaptureSession session;
        session.setDelegate(&recorder);
        ASSERT_TRUE(session.startMonitoring(liveSettings(directory.c_str())));
        ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventConnected); }))
            << recorder.eventCount() << " events";
        offerVisibleFormat(sensor);
        ASSERT_TRUE(session.startStreaming());
        ASSERT_TRUE(eventually([&] {
            return recorder.read([&] {
                return recorder.setsWithDepth >= 5 && recorder.setsWithVisible >= 5 && recorder.accelerometer >= 30 &&
                       recorder.gyroscope >= 30;
            });
        })) << recorder.read([&] {
            return std::to_string(recorder.sets) + " sets, " + std::to_string(recorder.early) + " early, " +
                   std::to_string(recorder.accelerometer) + " accel, " + std::to_string(recorder.gyroscope) + " gyro";
        });
        EXPECT_EQ(sensor.imuRateWord(0), 10000u);
        EXPECT_EQ(sensor.imuRateWord(1), 10000u);

        // Events in order: booting, connected, streaming with the first frame.
        const int booting = recorder.indexOf(KV::CaptureSessionEventBooting);
        const int connected = recorder.indexOf(KV::CaptureSessionEventConnected);
        const int streaming = recorder.indexOf(KV::CaptureSessionEventStreaming);
        EXPECT_GE(booting, 0);
        EXPECT_GT(connected, booting);
        EXPECT_GT(streaming, connected);
        EXPECT_EQ(recorder.count(KV::CaptureSessionEventStreaming), 1);

        recorder.read([&] {
            // Colour frames arrive early before their sets; depth comes only inside sets.
            EXPECT_GE(recorder.early, recorder.setsWithVisible);
            EXPECT_GT(recorder.firstSetWithVisibleAtEarly, 0);
            EXPECT_EQ(recorder.singleDepth, 0);
            // Accelerometer times increase (out-of-order samples are dropped).
            EXPECT_TRUE(std::is_sorted(recorder.accelerometerTimes.begin(), recorder.accelerometerTimes.end()));
            // The upright sensor at rest measures 1 g along its IMU's −x axis (in g; the record's
            // y axis is the IMU's turned).
            EXPECT_NEAR(recorder.lastAcceleration.x, -1.0, 1e-3);
            EXPECT_NEAR(std::hypot(recorder.lastAcceleration.y, recorder.lastAcceleration.z), 0.0, 1e-6);
            return 0;
        });

        // Depth in millimetres from the sensor's disparity codes and its calibration, within one
        // disparity step: the plane and the nearer box.
        const KV::DepthFrame depth = recorder.read([&] { return recorder.lastDepth; });
        ASSERT_TRUE(depth.isValid());
        ASSERT_EQ(depth.width(), 320);
        ASSERT_EQ(depth.height(), 240);
        for (const auto& p : {std::pair<int, int>{5, 5}, {160, 120}, {300, 200}}) {
            const float d = float(sensor.disparityCode(p.first, p.second) >> 4) / 16.0f;
            const float expected = sensor.calibratedDepthMm(p.first, d);
            const float step = expected / d / 16.0f;
            EXPECT_NEAR(depth(p.first, p.second), expected, step) << p.first << "," << p.second;
        }
        EXPECT_LT(depth(160, 120), depth(5, 5)) << "the box is nearer than the plane";

        // Controls through the session while streaming.
        const struct {
            float exposure, gain, readExposure, readGain;
        } visible[] = {{0.01f, 0.5f, 0.01f, 1.0f}, {0.05f, 4.0f, 0.03f, 4.0f}};
        for (const auto& row : visible) {
            session.setVisibleCameraExposureAndGain(row.exposure, row.gain);
            float e = NAN, g = NAN;
            session.getVisibleCameraExposureAndGain(&e, &g);
            EXPECT_FLOAT_EQ(e, row.readExposure);
            EXPECT_FLOAT_EQ(g, row.readGain);
        }
        const struct {
            float gain, written, readBack;
        } infrared[] = {{2.4f, 4.0f, 2}, {3.6f, 8.0f, 3}, {-0.3f, 1.0f, 0}};
        for (const auto& row : infrared) {
            session.setInfraredCamerasExposureAndGain(0.01f, row.gain);
            float e = NAN, g = NAN;
            session.getInfraredCamerasExposureAndGain(&e, &g);
            EXPECT_FLOAT_EQ(g, row.readBack) << row.gain;
            auto source = std::dynamic_pointer_cast<KV::KelvoraCoreCaptureSource>(session.that()->currentSource());
            ASSERT_TRUE(source);
            KelvoraCore::DeviceContextScope scope(*source->currentDevice());
            float written = 0;
            uint64_t count = 2;
            ASSERT_EQ(KelvoraCore_GetMultiParameter(3, KCCameraFeature_AnalogGain, &written, &count), KCStatus_Success);
            EXPECT_FLOAT_EQ(written, row.written);
        }
        // NaN is refused: the last value stays.
        session.setInfraredCamerasExposureAndGain(NAN, 1);
        float e = NAN, g = NAN;
        session.getInfraredCamerasExposureAndGain(&e, &g);
        EXPECT_FLOAT_EQ(g, 0);

        // The sensor lists the mosaic format only: camera type 1.
        EXPECT_EQ(int(session.getCameraType()), 1);
        const KV::CaptureSessionSensorInfo& info = session.sensorInfo();
        EXPECT_STREQ(info.serial, "SIM0001");
        EXPECT_TRUE(info.driverVersionValid);
        EXPECT_EQ(info.driverVersion[0], kDriverVersionMajor);

        const size_t before = recorder.eventCount();
        session.stopStreaming();
        EXPECT_EQ(recorder.indexOf(KV::CaptureSessionEventReady, before), int(before));
    }
    // The session went with its source, which de-initialised the driver.
    sensor.unplug();
}

TEST_F(LiveSourceFixture, LateSensorUnplugAndReplug)
{
    Recorder recorder;
    kvtest::SimulatedSensor sensor(sensorOptions());
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings settings = liveSettings(nullptr);
    settings.kelvoraCore.visibleEnabled = false;
    settings.kelvoraCore.gyroscopeEnabled = false;
    // No sensor at start: monitoring starts and waits.
    ASSERT_TRUE(session.startMonitoring(settings));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(recorder.saw(KV::CaptureSessionEventConnected));
    sensor.plug(true);
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventConnected); }));
    ASSERT_TRUE(session.startStreaming());
    ASSERT_TRUE(eventually([&] { return recorder.read([&] { return recorder.singleDepth >= 3; }); }));
    // Only depth among the cameras: frames come one by one, not in sets.
    EXPECT_EQ(recorder.read([&] { return recorder.sets; }), 0);

    // Unplugged while streaming: the stop's event comes before "Disconnected".
    const size_t before = recorder.eventCount();
    sensor.unplug();
    ASSERT_TRUE(eventually([&] { return recorder.indexOf(KV::CaptureSessionEventDisconnected, before) >= 0; }));
    const int disconnected = recorder.indexOf(KV::CaptureSessionEventDisconnected, before);
    const int ready = recorder.indexOf(KV::CaptureSessionEventReady, before);
    const int error = recorder.indexOf(KV::CaptureSessionEventError, before);
    EXPECT_TRUE((ready >= 0 && ready < disconnected) || (error >= 0 && error < disconnected));
    auto source = std::dynamic_pointer_cast<KV::KelvoraCoreCaptureSource>(session.that()->currentSource());
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->running());
    float e = NAN, g = NAN;
    session.setVisibleCameraExposureAndGain(0.01f, 2); // refused: the flags were cleared
    EXPECT_TRUE(eventually([&] { return !source->currentDevice(); }));

    // Replugged: connected again, streaming needs a new start of monitoring.
    const size_t beforeReplug = recorder.eventCount();
    const int depthBefore = recorder.read([&] { return recorder.singleDepth; });
    sensor.plug(true);
    ASSERT_TRUE(eventually([&] { return recorder.indexOf(KV::CaptureSessionEventConnected, beforeReplug) >= 0; }));
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(session.startStreaming());
    EXPECT_TRUE(eventually([&] { return recorder.read([&] { return recorder.singleDepth >= depthBefore + 3; }); }));
    session.getInfraredCamerasExposureAndGain(&e, &g);
    session.stopStreaming();

    // A reboot marks the source to initialise again at the next Ready; a second one while that is
    // pending is refused. The simulated firmware does not reboot: pulling and plugging the sensor
    // stands for it, and the source initialises by itself, so a start streams again.
    EXPECT_TRUE(session.rebootCaptureSource());
    EXPECT_FALSE(session.rebootCaptureSource());
    sensor.unplug();
    ASSERT_TRUE(eventually([&] { return !source->currentDevice(); }));
    const int depthAfterReboot = recorder.read([&] { return recorder.singleDepth; });
    sensor.plug(true);
    ASSERT_TRUE(session.startStreaming());
    EXPECT_TRUE(
        eventually([&] { return recorder.read([&] { return recorder.singleDepth >= depthAfterReboot + 3; }); }));
    session.stopStreaming();
}

TEST_F(LiveSourceFixture, ASensorThatMayNotBeOpenedReportsTheMissingUsbDriverOnce)
{
    kvusb::DeviceModel model;
    model.vendor = 0x277A;
    model.product = 2;
    model.release = 0x0100;
    model.serial = "LOCKED";
    for (int i = 0; i < 5; ++i)
        model.interfaces.push_back({uint8_t(i), 0, "io.kelvora.control", {{uint8_t(0x81 + i), 512}, {uint8_t(0x01 + i), 512}}});
    const kvusb::DeviceId id = kvusb::plug(model, nullptr);
    kvusb::setOpenError(id, LIBUSB_ERROR_ACCESS);

    Recorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings settings = liveSettings(nullptr);
    settings.kelvoraCore.initializationTimeout = 300;
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventUsbDriverNotInstalled); }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder.count(KV::CaptureSessionEventUsbDriverNotInstalled), 1);
    EXPECT_FALSE(recorder.saw(KV::CaptureSessionEventConnected));
    kvusb::unplug(id);
}

TEST_F(LiveSourceFixture, FirmwareOfAnotherMajorVersionIsRefused)
{
    Recorder recorder;
    kvtest::SimulatedSensor sensor(sensorOptions());
    sensor.plug(true);
    ASSERT_TRUE(sensor.waitBooted(5s));
    ASSERT_TRUE(sensor.firmware());
    sensor.firmware()->setFirmwareVersion(2, 0, 0, bv::control::BuildType::RELEASE, 0);
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings settings = liveSettings(nullptr);
    settings.kelvoraCore.initializationTimeout = 2000; // a start waits this long for the failed set-up
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventFWVersionMismatch); }))
        << recorder.eventCount() << " events";
    EXPECT_FALSE(session.startStreaming() && eventually([&] { return recorder.saw(KV::CaptureSessionEventStreaming); }, 500ms));
}

TEST(LiveSource, ReadsNothingBeforeInitialisationAndRefusesNonBlockingStart)
{
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    Recorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings settings = liveSettings(nullptr);
    settings.kelvoraCore.initializationTimeout = 0;
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventError); }));
    EXPECT_EQ(session.sensorInfo().serial, std::string("unknown"));
    EXPECT_EQ(session.getCameraType(), KV::KelvoraCoreCameraTypeUnknown);
    // Commands before initialisation are refused; nothing is read back.
    session.setVisibleCameraExposureAndGain(0.01f, 2.0f);
    float e = 0, g = 0;
    session.getVisibleCameraExposureAndGain(&e, &g);
    EXPECT_TRUE(std::isnan(e));
    EXPECT_TRUE(std::isnan(g));
    EXPECT_FALSE(session.rebootCaptureSource());
}

namespace {

// Twist-compensation strips: a match image whose rows rise by 5 per row (so moving a strip one
// row up or down costs the same and the estimate lands on whole rows) and a template cut from it
// `shift` rows below where its region says it sits.
struct TwistStrips {
    static constexpr uint16_t kWidth = 32, kMatchHeight = 40, kTemplateHeight = 8, kTemplateY = 20;
    std::vector<uint8_t> match, templ;
    explicit TwistStrips(int shift)
    {
        for (int y = 0; y < kMatchHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                match.push_back(uint8_t(5 * y + x));
        const auto first = match.begin() + (kTemplateY + shift) * kWidth;
        templ.assign(first, first + kTemplateHeight * kWidth);
    }
    void send(kvtest::SimulatedFirmware& firmware, float left, float right) const
    {
        firmware.sendTwistData(templ, kWidth, kTemplateHeight, kTemplateY, match, kWidth, kMatchHeight, 0, left, right);
    }
};

// Strips are sent at this pace: faster, they crowd out the control channel's answers to the
// offset writes (the engine drops strips that come while it works anyway).
constexpr auto kTwistPace = 20ms;

float readCameraParameter(KV::CaptureSession& session, int32_t component, KCCameraFeature feature)
{
    auto source = std::dynamic_pointer_cast<KV::KelvoraCoreCaptureSource>(session.that()->currentSource());
    const auto device = source ? source->currentDevice() : std::nullopt;
    if (!device)
        return NAN;
    KelvoraCore::DeviceContextScope scope(*device);
    float value = NAN;
    uint64_t count = 1;
    return KelvoraCore_GetMultiParameter(component, feature, &value, &count) == KCStatus_Success ? value : NAN;
}

} // namespace

// The sensor's twist-compensation strips reach the engine through a session; its reports become
// offset writes: reset at the start, the measured offsets while it runs, compensation off at the
// stop, and, with the iteration limit of mode 1, the offsets saved in the sensor.
TEST_F(LiveSourceFixture, TwistCompensationWritesTheMeasuredOffsetsToTheSensor)
{
    using Which = bv::control::Request::Msg::Which;
    kvtest::SimulatedSensor sensor(sensorOptions());
    sensor.plug(true);
    ASSERT_TRUE(sensor.waitBooted(5s));
    const std::shared_ptr<kvtest::SimulatedFirmware> firmware = sensor.firmware();
    ASSERT_TRUE(firmware);
    Recorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings settings = liveSettings(nullptr);
    settings.kelvoraCore.visibleEnabled = false;
    settings.kelvoraCore.twistCompensationMode = 2; // no iteration limit
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(session.startStreaming());
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventStreaming); }));

    // The engine's start: compensation off, zero offsets, compensation on.
    ASSERT_TRUE(eventually([&] { return firmware->requestCount(Which::TWIST_COMP_CFG) >= 2; }));
    EXPECT_FLOAT_EQ(readCameraParameter(session, 1, KCCameraFeature_YOffset), 0);
    EXPECT_FLOAT_EQ(readCameraParameter(session, 2, KCCameraFeature_YOffset), 0);

    // The template sits two rows lower than its region says: the left camera moves up two rows
    // from the offsets the strips came with (5, 5), the right one keeps its offset.
    const TwistStrips strips(2);
    EXPECT_TRUE(eventually(
        [&] {
            strips.send(*firmware, 5, 5);
            std::this_thread::sleep_for(kTwistPace);
            return readCameraParameter(session, 1, KCCameraFeature_YOffset) == 3;
        },
        60s));
    EXPECT_FLOAT_EQ(readCameraParameter(session, 2, KCCameraFeature_YOffset), 5);
    EXPECT_FLOAT_EQ(readCameraParameter(session, 3, KCCameraFeature_SubpixYOffset), 0);
    EXPECT_EQ(firmware->requestCount(Which::SAVE_CAMERA_OFFSETS), 0);

    // The stop ends the run: compensation off.
    const int beforeStop = firmware->requestCount(Which::TWIST_COMP_CFG);
    session.stopStreaming();
    EXPECT_GT(firmware->requestCount(Which::TWIST_COMP_CFG), beforeStop);

    // Mode 1 stops after its iteration limit and has the sensor keep the offsets. Each iteration
    // waits for the sensor's answers to its offset writes, so on a loaded machine the limit takes
    // minutes to reach (the engine drops the strips that come while it works).
    settings.kelvoraCore.twistCompensationMode = 1;
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(session.startStreaming());
    EXPECT_TRUE(eventually(
        [&] {
            strips.send(*firmware, 5, 5);
            std::this_thread::sleep_for(kTwistPace);
            return firmware->requestCount(Which::SAVE_CAMERA_OFFSETS) >= 1;
        },
        360s));
    session.stopStreaming();
}

// A sensor whose firmware is corrupt never becomes ready: the source reports "FWCorrupt" and its
// firmware task "FWVersionMismatch"; initialisation gives up.
TEST_F(LiveSourceFixture, CorruptFirmwareIsReported)
{
    kvtest::SimulatedSensor::Options options = sensorOptions();
    options.deviceState = uint16_t(bv::control::State::FW_CORRUPT);
    kvtest::SimulatedSensor sensor(options);
    sensor.plug(true);
    Recorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings settings = liveSettings(nullptr);
    settings.kelvoraCore.initializationTimeout = 2000;
    ASSERT_TRUE(session.startMonitoring(settings));
    ASSERT_TRUE(eventually([&] {
        return recorder.saw(KV::CaptureSessionEventFWCorrupt) && recorder.saw(KV::CaptureSessionEventFWVersionMismatch);
    })) << recorder.eventCount() << " events";
    EXPECT_FALSE(recorder.saw(KV::CaptureSessionEventConnected));
    EXPECT_FALSE(session.startStreaming() && eventually([&] { return recorder.saw(KV::CaptureSessionEventStreaming); }, 500ms));
}

TEST_F(LiveSourceFixture, WritesTheSensorCalibrationWithUpdatedImuExtrinsics)
{
    kvtest::SimulatedSensor sensor(sensorOptions());
    sensor.plug();
    const std::string directory = bootDirectory("calibration");
    ASSERT_FALSE(directory.empty());
    Recorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    ASSERT_TRUE(session.startMonitoring(liveSettings(directory.c_str())));
    ASSERT_TRUE(eventually([&] { return recorder.saw(KV::CaptureSessionEventConnected); }));
    auto source = std::dynamic_pointer_cast<KV::KelvoraCoreCaptureSource>(session.that()->currentSource());
    ASSERT_TRUE(source);

    // The IMU rotation lines of the text written for a pose (its translation is fixed).
    const std::string path = directory + "/updated_calibration_" + std::to_string(getpid()) + ".txt";
    auto imuRotationLines = [&](const Pose3f& imuPose) {
        EXPECT_TRUE(source->writeCalibrationWithUpdatedImuExtrinsics(path, imuPose));
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("\nimu_tx="), std::string::npos) << text;
        const size_t at = text.find("\nimu_rx=");
        EXPECT_NE(at, std::string::npos) << text;
        return at == std::string::npos ? std::string() : text.substr(at + 1);
    };
    Pose3f imuPose = Pose3f::identity();
    const std::string atIdentity = imuRotationLines(imuPose);
    // A quarter turn about z: columns (0, 1, 0) and (-1, 0, 0).
    imuPose.m[0] = 0;
    imuPose.m[1] = 1;
    imuPose.m[3] = -1;
    imuPose.m[4] = 0;
    const std::string moved = imuRotationLines(imuPose);
    EXPECT_NE(atIdentity, moved) << "the written extrinsics follow the given pose";
    // An unwritable path: nothing written, false.
    EXPECT_FALSE(source->writeCalibrationWithUpdatedImuExtrinsics(directory + "/no/such/folder/c.txt", imuPose));
    std::remove(path.c_str());
}
