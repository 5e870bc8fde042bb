#include <marv/sensors/kin4win_grabber.h>

#include "fake_kinect.h"

#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>

#include <ntk/camera/rgbd_calibration.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using fakes::InstalledKinect;

using testsupport::eventually;

double at(const cv::Mat& m, int r, int c) { return m.at<double>(r, c); }

uint16_t depthAt(int x, int y) { return x % 7 == 3 ? 0 : uint16_t(500 + x + 2 * y); }
cv::Vec4b bgraAt(int x, int y) { return cv::Vec4b(uint8_t(x), uint8_t(y), uint8_t(x ^ y), 255); }

cv::Mat depthFrame()
{
    cv::Mat depth(480, 640, CV_16UC1);
    for (int y = 0; y < depth.rows; ++y)
        for (int x = 0; x < depth.cols; ++x)
            depth.at<uint16_t>(y, x) = depthAt(x, y);
    return depth;
}

cv::Mat colorFrame(cv::Size size)
{
    cv::Mat bgra(size, CV_8UC4);
    for (int y = 0; y < bgra.rows; ++y)
        for (int x = 0; x < bgra.cols; ++x)
            bgra.at<cv::Vec4b>(y, x) = bgraAt(x, y);
    return bgra;
}

// Delivers one pair of frames and waits for its publication.
bool publishOne(ntk::Kin4WinGrabber& grabber, fakes::FakeKinectSensor& sensor, cv::Size colorSize = {640, 480})
{
    const uint64_t before = grabber.frameCount();
    sensor.deliverDepth(depthFrame());
    sensor.deliverColor(colorFrame(colorSize));
    return eventually([&] { return grabber.frameCount() > before; });
}

TEST(Kin4WinGrabber, IsNotLoadableWithoutARuntime)
{
    testsupport::LogCapture log;
    EXPECT_FALSE(ntk::Kin4WinGrabber::probe());
    EXPECT_TRUE(ntk::Kin4WinGrabber::enumerateDevices().empty());
    ntk::Kin4WinGrabber grabber(0);
    EXPECT_FALSE(grabber.connectToDevice());
}

TEST(Kin4WinGrabber, ListsOneDeviceRecordPerSensor)
{
    InstalledKinect kinect(2);
    EXPECT_TRUE(ntk::Kin4WinGrabber::probe());
    testsupport::LogCapture log;
    const auto devices = ntk::Kin4WinGrabber::enumerateDevices();
    EXPECT_EQ(log.text(), "INFO: Initializing Kin4Win driver\n\n");
    ASSERT_EQ(devices.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(devices[size_t(i)].typeKey, "kin4win");
        EXPECT_EQ(devices[size_t(i)].vendor, "Microsoft");
        EXPECT_EQ(devices[size_t(i)].index, i);
    }
    EXPECT_EQ(devices[1].serial, "0000000000000000-1");
}

TEST(Kin4WinGrabber, CalibratesFromTheFixedProjections)
{
    int x0, y0, x1, y1;
    kinectsdk::skeletonToDepthImage(0, 0, 1, 640, 480, &x0, &y0);
    kinectsdk::skeletonToDepthImage(1, 1, 1, 640, 480, &x1, &y1);
    for (const bool highResolution : {false, true}) {
        SCOPED_TRACE(highResolution ? "1280 x 960" : "640 x 480");
        const double ratio = highResolution ? 2.0 : 1.0;
        InstalledKinect kinect;
        kinect.sensor().correspondences = false;
        ntk::Kin4WinGrabber grabber(0, highResolution);
        ASSERT_TRUE(grabber.connectToDevice());
        ntk::Ptr<ntk::RGBDCalibration> cal = grabber.calibration();
        ASSERT_TRUE(cal);
        // Without correspondences the initial intrinsics stay.
        EXPECT_NEAR(at(cal->rgb_intrinsics, 0, 0), (x1 - x0) * 0.9297868013381958, 1e-4);
        EXPECT_NEAR(at(cal->rgb_intrinsics, 0, 2), ratio * x0, 1e-6);
        EXPECT_NEAR(at(cal->rgb_intrinsics, 1, 2), ratio * y0, 1e-6);
        EXPECT_EQ(at(cal->depth_intrinsics, 0, 0), x1 - x0);
        EXPECT_EQ(at(cal->depth_intrinsics, 1, 1), -(y1 - y0));
        EXPECT_EQ(cal->raw_rgb_size, cv::Size(int(640 * ratio), int(480 * ratio)));
        EXPECT_EQ(cal->raw_depth_size, cv::Size(640, 480));
        EXPECT_FLOAT_EQ(cal->min_depth_in_meters, 0.4f);
        EXPECT_FLOAT_EQ(cal->max_depth_in_meters, 5.0f);
        EXPECT_EQ(kinect.sensor().colorResolution,
                  highResolution ? kinectsdk::Resolution1280x960 : kinectsdk::Resolution640x480);
        EXPECT_EQ(grabber.cameraSerial(), "0000000000000000-0");
    }
}

