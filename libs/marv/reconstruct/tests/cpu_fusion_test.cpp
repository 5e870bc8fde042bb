#include "fusion_frames.h"

#include <testsupport/FusionScenes.h>

#include <marv/reconstruct/kinect_fusion_cpu.h>
#include <ntk/gui/direct_image_window_manager.h>

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/SyntheticSensor.h>
#include <testsupport/TempDir.h>
#include <testsupport/Trajectory.h>

#include <opencv2/core.hpp>

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using fusiontest::boxRoomParams;
using testsupport::boxRoomWithSphere;
using testsupport::orbitCamera;
using testsupport::processedDepthFrame;
using marv::KinectFusionCpu;
using testsupport::SyntheticCamera;

ntk::RGBDImage orbitFrame(const testsupport::SyntheticScene& scene, double degrees,
                          const ntk::Ptr<ntk::RGBDCalibration>& calibration)
{
    testsupport::RenderOptions options;
    options.depthNoiseStdDev = 0.001;
    options.noiseSeed = uint64_t(degrees * 100) + 1;
    return processedDepthFrame(scene.render(orbitCamera(degrees), options).depth, calibration);
}

// The deliveries of "kinfu_advice" since the last call.
QStringList takeAdvice(testsupport::RecordingOutlet& outlet)
{
    testsupport::processHubEvents();
    QStringList texts;
    for (const auto& d : outlet.of("kinfu_advice"))
        texts << d.string;
    outlet.deliveries.clear();
    return texts;
}

std::string readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class CpuFusion : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::qtApplication();
        outlet.observe({"kinfu_advice"});
    }

    testsupport::SyntheticScene scene = boxRoomWithSphere();
    ntk::Ptr<ntk::RGBDCalibration> calibration = testsupport::vgaCalibration();
    testsupport::RecordingOutlet outlet;
};

} // namespace

TEST_F(CpuFusion, TheFirstFrameIsFusedWithoutTrackingAndShowsTheModel)
{
    struct Case
    {
        int width;
        int height;
        cv::Size view; // at the tracking resolution
    };
    for (const Case& c : {Case{640, 480, {640, 480}}, Case{1280, 960, {640, 480}}}) {
        testsupport::SyntheticSensor sensor;
        sensor.depthIntrinsics.width = c.width;
        sensor.depthIntrinsics.height = c.height;
        const double scale = c.width / 640.0;
        sensor.depthIntrinsics.fx *= scale;
        sensor.depthIntrinsics.fy *= scale;
        sensor.depthIntrinsics.cx = (c.width - 1) / 2.0;
        sensor.depthIntrinsics.cy = (c.height - 1) / 2.0;
        const auto calib = sensor.makeCalibration();
        const SyntheticCamera camera(sensor.depthIntrinsics, orbitCamera(0).worldToCamera());

        KinectFusionCpu fusion;
        auto params = boxRoomParams(camera.toPose());
        params.depthCols = c.width;
        params.depthRows = c.height;
        fusion.initialize(params);

        ntk::Mesh mesh;
        fusion.computeMesh(mesh);
        EXPECT_TRUE(mesh.vertices.empty());
        EXPECT_TRUE(mesh.faces.empty());
        cv::Mat view(2, 2, CV_8UC1, cv::Scalar(7));
        fusion.renderCurrentView(view, marv::SensorDescription());
        EXPECT_EQ(view.size(), cv::Size(2, 2)); // untouched while no model view exists

        const ntk::RGBDImage frame = processedDepthFrame(scene.render(camera).depth, calib);
        EXPECT_TRUE(fusion.addImage(frame, true));
        EXPECT_EQ(fusion.fusedFrameCount(), 1);
        EXPECT_EQ(takeAdvice(outlet), QStringList{""});
        fusion.renderCurrentView(view, marv::SensorDescription());
        ASSERT_EQ(view.size(), c.view);
        ASSERT_EQ(view.type(), CV_8UC3);
        EXPECT_GT(cv::countNonZero(view.reshape(1)), int(view.total()));

        fusion.computeMesh(mesh);
        ASSERT_FALSE(mesh.faces.empty());
        EXPECT_EQ(mesh.colors.size(), mesh.vertices.size());
        EXPECT_EQ(mesh.colors.front(), cv::Vec3b(255, 255, 255));
    }
}

