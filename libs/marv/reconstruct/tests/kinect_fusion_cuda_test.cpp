// The GPU fusion back end: its parameters, depth conversion and rendering helpers, the advice it
// gives on tracking failures, its behaviour on this machine (no GPU), and whole runs of the
// synthetic orbit: on the host device here, on a CUDA device where one answers.

#include "fusion_frames.h"
#include "kinfu_host_device.h"
#include "log_capture.h"

#include <marv/reconstruct/cuda_fusion_setup.h>
#include <marv/reconstruct/cuda_tracking_advisor.h>
#include <marv/reconstruct/kinect_fusion_cuda.h>
#include <marv/reconstruct/kinfu-cuda/device_query.h>

#include <ntk/hub/hub.h>
#include <ntk/mesh/mesh.h>

#include <testsupport/FusionScenes.h>
#include <testsupport/HubRecorder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using marv::CudaTrackingAdvisor;
using marv::KinectFusion;
using marv::KinectFusionCuda;

constexpr double kCudaDegree = 3.14159265358979323846 / 180.0;

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The camera transform maps world to camera, so its inverse is the camera's place in the world and
// its translation is the camera centre. Eigen::Map reads the 16 doubles column by column, the
// default order of Matrix4d.
Eigen::Isometry3d cameraToWorld(const ntk::Pose3D& pose)
{
    const Eigen::Matrix4d t = Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
    return Eigen::Isometry3d(t.inverse());
}

TEST(CudaFusionSetup, PipelineParametersFollowTheSubsampling)
{
    struct Case
    {
        int depthCols, depthRows, maxWidth;
        int cols, rows;
        std::vector<int> iterations;
        int window;
        float spatialSigma;
    };
    // The subsampling factor is the depth width over the maximum width, and at least 1: 1280 / 640
    // gives 2, 2560 / 640 gives 4, and 320 under a limit of 640 stays as it is. The spatial sigma
    // is 4.5 divided by the factor, so 4.5, 2.25 and 1.125, while the window goes from 7 to 5 and
    // stays there at factor 4. The iterations depend on the rows left after subsampling.
    const Case cases[] = {
        {640, 480, 640, 640, 480, {10, 5, 4}, 7, 4.5f},
        {1280, 960, 640, 640, 480, {10, 5, 4}, 5, 2.25f},
        {640, 480, 320, 320, 240, {10, 5}, 5, 2.25f},
        {2560, 1920, 640, 640, 480, {10, 5, 4}, 5, 1.125f},
        {320, 240, 640, 320, 240, {10, 5}, 7, 4.5f},
    };
    const cv::Affine3f start(cv::Vec3f(0.1f, 0.2f, 0.3f), cv::Vec3f(1.0f, 2.0f, 3.0f));
    for (const Case& c : cases) {
        KinectFusion::Params params;
        params.depthCols = c.depthCols;
        params.depthRows = c.depthRows;
        params.maxDepthImageWidth = c.maxWidth;
        params.volumeSizeInCells = 128;
        params.volumeSizeInMeters = {1.0f, 2.0f, 3.0f};
        params.tsdfTruncDist = 0.02f;
        params.icpMaxDepth = 2.5f;
        params.minCameraMovement = 0.01f;
        const kfusion::KinFuParams p = marv::makeCudaPipelineParams(params, start);
        SCOPED_TRACE(::testing::Message() << c.depthCols << " x " << c.depthRows << " max " << c.maxWidth);
        EXPECT_EQ(p.depth_cols, c.cols);
        EXPECT_EQ(p.depth_rows, c.rows);
        EXPECT_EQ(p.icp_iterations, c.iterations);
        EXPECT_EQ(p.bilateral_window_size, c.window);
        EXPECT_FLOAT_EQ(p.bilateral_spatial_sigma, c.spatialSigma);
        // Unlike the spatial sigma, the depth sigma does not change with the factor, since
        // subsampling leaves the depth values themselves alone.
        EXPECT_FLOAT_EQ(p.bilateral_depth_sigma, 0.03f);
        // The intrinsics are still unset at this stage. NaN compares unequal even to itself, hence
        // isnan and not an equality check.
        EXPECT_TRUE(std::isnan(p.intrinsics.fx));
        // The single cell count applies to all three axes although the edge lengths differ, so
        // voxels need not be cubes: here they are 1/128, 2/128 and 3/128 m long.
        EXPECT_EQ(p.volume_dims, cv::Vec3i(128, 128, 128));
        EXPECT_EQ(p.volume_size_in_meters, cv::Vec3f(1.0f, 2.0f, 3.0f));
        EXPECT_TRUE(p.volume_pose.matrix == cv::Affine3f::Identity().matrix);
        EXPECT_TRUE(p.initial_camera_pose.matrix == start.matrix);
        // This is 30 degrees in radians. Neither motion limit is set in the params above.
        EXPECT_FLOAT_EQ(p.max_rotation_per_frame, 0.5235988f);
        EXPECT_FLOAT_EQ(p.max_translation_per_frame, 0.2f);
        EXPECT_EQ(p.icp_max_depth, 2.5f);
        // The two ICP neighbour limits are compared with the defaults in params, so the test holds
        // whatever those defaults are.
        EXPECT_EQ(p.icp_max_neighbor_distance, params.icpMaxNeighborDistance);
        EXPECT_EQ(p.icp_max_neighbor_angle, params.icpMaxNeighborAngle);
        EXPECT_EQ(p.min_camera_movement, 0.01f);
        EXPECT_EQ(p.tsdf_trunc_dist, 0.02f);
        EXPECT_EQ(p.max_tsdf_weight, 16384);
        EXPECT_EQ(p.max_tsdf_weight_increment, 64);
        EXPECT_EQ(p.raycast_step_ratio, 0.75f);
        EXPECT_EQ(p.gradient_step_ratio, 0.5f);
    }
}

