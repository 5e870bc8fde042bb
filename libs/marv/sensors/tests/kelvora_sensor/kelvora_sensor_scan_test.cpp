// The simulated Kelvora Core sensor through discovery, the grabber set and the live source into
// the scanner: its frames arrive calibrated with the scene's depth, the CPU fusion builds a model
// of the scene, and stopping ends every thread the scan started.

// The simulated sensor's headers come first: they use names that Qt's headers define as macros.
#include "simulated_kelvora.h"

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/reconstruct/reconstructor_factory.h>
#include <marv/scan/mesh.h>
#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/mesh/mesh.h>
#include <ntk/utils/parameter_set.h>

#include <testsupport/Eventually.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QDir>

#include <opencv2/core/utility.hpp>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int kFrames = 20;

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

int threadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(KelvoraCoreSensorScan, SimulatedSensorFramesAreFusedIntoAModelOfItsScene)
{
    if (!kelvoratest::liveSourceAvailable())
        GTEST_SKIP() << "Kelvora's capture session reports the live sensor source as not available "
                        "in this build, so the simulated sensor cannot be reached through it.";
    testsupport::qtApplication();
    testsupport::TempDir dir("kelvora-scan");
    kelvoratest::KelvoraOnlyDiscovery discovery;
    // Every thread started from here on (the sensor's own, the driver's, the capture session's,
    // the grabber's and the scanner's) has ended once the scan and the sensor are gone. OpenCV's
    // parallel loops run on a process-wide pool whose workers live on: start them all first.
    cv::parallel_for_(cv::Range(0, 256), [](const cv::Range& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2) * (r.end - r.start));
    });
    const int threadsBefore = threadCount();
    std::unique_ptr<kvtest::SimulatedSensor> sensor = kelvoratest::bootVgaSensor(true);
    ASSERT_TRUE(sensor);
    {
        auto grabbers = ntk::makePtr<marv::GrabberSet>();
        ntk::ParameterSet options;
        options.setParameter("no_openni2", true);
        grabbers->createGrabbers(marv::GrabberOptions::fromParameters(options));
        ASSERT_EQ(grabbers->numGrabbers(), 1);
        ASSERT_TRUE(grabbers->connectGrabbers());

        CountingController controller;
        marv::GenericSLAMScanner scanner("scanner");
        scanner.setScannerController(&controller);
        scanner.setGrabberSet(grabbers);
        marv::ScannerParameters parameters;
        parameters.feedbackMode = marv::ScannerParameters::CPUFeedback;
        parameters.recordingMode = marv::ScannerParameters::RecordFramesWithPose;
        scanner.setParameters(parameters);
        scanner.newScan(QDir(dir.file("kelvora.mrvs")));
        marv::BoundingBox box;
        box.box = ntk::Box3f(-1.0f, -0.8f, -1.7f, 2.0f, 1.6f, 0.9f);
        scanner.setBoundingBox(box);
        marv::ReconstructorFactoryParams reconstruction;
        reconstruction.setParameter("reconstruction_method", "kinect_fusion_cpu");
        reconstruction.setParameter("scene_type", "body");
        reconstruction.setParameter("kinect_fusion_realtime", false);
        ntk::Ptr<marv::IncrementalReconstructor> reconstructor(reconstruction.createIncrementalReconstructor());
        ASSERT_TRUE(reconstructor);
        scanner.setReconstructor(reconstructor);

        grabbers->start();
        scanner.start();
        scanner.setModelingPaused(false);
        grabbers->wakeGrabbers();
        const auto sequence = scanner.scan()->sequence();
        const bool recorded = testsupport::eventually([&] { return sequence->size() >= kFrames; }, 60s);
        EXPECT_TRUE(recorded) << sequence->size() << " frames recorded with a pose";
        // The sensor stands still: every tracked pose is the first one.
        ASSERT_TRUE(sequence->infoAt(0).info.estimatedPose.hasCameraParams());
        const cv::Mat firstPose = sequence->infoAt(0).info.estimatedPose.cameraTransformMatDouble();
        for (int k = 1; k < sequence->size(); ++k)
            EXPECT_LT(cv::norm(sequence->infoAt(k).info.estimatedPose.cameraTransformMatDouble(), firstPose), 0.01)
                << "frame " << k;

        // The frames reach the scanner calibrated from the sensor, with the scene's depth and the
        // measured gravity.
        const ntk::Ptr<marv::FrameVector> latest = scanner.scan()->latestFrameSet();
        ASSERT_TRUE(latest && !latest->frames.empty() && latest->frames.front());
        const ntk::RGBDImage& frame = *latest->frames.front();
        EXPECT_EQ(frame.info().serial, "SIM0001");
        ASSERT_TRUE(frame.calibration());
        EXPECT_EQ(frame.calibration()->raw_depth_size, cv::Size(640, 480));
        EXPECT_NEAR(frame.calibration()->depth_intrinsics.at<double>(0, 0), sensor->focalLengthPx() / 2, 1.0);
        EXPECT_GT(kelvoratest::expectSceneDepth(frame.rawDepth(), *sensor, 7), 1000);
        ASSERT_TRUE(frame.info().sensorMotion.hasData());
        EXPECT_NEAR(frame.info().sensorMotion.gravity[1], -1.0, 1e-6);

        // The fused model holds the wall: most of its vertices lie at the plane's depth.
        scanner.finalizeModel();
        ASSERT_TRUE(testsupport::eventually([&] { return controller.finalModels >= 1; }, 120s));
        const ntk::Ptr<marv::Mesh> model = scanner.scan()->capturedMesh();
        ASSERT_TRUE(model);
        const ntk::Mesh& mesh = model->mesh();
        EXPECT_GT(mesh.faces.size(), 1000u);
        const double wall = -sensor->depthMm(0, 0) / 1000.0;
        size_t onWall = 0, nearer = 0;
        for (const cv::Point3f& p : mesh.vertices) {
            onWall += std::abs(p.z - wall) < 0.02;
            nearer += p.z > wall + 0.1;
        }
        EXPECT_GT(onWall, mesh.vertices.size() / 2) << "of " << mesh.vertices.size() << " vertices";
        EXPECT_GT(nearer, 100u) << "vertices of the pyramid";
        std::printf("simulated sensor scan: %d frames recorded, %zu faces, %zu of %zu vertices on the wall\n",
                    sequence->size(), mesh.faces.size(), onWall, mesh.vertices.size());
        scanner.stopAndWait();
        grabbers->stop();
    }
    sensor.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return threadCount() <= threadsBefore; }, 40s))
        << threadCount() << " threads, " << threadsBefore << " before";
}

} // namespace
