// The fusion modeler in front of a scripted back end: when the back end starts and with which
// poses frames reach it, the live overlay published on the hub, the mesh it hands out and reset.

#include <marv/reconstruct/kinect_fusion_modeler.h>
#include <marv/reconstruct/stats.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/ProcessedFrames.h>

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <QImage>

#include <memory>
#include <ostream>
#include <vector>

namespace {

using testsupport::planeFrame;

// A back end that records its calls and answers as scripted.
struct Script
{
    bool track = true;
    bool lost = false;
    int initializeCalls = 0;
    marv::KinectFusion::Params initializedWith;
    std::vector<ntk::Pose3D> posesSet;     // setCurrentPose, in order
    std::vector<bool> firstOfCamera;       // addImage's flag, in order
    std::vector<std::string> serials;      // addImage's frame serial, in order
};

class ScriptedFusion : public marv::KinectFusion
{
public:
    explicit ScriptedFusion(Script& script) : m_script(script) {}

    void initialize(const Params& params) override
    {
        KinectFusion::initialize(params);
        ++m_script.initializeCalls;
        m_script.initializedWith = params;
        m_pose = params.cameraPose;
    }
    bool isSupported(const Params&) const override { return true; }
    void setCurrentPose(const ntk::Pose3D& pose) override
    {
        m_script.posesSet.push_back(pose);
        m_pose = pose;
    }
    // A tracked frame moves the camera 1 cm along x.
    bool addImage(const ntk::RGBDImage& frame, bool first) override
    {
        m_script.firstOfCamera.push_back(first);
        m_script.serials.push_back(frame.info().serial);
        if (m_script.track)
            m_pose.applyTransformBefore(cv::Vec3f(-0.01f, 0, 0), cv::Vec3f(0, 0, 0));
        return m_script.track;
    }
    ntk::Pose3D currentPose() const override { return m_pose; }
    ntk::Pose3D toVolumePose(const ntk::Pose3D& p) const override { return p; }
    ntk::Pose3D toWorldPose(const ntk::Pose3D& p) const override { return p; }
    // One triangle facing the camera at 1 m.
    void computeMesh(ntk::Mesh& mesh) override
    {
        mesh.clear();
        mesh.vertices = {{-0.1f, -0.1f, -1.0f}, {0.1f, -0.1f, -1.0f}, {0.0f, 0.1f, -1.0f}};
        mesh.faces = {ntk::Face(0, 1, 2)};
    }
    bool isTrackingLost() const override { return m_script.lost; }
    // The model covers the left half of the view, in the colour (200, 100, 60).
    void renderCurrentView(cv::Mat& image, const marv::SensorDescription&) override
    {
        const int f = params().subsamplingFactor();
        image = cv::Mat3b(params().depthRows / f, params().depthCols / f, cv::Vec3b(0, 0, 0));
        image(cv::Rect(0, 0, image.cols / 2, image.rows)).setTo(cv::Scalar(200, 100, 60));
    }
    void renderView(cv::Mat&, const marv::SensorDescription&, const ntk::Pose3D&) override {}

private:
    Script& m_script;
    ntk::Pose3D m_pose;
};

class ScriptedModeler : public marv::KinectFusionModeler
{
public:
    ScriptedModeler(const marv::KinectFusion::Params& params, Script& script)
        : KinectFusionModeler(params), m_script(script)
    {
    }
    std::unique_ptr<marv::KinectFusion> createBackEnd(const marv::KinectFusion::Params&) const override
    {
        return std::make_unique<ScriptedFusion>(m_script);
    }

private:
    Script& m_script;
};

testsupport::CameraIntrinsics smallCamera()
{
    testsupport::CameraIntrinsics k;
    k.fx = k.fy = 20.0;
    k.cx = 7.5;
    k.cy = 5.5;
    k.width = 16;
    k.height = 12;
    return k;
}

ntk::RGBDImage cameraFrame(const std::string& serial, int timestamp = 0)
{
    ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(100, 50, 10), timestamp);
    frame.infoRef().serial = serial;
    return frame;
}

bool estimate(marv::KinectFusionModeler& modeler, const ntk::RGBDImage& frame)
{
    modeler.setCurrentImage(frame);
    return modeler.estimateCurrentPose();
}

cv::Vec3f translationOf(const ntk::Pose3D& pose)
{
    return pose.cameraTranslation();
}