TEST(CudaFusionSetup, IcpLevelsHalveTheRowsDownTo110)
{
    struct Case
    {
        int rows;
        std::vector<int> iterations;
    };
    // A further level is added while the halved row count is still above 110, up to three levels.
    // 220 halves to 110 and stays at one level, 222 halves to 111 and gets two. 442 goes to 221
    // and then, in whole numbers, to 110, so it stops at two, while 444 reaches 222 and 111 and
    // gets three. The first level is there even for a single row.
    const Case cases[] = {
        {480, {10, 5, 4}}, {240, {10, 5}}, {120, {10}}, {100, {10}}, {1, {10}},
        {220, {10}},       {222, {10, 5}}, {442, {10, 5}}, {444, {10, 5, 4}}, {1920, {10, 5, 4}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(marv::cudaIcpIterationsForRows(c.rows), c.iterations) << c.rows;
}

TEST(CudaFusionSetup, DepthIsSampledInWholeMillimetresAndCounted)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat depth(4, 4, CV_32FC1, cv::Scalar(0));
    // The values sit at the edges of the 16-bit range. 0.0005 m rounds up to 1 mm and 0.0004 m
    // down to 0, which means no depth. 65.535 m is the largest that fits; 65.536 m and 70 m become
    // 0 instead of wrapping round, as do NaN and negative depths. That leaves 10 non-zero samples,
    // the returned count.
    const float values[4][4] = {{0.0005f, 0.0004f, nan, 70.0f},
                                {1.2345f, 1.0f, 2.0f, 3.0f},
                                {65.535f, 65.536f, -1.0f, 0.5f},
                                {0.0f, 0.25f, 0.75f, 1.5f}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            depth.at<float>(r, c) = values[r][c];

    std::vector<uint16_t> mm;
    EXPECT_EQ(marv::sampleDepthMillimetres(depth, 1, 4, 4, mm), 10);
    const std::vector<uint16_t> full = {1, 0, 0, 0, 1235, 1000, 2000, 3000, 65535, 0, 0, 500, 0, 250, 750, 1500};
    EXPECT_EQ(mm, full);

    // Factor 2 takes rows and columns 0 and 2.
    EXPECT_EQ(marv::sampleDepthMillimetres(depth, 2, 2, 2, mm), 2);
    // The samples come from (0,0), (0,2), (2,0) and (2,2), which hold 0.0005, NaN, 65.535 and -1,
    // so two of the four count.
    EXPECT_EQ(mm, (std::vector<uint16_t>{1, 0, 65535, 0}));

    // A tracking image larger than the frame reads nothing beyond it.
    EXPECT_EQ(marv::sampleDepthMillimetres(depth, 2, 3, 3, mm), 2);
    // The third row and column would be read at index 4 of a 4 x 4 frame. Those samples do not
    // count, yet the buffer still has the full 3 x 3 size the tracker was promised.
    EXPECT_EQ(mm.size(), 9u);

    struct Case
    {
        int depthCols;
        int minPoints;
        int expected;
    };
    // The minimum shrinks with the square of the factor, as the number of sampled pixels does.
    // 1000 points at factor 2 become 250, and at factor 4 they become 62.5, cut to 62. At factor 1
    // the value passes unchanged, as 999 shows.
    const Case cases[] = {{640, 1000, 1000}, {1280, 1000, 250}, {2560, 1000, 62}, {640, 999, 999}};
    for (const Case& c : cases) {
        KinectFusion::Params params;
        params.depthCols = c.depthCols;
        params.minImageDepthPoints = c.minPoints;
        EXPECT_EQ(marv::minSampledDepthPoints(params), c.expected) << c.depthCols;
    }
}

TEST(CudaFusionSetup, RenderedPixelsBecomeThreeBytesInAReusedImage)
{
    // The lowest byte of a pixel becomes the first channel and the highest byte is dropped,
    // whether it is 0xFF, 0x80 or 0. The values with the top bit set are negative as int32_t, so
    // the unpacking must not let the sign leak into the colour bytes.
    const std::vector<int32_t> pixels = {int32_t(0xFF332211u), 0, int32_t(0x00FFFFFEu), int32_t(0x80010203u)};
    cv::Mat image;
    marv::unpackRenderedPixels(pixels, 2, 2, image);
    ASSERT_EQ(image.type(), CV_8UC3);
    ASSERT_EQ(image.size(), cv::Size(2, 2));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0x11, 0x22, 0x33));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec3b>(1, 0), cv::Vec3b(0xFE, 0xFF, 0xFF));
    EXPECT_EQ(image.at<cv::Vec3b>(1, 1), cv::Vec3b(0x03, 0x02, 0x01));

    const uchar* data = image.data;
    marv::unpackRenderedPixels(pixels, 2, 2, image);
    EXPECT_EQ(image.data, data) << "an image of the right size and type is reused";

    // An image of the wrong type, or below of the wrong size, is replaced by one that fits; the
    // caller's old buffer is not written through.
    cv::Mat grey(2, 2, CV_8UC1);
    marv::unpackRenderedPixels(pixels, 2, 2, grey);
    EXPECT_EQ(grey.type(), CV_8UC3);
    cv::Mat small(1, 2, CV_8UC3);
    marv::unpackRenderedPixels(pixels, 2, 2, small);
    EXPECT_EQ(small.size(), cv::Size(2, 2));
}