TEST(Kin4WinGrabber, FitsTheColourFocalLengthFromCorrespondences)
{
    InstalledKinect kinect;
    ntk::Kin4WinGrabber grabber(0);
    ASSERT_TRUE(grabber.connectToDevice());
    ntk::Ptr<ntk::RGBDCalibration> cal = grabber.calibration();
    const double f = kinect.sensor().colorFocal640;
    EXPECT_NEAR(at(cal->rgb_intrinsics, 0, 0), f, 0.01 * f);
    EXPECT_EQ(cv::norm(cal->depth_intrinsics, cal->rgb_intrinsics), 0.0);
    EXPECT_EQ(cv::countNonZero(cal->T), 0);
}

TEST(Kin4WinGrabber, RegistersDepthIntoTheColourViewAndMirrorsBack)
{
    for (const bool highResolution : {false, true}) {
        SCOPED_TRACE(highResolution ? "1280 x 960" : "640 x 480");
        InstalledKinect kinect;
        fakes::FakeKinectSensor& sensor = kinect.sensor();
        ntk::Kin4WinGrabber grabber(0, highResolution);
        ASSERT_TRUE(grabber.connectToDevice());
        grabber.start();
        const cv::Size colorSize = highResolution ? cv::Size(1280, 960) : cv::Size(640, 480);
        ASSERT_TRUE(publishOne(grabber, sensor, colorSize));
        ntk::RGBDImage image;
        grabber.copyImageTo(image);
        grabber.stopAndWait();

        // Registered: depth of (x, y) lands at (x + shift, y); published mirrored: column c shows
        // registered column 639 - c.
        const int shift = sensor.mappingShift;
        const cv::Mat& depth = image.rawDepth16bits();
        ASSERT_EQ(depth.size(), cv::Size(640, 480));
        for (const int y : {0, 17, 479}) {
            for (int c = 0; c < 640; ++c) {
                const int registered = 639 - c;
                const int source = registered - shift;
                const uint16_t expected = source >= 0 ? depthAt(source, y) : 0;
                ASSERT_EQ(depth.at<uint16_t>(y, c), expected) << c << ", " << y;
            }
        }
        const cv::Mat& color = image.rawRgb();
        ASSERT_EQ(color.size(), colorSize);
        for (const cv::Point p : {cv::Point(0, 0), cv::Point(3, 200), cv::Point(colorSize.width - 1, 5)}) {
            const cv::Vec4b bgra = bgraAt(colorSize.width - 1 - p.x, p.y);
            EXPECT_EQ(color.at<cv::Vec3b>(p), cv::Vec3b(bgra[0], bgra[1], bgra[2]));
        }
        EXPECT_EQ(image.info().grabberType, "kin4win");
        EXPECT_EQ(image.info().serial, "0000000000000000-0");
    }
}

TEST(Kin4WinGrabber, SkipsTexturesOfAnotherSize)
{
    InstalledKinect kinect;
    fakes::FakeKinectSensor& sensor = kinect.sensor();
    ntk::Kin4WinGrabber grabber(0);
    ASSERT_TRUE(grabber.connectToDevice());
    testsupport::LogCapture log;
    grabber.start();
    sensor.deliverDepth(cv::Mat(240, 320, CV_16UC1, cv::Scalar(700)));
    sensor.deliverColor(colorFrame({320, 240}));
    ASSERT_TRUE(eventually([&] {
        const std::string text = log.text();
        return text.find("depth frame of unexpected size 320x240") != std::string::npos
               && text.find("color frame of unexpected size 320x240") != std::string::npos;
    }));
    EXPECT_EQ(grabber.frameCount(), 0u);
    ASSERT_TRUE(publishOne(grabber, sensor));
    ntk::RGBDImage image;
    grabber.copyImageTo(image);
    grabber.stopAndWait();
    EXPECT_EQ(image.rawDepth16bits().at<uint16_t>(10, 639 - 5 - 10), depthAt(10, 10));
}