TEST_F(CpuFusion, FramesWithoutUsableDepthAreRefused)
{
    const ntk::RGBDImage good = orbitFrame(scene, 0, calibration);
    ntk::RGBDImage noDepth = good;
    noDepth.depthRef() = cv::Mat();
    ntk::RGBDImage millimetres = good;
    good.depth().convertTo(millimetres.depthRef(), CV_16U, 1000.0);
    {
        KinectFusionCpu notInitialized;
        EXPECT_FALSE(notInitialized.addImage(good, true));
    }
    KinectFusionCpu fusion;
    fusion.initialize(boxRoomParams(orbitCamera(0).toPose()));
    EXPECT_FALSE(fusion.addImage(noDepth, true));
    EXPECT_FALSE(fusion.addImage(millimetres, true));
    EXPECT_EQ(fusion.fusedFrameCount(), 0);
    EXPECT_TRUE(fusion.addImage(good, true));
    EXPECT_EQ(fusion.fusedFrameCount(), 1);
}

TEST_F(CpuFusion, WithoutRealTimeEveryThirdTrackedFrameIsFused)
{
    KinectFusionCpu fusion;
    auto params = boxRoomParams(orbitCamera(0).toPose());
    params.realtime = false;
    fusion.initialize(params);
    EXPECT_TRUE(fusion.addImage(orbitFrame(scene, 0, calibration), false));
    const int expected[] = {1, 1, 2, 2, 2, 3};
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(fusion.addImage(orbitFrame(scene, 0.5 * (i + 1), calibration), false));
        EXPECT_EQ(fusion.fusedFrameCount(), expected[i]) << "frame " << i + 1;
    }
}

TEST_F(CpuFusion, TrackingIsLostAfterFiveFailuresAndTheSixthReportsTheFirstReason)
{
    testsupport::TempDir dir("cpu_fusion");
    const QString logPath = dir.file("fusion.log");
    ntk::setLogFile(logPath.toStdString());

    KinectFusionCpu fusion;
    auto params = boxRoomParams(orbitCamera(0).toPose());
    params.realtime = false;
    params.maxRotationDegrees = 0.3f; // a turn of one degree is too fast
    fusion.initialize(params);
    ASSERT_TRUE(fusion.addImage(orbitFrame(scene, 0, calibration), false));
    takeAdvice(outlet);

    // First failure: the camera turned too far. Then frames without any depth: no overlap.
    EXPECT_FALSE(fusion.addImage(orbitFrame(scene, 1, calibration), false));
    const ntk::RGBDImage blind = processedDepthFrame(cv::Mat(480, 640, CV_32FC1, cv::Scalar(0)), calibration);
    for (int failures = 2; failures <= 7; ++failures) {
        EXPECT_FALSE(fusion.addImage(blind, false));
        EXPECT_EQ(fusion.isTrackingLost(), failures > 4) << failures;
        const QStringList advice = takeAdvice(outlet);
        if (failures == 6)
            EXPECT_EQ(advice, QStringList{"Moved too fast or not enough geometry."});
        else
            EXPECT_TRUE(advice.isEmpty()) << failures;
    }
    ntk::setLogFile("");
    const std::string log = readFile(logPath);
    EXPECT_EQ(count(log, "ERROR: CPU tracking failed: camera moved too fast. "
                         "(TrackLossDetectionEnabled:1)\n"),
              1u)
        << log;
    EXPECT_EQ(count(log, "CPU tracking failed"), 1u);

    // From the 32nd failure in a row on, every failure asks to go back.
    for (int failures = 8; failures <= 33; ++failures) {
        fusion.addImage(blind, false);
        const QStringList advice = takeAdvice(outlet);
        if (failures >= 32)
            EXPECT_EQ(advice, QStringList{"Go back to last pose."}) << failures;
        else
            EXPECT_TRUE(advice.isEmpty()) << failures;
    }

    // A tracked frame ends the run of failures and clears the advice.
    EXPECT_TRUE(fusion.addImage(orbitFrame(scene, 0.1, calibration), false));
    EXPECT_FALSE(fusion.isTrackingLost());
    EXPECT_EQ(takeAdvice(outlet), QStringList{""});
}

