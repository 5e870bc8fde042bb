#include <testsupport/SyntheticScene.h>

#include <ntk/geometry/pose_3d.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

namespace {

using namespace testsupport;

// A wall at z = -3 seen by a camera at the origin looking along -z: depth is 3 everywhere.
TEST(SyntheticScene, FrontalPlaneHasConstantDepth)
{
    SyntheticScene scene;
    scene.addPlane({0, 0, -3}, {0, 0, 1}, Material::plain({10, 20, 30}));
    RenderOptions options;
    options.shading = false;
    const SyntheticFrame frame = scene.render(SyntheticCamera(), options);
    ASSERT_EQ(frame.depth.size(), cv::Size(640, 480));
    double lo, hi;
    cv::minMaxLoc(frame.depth, &lo, &hi);
    EXPECT_NEAR(lo, 3.0, 1e-5);
    EXPECT_NEAR(hi, 3.0, 1e-5);
    EXPECT_EQ(frame.color.at<cv::Vec3b>(100, 100), cv::Vec3b(10, 20, 30));
}

// The toolkit's axes: +x appears right of the centre, +y above it, and the toolkit pose of the
// camera projects scene points where the renderer drew them.
TEST(SyntheticScene, FollowsTheToolkitCameraConventions)
{
    SyntheticScene scene;
    scene.addSphere({0.5, 0.3, -2.0}, 0.1, Material::plain({0, 0, 255}));
    RenderOptions options;
    options.maxDepth = 5.0;
    const SyntheticCamera camera = SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.2, 0.1, 1.0},
                                                           {0, 0, -2});
    const SyntheticFrame frame = scene.render(camera, options);
    const ntk::Pose3D pose = camera.toPose();
    const cv::Point3f p = pose.projectToImage(cv::Point3f(0.5f, 0.3f, -1.9f)); // sphere front
    const Eigen::Vector3d q = camera.project({0.5, 0.3, -1.9});
    EXPECT_NEAR(p.x, q.x(), 1e-3);
    EXPECT_NEAR(p.y, q.y(), 1e-3);
    EXPECT_NEAR(p.z, q.z(), 1e-4);
    EXPECT_GT(p.x, 319.5);
    EXPECT_LT(p.y, 239.5);
    const int u = int(std::lround(p.x)), v = int(std::lround(p.y));
    const float depth = frame.depth.at<float>(v, u);
    EXPECT_NEAR(depth, p.z, 0.01);
    // Back-projecting the rendered depth lands on the sphere's surface.
    const cv::Point3f world = pose.unprojectFromImage(cv::Point2f(float(u), float(v)), depth);
    EXPECT_NEAR(cv::norm(cv::Vec3f(world) - cv::Vec3f(0.5f, 0.3f, -2.0f)), 0.1, 1e-3);
    // Nothing else is in the scene: the corners see nothing.
    EXPECT_EQ(frame.depth.at<float>(0, 0), 0.f);

    const SyntheticCamera back = SyntheticCamera::fromPose(pose, 640, 480);
    EXPECT_TRUE(back.worldToCamera().isApprox(camera.worldToCamera(), 1e-6));
}

TEST(SyntheticScene, BoxesAndRoomAreClosedFromEveryView)
{
    const SyntheticScene room = SyntheticScene::texturedRoom();
    for (const Eigen::Vector3d& target : {Eigen::Vector3d(0, 0, -2), Eigen::Vector3d(2, -1, 0),
                                          Eigen::Vector3d(0, -1.5, 0.5)}) {
        const SyntheticFrame f = room.render(SyntheticCamera::lookAt(CameraIntrinsics::vga(),
                                                                     {0, 0.2, 1}, target));
        EXPECT_EQ(cv::countNonZero(f.depth), 640 * 480); // walls everywhere
        cv::Scalar mean, stddev;
        cv::meanStdDev(f.color, mean, stddev);
        EXPECT_GT(stddev[1], 10.0); // textured, not flat
    }
    // A box seen face on: depth equals the distance to its front face.
    SyntheticScene box;
    box.addBox({-0.5, -0.5, -2.5}, {0.5, 0.5, -1.5}, Material::plain({1, 2, 3}));
    const SyntheticFrame f = box.render(SyntheticCamera());
    EXPECT_NEAR(f.depth.at<float>(240, 320), 1.5, 1e-5);
    EXPECT_EQ(f.depth.at<float>(0, 0), 0.f);
}

TEST(SyntheticScene, NoiseIsGaussianAndSeeded)
{
    SyntheticScene scene;
    scene.addPlane({0, 0, -2}, {0, 0, 1}, Material::plain({9, 9, 9}));
    RenderOptions options;
    options.depthNoiseStdDev = 0.01;
    options.noiseSeed = 42;
    const SyntheticFrame a = scene.render(SyntheticCamera(), options);
    const SyntheticFrame b = scene.render(SyntheticCamera(), options);
    EXPECT_EQ(cv::norm(a.depth, b.depth, cv::NORM_INF), 0);
    cv::Scalar mean, stddev;
    cv::meanStdDev(a.depth, mean, stddev);
    EXPECT_NEAR(mean[0], 2.0, 1e-3);
    EXPECT_NEAR(stddev[0], 0.01, 5e-4);
    options.noiseSeed = 43;
    EXPECT_GT(cv::norm(scene.render(SyntheticCamera(), options).depth, a.depth, cv::NORM_INF), 0);
}

} // namespace

#include <testsupport/SyntheticSensor.h>

#include <ntk/camera/rgbd_calibration.h>

namespace {

// The calibration's colour pose is the sensor's colour camera, and a captured frame holds the
// rendered depth in sensor units.
TEST(SyntheticSensor, CalibrationAndCaptureAgreeWithTheRenderer)
{
    testsupport::SyntheticSensor sensor;
    Eigen::Isometry3d offset = Eigen::Isometry3d::Identity();
    offset.translate(Eigen::Vector3d(-0.025, 0.01, 0.0));
    offset.rotate(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()));
    sensor.depthToColor = offset;
    const auto calibration = sensor.makeCalibration();
    const testsupport::SyntheticCamera fromPose =
        testsupport::SyntheticCamera::fromPose(*calibration->rgb_pose, 640, 480);
    EXPECT_TRUE(fromPose.worldToCamera().isApprox(offset, 1e-6));

    const auto room = testsupport::SyntheticScene::texturedRoom();
    const testsupport::SyntheticCamera camera;
    const ntk::RGBDImage frame = sensor.capture(room, camera, calibration, 40);
    ASSERT_EQ(frame.rawDepth16bits().type(), CV_16UC1);
    const float rendered = room.render(camera).depth.at<float>(240, 320);
    EXPECT_NEAR(frame.rawDepth16bits().at<uint16_t>(240, 320) * 0.001, rendered, 0.0005 + 1e-6);
    EXPECT_EQ(frame.info().timestamp, 40);
    EXPECT_EQ(frame.rawRgb().size(), cv::Size(640, 480));
}

} // namespace
