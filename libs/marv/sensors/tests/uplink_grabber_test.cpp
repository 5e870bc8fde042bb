// The uplink grabber: device frames to calibrated RGB-D frames, colour modes, calibration changes,
// colour requests and failures, motion; and a simulated device streaming over loopback.

#include <marv/sensors/uplink_grabber.h>

#include <ntk/camera/rgbd_calibration.h>

#include <uplink/log.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>

#include <device_simulator.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

namespace {

// A loopback UDP socket that takes the server's announcements.
struct AnnouncementSink
{
    AnnouncementSink()
    {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays zero from the initialiser, so bind lets the system pick a free one and
        // tests running side by side do not collide.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // getsockname reads this as the room it has and writes back the size it used, so it must
        // be set before the call.
        socklen_t length = sizeof(address);
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        // The port comes back in network byte order; the grabber takes it as a plain int.
        port = ntohs(address.sin_port);
    }
    ~AnnouncementSink() { ::close(socket); }
    int socket = -1;
    int port = 0;
};

// A grabber whose handlers the test calls directly (nothing listens).
struct Fixture
{
    // connectToDevice is not called here, so the handlers run on the test's own thread and their
    // effects can be checked as soon as each call returns.
    explicit Fixture(int colorMode)
    {
        ntk::UplinkGrabberSettings settings;
        settings.colorMode = colorMode;
        settings.port = 0;
        grabber = std::make_unique<ntk::UplinkGrabber>(nullptr, settings, nullptr, "127.0.0.1", sink.port);
        // No device connects, so the start of a session is reported by hand. The same call later
        // in a test stands for a second device and restarts the frame times.
        grabber->onClientConnected();
    }
    // Declared before the grabber: the port is known when the constructor body passes it on, and
    // on destruction the grabber goes first, while the socket is still open.
    AnnouncementSink sink;
    std::unique_ptr<ntk::UplinkGrabber> grabber;
};

// A depth image of the device's 11-bit shifts with the sensor constants of the tests.
uplink::Image depthImage(const std::vector<uint16_t>& shifts, int width, int height, double t, float fx = 285.f,
                         float emitter = 7.5f)
{
    uplink::Image image;
    image.format = uplink::ImageFormat_Shifts;
    image.width = width;
    image.height = height;
    image.cameraInfo.timestamp = t;
    image.cameraInfo.calibration.fx = image.cameraInfo.calibration.fy = fx;
    image.cameraInfo.calibration.cx = width / 2.f;
    image.cameraInfo.calibration.cy = height / 2.f;
    image.cameraInfo.cmosAndEmitterDistance = emitter;
    image.cameraInfo.referencePlaneDistance = 120.f;
    image.cameraInfo.planePixelSize = 0.1f;
    // The given shifts repeat across the whole image, so a short list is enough: {1000, 1, 0,
    // 2047} at width 320 puts these four in the first four pixels and again in every four after
    // them. The list must not be empty, since its size is the divisor of the remainder below.
    std::vector<uint16_t> all(size_t(width * height));
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = shifts[i % shifts.size()];
    // The buffer holds bytes, two for each pixel in the machine's byte order: 320 x 240 shifts
    // become 153600 bytes.
    image.setBuffer(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(all.data()),
                                         reinterpret_cast<uint8_t*>(all.data() + all.size())));
    return image;
}

// The rotation is the identity and the distortion is zero, so tx is the one extrinsic value a
// caller can move. Two images with different tx look to the grabber like a colour camera whose
// calibration has changed.
uplink::Image colorImage(int width, int height, double t, uint8_t red, float tx = 0.f)
{
    uplink::Image image;
    image.format = uplink::ImageFormat_RGB;
    image.width = width;
    image.height = height;
    image.cameraInfo.timestamp = t;
    uplink::CameraCalibration& c = image.cameraInfo.calibration;
    c.fx = c.fy = 500.f;
    c.cx = width / 2.f;
    c.cy = height / 2.f;
    c.tx = tx;
    c.ty = c.tz = 0.f;
    c.qx = c.qy = c.qz = 0.f;
    c.qw = 1.f;
    c.k1 = c.k2 = c.k3 = c.p1 = c.p2 = 0.f;
    std::vector<uint8_t> rgb(size_t(width * height * 3));
    for (size_t i = 0; i < rgb.size(); i += 3) {
        // The fixed green and blue differ from each other, so an exchange of channels shows: red
        // 200 is stored here as 200, 50, 10 and must come out as 10, 50, 200 in OpenCV's B, G, R
        // order.
        rgb[i] = red;
        rgb[i + 1] = 50;
        rgb[i + 2] = 10;
    }
    image.setBuffer(std::move(rgb));
    return image;
}