// Records "kinfu_advice" and the log while a test drives an advisor or a back end.
class CudaAdviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hub delivers through Qt events, so the application object has to exist before the
        // outlet starts observing.
        testsupport::qtApplication();
        outlet.observe({"kinfu_advice", "error"});
    }
    // Texts of `name` delivered since the last call.
    QStringList take(const QString& name = "kinfu_advice")
    {
        // Deliveries wait in the event queue, so without this the outlet would still look empty.
        testsupport::processHubEvents();
        QStringList texts;
        for (const auto& d : outlet.of(name))
            texts << d.string;
        // This drops the deliveries of every name, not just the one asked for: take("error") also
        // discards advice that arrived in the meantime.
        outlet.deliveries.clear();
        return texts;
    }

    testsupport::RecordingOutlet outlet;
};

TEST_F(CudaAdviceTest, FirstFailureExplainsTheStatusAndLaterOnesStayQuietUntilTheThirtySecond)
{
    struct Case
    {
        unsigned status;
        bool detection;
        const char* reason; // the log line after the generic one
        const char* advice;
    };
    const char* generic = "GPU tracking failed: did not converge or not enough depth data.";
    const Case cases[] = {
        {1, true, "GPU tracking failed: not fully constrained. (TrackLossDetectionEnabled:1)",
         "Moved too fast or not enough geometry."},
        {2, true, "GPU tracking failed: camera moved too fast. (TrackLossDetectionEnabled:1)",
         "Moved too fast or not enough geometry."},
        {3, false, "GPU tracking failed: camera moved too fast. (TrackLossDetectionEnabled:0)",
         "Moved too fast or not enough geometry."},
        {7, true, "GPU tracking failed: did not converge or not enough depth data. (TrackLossDetectionEnabled:1)",
         "Go back to last pose."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << c.status);
        kinfutest::LogCapture log;
        CudaTrackingAdvisor advisor;
        advisor.reset();
        // A reset publishes empty advice, which has to be taken here or it would mix with that of
        // the first failure.
        EXPECT_EQ(take(), QStringList{""});

        advisor.onFailed(c.status, c.detection);
        // The generic advice is replaced by the status's before the hub delivers it.
        EXPECT_EQ(take(), QStringList{c.advice});
        const std::string text = log.text();
        // The first failure logs two lines, the generic one and then the one for its status. For
        // status 7 both start with the same words, and only the bracketed suffix tells them apart.
        EXPECT_EQ(occurrences(text, "ERROR: GPU tracking failed"), 2u) << text;
        EXPECT_EQ(text.find(std::string("ERROR: ") + generic), 0u) << text;
        EXPECT_NE(text.find(std::string("ERROR: ") + c.reason + "\n"), std::string::npos) << text;

        // Failure 1 has been reported above, so the loop starts at 2. Failures 2 to 31 publish
        // nothing; from 32 on each one repeats the advice to go back, and running to 34 shows that
        // it is not a single message.
        for (int failure = 2; failure <= 34; ++failure) {
            advisor.onFailed(c.status, c.detection);
            const QStringList advice = take();
            if (failure >= 32)
                EXPECT_EQ(advice, QStringList{"Go back to last pose."}) << failure;
            else
                EXPECT_TRUE(advice.isEmpty()) << failure;
        }
        EXPECT_EQ(occurrences(log.text(), "GPU tracking failed"), 2u) << "only the first failure logs";

        advisor.onTracked();
        // The first tracked frame clears the advice with an empty text. The second publishes
        // nothing, because none is showing any more.
        EXPECT_EQ(take(), QStringList{""});
        EXPECT_EQ(advisor.failureCount(), 0);
        advisor.onTracked();
        EXPECT_TRUE(take().isEmpty()) << "no advice to clear";
    }
}