TEST(Kin4WinGrabber, AppliesGainBeforeTheNextFrame)
{
    struct Case
    {
        bool automaticBefore;
        int percent;
        std::vector<bool> automaticSets;
        std::vector<double> gains;
    };
    const std::vector<Case> cases{
        {false, 50, {}, {8.0}},
        {true, 50, {false}, {8.0}},
        {false, -1, {true}, {}},
        {true, -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        InstalledKinect kinect;
        fakes::FakeKinectSensor& sensor = kinect.sensor();
        sensor.autoExposureOn = c.automaticBefore;
        ntk::Kin4WinGrabber grabber(0);
        ASSERT_TRUE(grabber.connectToDevice());
        grabber.start();
        grabber.setGain(c.percent);
        ASSERT_TRUE(publishOne(grabber, sensor));
        grabber.stopAndWait();
        EXPECT_EQ(sensor.autoExposureSets, c.automaticSets);
        EXPECT_EQ(sensor.autoWhiteBalanceSets, c.automaticSets);
        EXPECT_EQ(sensor.gainSets, c.gains);
    }
}

TEST(Kin4WinGrabber, RequestsNearModeAndConnectsWhenItIsRefused)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        InstalledKinect kinect;
        fakes::FakeKinectSensor& sensor = kinect.sensor();
        sensor.nearModeRefused = refused;
        testsupport::LogCapture log;
        {
            ntk::Kin4WinGrabber grabber(0);
            ASSERT_TRUE(grabber.connectToDevice());
            grabber.start();
            grabber.setNearMode(false);
            ASSERT_TRUE(publishOne(grabber, sensor));
            grabber.calibration()->min_depth_in_meters = 1.0f;
            grabber.setNearMode(true);
            EXPECT_FLOAT_EQ(grabber.calibration()->min_depth_in_meters, 0.4f);
            EXPECT_FLOAT_EQ(grabber.calibration()->max_depth_in_meters, 5.0f);
        }
        EXPECT_EQ(sensor.initializeFlags, 0x22);
        ASSERT_GE(sensor.streamFlags.size(), 2u);
        EXPECT_EQ(sensor.streamFlags[0], 0x20000u);
        EXPECT_EQ(sensor.streamFlags[1], 0u); // near mode switched off by the event thread
        EXPECT_EQ(log.text().find("WARNING: Kinect for Windows: must be an Xbox Kinect.\n") != std::string::npos,
                  refused);
        EXPECT_EQ(sensor.shutdownCalls, 1);
    }
}

TEST(Kin4WinGrabber, ReportsInitialisationFailures)
{
    testsupport::qtApplication();
    struct Case
    {
        uint32_t code;
        const char* log;
        const char* user;
    };
    const std::vector<Case> cases{
        {0x83010006u, "Kinect for Windows is not genuine.\n", nullptr},
        {0x83010007u, "Insufficient bandwidth.\n", nullptr},
        {0x83010008u, "Kinect for Windows device not supported.\n", nullptr},
        {0x83010009u, "Kinect for Windows already in use.\n", "Sensor already in use."},
        {0x8301000Du, "Kinect for Windows database not found.\n", nullptr},
        {0x8301000Eu, "Kinect for Windows database version mismatch.\n", nullptr},
        {0x83010014u, "Kinect for Windows is not connected.\n", nullptr},
        {0x83010015u, "Kinect for Windows is not ready.\n", nullptr},
        {0x8301027Fu, "Kinect for Windows is not powered.\n", nullptr},
        {0x80004005u, "Kinect for Windows could not initialize.\n", "Failed to initialize sensor."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        InstalledKinect kinect;
        kinect.sensor().initializeResult = int32_t(c.code);
        testsupport::RecordingOutlet outlet;
        outlet.observe({"error-display-on-desktop"});
        testsupport::LogCapture log;
        ntk::Kin4WinGrabber grabber(0);
        EXPECT_FALSE(grabber.connectToDevice());
        testsupport::processHubEvents();
        EXPECT_NE(log.text().find(std::string("ERROR: ") + c.log), std::string::npos);
        const auto errors = outlet.of("error-display-on-desktop");
        if (c.user) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].string.toStdString(), c.user);
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST(Kin4WinGrabber, WarnsWhenTheEventThreadDoesNotStop)
{
    InstalledKinect kinect;
    fakes::FakeKinectSensor& sensor = kinect.sensor();
    ntk::Kin4WinGrabber grabber(0);
    ASSERT_TRUE(grabber.connectToDevice());
    sensor.blockNextDepthFrame = true;
    sensor.deliverDepth(depthFrame()); // the event thread now hangs inside the runtime
    ASSERT_TRUE(eventually([&] { return sensor.depthFrameBlocked.load(); }));
    testsupport::LogCapture log;
    std::thread releaser([&] {
        // Lets the thread go once the shutdown gave up on it.
        eventually([&] { return log.text().find("Could not properly shutdown") != std::string::npos; });
        sensor.release();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(grabber.disconnectFromDevice());
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_GE(waited, std::chrono::milliseconds(5 * 1000));
    EXPECT_NE(log.text().find("WARNING: Could not properly shutdown Kinect for Windows grabber.\n"),
              std::string::npos);
    EXPECT_EQ(sensor.shutdownCalls, 1);
}

} // namespace
