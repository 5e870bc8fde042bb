// The Kelvora Core grabber on the simulated sensor: discovery finds it, the grabber set connects
// and starts it, and its frames arrive calibrated from the sensor with the scene's depth. Runs
// only where the capture session offers the live sensor source; elsewhere it skips, naming why.

// The simulated sensor's headers come first: they use names that Qt's headers define as macros.
#include <kvtest/SimulatedSensor.h>

#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/parameter_set.h>

#include <testsupport/HubRecorder.h>

#include <KV/CaptureSession.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

using namespace std::chrono_literals;

class QuietDelegate : public KV::CaptureSessionDelegate
{
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample&) override {}
};

// Whether a session can monitor the live sensor in this build.
bool liveSourceAvailable()
{
    QuietDelegate delegate;
    KV::CaptureSession session;
    session.setDelegate(&delegate);
    KV::CaptureSessionSettings settings;
    settings.source = 1;
    const bool available = session.startMonitoring(settings);
    session.stopStreaming();
    session.setDelegate(nullptr);
    return available;
}

// Only the attached sensors: no Kinect or OpenNI2 runtime is asked.
struct KelvoraOnlyDiscovery
{
    KelvoraOnlyDiscovery()
    {
        marv::GrabberFactory::Discovery discovery;
        discovery.kinectAvailable = [] { return false; };
        discovery.openni2Available = [] { return false; };
        marv::GrabberFactory::instance().setDiscovery(discovery);
    }
};

TEST(KelvoraCoreSensor, SimulatedSensorFramesReachTheGrabberSetCalibrated)
{
    if (!liveSourceAvailable())
        GTEST_SKIP() << "Kelvora's capture session reports the live sensor source as not available "
                        "in this build, so the simulated sensor cannot be reached through it.";
    testsupport::qtApplication();
    KelvoraOnlyDiscovery discovery;
    kvtest::SimulatedSensor::Options options;
    options.visibleBytesPerPixel = 1; // the 8-bit Bayer mosaic the driver streams as format 6
    options.infraredBytesPerPixel = 2;
    options.width = 640; // the grabber asks for VGA depth and colour
    options.height = 480;
    kvtest::SimulatedSensor sensor(options);
    sensor.setFrameRates(30, 30, 30);
    sensor.plug(true);
    ASSERT_TRUE(sensor.waitBooted(10s));
    // The firmware lists the mosaic, so that the visible stream has a format.
    ASSERT_TRUE(sensor.firmware());
    sensor.firmware()->setSupportedFormats(bv::control::StreamSource::VISIBLE,
                                           {bv::control::FrameFormat::BAYER_BGGR});

    marv::GrabberSet set;
    ntk::ParameterSet parameters;
    parameters.setParameter("no_openni2", true);
    set.createGrabbers(parameters);
    ASSERT_EQ(set.numGrabbers(), 1);
    ASSERT_TRUE(set.connectGrabbers());
    ASSERT_EQ(set.numSensors(), 1);
    EXPECT_EQ(set.sensorAt(0).grabberType, "kelvoracore");
    EXPECT_EQ(set.sensorAt(0).serial, "SIM0001");

    ntk::RGBDGrabber* grabber = set.grabberAt(0);
    ASSERT_NE(grabber, nullptr);
    set.start();
    // A few frames: the first one replaces the placeholder calibration.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(grabber->waitForNewFrame(10000)) << "frame " << i;
    ntk::RGBDImage image;
    grabber->copyImageTo(image);
    set.stop();

    ASSERT_FALSE(image.rawDepth().empty());
    EXPECT_EQ(image.info().grabberType, "kelvoracore");
    EXPECT_EQ(image.info().serial, "SIM0001");
    const ntk::Ptr<ntk::RGBDCalibration> calibration = image.info().calibration;
    ASSERT_TRUE(calibration);
    EXPECT_EQ(calibration->raw_depth_size, image.rawDepth().size());
    EXPECT_NE(calibration->depth_intrinsics.at<double>(0, 0), 1.0); // not the placeholder

    // Depth within one disparity step (a sixteenth of a pixel) of what the sensor's disparity codes
    // give with its calibration, where measured; the box nearer than the plane.
    int compared = 0;
    for (int y = 0; y < image.rawDepth().rows; y += 7) {
        for (int x = 0; x < image.rawDepth().cols; x += 7) {
            const float metres = image.rawDepth().at<float>(y, x);
            if (!(metres > 0))
                continue;
            const float disparity = float(sensor.disparityCode(x, y) >> 4) / 16.0f;
            const double expectedMm = sensor.calibratedDepthMm(x, disparity);
            EXPECT_NEAR(metres * 1000.0, expectedMm, expectedMm / disparity / 16.0 + 1e-3) << x << ", " << y;
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
    const int w = image.rawDepth().cols, h = image.rawDepth().rows;
    EXPECT_LT(image.rawDepth().at<float>(h / 2, w / 2), image.rawDepth().at<float>(5, 5));
}

} // namespace