TEST(CudaTrackingAdvisor, LimitsTightenAfterSixFailuresAndTrackingIsLostAfterFive)
{
    KinectFusion::Params params;
    params.maxRotationDegrees = 20.0f;
    params.maxTranslation = 0.15f;
    params.maxRotationDegreesAfterFailures = 10.0f;
    params.maxTranslationAfterFailures = 0.05f;
    CudaTrackingAdvisor advisor;
    for (int failures = 0; failures <= 8; ++failures) {
        SCOPED_TRACE(::testing::Message() << failures << " failures");
        const CudaTrackingAdvisor::MotionLimits limits = advisor.limits(params);
        const bool tight = failures >= 6; // the 7th failed frame in a row starts with 6
        // The params hold degrees and the limits hold radians. The translation limit is in metres
        // on both sides.
        EXPECT_FLOAT_EQ(limits.maxRotation, float((tight ? 10.0 : 20.0) * kCudaDegree));
        EXPECT_FLOAT_EQ(limits.maxTranslation, tight ? 0.05f : 0.15f);
        // Tracking counts as lost from the fifth failure, one failure before the limits tighten at
        // the sixth.
        EXPECT_EQ(advisor.isTrackingLost(), failures > 4);
        // The failure is added at the end of the pass, so the checks above see exactly `failures`
        // of them, starting with none.
        advisor.onFailed(1, true);
    }
}

// This machine has no GPU: the back end says so once, with the reason, and the caller takes the
// CPU road.
TEST(KinectFusionCuda, WithoutADeviceIsUnsupportedAndLogsWhy)
{
    if (marv::listCudaDevices())
        GTEST_SKIP() << "a CUDA device answers on this machine";
    kinfutest::LogCapture log;
    EXPECT_FALSE(KinectFusionCuda::probeDevice(256));
    const std::string text = log.text();
    const std::string prefix = "ERROR: Cannot use FusionTracker: ";
    ASSERT_EQ(text.find(prefix), 0u) << text;
    // The text must be longer than the prefix by more than two characters, so a bare line end does
    // not pass for a reason.
    EXPECT_GT(text.size(), prefix.size() + 2) << "the reason follows";

    KinectFusionCuda fusion;
    KinectFusion::Params params;
    EXPECT_FALSE(fusion.isSupported(params));
    params.volumeSizeInCells = 64;
    EXPECT_FALSE(fusion.isSupported(params)) << "the first answer holds for the process";
    // The direct probe logs one line and isSupported at most one more. An upper bound is used
    // because an earlier test in the same process may already have settled the answer isSupported
    // keeps.
    EXPECT_LE(occurrences(log.text(), "Cannot use FusionTracker"), 2u);
}