// Depth where the frame's mask is 0 (here a fake wall close to the camera) must neither pull the
// tracking nor enter the model.
TEST_F(CpuFusion, DepthOutsideTheMaskIsNeitherTrackedNorFused)
{
    KinectFusionCpu fusion;
    const SyntheticCamera first = orbitCamera(0);
    fusion.initialize(boxRoomParams(first.toPose()));
    for (int i = 0; i <= 8; ++i) {
        ntk::RGBDImage frame = orbitFrame(scene, i, calibration);
        cv::Mat& depth = frame.depthRef();
        const cv::Rect hidden(0, 0, 160, 480);
        depth(hidden).setTo(0.3f);
        frame.depthMaskRef()(hidden).setTo(0);
        EXPECT_TRUE(fusion.addImage(frame, i == 0)) << i;
        fusion.waitForPendingFusion();
    }
    // Tracked to the truth despite the fake wall.
    const Eigen::Matrix4d estimated =
        Eigen::Map<const Eigen::Matrix4d>(fusion.currentPose().matrixViews().cameraTransform);
    const Eigen::Vector3d centre = estimated.inverse().block<3, 1>(0, 3);
    EXPECT_LT((centre - orbitCamera(8).cameraToWorld().translation()).norm(), 0.01);

    ntk::Mesh mesh;
    fusion.computeMesh(mesh);
    ASSERT_GT(mesh.vertices.size(), 1000u);
    for (const cv::Point3f& v : mesh.vertices)
        ASSERT_LT(testsupport::distanceToBoxRoomWithSphere(Eigen::Vector3d(v.x, v.y, v.z)), 0.05)
            << v;
}

TEST_F(CpuFusion, RenderViewShowsTheModelInTheDebugWindowOnly)
{
    KinectFusionCpu fusion;
    fusion.initialize(boxRoomParams(orbitCamera(0).toPose()));
    ASSERT_TRUE(fusion.addImage(orbitFrame(scene, 0, calibration), true));
    ntk::DirectImageWindowManager::instance().takePendingImages();

    cv::Mat image;
    marv::SensorDescription sensor("openni2", "SIM0001", testsupport::vgaCalibration());
    ntk::Pose3D aside = orbitCamera(10).toPose();
    fusion.renderView(image, sensor, aside);
    EXPECT_TRUE(image.empty());
    const auto shown = ntk::DirectImageWindowManager::instance().takePendingImages();
    ASSERT_EQ(shown.count("cpu-kinfu"), 1u);
    const cv::Mat& shade = shown.at("cpu-kinfu");
    EXPECT_EQ(shade.size(), cv::Size(640, 480));
    EXPECT_EQ(shade.type(), CV_8UC3);
    EXPECT_GT(cv::countNonZero(shade.reshape(1)), int(shade.total()));
}

