/*
 * Checks the OpenNI2 driver and grabber against a fake runtime whose fields set the modes, faults
 * and attached devices the code will meet, and which in turn records what the code asked of it.
 * Rig joins the two: a test configures the fake, builds a Rig, connects, and then reads the
 * calibration, the published frames or the captured log. Frame tests start the grabber's thread
 * and poll until enough frames have passed before they stop it. The driver tests send device
 * events through the fake's callbacks, and the last one runs on the real runtime.
 */
#include <marv/sensors/openni2_driver.h>
#include <marv/sensors/openni2_grabber.h>

#include "fake_openni2.h"

#include <testsupport/LogCapture.h>

#include <ntk/camera/rgbd_calibration.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include <chrono>
#include <thread>

namespace {

using fakes::FakeOpenni2;
using Api = ntk::Openni2Api;

using testsupport::eventually;

// Reads one element of a calibration matrix. cv::Mat::at does not convert, so a CV_32F matrix
// passed here would give meaningless numbers.
double at(const cv::Mat& m, int r, int c) { return m.at<double>(r, c); }

// A driver on the fake runtime with a grabber on top, not yet connected. Members are built in the
// order declared, so the grabber gets a finished driver. The driver still calls the fake when it
// is destroyed, so a test declares the fake before its Rig.
struct Rig
{
    explicit Rig(FakeOpenni2& api, bool registration = false, bool qvga = false)
        : driver(std::make_shared<ntk::Openni2Driver>(api)), grabber(driver, "")
    {
        // Both wishes are given before connectToDevice, because the calibration that call leaves
        // behind already depends on them.
        grabber.setHardwareRegistration(registration);
        grabber.setForceQvga(qvga);
    }
    std::shared_ptr<ntk::Openni2Driver> driver;
    ntk::Openni2Grabber grabber;
};

TEST(Openni2Grabber, BuildsTheCalibrationFromTheConverters)
{
    struct Case
    {
        const char* name;
        bool registration;
        bool qvga;
        std::vector<Api::VideoMode> depthModes;
        // In raw depth units: 5000 at 0.001 m gives the 5.0 m minimum of the registered case,
        // while 0 and 100 (0.1 m) both end up as 0.25 m, the floor for a small device minimum.
        int minValue;
        // Factor on the fake's depth focal length. It differs from 1 only in the registered case,
        // and there the colour focal length is expected to carry it too.
        double focalScale;
        float unit;
        cv::Size depthSize;
        // Colour width over depth width. Colour stays at 640x480, so QVGA depth gives 640 / 320 =
        // 2, and the colour focal length and centre are twice those of depth.
        double s;
        float minDepth;
    };
    // The first case lists 100 um only at 320x240 but expects 640x480 depth with a unit of 0.0001
    // m: the finer unit is taken without taking over the size listed beside it.
    const std::vector<Case> cases{
        {"100 um offered", false, false, {{Api::Depth1mm, 640, 480, 30}, {Api::Depth100um, 320, 240, 30}}, 0, 1.0,
         0.0001f, {640, 480}, 1.0, 0.25f},
        {"registered", true, false, {{Api::Depth1mm, 640, 480, 30}}, 5000, 0.9380369604095802, 0.001f, {640, 480},
         1.0, 5.0f},
        {"1 mm only, QVGA", false, true, {{Api::Depth1mm, 640, 480, 30}, {Api::Depth1mm, 320, 240, 30}}, 100, 1.0,
         0.001f, {320, 240}, 2.0, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenni2 api;
        api.depthModes = c.depthModes;
        api.minValue = c.minValue;
        api.converterFails = true; // keep the converters' calibration for exact values
        Rig rig(api, c.registration, c.qvga);
        ASSERT_TRUE(rig.grabber.connectToDevice());
        ntk::Ptr<ntk::RGBDCalibration> cal = rig.grabber.calibration();
        ASSERT_TRUE(cal);
        const double fd = api.depthFocal();
        EXPECT_NEAR(at(cal->depth_intrinsics, 0, 0), c.focalScale * fd, 1e-3);
        EXPECT_NEAR(at(cal->depth_intrinsics, 1, 1), c.focalScale * fd, 1e-3);
        EXPECT_NEAR(at(cal->depth_intrinsics, 0, 2), api.depthCentre().x, 1e-3);
        EXPECT_EQ(cal->raw_depth_size, c.depthSize);
        EXPECT_EQ(cal->raw_rgb_size, cv::Size(640, 480));
        EXPECT_NEAR(at(cal->rgb_intrinsics, 0, 0), c.s * c.focalScale * fd, 1e-3);
        EXPECT_NEAR(at(cal->rgb_intrinsics, 0, 2), c.s * api.depthCentre().x, 1e-3);
        EXPECT_FLOAT_EQ(cal->raw_depth_unit_in_meters, c.unit);
        EXPECT_FLOAT_EQ(cal->min_depth_in_meters, c.minDepth);
        // The device's maximum is a raw value as well, so the same maximum means a tenth of the
        // distance at 100 um that it means at 1 mm.
        EXPECT_FLOAT_EQ(cal->max_depth_in_meters, float(api.maxValue) * c.unit);
        EXPECT_TRUE(cal->depth_pose && cal->rgb_pose);
        EXPECT_EQ(api.registrationSet, c.registration);
    }
}

// The converters work here, so the grabber can pair depth pixels with colour pixels and fit the
// colour camera to them. The fake's own focal length, rotation and translation are the truth the
// fit is compared with.
TEST(Openni2Grabber, RecalibratesTheColourCameraFromCorrespondences)
{
    for (const bool registration : {false, true}) {
        SCOPED_TRACE(registration ? "registered" : "stereo");
        FakeOpenni2 api;
        cv::Matx33d rotation;
        // A rotation vector's length is its angle: sqrt(0.02² + 0.03² + 0.01²) is about 0.037 rad,
        // or 2.1 degrees, far more than the error allowed below.
        cv::Rodrigues(cv::Vec3d(0.02, -0.03, 0.01), rotation);
        api.colorRotation = rotation;
        Rig rig(api, registration);
        ASSERT_TRUE(rig.grabber.connectToDevice());
        ntk::Ptr<ntk::RGBDCalibration> cal = rig.grabber.calibration();
        EXPECT_NEAR(at(cal->rgb_intrinsics, 0, 0), api.colorFocal, 0.01 * api.colorFocal);
        EXPECT_NEAR(at(cal->rgb_intrinsics, 1, 1), api.colorFocal, 0.01 * api.colorFocal);
        EXPECT_EQ(cv::countNonZero(cal->rgb_distortion), 0);
        // With registration the depth image is already seen from the colour camera, so both
        // cameras must share one focal length and have no rotation between them, although the
        // fake's colour camera is still turned.
        if (registration) {
            EXPECT_NEAR(at(cal->depth_intrinsics, 0, 0), at(cal->rgb_intrinsics, 0, 0), 1e-9);
            EXPECT_TRUE(cv::norm(cal->R, cv::Mat::eye(3, 3, CV_64F)) < 1e-12);
            continue;
        }
        // Depth-to-colour: a depth-camera point p is R p + T in the colour camera.
        EXPECT_LT(cv::norm(cal->R, cv::Mat(rotation)), 5e-3);
        // Both bounds are matrix norms. For a small angle error the rotation's norm is about 1.41
        // times the angle, so 5e-3 allows roughly 0.0035 rad, or 0.2 degrees.
        EXPECT_LT(cv::norm(cal->T, cv::Mat(api.colorTranslation)), 3e-3);
    }
}

// Failing converters leave nothing to fit, which must cost a warning and not the connection. The
// colour camera then keeps the focal length derived from the depth camera.
TEST(Openni2Grabber, KeepsTheConvertersCalibrationWithoutCorrespondences)
{
    FakeOpenni2 api;
    api.converterFails = true;
    testsupport::LogCapture log;
    Rig rig(api);
    ASSERT_TRUE(rig.grabber.connectToDevice());
    EXPECT_NE(log.text().find("WARNING: Cannot automatically re-calibrate color and depth with this OpenNI2 device. "
                              "Normal if it is an Asus Xtion.\n"),
              std::string::npos);
    EXPECT_NEAR(at(rig.grabber.calibration()->rgb_intrinsics, 0, 0), api.depthFocal(), 1e-3);
}

TEST(Openni2Grabber, PublishesDepthAndBgrColour)
{
    FakeOpenni2 api;
    api.converterFails = true;
    api.colorExtraBytes = 5; // more bytes than pixels: never copied past the plane
    Rig rig(api);
    ASSERT_TRUE(rig.grabber.connectToDevice());
    rig.grabber.start();
    // Two frames, so that publishing is known to go on after the first one.
    ASSERT_TRUE(eventually([&] { return rig.grabber.frameCount() >= 2; }));
    ntk::RGBDImage image;
    rig.grabber.copyImageTo(image);
    rig.grabber.stopAndWait();
    ASSERT_EQ(image.rawDepth16bits().size(), cv::Size(640, 480));
    ASSERT_EQ(image.rawRgb().size(), cv::Size(640, 480));
    // Two opposite corners and an inner point off the diagonal: a wrong row stride or swapped x
    // and y would show at one of them.
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(639, 479), cv::Point(311, 17)}) {
        EXPECT_EQ(image.rawDepth16bits().at<uint16_t>(p), FakeOpenni2::depthAt(p.x, p.y));
        const cv::Vec3b rgb = FakeOpenni2::rgbAt(p.x, p.y);
        // The fake delivers RGB and the published image is BGR, hence the reversed indices.
        EXPECT_EQ(image.rawRgb().at<cv::Vec3b>(p), cv::Vec3b(rgb[2], rgb[1], rgb[0]));
    }
    EXPECT_EQ(image.info().grabberType, "openni2");
    EXPECT_GE(image.info().timestamp, 0);
    EXPECT_FALSE(image.info().sensorNeverProvidesColor);
}