// The parameters are the function's own objects, and swapping moves their contents into the frame.
// Leaving out the colour gives a depth-only frame; passing an empty depth gives a colour-only one.
uplink::CameraFrame frameOf(uplink::Image depth, uplink::Image color = uplink::Image())
{
    uplink::CameraFrame frame;
    frame.depth.swapWith(depth);
    frame.color.swapWith(color);
    return frame;
}

TEST(UplinkGrabber, ConvertsShiftsAndCalibratesADepthOnlyDevice)
{
    struct Case
    {
        const char* name;
        float emitter;
        float minDepth, maxDepth;
    };
    // The two cases differ in the emitter distance alone, and the depth range expected in the
    // calibration follows from it: 7.5 gives 0.3 to 10 m, 2.5 gives 0.1 to 1.5 m.
    const Case cases[] = {{"long range", 7.5f, 0.3f, 10.f}, {"short range", 2.5f, 0.1f, 1.5f}};
    for (const Case& c : cases) {
        Fixture f(0);
        ntk::UplinkGrabber& g = *f.grabber;
        g.onCameraFrame(frameOf(depthImage({1000, 1, 0, 2047}, 320, 240, 1.0, 285.f, c.emitter)));
        ASSERT_EQ(g.frameCount(), 1u) << c.name;
        ntk::RGBDImage image;
        g.copyImageTo(image);
        ASSERT_EQ(image.rawDepth16bits().size(), cv::Size(320, 240)) << c.name;
        // The expected depths belong to the 7.5 case. Shifts 1000 and 1 give 3547 and 327; shifts
        // 0 and 2047, the two ends of the 11-bit range, give 0.
        if (c.emitter == 7.5f) {
            const uint16_t* d = image.rawDepth16bits().ptr<uint16_t>();
            EXPECT_EQ(d[0], 3547);
            EXPECT_EQ(d[1], 327);
            EXPECT_EQ(d[2], 0);
            EXPECT_EQ(d[3], 0);
        }
        const auto calibration = image.calibration();
        ASSERT_TRUE(calibration) << c.name;
        EXPECT_EQ(calibration->rgb_size, cv::Size(640, 480)) << c.name;
        // With no colour camera the colour intrinsics are scaled from the depth ones: 285 at width
        // 320 becomes 285 x 640 / 320 = 570 at width 640.
        EXPECT_DOUBLE_EQ(calibration->rgb_intrinsics.at<double>(0, 0), 570.0) << c.name;
        EXPECT_EQ(cv::norm(calibration->R, cv::Mat::eye(3, 3, CV_64F)), 0.0) << c.name << ": no extrinsics sent";
        EXPECT_EQ(cv::norm(calibration->T), 0.0) << c.name;
        EXPECT_FLOAT_EQ(calibration->min_depth_in_meters, c.minDepth) << c.name;
        EXPECT_FLOAT_EQ(calibration->max_depth_in_meters, c.maxDepth) << c.name;
        EXPECT_TRUE(image.info().sensorNeverProvidesColor) << c.name;
        EXPECT_FALSE(image.info().colorImageFromSensor) << c.name;
        // The colour image is filled even though the sensor sent none, so a non-empty image does
        // not mean real colour; the two flags above tell the difference.
        EXPECT_EQ(image.rawRgb().size(), cv::Size(640, 480)) << c.name << ": white colour of the colour size";
        EXPECT_EQ(image.rawRgb().at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255)) << c.name;
        EXPECT_EQ(image.info().grabberType, "uplink") << c.name;
    }
}

