// End to end: a simulated device streams a rendered orbit as depth shifts over loopback; the
// uplink grabber turns them into calibrated frames and the scanner fuses them into a model.

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/grabber_set.h>
#include <marv/sensors/uplink_grabber.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <device_simulator.h>

#include <testsupport/Eventually.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

constexpr int kFrames = 30;

// Disparity shifts of the device's depth model (emitter 7.5, reference 120, pixel 0.1): the
// inverse of K1 / (s + K2).
constexpr double kK1 = -360000.0;
// Example through deviceFrame: a depth of 1000 mm gives -360 + 1101.5 = 741.5, stored as 742; the
// inverse turns 742 back into -360000 / -359.5, about 1001.4 mm. Depths must lie above about 327
// mm, where the shift reaches zero.
constexpr double kK2 = -1101.5;

// Counts the updates that report a saved final model. The counter is atomic so that the test can
// poll it whichever thread delivers the update.
class CountingController : public marv::ScannerController
{
public:
    void onScanUpdate(const ntk::Ptr<marv::ScanUpdate>& update) override
    {
        if (update->changes & marv::ScanUpdate::FinalModelSaved)
            ++finalModels;
    }
    std::atomic<int> finalModels{0};
};

using testsupport::eventually;

// Packs a rendered depth picture as the depth part of a camera frame; the colour part is left
// unset, in keeping with the test's depth-only settings.
uplink::CameraFrame deviceFrame(const ntk::RGBDImage& rendered, const ntk::RGBDCalibration& calibration, double t)
{
    const cv::Mat& mm = rendered.rawDepth16bits();
    std::vector<uint16_t> shifts(mm.total());
    // One flat index covers the whole matrix from row 0, so its rows must lie in memory without
    // gaps.
    for (size_t i = 0; i < shifts.size(); ++i) {
        const double depth = mm.ptr<uint16_t>()[i];
        // Zero stands for no depth and has to skip the formula, which would divide by it.
        shifts[i] = depth > 0 ? uint16_t(std::lround(kK1 / depth - kK2)) : 0;
    }
    uplink::CameraFrame frame;
    uplink::Image& d = frame.depth;
    d.format = uplink::ImageFormat_Shifts;
    d.width = mm.cols;
    d.height = mm.rows;
    d.cameraInfo.timestamp = t;
    d.cameraInfo.calibration.fx = float(calibration.depth_intrinsics.at<double>(0, 0));
    d.cameraInfo.calibration.fy = float(calibration.depth_intrinsics.at<double>(1, 1));
    d.cameraInfo.calibration.cx = float(calibration.depth_intrinsics.at<double>(0, 2));
    d.cameraInfo.calibration.cy = float(calibration.depth_intrinsics.at<double>(1, 2));
    // These three must stay in agreement with kK1 and kK2: the shifts are encoded with the
    // constants, while these fields travel with the frame to describe the geometry.
    d.cameraInfo.cmosAndEmitterDistance = 7.5f;
    d.cameraInfo.referencePlaneDistance = 120.f;
    d.cameraInfo.planePixelSize = 0.1f;
    // The buffer is counted in bytes, two for each pixel in the host's byte order.
    d.setBuffer(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(shifts.data()),
                                     reinterpret_cast<uint8_t*>(shifts.data() + shifts.size())));
    return frame;
}

TEST(UplinkScan, FusesTheFramesOfAStreamingDeviceIntoAModel)
{
    testsupport::qtApplication();
    testsupport::TempDir dir("uplink-scan");
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames, 36.0);
    const auto calibration = r.sensor.makeCalibration();

    // Gives the grabber a real loopback port as its target; nothing reads from the socket. The
    // zeroed address asks for port 0, so the system picks a free port and getsockname tells which.
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);

    ntk::UplinkGrabberSettings settings;
    settings.colorMode = 0;
    // The actual port is read back from the server when the simulator is created.
    settings.port = 0;
    auto grabber = ntk::makePtr<ntk::UplinkGrabber>(nullptr, settings, [](const std::string&) { return true; },
                                                    "127.0.0.1", ntohs(address.sin_port));
    grabber->server().setAnnouncementRoutes({uplink::AnnouncementRoute{"127.0.0.1", "127.0.0.1"}});
    ASSERT_TRUE(grabber->connectToDevice());
    auto grabbers = ntk::makePtr<marv::GrabberSet>(std::vector<ntk::Ptr<ntk::RGBDGrabber>>{grabber});

    // Declared before the scanner, and so destroyed after it, because the scanner is handed its
    // bare address.
    CountingController controller;
    marv::GenericSLAMScanner scanner("scanner");
    scanner.setScannerController(&controller);
    scanner.setGrabberSet(grabbers);
    marv::ScannerParameters parameters;
    parameters.feedbackMode = marv::ScannerParameters::CPUFeedback;
    parameters.recordingMode = marv::ScannerParameters::RecordFramesWithPose;
    scanner.setParameters(parameters);
    scanner.newScan(QDir(dir.file("uplink.mrvs")));
    scanner.setBoundingBox(r.box);
    marv::ReconstructorFactoryParams reconstruction;
    reconstruction.setParameter("reconstruction_method", "kinect_fusion_cpu");
    reconstruction.setParameter("scene_type", "body");
    reconstruction.setParameter("kinect_fusion_realtime", false);
    ntk::Ptr<marv::IncrementalReconstructor> reconstructor(reconstruction.createIncrementalReconstructor());
    ASSERT_TRUE(reconstructor);
    scanner.setReconstructor(reconstructor);
    scanner.start();
    scanner.setModelingPaused(false);

    uplinktest::DeviceSimulator device(grabber->server().port());
    ASSERT_TRUE(device.connect());
    ASSERT_TRUE(device.waitForSetups(1, 10000));
    const auto sequence = scanner.scan()->sequence();
    // One frame at a time: the next goes when the scanner has recorded the previous one.
    int recorded = 0;
    for (int i = 0; i < kFrames; ++i) {
        const ntk::RGBDImage rendered = r.sensor.capture(r.scene, r.cameras[size_t(i)], calibration, 0, r.options);
        // Read before sending: afterwards the size could already include this frame, and the wait
        // would run out.
        const int before = sequence->size();
        // Timestamps rise by a thirtieth of a second, from 1.0 for the first frame to about 1.967
        // for the last, however long the scanner takes.
        ASSERT_TRUE(device.sendCameraFrame(deviceFrame(rendered, *calibration, 1.0 + i / 30.0)));
        // A frame not recorded within 20 seconds is left out of the count and the loop moves on,
        // so one lost frame doesn't end the test.
        if (eventually([&] { return sequence->size() > before; }, std::chrono::seconds(20)))
            ++recorded;
    }
    EXPECT_GE(recorded, kFrames - 2) << "frames the scanner fused and recorded";
    EXPECT_TRUE(scanner.hasUnfinalizedModel());
    // The mesh is read only after the controller has heard that the final model is saved.
    scanner.finalizeModel();
    ASSERT_TRUE(eventually([&] { return controller.finalModels >= 1; }, std::chrono::seconds(120)));
    EXPECT_GT(scanner.scan()->capturedMesh()->numFaces(), 1000);
    std::printf("uplink scan: %d of %d frames fused, %d faces\n", recorded, kFrames,
                scanner.scan()->capturedMesh()->numFaces());

    // Shut down from the source: first the device, then the scanner that consumes its frames, then
    // the grabber.
    device.disconnect();
    scanner.stopAndWait();
    grabber->disconnectFromDevice();
    ::close(sink);
}

} // namespace