TEST(FusionModeler, StartsOnTheFirstFrameAndKeepsOnePosePerCamera)
{
    Script script;
    ScriptedModeler modeler(marv::KinectFusion::Params(), script);
    EXPECT_FALSE(modeler.hasBackEnd());
    EXPECT_FLOAT_EQ(modeler.frameRate(), -1.0f);

    const ntk::RGBDImage a = cameraFrame("A");
    ASSERT_TRUE(estimate(modeler, a));
    ASSERT_TRUE(modeler.hasBackEnd());
    EXPECT_EQ(script.initializeCalls, 1);
    EXPECT_EQ(script.initializedWith.depthCols, 16);
    EXPECT_EQ(script.initializedWith.depthRows, 12);
    EXPECT_TRUE(script.initializedWith.cameraPose.hasCameraParams()) << "the calibration's depth pose";
    ASSERT_TRUE(estimate(modeler, a));

    // Camera B joins the same volume from the default pose; its next frame continues from its own
    // last pose, and A continues from A's.
    const ntk::RGBDImage b = cameraFrame("B");
    ASSERT_TRUE(estimate(modeler, b));
    ASSERT_TRUE(estimate(modeler, b));
    ASSERT_TRUE(estimate(modeler, a));
    EXPECT_EQ(script.initializeCalls, 1);
    EXPECT_EQ(script.firstOfCamera, std::vector<bool>({false, false, true, false, false}));
    ASSERT_EQ(script.posesSet.size(), 5u);
    EXPECT_FLOAT_EQ(translationOf(script.posesSet[1])[0], -0.01f);
    EXPECT_FALSE(script.posesSet[2].hasCameraParams()) << "a new camera starts from the default pose";
    EXPECT_FLOAT_EQ(translationOf(script.posesSet[3])[0], -0.01f);
    EXPECT_FLOAT_EQ(translationOf(script.posesSet[4])[0], -0.02f);
    EXPECT_FLOAT_EQ(translationOf(modeler.currentPose())[0], -0.03f);

    // selectCamera: the camera's last pose, or the default pose for an unknown one.
    modeler.selectCamera("B");
    EXPECT_FLOAT_EQ(translationOf(modeler.currentPose())[0], -0.02f);
    modeler.selectCamera("C");
    EXPECT_FALSE(modeler.currentPose().hasCameraParams());

    // reset drops the volume: the next frame starts a new one.
    modeler.reset();
    EXPECT_FALSE(modeler.hasBackEnd());
    ASSERT_TRUE(estimate(modeler, b));
    EXPECT_EQ(script.initializeCalls, 2);
    EXPECT_FALSE(script.firstOfCamera.back());
}

TEST(FusionModeler, OnlyTheNamedCameraOrACalibratedFrameStartsTheVolume)
{
    Script script;
    ScriptedModeler modeler(marv::KinectFusion::Params(), script);
    modeler.setSequenceName("A");
    EXPECT_FALSE(estimate(modeler, cameraFrame("B")));
    EXPECT_FALSE(modeler.hasBackEnd());

    ntk::RGBDImage uncalibrated = cameraFrame("A");
    uncalibrated.setCalibration(ntk::Ptr<ntk::RGBDCalibration>());
    try {
        estimate(modeler, uncalibrated);
        FAIL() << "an uncalibrated first frame must raise";
    } catch (const ntk::exception& error) {
        EXPECT_STREQ(error.what(), ": Images have to be calibrated!");
    }
    EXPECT_FALSE(modeler.hasBackEnd());
    EXPECT_TRUE(estimate(modeler, cameraFrame("A")));
    EXPECT_TRUE(modeler.hasBackEnd());
}

struct OverlayCase
{
    const char* what;
    bool track;
    bool lost;
    bool published;
};

void PrintTo(const OverlayCase& c, std::ostream* out)
{
    *out << c.what;
}

class FusionModelerOverlay : public ::testing::TestWithParam<OverlayCase>
{
};

