/*
 * Checks the fusion parameters, the OpenCL stub and the pose conversions between world, camera and
 * volume coordinates, without running a fusion. The parameter tests build Params from a
 * ParameterSet that is empty or holds one key, and compare its fields with fixed values or a
 * default Params. The pose tests read transforms back as Eigen matrices and compare them with
 * matrix products worked out independently of the helper.
 */
#include <marv/reconstruct/kinect_fusion.h>
#include <marv/reconstruct/kinect_fusion_pose_helper.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/mesh/mesh.h>
#include <ntk/utils/parameter_set.h>

#include <QVector3D>

#include <Eigen/Core>
#include <Eigen/LU>

#include <gtest/gtest.h>

namespace {

using Params = marv::KinectFusion::Params;

Eigen::Matrix4d transformOf(const ntk::Pose3D& pose)
{
    // The map reads the pose's 16 doubles in column order and the return copies them, so the
    // result stays valid when the pose is a temporary, as with stub.currentPose() below.
    return Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
}

ntk::Pose3D poseWith(const cv::Vec3f& translation, const cv::Vec3f& angles)
{
    ntk::Pose3D pose;
    pose.setCameraParameters(525, 520, 319.5, 239.5);
    pose.applyTransformAfter(translation, angles);
    return pose;
}

} // namespace