TEST(UplinkGrabber, DropsFramesItCannotUse)
{
    Fixture f(0);
    ntk::UplinkGrabber& g = *f.grabber;
    testsupport::LogCapture log;
    g.onCameraFrame(frameOf(uplink::Image()));
    // In colour mode 0 unexpected colour costs the whole frame: its depth is usable, yet the count
    // stays at zero.
    g.onCameraFrame(frameOf(depthImage({900}, 4, 3, 1.0), colorImage(4, 3, 1.0, 9)));
    EXPECT_EQ(g.frameCount(), 0u);
    EXPECT_NE(log.text().find("WARNING: Empty camera frame received."), std::string::npos);
    EXPECT_NE(log.text().find("WARNING: We had color without expecting it!"), std::string::npos);

    g.onCameraFrame(frameOf(depthImage({900}, 4, 3, 1.0)));
    EXPECT_EQ(g.frameCount(), 1u);
    // A changed depth calibration resets and drops the frame; the next one calibrates again.
    g.onCameraFrame(frameOf(depthImage({900}, 4, 3, 1.1, 290.f)));
    // The focal length went from 285 to 290. The count standing still is how the test sees that
    // the frame was dropped.
    EXPECT_EQ(g.frameCount(), 1u);
    g.onCameraFrame(frameOf(depthImage({900}, 4, 3, 1.2, 290.f)));
    EXPECT_EQ(g.frameCount(), 2u);
    ntk::RGBDImage image;
    g.copyImageTo(image);
    EXPECT_DOUBLE_EQ(image.calibration()->depth_intrinsics.at<double>(0, 0), 290.0);
}

TEST(UplinkGrabber, CountsFrameTimesFromEachClientsFirstFrame)
{
    Fixture f(0);
    ntk::UplinkGrabber& g = *f.grabber;
    ntk::RGBDImage image;
    // Takes the device's clock in seconds and returns the published stamp in milliseconds since
    // that client's first frame: 100.5 after 100.0 gives 500.
    const auto stampOf = [&](double deviceSeconds) {
        g.onCameraFrame(frameOf(depthImage({900}, 4, 3, deviceSeconds)));
        g.copyImageTo(image);
        return image.info().timestamp;
    };
    EXPECT_EQ(stampOf(100.0), 0);
    EXPECT_EQ(stampOf(100.5), 500);
    // A second device, whose clock started much later than the first one's: its frames must not
    // be stamped relative to the first device's clock (they would come out negative).
    g.onClientConnected();
    // Measured from the first device's 100.0 s this frame would be stamped -93000.
    EXPECT_EQ(stampOf(7.0), 0);
    EXPECT_EQ(stampOf(7.25), 250);
}

TEST(UplinkGrabber, PairsColourAndTakesColourOnlyFramesOnce)
{
    Fixture f(3);
    ntk::UplinkGrabber& g = *f.grabber;
    EXPECT_TRUE(g.isColorOnDemand());
    // No colour calibration yet: the depth frame is dropped.
    g.onCameraFrame(frameOf(depthImage({1000}, 4, 3, 1.0)));
    EXPECT_EQ(g.frameCount(), 0u);
    // Starts as true so that the check below proves the call writes false when there is nothing to
    // take.
    bool taken = true;
    ntk::RGBDImage image;
    g.takeHighResolutionImage(taken, image);
    EXPECT_FALSE(taken);

    // This frame brings the missing colour calibration. The depth size expected below, 4 x 3, can
    // come only from the depth frame that was dropped above, so dropping it did not lose its size.
    g.onCameraFrame(frameOf(uplink::Image(), colorImage(8, 6, 1.02, 200)));
    g.takeHighResolutionImage(taken, image);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(image.info().depthImageFromSensor);
    EXPECT_EQ(image.rawDepth16bits().size(), cv::Size(4, 3)) << "zero depth of the depth size";
    EXPECT_EQ(cv::countNonZero(image.rawDepth16bits()), 0);
    EXPECT_EQ(image.rawRgb().at<cv::Vec3b>(1, 1), cv::Vec3b(10, 50, 200)) << "B, G, R";
    EXPECT_TRUE(image.info().sensorProvidesIntermittentColor);
    // Taking the image uses it up, so a second call without new colour reports false.
    g.takeHighResolutionImage(taken, image);
    EXPECT_FALSE(taken) << "taken once";

    // Depth with colour; a colour calibration whose extrinsics moved resets.
    g.onCameraFrame(frameOf(depthImage({1000}, 4, 3, 1.1), colorImage(8, 6, 1.1, 100)));
    // The count is one, not two: the colour-only frame went to the high-resolution image and was
    // not counted as a frame.
    EXPECT_EQ(g.frameCount(), 1u);
    g.copyImageTo(image);
    EXPECT_TRUE(image.info().colorImageFromSensor);
    EXPECT_EQ(image.rawRgb().at<cv::Vec3b>(0, 0), cv::Vec3b(10, 50, 100));
    // tx moves from 0 to 0.01, and the frame that brings the change is dropped, as with a changed
    // depth calibration.
    g.onCameraFrame(frameOf(depthImage({1000}, 4, 3, 1.2), colorImage(8, 6, 1.2, 100, 0.01f)));
    EXPECT_EQ(g.frameCount(), 1u);

    // A colour buffer shorter than its size claims is not copied.
    uplink::Image shortColor = colorImage(8, 6, 1.3, 7, 0.01f);
    // An 8 x 6 RGB image needs 144 bytes; this one claims 10.
    shortColor.dataSize = 10;
    // A complete colour image with the moved extrinsics goes first, so that the short one after it
    // does not itself bring a new calibration.
    g.onCameraFrame(frameOf(uplink::Image(), colorImage(8, 6, 1.25, 7, 0.01f)));
    g.onCameraFrame(frameOf(depthImage({1000}, 4, 3, 1.3), shortColor));
    g.copyImageTo(image);
    // This flag was true in the copy taken after the frame at 1.1, so false here shows that the
    // short buffer was not accepted as sensor colour.
    EXPECT_FALSE(image.info().colorImageFromSensor);
}

