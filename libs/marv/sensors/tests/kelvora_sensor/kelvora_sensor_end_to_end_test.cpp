// The Kelvora Core grabber on the simulated sensor: discovery finds it, the grabber set connects
// and starts it, and its frames arrive calibrated from the sensor with the scene's depth. Runs
// only where the capture session offers the live sensor source; elsewhere it skips, naming why.

// The simulated sensor's headers come first: they use names that Qt's headers define as macros.
#include "simulated_kelvora.h"

#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/parameter_set.h>

#include <testsupport/HubRecorder.h>

#include <gtest/gtest.h>


namespace {

TEST(KelvoraCoreSensor, SimulatedSensorFramesReachTheGrabberSetCalibrated)
{
    if (!kelvoratest::liveSourceAvailable())
        GTEST_SKIP() << "Kelvora's capture session reports the live sensor source as not available "
                        "in this build, so the simulated sensor cannot be reached through it.";
    testsupport::qtApplication();
    kelvoratest::KelvoraOnlyDiscovery discovery;
    const std::unique_ptr<kvtest::SimulatedSensor> simulated = kelvoratest::bootVgaSensor();
    ASSERT_TRUE(simulated);
    const kvtest::SimulatedSensor& sensor = *simulated;

    marv::GrabberSet set;
    ntk::ParameterSet parameters;
    parameters.setParameter("no_openni2", true);
    set.createGrabbers(marv::GrabberOptions::fromParameters(parameters));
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

    // The principal point near the image's centre, the focal length of the calibration's
    // rectified geometry at the frame's width.
    EXPECT_NEAR(calibration->depth_intrinsics.at<double>(0, 0),
                sensor.focalLengthPx() * image.rawDepth().cols / 1280.0, 1.0);
    EXPECT_NEAR(calibration->depth_intrinsics.at<double>(0, 2), image.rawDepth().cols / 2.0, 5.0);
    EXPECT_NEAR(calibration->depth_intrinsics.at<double>(1, 2), image.rawDepth().rows / 2.0, 5.0);

    // The scene's depth, where measured, within one disparity step; the box nearer than the plane.
    EXPECT_GT(kelvoratest::expectSceneDepth(image.rawDepth(), sensor, 7), 1000);
    const int w = image.rawDepth().cols, h = image.rawDepth().rows;
    EXPECT_LT(image.rawDepth().at<float>(h / 2, w / 2), image.rawDepth().at<float>(5, 5));
}

} // namespace