// In real-time mode the caller tracks against the last raycast while the meshing thread fuses.
// Here every fusion is held back until the caller has handed over eight more frames (or waits for
// it), as on a loaded machine: fewer frames enter the model, but the trajectory must stay as good
// as in non-real-time mode, which fuses every third frame on the caller's thread.
TEST_F(CpuFusion, ARealTimeRunWithDelayedFusionTracksAsWellAsOffline)
{
    constexpr int kFrames = 30;
    constexpr double kDegreesPerFrame = 1.0;
    constexpr int kHeldFrames = 8;
    std::vector<ntk::RGBDImage> frames;
    std::vector<Eigen::Vector3d> truth;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(orbitFrame(scene, i * kDegreesPerFrame, calibration));
        truth.push_back(orbitCamera(i * kDegreesPerFrame).cameraToWorld().translation());
    }

    struct Run
    {
        double ate = 0; // metres
        int fused = 0;
        int tracked = 0;
    };
    const auto run = [&](bool realtime) {
        std::atomic<int> handedOver{0}; // outlives the back end and its thread
        KinectFusionCpu fusion;
        auto params = boxRoomParams(orbitCamera(0).toPose());
        params.realtime = realtime;
        fusion.initialize(params);
        fusion.setFusionDelay([&handedOver](const std::function<bool()>& callerWaits) {
            const int until = handedOver.load() + kHeldFrames;
            while (handedOver.load() < until && !callerWaits())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        Run result;
        std::vector<Eigen::Vector3d> estimated;
        for (int i = 0; i < kFrames; ++i) {
            handedOver.fetch_add(1);
            result.tracked += fusion.addImage(frames[size_t(i)], i == 0) ? 1 : 0;
            estimated.push_back(testsupport::cameraCentre(fusion.currentPose()));
        }
        fusion.waitForPendingFusion();
        result.fused = fusion.fusedFrameCount();
        result.ate = testsupport::absoluteTrajectoryError(estimated, truth);
        return result;
    };

    const Run offline = run(false);
    const Run delayed = run(true);
    EXPECT_EQ(offline.tracked, kFrames);
    EXPECT_EQ(delayed.tracked, kFrames);
    EXPECT_LT(offline.ate, 0.003);
    // The delay did hold fusion back: frames were dropped.
    EXPECT_LT(delayed.fused, kFrames);
    EXPECT_LT(delayed.ate, offline.ate + 0.001)
        << "offline " << offline.ate << " m, delayed real time " << delayed.ate << " m";
}

// Frames played in lock-step: every frame is fused before the next is tracked, so a fusion held
// back by a loaded machine changes nothing, pose for pose, and no frame is left out of the model.
TEST_F(CpuFusion, ALockStepRunGivesTheSamePosesWhateverTheFusionsDelay)
{
    constexpr int kFrames = 12;
    constexpr double kDegreesPerFrame = 1.0;
    std::vector<ntk::RGBDImage> frames;
    for (int i = 0; i < kFrames; ++i)
        frames.push_back(orbitFrame(scene, i * kDegreesPerFrame, calibration));

    struct Run
    {
        std::vector<cv::Vec3f> translations, rotations;
        int fused = 0;
    };
    const auto run = [&](int delayMsecs) {
        KinectFusionCpu fusion;
        auto params = boxRoomParams(orbitCamera(0).toPose());
        params.lockStep = true;
        fusion.initialize(params);
        // Each fusion waits until the caller waits for it (and a little longer): the most a
        // loaded machine can hold it back.
        fusion.setFusionDelay([delayMsecs](const std::function<bool()>& callerWaits) {
            if (delayMsecs == 0)
                return;
            while (!callerWaits())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMsecs));
        });
        Run result;
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_TRUE(fusion.addImage(frames[size_t(i)], i == 0)) << "frame " << i << ", delay " << delayMsecs;
            result.translations.push_back(fusion.currentPose().cameraTranslation());
            result.rotations.push_back(fusion.currentPose().rotationVector());
        }
        fusion.waitForPendingFusion();
        result.fused = fusion.fusedFrameCount();
        return result;
    };

    const Run prompt = run(0);
    const Run held = run(20);
    EXPECT_EQ(prompt.fused, kFrames);
    EXPECT_EQ(held.fused, kFrames);
    ASSERT_EQ(held.translations.size(), prompt.translations.size());
    for (size_t i = 0; i < prompt.translations.size(); ++i) {
        EXPECT_EQ(held.translations[i], prompt.translations[i]) << "frame " << i;
        EXPECT_EQ(held.rotations[i], prompt.rotations[i]) << "frame " << i;
    }
}