TEST_F(CudaAdviceTest, APipelineThatCannotBeBuiltLeavesAnInertBackEnd)
{
    struct Case
    {
        const char* what;
        bool hostDevice;
        int cells;
        const char* reason; // in the log line, when known
    };
    // The second case needs a host device to get past the device check and reach the check of the
    // cell count: 250 is 7 * 32 + 26.
    const Case cases[] = {
        {"no device", false, 64, ""},
        {"cells not a multiple of 32", true, 250, "params.volume_dims[0] % 32 == 0"},
    };
    const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
    const auto calibration = testsupport::vgaCalibration();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before fusion, so the host device stays in place until the back end has been
        // destroyed.
        std::unique_ptr<kinfutest::ScopedHostDevice> host;
        if (c.hostDevice)
            host = std::make_unique<kinfutest::ScopedHostDevice>();
        kinfutest::LogCapture log;
        KinectFusionCuda fusion;
        KinectFusion::Params params = fusiontest::boxRoomParams(testsupport::orbitCamera(0).toPose());
        params.volumeSizeInCells = c.cells;
        fusion.initialize(params);
        EXPECT_EQ(take("error"), QStringList{"Cannot initialize tracker. Not enough available GPU memory?"});
        const std::string text = log.text();
        EXPECT_EQ(text.find("ERROR: Cannot initialize tracker: "), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;

        const ntk::RGBDImage frame =
            testsupport::processedDepthFrame(scene.render(testsupport::orbitCamera(0)).depth, calibration);
        EXPECT_FALSE(fusion.addImage(frame, true));
        EXPECT_FALSE(fusion.isTrackingLost());
        ntk::Mesh mesh;
        // The mesh starts with one vertex, so that a computeMesh which clears its output would
        // show.
        mesh.vertices.push_back(cv::Point3f(1, 2, 3));
        fusion.computeMesh(mesh);
        EXPECT_EQ(mesh.vertices.size(), 1u) << "left unchanged";
        cv::Mat image;
        fusion.renderCurrentView(image, marv::SensorDescription());
        fusion.renderView(image, marv::SensorDescription(), params.cameraPose);
        EXPECT_TRUE(image.empty());
        // Five operations ran on the inert back end, and three of them log this line. The count is
        // exact, so making another one log, or silencing one, fails here.
        EXPECT_EQ(occurrences(log.text(), "ERROR: Tracker not initialized.\n"), 3u);
    }
}