TEST(UplinkGrabber, ShowsTheSlowNetworkNoticeOnceAndLogsEachTime)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"error-display-on-desktop"});
    Fixture f(3);
    ntk::UplinkGrabber& g = *f.grabber;
    testsupport::LogCapture log;
    for (int i = 0; i < 9; ++i)
        g.onColorCaptureFailure(uplink::ColorCaptureFailure());
    // One notion is separate from the other: the failure flag is already up after nine failures,
    // while the log message waits for the tenth.
    EXPECT_TRUE(g.highResolutionCaptureFailed());
    EXPECT_EQ(log.text().find("Network too slow?"), std::string::npos);
    g.onColorCaptureFailure(uplink::ColorCaptureFailure()); // the tenth
    // Hub messages are delivered when events are processed, so the outlet is read after this call.
    testsupport::processHubEvents();
    ASSERT_EQ(outlet.of("error-display-on-desktop").size(), 1u);
    EXPECT_EQ(outlet.of("error-display-on-desktop")[0].string, QString(ntk::UplinkGrabber::slowNetworkNotice()));

    // Colour resets the count; the next tenth only logs.
    g.onCameraFrame(frameOf(uplink::Image(), colorImage(8, 6, 1.0, 1)));
    for (int i = 0; i < 10; ++i)
        g.onColorCaptureFailure(uplink::ColorCaptureFailure());
    testsupport::processHubEvents();
    EXPECT_EQ(outlet.of("error-display-on-desktop").size(), 1u);
    const std::string text = log.text();
    const std::string line = "ERROR: [Uplink] failed several times to send a high-res color frame. Network too slow?";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searching on from just past the first match finds the second line: two rounds of ten
    // failures give two log lines but a single notice on the desktop.
    EXPECT_NE(text.find(line, first + 1), std::string::npos);
}

TEST(UplinkGrabber, TurnsGravityAndWarnsOfOldMotion)
{
    Fixture f(0);
    ntk::UplinkGrabber& g = *f.grabber;
    uplink::DeviceMotionEvent motion;
    motion.timestamp = 1.0;
    motion.value.gravity.x = 1.0;
    // Motion arrives apart from the frames. The grabber keeps the last event and attaches it to
    // the frames that follow, so it must come before them here.
    g.onDeviceMotion(motion);
    testsupport::LogCapture log;
    g.onCameraFrame(frameOf(depthImage({900}, 4, 3, 1.2)));
    EXPECT_EQ(log.text().find("getting old"), std::string::npos);
    // The motion is 0.4 s old here and 0.2 s old in the frame before, which stayed silent; the
    // limit lies between the two.
    g.onCameraFrame(frameOf(depthImage({900}, 4, 3, 1.4)));
    EXPECT_NE(log.text().find("WARNING: Sensor motion is getting old!"), std::string::npos);
    ntk::RGBDImage image;
    g.copyImageTo(image);
    const ntk::SensorMotion& m = image.info().sensorMotion;
    EXPECT_DOUBLE_EQ(m.timestamp, 1.0) << "still copied";
    EXPECT_NEAR(m.gravity[0], 0.0, 1e-6);
    // Gravity along x comes out along y. The absolute value accepts either sign, so the direction
    // of the turn is not checked here.
    EXPECT_NEAR(std::fabs(m.gravity[1]), 1.0, 1e-6) << "turned a quarter about z";
    EXPECT_NEAR(m.gravity[2], 0.0, 1e-6);
}