TEST(FusionParams, EmptySetGivesTheDefaults)
{
    ntk::ParameterSet set;
    const Params p(set);
    EXPECT_FALSE(p.useCpu);
    EXPECT_FALSE(p.useOpenCL);
    EXPECT_EQ(p.depthRows, -1);
    EXPECT_EQ(p.depthCols, -1);
    EXPECT_EQ(p.maxDepthImageWidth, 640);
    EXPECT_EQ(p.volumeSizeInCells, 256);
    EXPECT_EQ(p.volumeSizeInMeters, (std::array<float, 3>{1, 1, 1}));
    EXPECT_FLOAT_EQ(p.tsdfTruncDist, 0.01f);
    EXPECT_FLOAT_EQ(p.icpMaxNeighborDistance, 0.02f);
    EXPECT_FLOAT_EQ(p.icpMaxNeighborAngle, 0.6981317f);
    EXPECT_FLOAT_EQ(p.icpMaxDepth, 3.0f);
    EXPECT_FLOAT_EQ(p.maxRotationDegrees, 20.0f);
    EXPECT_FLOAT_EQ(p.maxTranslation, 0.15f);
    EXPECT_FLOAT_EQ(p.maxRotationDegreesAfterFailures, 10.0f);
    EXPECT_FLOAT_EQ(p.maxTranslationAfterFailures, 0.15f);
    EXPECT_EQ(p.minImageDepthPoints, 1000);
    EXPECT_FLOAT_EQ(p.minCameraMovement, 0.0f);
    EXPECT_TRUE(p.realtime);
    EXPECT_TRUE(p.trackLossDetection);
    EXPECT_EQ(p.subsamplingFactor(), 1);
    // The volume is centred on the world origin.
    EXPECT_EQ(p.volumePose.cameraTranslation(), cv::Vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(p.volumePose.eulerAngles(), cv::Vec3f(0, 0, 0));
}

TEST(FusionParams, SubsamplingFactorIsAPowerOfTwo)
{
    // The width is set against the default maximum of 640. Just under twice that, 1279 still gives
    // 1; three times it, 1920, gives 4 because 3 is no power of two. Narrower images and the unset
    // -1 give 1.
    const std::pair<int, int> cases[] = {{640, 1}, {1280, 2}, {1279, 1}, {1920, 4},
                                         {2560, 4}, {320, 1},  {-1, 1}};
    for (const auto& [cols, factor] : cases) {
        Params p;
        p.depthCols = cols;
        EXPECT_EQ(p.subsamplingFactor(), factor) << cols;
    }
}

TEST(FusionParams, KeysPresentInTheSetOverrideOnlyTheirFields)
{
    struct Case
    {
        const char* key;
        QVariant value;
        std::function<bool(const Params&)> check;
    };
    // Values are converted from QVariant to the field's type: the string "128" becomes the integer
    // 128, and the double 0.03 narrows to exactly 0.03f. A key whose value cannot be converted
    // still overrides its field, so "big" yields zeros and not the default of 1 per side.
    const Case cases[] = {
        {"kinect_fusion_depth_rows", 960, [](const Params& p) { return p.depthRows == 960; }},
        {"kinect_fusion_volume_size_in_cells", "128",
         [](const Params& p) { return p.volumeSizeInCells == 128; }},
        {"kinect_fusion_tsdf_trunc_dist", 0.03, [](const Params& p) { return p.tsdfTruncDist == 0.03f; }},
        {"kinect_fusion_realtime", false, [](const Params& p) { return !p.realtime; }},
        {"kinect_fusion_track_loss_detection", false,
         [](const Params& p) { return !p.trackLossDetection; }},
        {"kinect_fusion_volume_size_in_meters", QVariant::fromValue(QVector3D(2, 3, 4)),
         [](const Params& p) { return p.volumeSizeInMeters == std::array<float, 3>{2, 3, 4}; }},
        // Not a three-component vector.
        {"kinect_fusion_volume_size_in_meters", QString("big"),
         [](const Params& p) { return p.volumeSizeInMeters == std::array<float, 3>{0, 0, 0}; }},
    };
    for (const Case& c : cases) {
        ntk::ParameterSet set;
        set.setParameter(c.key, c.value);
        const Params p(set);
        EXPECT_TRUE(c.check(p)) << c.key;
        // Everything else keeps its default.
        const Params defaults;
        // A compared field is skipped in the case that sets it; icpMaxDepth below needs no such
        // guard because no case sets it.
        if (QString(c.key) != "kinect_fusion_depth_rows") {
            EXPECT_EQ(p.depthRows, defaults.depthRows) << c.key;
        }
        if (QString(c.key) != "kinect_fusion_volume_size_in_cells") {
            EXPECT_EQ(p.volumeSizeInCells, defaults.volumeSizeInCells) << c.key;
        }
        if (QString(c.key) != "kinect_fusion_realtime") {
            EXPECT_TRUE(p.realtime) << c.key;
        }
        EXPECT_FLOAT_EQ(p.icpMaxDepth, defaults.icpMaxDepth) << c.key;
    }
}

TEST(FusionParams, OpenClStubDoesNothing)
{
    marv::KinectFusionOpenCL stub;
    stub.initialize(Params());
    EXPECT_FALSE(stub.isSupported(Params()));
    ntk::RGBDImage frame;
    frame.depthRef() = cv::Mat(480, 640, CV_32FC1, cv::Scalar(1.0f));
    EXPECT_FALSE(stub.addImage(frame, true));
    EXPECT_FALSE(stub.addImage(frame, false));
    ntk::Mesh mesh;
    // One known vertex goes in first, so that a computeMesh that cleared the mesh or appended to
    // it would be noticed.
    mesh.vertices = {cv::Point3f(1, 2, 3)};
    stub.computeMesh(mesh);
    ASSERT_EQ(mesh.vertices.size(), 1u);
    EXPECT_EQ(mesh.vertices[0], cv::Point3f(1, 2, 3));
    EXPECT_FALSE(stub.isTrackingLost());
    EXPECT_TRUE(transformOf(stub.currentPose()).isIdentity());
}

TEST(FusionPoseHelper, VolumeAndWorldPosesConvertBothWays)
{
    marv::KinectFusionPoseHelper helper;
    helper.initialCameraPose = poseWith({0.1f, -0.2f, 0.3f}, {0.2f, -0.1f, 0.3f});
    helper.volumePose.applyTransformAfter(cv::Vec3f(0.5f, 0.5f, 0.5f), cv::Vec3f(0, 0.4f, 0));
    helper.update();
    const Eigen::Matrix4d v = transformOf(helper.volumePose);
    // Flips the y and z axes. It is its own inverse, so the same matrix undoes the flip on the way
    // back.
    const Eigen::Matrix4d h = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();

    const ntk::Pose3D poses[] = {helper.initialCameraPose,
                                 poseWith({0.4f, 0.1f, -0.3f}, {-0.5f, 0.7f, 0.1f}),
                                 poseWith({0, 0, 0}, {0, 0, 0})};
    for (const ntk::Pose3D& p : poses) {
        const Eigen::Matrix4d pm = transformOf(p);
        const ntk::Pose3D volume = helper.toVolumePose(p);
        // Read from the right: flip the camera's axes, go from camera to world with the inverse of
        // pm, then from world to volume with v. The tolerance is relative.
        EXPECT_TRUE(transformOf(volume).isApprox(v * pm.inverse() * h, 1e-5));
        EXPECT_DOUBLE_EQ(volume.focalX(), p.focalX());
        EXPECT_DOUBLE_EQ(volume.imageCenterY(), p.imageCenterY());
        EXPECT_FALSE(volume.isOrthographic());

        const ntk::Pose3D back = helper.toWorldPose(volume);
        EXPECT_TRUE(transformOf(back).isApprox(pm, 1e-5));
        // The round trip restores the transform but not the intrinsics: the focal length of 525
        // set by poseWith is not carried back.
        EXPECT_DOUBLE_EQ(back.focalX(), 1.0); // default intrinsics

        // Neither this transform nor the next has the axis flip of toVolumePose, and the two are
        // inverses of each other.
        EXPECT_TRUE(transformOf(helper.cameraToVolume(p)).isApprox(v * pm.inverse(), 1e-5));
        EXPECT_TRUE(transformOf(helper.volumeToCamera(p)).isApprox(pm * v.inverse(), 1e-5));
        EXPECT_DOUBLE_EQ(helper.volumeToCamera(p).focalY(), p.focalY());
        // The expected matrix does not contain pm: the pose passed in must not affect the
        // transform.
        EXPECT_TRUE(transformOf(helper.volumeToWorld(p)).isApprox(v.inverse(), 1e-5));
    }
    EXPECT_TRUE(transformOf(helper.meshToWorld()).isApprox(v.inverse(), 1e-5));
}