TEST_F(CudaAdviceTest, AFailedFrameIsReportedAndTheNextTrackedOneClearsTheAdvice)
{
    kinfutest::ScopedHostDevice host;
    const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
    const auto calibration = testsupport::vgaCalibration();
    // The frames rendered here carry no added noise; the angle is the camera's position on the
    // orbit in degrees.
    const auto frameAt = [&](double degrees) {
        return testsupport::processedDepthFrame(scene.render(testsupport::orbitCamera(degrees)).depth, calibration);
    };
    KinectFusionCuda fusion;
    KinectFusion::Params params = fusiontest::boxRoomParams(testsupport::orbitCamera(0).toPose());
    params.maxDepthImageWidth = 320;
    params.volumeSizeInCells = 128;
    fusion.initialize(params);
    EXPECT_EQ(take(), QStringList{""});
    // The second argument is true for the first frame of a run and false for those after it. This
    // frame fills the model that the following ones are tracked against.
    ASSERT_TRUE(fusion.addImage(frameAt(0), true));
    const ntk::Pose3D tracked = fusion.currentPose();

    // A wall 0.5 m before the camera: no point lies near the model, nothing pairs.
    kinfutest::LogCapture log;
    const ntk::RGBDImage wall =
        testsupport::processedDepthFrame(cv::Mat(480, 640, CV_32FC1, cv::Scalar(0.5f)), calibration);
    EXPECT_FALSE(fusion.addImage(wall, false));
    EXPECT_EQ(fusion.failureCount(), 1);
    EXPECT_NE(log.text().find("ERROR: GPU tracking failed: not fully constrained. (TrackLossDetectionEnabled:1)\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(take(), QStringList{"Moved too fast or not enough geometry."});
    EXPECT_LT((cameraToWorld(fusion.currentPose()).matrix() - cameraToWorld(tracked).matrix()).norm(), 1e-9)
        << "the pose stays at the last tracked one";

    // The failed frame left the last tracked pose in place, and half a degree from it is close
    // enough to track again. This success resets the failure count and publishes the empty advice.
    EXPECT_TRUE(fusion.addImage(frameAt(0.5), false));
    EXPECT_EQ(fusion.failureCount(), 0);
    EXPECT_EQ(take(), QStringList{""});
}

TEST(KinectFusionCuda, OperationsBeforeInitializeDoNothing)
{
    kinfutest::LogCapture log;
    KinectFusionCuda fusion;
    ntk::Pose3D pose;
    pose.setCameraParameters(500, 500, 320, 240);
    fusion.setCurrentPose(pose);
    // The pose passed in had camera parameters, so their absence here shows that it was dropped
    // and that a default pose came back.
    EXPECT_FALSE(fusion.currentPose().hasCameraParams());
    EXPECT_FALSE(fusion.addImage(ntk::RGBDImage(), true));
    EXPECT_FALSE(fusion.isTrackingLost());
    EXPECT_FALSE(fusion.toVolumePose(pose).hasCameraParams());
    ntk::Mesh mesh;
    mesh.vertices.push_back(cv::Point3f(1, 2, 3));
    fusion.computeMesh(mesh);
    EXPECT_EQ(mesh.vertices.size(), 1u);
    EXPECT_EQ(fusion.failureCount(), 0);
    // Seven calls were made on the back end and six of them log, including the plain queries.
    EXPECT_EQ(occurrences(log.text(), "ERROR: Tracker not initialized.\n"), 6u) << log.text();
}

// The back end on the host device over the first degrees of the CPU fusion's orbit, subsampled
// to 320 x 240 in a volume of 128 voxels per axis; made once for the suite.
class CudaBackEndOnHost : public ::testing::Test
{
protected:
    static constexpr int kFrames = 24;
    static constexpr double kDegreesPerFrame = 1.0;

    // The members are constructed in this order and destroyed in reverse: the host device must be
    // there before the back end uses it and must outlive it. The vectors hold one entry per frame,
    // because the back end itself keeps just its current pose.
    struct Run
    {
        kinfutest::ScopedHostDevice host;
        KinectFusionCuda fusion;
        KinectFusion::Params params;
        std::vector<bool> tracked;
        std::vector<Eigen::Isometry3d> truth, estimated;
        ntk::Mesh emptyMesh;
    };

    static void SetUpTestSuite()
    {
        testsupport::qtApplication();
        run = std::make_unique<Run>();
        const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
        const auto calibration = testsupport::vgaCalibration();
        run->params = fusiontest::boxRoomParams(testsupport::orbitCamera(0).toPose());
        run->params.maxDepthImageWidth = 320;
        run->params.volumeSizeInCells = 128;
        run->fusion.initialize(run->params);
        // The mesh has to be taken between initialize and the first frame; once a frame is fused,
        // the empty state cannot be had again from this run.
        run->fusion.computeMesh(run->emptyMesh);
        testsupport::RenderOptions options;
        options.depthNoiseStdDev = 0.001;
        for (int i = 0; i < kFrames; ++i) {
            const testsupport::SyntheticCamera camera = testsupport::orbitCamera(i * kDegreesPerFrame);
            // Each frame gets its own seed, so the noise differs between frames but is the same in
            // every run of the suite.
            options.noiseSeed = uint64_t(i + 1);
            const ntk::RGBDImage frame =
                testsupport::processedDepthFrame(scene.render(camera, options).depth, calibration);
            run->tracked.push_back(run->fusion.addImage(frame, i == 0));
            run->truth.push_back(camera.cameraToWorld());
            // Read right after addImage, since the next frame replaces the current pose.
            run->estimated.push_back(cameraToWorld(run->fusion.currentPose()));
        }
    }
    // Releases the back end and its host device when the suite ends, so that they do not linger
    // for the suites that follow.
    static void TearDownTestSuite() { run.reset(); }

    static std::unique_ptr<Run> run;
};

std::unique_ptr<CudaBackEndOnHost::Run> CudaBackEndOnHost::run;

TEST_F(CudaBackEndOnHost, TracksTheOrbitWithinACentimetreAndADegree)
{
    // Stops the test here when a frame is missing; the loop indexes all three vectors up to
    // kFrames.
    ASSERT_EQ(run->tracked.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_TRUE(run->tracked[size_t(i)]) << "frame " << i;
        const Eigen::Isometry3d& e = run->estimated[size_t(i)];
        const Eigen::Isometry3d& t = run->truth[size_t(i)];
        EXPECT_LT((e.translation() - t.translation()).norm(), 0.01) << "frame " << i;
        // The estimate's inverse times the truth is the rotation left between them, and AngleAxis
        // reduces it to a single angle, whatever its axis. For a perfect estimate it is 0.
        EXPECT_LT(Eigen::AngleAxisd((e.inverse() * t).linear()).angle(), kCudaDegree) << "frame " << i;
    }
    EXPECT_EQ(run->fusion.failureCount(), 0);
    EXPECT_TRUE(run->fusion.currentPose().hasCameraParams());
}

TEST_F(CudaBackEndOnHost, MeshIsEmptyBeforeAnyFrameAndOnTheSceneAfter)
{
    EXPECT_TRUE(run->emptyMesh.vertices.empty());
    ntk::Mesh mesh;
    run->fusion.computeMesh(mesh);
    // An assertion and not an expectation, because the mean below divides by the number of
    // vertices.
    ASSERT_GT(mesh.vertices.size(), 5000u);
    double sum = 0;
    for (const cv::Point3f& v : mesh.vertices)
        sum += testsupport::distanceToBoxRoomWithSphere(Eigen::Vector3d(v.x, v.y, v.z));
    // The volume's edge of 2.56 m over 128 cells gives a voxel of 0.02 m, which is the bound on
    // the mean. Single vertices may lie further off.
    EXPECT_LT(sum / double(mesh.vertices.size()), 2.56 / 128) << "mean distance within a voxel";
}

TEST_F(CudaBackEndOnHost, RendersTheModelAtTheTrackingResolutionPerCamera)
{
    marv::SensorDescription first, second;
    first.serial = "A";
    second.serial = "B";
    cv::Mat current, fromPose;
    run->fusion.renderCurrentView(current, first);
    run->fusion.renderView(fromPose, second, run->fusion.currentPose());
    ASSERT_EQ(current.size(), cv::Size(320, 240));
    ASSERT_EQ(current.type(), CV_8UC3);
    // The pixel loop reads both images at the same row and column, so their sizes have to agree
    // first.
    ASSERT_EQ(fromPose.size(), current.size());
    // The sphere and the walls fill the view: nearly every pixel shows the model, and seen from
    // the current pose the rendering matches the last raycast.
    int lit = 0, different = 0;
    for (int r = 0; r < current.rows; ++r)
        for (int c = 0; c < current.cols; ++c) {
            lit += current.at<cv::Vec3b>(r, c)[0] != 0;
            // A pixel differs when its worst channel is off by more than 8 steps, which leaves
            // room for small shading differences.
            different += cv::norm(current.at<cv::Vec3b>(r, c), fromPose.at<cv::Vec3b>(r, c), cv::NORM_INF) > 8;
        }
    // Of the 76800 pixels more than 69120 must be lit, and fewer than 1536, or 2 percent, may
    // differ.
    EXPECT_GT(lit, current.rows * current.cols * 9 / 10);
    EXPECT_LT(different, current.rows * current.cols / 50);
}

TEST_F(CudaBackEndOnHost, VolumePosesConvertBothWays)
{
    const ntk::Pose3D world = run->fusion.currentPose();
    const ntk::Pose3D volume = run->fusion.toVolumePose(world);
    // The conversion moves the pose between two coordinate frames and leaves the camera's own
    // parameters alone.
    EXPECT_EQ(volume.focalX(), world.focalX());
    EXPECT_FALSE(volume.isOrthographic());
    const ntk::Pose3D back = run->fusion.toWorldPose(volume);
    // The tolerance is wider than the 1e-9 used for poses that stay put, to allow for rounding in
    // the two conversions.
    EXPECT_LT((cameraToWorld(back).matrix() - cameraToWorld(world).matrix()).norm(), 1e-4);
}

TEST_F(CudaBackEndOnHost, FramesWithTooFewDepthPointsAreRefusedSilently)
{
    const auto calibration = testsupport::vgaCalibration();
    cv::Mat sparse(480, 640, CV_32FC1, cv::Scalar(0));
    // 999 valid full-resolution pixels, 249 of them on the pixels sampled at factor 2: one short
    // of the 1000 / 2² the frame needs.
    for (int i = 0; i < 249; ++i)
        sparse.at<float>((i / 40) * 2, (i % 40) * 2) = 1.0f;
    // The odd columns are skipped at factor 2, so these 750 points raise the full-resolution count
    // to 999 but not the sampled one. They start at row 100, clear of the first group, which ends
    // in row 12.
    for (int i = 0; i < 750; ++i)
        sparse.at<float>((i / 100) * 2 + 100, (i % 100) * 2 + 1) = 1.0f;
    kinfutest::LogCapture log;
    const ntk::Pose3D before = run->fusion.currentPose();
    EXPECT_FALSE(run->fusion.addImage(testsupport::processedDepthFrame(sparse, calibration), false));
    // A refused frame is not a tracking failure: the count, the log and the pose stay as they
    // were. The suite shares one back end, and other tests check that same count and pose, so this
    // frame must leave no trace.
    EXPECT_EQ(run->fusion.failureCount(), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_LT((cameraToWorld(run->fusion.currentPose()).matrix() - cameraToWorld(before).matrix()).norm(), 1e-9);
}

// The same orbit as the CPU fusion's, at full size on a CUDA device. Skipped where none answers.
TEST(KinectFusionCudaOnDevice, TracksTheOrbitWithinACentimetre)
{
    KinectFusionCuda fusion;
    const KinectFusion::Params params = fusiontest::boxRoomParams(testsupport::orbitCamera(0).toPose());
    // This has to come before initialize, which reports an error where no pipeline can be built.
    if (!fusion.isSupported(params))
        GTEST_SKIP() << "no CUDA device for GPU fusion: " << marv::cudaDeviceSummary();

    const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
    const auto calibration = testsupport::vgaCalibration();
    fusion.initialize(params);
    testsupport::RenderOptions options;
    options.depthNoiseStdDev = 0.001;
    // One degree per frame as on the host device, but over 60 degrees and with the params of the
    // scene unchanged, neither subsampled nor cut to 128 cells.
    for (int i = 0; i < 60; ++i) {
        const testsupport::SyntheticCamera camera = testsupport::orbitCamera(i);
        options.noiseSeed = uint64_t(i + 1);
        const ntk::RGBDImage frame = testsupport::processedDepthFrame(scene.render(camera, options).depth, calibration);
        EXPECT_TRUE(fusion.addImage(frame, i == 0)) << "frame " << i;
        const Eigen::Isometry3d estimated = cameraToWorld(fusion.currentPose());
        const Eigen::Isometry3d truth = camera.cameraToWorld();
        EXPECT_LT((estimated.translation() - truth.translation()).norm(), 0.01) << "frame " << i;
        EXPECT_LT(Eigen::AngleAxisd((estimated.inverse() * truth).linear()).angle(), kCudaDegree) << "frame " << i;
    }
    ntk::Mesh mesh;
    fusion.computeMesh(mesh);
    ASSERT_GT(mesh.vertices.size(), 10000u);
    double sum = 0;
    for (const cv::Point3f& v : mesh.vertices)
        sum += testsupport::distanceToBoxRoomWithSphere(Eigen::Vector3d(v.x, v.y, v.z));
    // With 256 cells over 2.56 m a voxel is 0.01 m, so the bound is half that of the host run.
    EXPECT_LT(sum / double(mesh.vertices.size()), 2.56 / 256);
}

} // namespace