TEST(Openni2Grabber, DropsDepthFramesOfAnotherSizeOrTruncated)
{
    struct Case
    {
        const char* name;
        // Zero keeps the normal frame width.
        int width;
        int bytesCut;
    };
    // A 640-pixel row of 16-bit depth is 1280 bytes. A whole frame is 614400 bytes, so a cut of 1
    // << 30 exceeds it and stands for a frame without data.
    const std::vector<Case> cases{
        {"another size", 320, 0}, {"one byte short", 0, 1}, {"one row short", 0, 640 * 2}, {"empty", 0, 1 << 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenni2 api;
        api.converterFails = true;
        api.depthFrameWidthOverride = c.width;
        api.depthBytesCut = c.bytesCut;
        testsupport::LogCapture log;
        Rig rig(api);
        ASSERT_TRUE(rig.grabber.connectToDevice());
        rig.grabber.start();
        // Waits on the frames the fake has served, since frameCount must stay at zero here and
        // would give nothing to wait for.
        ASSERT_TRUE(eventually([&] { return api.depthFramesServed >= 10; }));
        rig.grabber.stopAndWait();
        EXPECT_EQ(rig.grabber.frameCount(), 0u);
        EXPECT_NE(log.text().find("ERROR: OpenNI2: Bad depth frame size.\n"), std::string::npos);
    }
}

// Registration is asked for but needs a colour image to register to. The grabber therefore has to
// drop the wish, and the device must never be told of it, while the calibration still names a
// colour size.
TEST(Openni2Grabber, PublishesDepthAloneWithoutAColourSensor)
{
    FakeOpenni2 api;
    api.hasColor = false;
    testsupport::LogCapture log;
    Rig rig(api, true);
    ASSERT_TRUE(rig.grabber.connectToDevice());
    EXPECT_FALSE(rig.grabber.hasColor());
    EXPECT_FALSE(rig.grabber.hardwareRegistration());
    EXPECT_FALSE(api.registrationSet);
    EXPECT_EQ(rig.grabber.calibration()->raw_rgb_size, cv::Size(640, 480));
    EXPECT_NE(log.text().find("WARNING: No color sensor.\n"), std::string::npos);
    rig.grabber.start();
    ASSERT_TRUE(eventually([&] { return rig.grabber.frameCount() >= 1; }));
    ntk::RGBDImage image;
    rig.grabber.copyImageTo(image);
    rig.grabber.stopAndWait();
    EXPECT_TRUE(image.info().sensorNeverProvidesColor);
    EXPECT_FALSE(image.info().colorImageFromSensor);
    EXPECT_TRUE(image.info().depthImageFromSensor);
    // Mat::at takes row then column and depthAt takes x then y, so (5, 7) and (7, 5) are the same
    // pixel.
    EXPECT_EQ(image.rawDepth16bits().at<uint16_t>(5, 7), FakeOpenni2::depthAt(7, 5));
}

TEST(Openni2Grabber, GainSwitchesBothAutomaticControls)
{
    FakeOpenni2 api;
    api.converterFails = true;
    Rig rig(api);
    ASSERT_TRUE(rig.grabber.connectToDevice());
    // A negative gain means automatic and a set gain means manual. The closing -1 shows that the
    // way back works too.
    for (const auto& [gain, automatic] : std::vector<std::pair<int, bool>>{{-1, true}, {50, false}, {-1, true}}) {
        rig.grabber.setGain(gain);
        EXPECT_EQ(api.boolProperties[Api::AutoExposure], automatic) << gain;
        EXPECT_EQ(api.boolProperties[Api::AutoWhiteBalance], automatic) << gain;
    }
}

TEST(Openni2Grabber, AnUnconnectedGrabberEndsItsThread)
{
    FakeOpenni2 api;
    Rig rig(api);
    // Starts after the Rig is built, because the log is compared as a whole and the driver's
    // start-up lines would break the match.
    testsupport::LogCapture log;
    rig.grabber.start();
    // The thread has to end by itself: no stop is requested, and wait returns false if it is still
    // running after 30 seconds.
    ASSERT_TRUE(rig.grabber.wait(30000));
    EXPECT_EQ(log.text(), "ERROR: OpenNI2: Cannot start grabbing: Device not connected.\n");
}

TEST(Openni2Grabber, ReportsAFailedOpen)
{
    FakeOpenni2 api;
    api.attached.clear();
    testsupport::LogCapture log;
    Rig rig(api);
    EXPECT_FALSE(rig.grabber.connectToDevice());
    // Searched as one string, so no other line may come between the count and the error.
    EXPECT_NE(log.text().find("INFO: OpenNI2: Number of devices: 0\nERROR: OpenNI2: fake status\n"),
              std::string::npos);
}

// Device events can repeat. A second arrival of the same device must not add an entry, and a
// second departure must only warn; a state change is logged and leaves the list alone.
TEST(Openni2Driver, KeepsItsDeviceListCurrent)
{
    FakeOpenni2 api;
    testsupport::LogCapture log;
    {
        ntk::Openni2Driver driver(api);
        ASSERT_TRUE(driver.isInitialized());
        ASSERT_EQ(driver.devices().size(), 1u);
        // The ids are written in hex here but logged in decimal: 0x1d27 is 7463 and 0x0601 is
        // 1537.
        const Api::DeviceInfo second{"fake://1", "Maker", "Depth camera", 0x1d27, 0x0601};
        api.callbacks.connected(second);
        api.callbacks.connected(second);
        ASSERT_EQ(driver.devices().size(), 2u);
        EXPECT_EQ(driver.devices()[1].uri, "fake://1");
        api.callbacks.disconnected(second);
        api.callbacks.disconnected(second);
        api.callbacks.stateChanged(second, 2);
        EXPECT_EQ(driver.devices().size(), 1u);
    }
    // The inner scope has ended, so the driver is destroyed. It must shut the runtime down once
    // and take back its callbacks, or a later event would call into a dead object.
    EXPECT_EQ(api.shutdownCalls, 1);
    EXPECT_FALSE(api.callbacks.connected);
    const std::string text = log.text();
    for (const char* line : {"INFO: OpenNI2: Device \"fake://0\" present.\n",
                             "INFO: OpenNI2: Device info: [Depth camera] [7463] [1537].\n",
                             "INFO: OpenNI2: Device \"fake://1\" connected.\n",
                             "INFO: OpenNI2: Device \"fake://1\" disconnected.\n",
                             "WARNING: OpenNI2: Device \"fake://1\" was already disconnected.\n",
                             "INFO: OpenNI2: Device \"fake://1\" state changed to 2.\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(Openni2Driver, StaysUninitialisedWhenTheRuntimeFails)
{
    FakeOpenni2 api;
    api.initializes = false;
    testsupport::LogCapture log;
    {
        ntk::Openni2Driver driver(api);
        EXPECT_FALSE(driver.isInitialized());
        EXPECT_TRUE(driver.devices().empty());
    }
    // Shutdown belongs to a successful initialize, so the destructor must leave it out after a
    // failed one.
    EXPECT_EQ(api.shutdownCalls, 0);
    EXPECT_EQ(log.text(), "ERROR: OpenNI2: Initialize failed: fake status\n");
}

// Uses the installed OpenNI2 library instead of the fake and expects an empty device list, so it
// holds on a machine with no depth sensor plugged in.
TEST(Openni2Driver, InitialisesTheRealRuntimeWithoutDevices)
{
    EXPECT_TRUE(ntk::Openni2Driver::probe());
    testsupport::LogCapture log;
    auto driver = std::make_shared<ntk::Openni2Driver>();
    ASSERT_TRUE(driver->isInitialized()) << driver->lastError();
    EXPECT_TRUE(driver->devices().empty());
    ntk::Openni2Grabber grabber(driver, "");
    EXPECT_FALSE(grabber.connectToDevice());
    EXPECT_NE(log.text().find("INFO: OpenNI2: Number of devices: 0\n"), std::string::npos);
}

} // namespace