using testsupport::eventually;

// Counts the uplink log's "Server started listening." lines while it lives: each is a listener
// that takes connections from then on.
class ListenerStarts
{
public:
    ListenerStarts()
    {
        // The sink replaces the one in place and does not pass lines on to it, so the earlier sink
        // gets nothing until the destructor puts it back.
        previous_ = uplink::setUplinkLogSink([this](int, const std::string& line) {
            if (line.find("Server started listening.") != std::string::npos)
                ++count_;
        });
    }
    ~ListenerStarts() { uplink::setUplinkLogSink(previous_); }
    // The installed sink holds this object's address, and a copy would restore the earlier sink a
    // second time.
    ListenerStarts(const ListenerStarts&) = delete;
    ListenerStarts& operator=(const ListenerStarts&) = delete;
    int count() const { return count_.load(); }

private:
    uplink::UplinkLogSink previous_;
    // Atomic because the count may rise on the grabber's thread while the test polls it.
    std::atomic<int> count_{0};
};

TEST(UplinkGrabber, PublishesFramesOfASimulatedDeviceOnLoopback)
{
    AnnouncementSink sink;
    ntk::UplinkGrabberSettings settings;
    settings.colorMode = 0;
    settings.port = 0;
    // Declared before the grabber, whose callback refers to it, so that it outlives the grabber.
    std::vector<std::string> questions;
    ntk::UplinkGrabber grabber(
        nullptr, settings,
        [&](const std::string& q) {
            questions.push_back(q);
            return true;
        },
        "127.0.0.1", sink.port);
    // Set before connecting, so that the announcements stay on loopback and end in the sink.
    grabber.server().setAnnouncementRoutes({uplink::AnnouncementRoute{"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(grabber.connectToDevice());
    ASSERT_TRUE(grabber.calibration()) << "a placeholder until the device calibrates";
    // Held from before the device connects, to show at the end that the calibration is updated in
    // place and not replaced: whoever kept the pointer sees the device's values.
    const auto shared = grabber.calibration();
    // The thread listens afresh on the same port and runs an event loop until stopped. A device
    // that connects while the old listener is being replaced is refused, so it connects once the
    // new one takes connections.
    const int port = grabber.server().port();
    // Made after connectToDevice and before start, so the first listener is not counted and a
    // count of one means the thread's own listener is up.
    ListenerStarts starts;
    grabber.start();
    ASSERT_TRUE(eventually([&] { return starts.count() == 1; })) << starts.count();
    ASSERT_TRUE(grabber.isRunning());
    EXPECT_EQ(grabber.server().port(), port) << "the new listener keeps the port";

    uplinktest::DeviceSimulator device(grabber.server().port());
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, 10000));
    uplink::CameraFrame frame = uplinktest::makeCameraFrame(320, 240, false, 1);
    // The same sensor constants as in depthImage, which the conversion from shifts to depth needs.
    frame.depth.cameraInfo.cmosAndEmitterDistance = 7.5f;
    frame.depth.cameraInfo.referencePlaneDistance = 120.f;
    frame.depth.cameraInfo.planePixelSize = 0.1f;
    ASSERT_TRUE(device.streamFrames(5, 60.0, frame));
    ASSERT_TRUE(eventually([&] { return grabber.frameCount() >= 5u; })) << grabber.frameCount();
    EXPECT_EQ(questions.size(), 1u) << "the user was asked once";
    ntk::RGBDImage image;
    grabber.copyImageTo(image);
    // More than half of the 76800 pixels must carry a depth, so an image that arrives but converts
    // to zeros fails.
    EXPECT_GT(cv::countNonZero(image.rawDepth16bits()), 320 * 240 / 2);
    EXPECT_DOUBLE_EQ(shared->depth_intrinsics.at<double>(0, 0), 285.0) << "the shared calibration took the device's";
    device.disconnect();
    // The thread is stopped and waited for before the grabber is disconnected, so its event loop
    // is no longer running at that point.
    grabber.stopAndWait();
    EXPECT_FALSE(grabber.isRunning());
    grabber.disconnectFromDevice();
}

} // namespace