// With a subsampling factor of 2 the overlay is 8 x 6; overlay pixel (r, c) shows frame pixel
// (2r, 2c). The frame's colour view is its mapped colour (B, G, R) = (100, 50, 10); frame pixel
// (0, 0) has no depth.
TEST_P(FusionModelerOverlay, DrawsTheModelOverTheCameraView)
{
    const OverlayCase c = GetParam();
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"marvfu"});

    Script script;
    marv::KinectFusion::Params params;
    params.maxDepthImageWidth = 8;
    ScriptedModeler modeler(params, script);
    ASSERT_TRUE(estimate(modeler, cameraFrame("A")));
    testsupport::processHubEvents();
    outlet.deliveries.clear();

    script.track = c.track;
    script.lost = c.lost;
    ntk::RGBDImage frame = cameraFrame("A", 33);
    frame.depthRef().at<float>(0, 0) = 0.0f;
    EXPECT_EQ(estimate(modeler, frame), c.track);
    testsupport::processHubEvents();
    const auto images = outlet.of("marvfu");
    ASSERT_EQ(images.size(), c.published ? 1u : 0u) << c.what;
    if (!c.published)
        return;

    const QImage& image = images[0].image;
    ASSERT_EQ(image.width(), 8);
    ASSERT_EQ(image.height(), 6);
    auto rgb = [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return cv::Vec3i(qRed(p), qGreen(p), qBlue(p));
    };
    if (c.track) {
        EXPECT_EQ(rgb(1, 1), cv::Vec3i(0, 100, 0)) << "model over measured depth: bytes 0 and 2 cleared";
        EXPECT_EQ(rgb(0, 0), cv::Vec3i(60, 0, 0)) << "model where nothing was measured: bytes 0 and 1 cleared";
        EXPECT_EQ(rgb(6, 3), cv::Vec3i(3, 15, 30)) << "camera view at 30 %";
    } else {
        EXPECT_EQ(rgb(1, 1), cv::Vec3i(35, 75, 150)) << "model and view averaged";
        EXPECT_EQ(rgb(6, 3), cv::Vec3i(5, 25, 50)) << "view and black averaged";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FusionModelerOverlay,
    ::testing::Values(OverlayCase{"tracked", true, false, true}, OverlayCase{"lost", false, true, true},
                      OverlayCase{"failed, not yet lost", false, false, false}));

TEST(FusionModeler, ReportsItsFrameRate)
{
    std::vector<float> rates;
    const int observer = marv::Stats::instance()->addKinfuRateObserver([&](float rate) { rates.push_back(rate); });
    Script script;
    ScriptedModeler modeler(marv::KinectFusion::Params(), script);
    for (int i = 0; i < 3; ++i)
        estimate(modeler, cameraFrame("A", i * 33));
    script.track = false;
    estimate(modeler, cameraFrame("A", 99));
    marv::Stats::instance()->removeKinfuRateObserver(observer);
    EXPECT_EQ(rates.size(), 3u) << "one report per tracked frame";
}

TEST(FusionModeler, HandsOutTheVolumeSurfaceColouredFromTheLastFrame)
{
    Script script;
    ScriptedModeler modeler(marv::KinectFusion::Params(), script);
    modeler.computeSurfaceMesh();
    EXPECT_TRUE(modeler.currentMesh().vertices.empty()) << "no volume yet";

    const ntk::RGBDImage frame = cameraFrame("A");
    ASSERT_TRUE(estimate(modeler, frame));
    modeler.computeSurfaceMesh();
    const ntk::Mesh& mesh = modeler.currentMesh();
    ASSERT_EQ(mesh.vertices.size(), 3u);
    EXPECT_EQ(mesh.colors, std::vector<cv::Vec3b>(3, cv::Vec3b(255, 255, 255)));
    ASSERT_TRUE(mesh.hasNormals());
    EXPECT_NEAR(mesh.normals[0].z, 1.0f, 1e-5);

    // Colours come from the frame given to addNewView, seen from the current pose (1 cm to the
    // right of the first). The vertices project into the frame's colour image.
    ntk::RGBDImage colored = cameraFrame("A");
    colored.rgbRef().setTo(cv::Scalar(7, 8, 9));
    EXPECT_TRUE(modeler.addNewView(colored, ntk::Pose3D()));
    modeler.colorizeMesh();
    EXPECT_EQ(modeler.currentMesh().colors, std::vector<cv::Vec3b>(3, cv::Vec3b(9, 8, 7)));

    std::unique_ptr<marv::KinectFusionModeler> copy(modeler.clone());
    EXPECT_FALSE(copy->hasBackEnd()) << "a copy starts its own volume";
    EXPECT_EQ(copy->currentMesh().vertices.size(), 3u);
}

} // namespace