// An orbit faster than the ICP's pairing distance reaches (3 degrees per frame moves the walls
// about 7 cm) lets it settle near the predicted pose; the frame then lands in space the model saw
// empty. Such frames fail like any other, so tracking is lost (the pose back at the last tracked
// frame's) and the user told so, instead of a model built from a drifting trajectory: without
// real time, and in real time with the fusion held back (every fusion waits for two more
// frames), so frames are tracked against raycasts from a few frames back. At 1 degree per frame,
// with the same references, or without track-loss detection, every frame is tracked. (The
// benchmark's 4 cm truncation: with 3 cm the fit slides along the walls rather than lagging,
// which the check sees less of.)
TEST_F(CpuFusion, AnOrbitTooFastToFollowLosesTrackingInsteadOfDrifting)
{
    constexpr int kFrames = 10;
    constexpr int kHeldFrames = 2;
    struct Case
    {
        double degreesPerFrame;
        bool detection;
        bool realtime;
        bool lost;
    };
    const Case cases[] = {{3.0, true, false, true}, {3.0, true, true, true}, {1.0, true, false, false},
                          {1.0, true, true, false}, {3.0, false, false, false}};
    for (const Case& c : cases) {
        testsupport::TempDir dir("cpu_fusion_fast");
        const QString logPath = dir.file("fusion.log");
        ntk::setLogFile(logPath.toStdString());
        std::atomic<int> handedOver{0}; // outlives the back end and its thread
        KinectFusionCpu fusion;
        auto params = boxRoomParams(orbitCamera(0).toPose());
        params.realtime = c.realtime;
        params.tsdfTruncDist = 0.04f;
        params.trackLossDetection = c.detection;
        fusion.initialize(params);
        fusion.setFusionDelay([&handedOver](const std::function<bool()>& callerWaits) {
            const int until = handedOver.load() + kHeldFrames;
            while (handedOver.load() < until && !callerWaits())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        int tracked = 0;
        bool lost = false;
        Eigen::Vector3d lastTracked = Eigen::Vector3d::Zero();
        for (int i = 0; i < kFrames; ++i) {
            handedOver.fetch_add(1);
            if (fusion.addImage(orbitFrame(scene, i * c.degreesPerFrame, calibration), i == 0)) {
                ++tracked;
                lastTracked = testsupport::cameraCentre(fusion.currentPose());
            }
            lost = lost || fusion.isTrackingLost();
        }
        fusion.waitForPendingFusion();
        ntk::setLogFile("");
        const QStringList advice = takeAdvice(outlet);
        const std::string log = readFile(logPath);
        const std::string what = std::to_string(c.degreesPerFrame) + " degrees per frame, detection " +
                                 std::to_string(c.detection) + ", real time " + std::to_string(c.realtime);
        EXPECT_EQ(lost, c.lost) << what;
        if (c.lost) {
            EXPECT_LE(tracked, 3) << what;
            // Lost, the camera is back where the last tracked frame left it.
            EXPECT_LT((testsupport::cameraCentre(fusion.currentPose()) - lastTracked).norm(), 1e-6) << what;
            EXPECT_TRUE(advice.contains("Moved too fast or not enough geometry.")) << what;
            EXPECT_EQ(count(log, "ERROR: CPU tracking failed: camera moved too fast."), 1u) << what << log;
        } else {
            EXPECT_EQ(tracked, kFrames) << what;
            EXPECT_FALSE(advice.contains("Moved too fast or not enough geometry.")) << what;
            EXPECT_EQ(count(log, "CPU tracking failed"), 0u) << what << log;
        }
    }
}
