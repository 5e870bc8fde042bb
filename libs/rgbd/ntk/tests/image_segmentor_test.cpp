// Image segmentors: the poses taken from the first frame, and the box test on depth pixels.

#include <ntk/camera/image_segmentor.h>

#include <ntk/camera/rgbd_image.h>

#include <testsupport/ProcessedFrames.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <Eigen/Geometry>

namespace {

using testsupport::planeFrame;

// 16 x 12 pixels; the plane at 1 m spans x in [-0.375, 0.375], y in [-0.275, 0.275], z = -1.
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

Eigen::Matrix4d matrixOf(const ntk::Pose3D& pose)
{
    const cv::Mat m = pose.cameraTransformMatDouble();
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            e(r, c) = m.at<double>(r, c);
    return e;
}

ntk::BoundingBox boxOf(const ntk::Box3f& box)
{
    ntk::BoundingBox b;
    b.box = box;
    return b;
}

TEST(ImageSegmentor, FirstFrameGivesTheReferenceAndSensorBasePoses)
{
    ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 1, 1));
    // The depth camera sits 10 cm to the right of the rig's base.
    frame.calibration()->depth_pose->applyTransformBefore(cv::Vec3f(-0.1f, 0, 0), cv::Vec3f(0, 0, 0));
    ntk::Pose3D pose = frame.info().depthPose();
    pose.applyTransformAfter(cv::Vec3f(0, 0, -2), cv::Vec3f(0, 0.3f, 0));

    ntk::ImageSegmentor segmentor;
    ASSERT_TRUE(segmentor.initializeFromFirstImage(frame, pose));
    EXPECT_TRUE(matrixOf(segmentor.referencePose()).isApprox(matrixOf(pose)));
    const Eigen::Matrix4d expected = matrixOf(pose) * matrixOf(*frame.calibration()->depth_pose).inverse();
    EXPECT_TRUE(matrixOf(segmentor.sensorBasePose()).isApprox(expected, 1e-6));

    ntk::RGBDImage untouched = frame;
    EXPECT_TRUE(segmentor.filterImage(untouched, pose));
    EXPECT_EQ(cv::countNonZero(untouched.depthMask()), 16 * 12);
}

TEST(ImageSegmentor, UncalibratedFirstFrameFails)
{
    ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 1, 1));
    ntk::Pose3D pose;
    pose.applyTransformBefore(cv::Vec3f(1, 2, 3), cv::Vec3f(0, 0, 0));
    frame.setCalibration(ntk::Ptr<ntk::RGBDCalibration>());
    for (ntk::ImageSegmentor* segmentor :
         {new ntk::ImageSegmentor(), static_cast<ntk::ImageSegmentor*>(new ntk::ImageSegmentorFromBoundingBox(
                                        boxOf(ntk::Box3f(-1, -1, -2, 2, 2, 2)), false))}) {
        EXPECT_FALSE(segmentor->initializeFromFirstImage(frame, pose));
        EXPECT_TRUE(matrixOf(segmentor->referencePose()).isApprox(matrixOf(pose)));
        EXPECT_TRUE(matrixOf(segmentor->sensorBasePose()).isApprox(matrixOf(pose)));
        delete segmentor;
    }
}

TEST(ImageSegmentorFromBoundingBox, ClearsTheMaskOfDepthPixelsOutsideTheBox)
{
    struct Case
    {
        const char* what;
        ntk::Box3f box;
        bool projectedExtent;
        int maskCount; // set mask pixels afterwards, the two pixels without depth included
    };
    const Case cases[] = {
        {"box around the plane", ntk::Box3f(-1, -1, -2, 2, 2, 2), false, 192},
        {"plane on the box's near face", ntk::Box3f(-1, -1, -3, 2, 2, 2), false, 192},
        {"plane just beyond the box", ntk::Box3f(-1, -1, -3, 2, 2, 1.99f), false, 2},
        {"right half (x >= 0)", ntk::Box3f(0, -1, -2, 2, 2, 2), false, 8 * 12 + 1},
        {"upper rows (y >= 0)", ntk::Box3f(-1, 0, -2, 2, 2, 2), false, 16 * 6 + 1},
        // The projected corners of a box reaching from near the camera to beyond the plane cover
        // the whole image: pixels pass on their depth alone.
        {"projected extent", ntk::Box3f(-0.2f, -5, -1.5f, 0.4f, 10, 1.4f), true, 192},
        {"projected extent, too near", ntk::Box3f(-0.2f, -5, -0.9f, 0.4f, 10, 0.8f), true, 2},
    };
    for (const Case& c : cases) {
        ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 1, 1));
        // Two pixels without depth keep their mask whatever the box.
        frame.depthRef().at<float>(0, 0) = 0.0f;
        frame.depthRef().at<float>(11, 15) = 0.0f;
        ntk::ImageSegmentorFromBoundingBox segmentor(boxOf(c.box), c.projectedExtent);
        EXPECT_TRUE(segmentor.filterImage(frame, frame.info().depthPose()));
        const cv::Mat& mask = frame.depthMask();
        EXPECT_EQ(mask.at<uchar>(0, 0), 255) << c.what;
        EXPECT_EQ(mask.at<uchar>(11, 15), 255) << c.what;
        EXPECT_EQ(cv::countNonZero(mask), c.maskCount) << c.what;
    }
}

TEST(ImageSegmentorFromBoundingBox, ReferencePoseFollowsEstimatedPoseOrGravity)
{
    const ntk::Box3f box(-1, -1, -3, 2, 2, 2);
    const ntk::Pose3D given = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 1, 1)).info().depthPose();

    // A frame that already has a pose starts from it.
    ntk::RGBDImage posed = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 1, 1));
    posed.infoRef().estimatedPose = given;
    posed.infoRef().estimatedPose.applyTransformBefore(cv::Vec3f(0.5f, 0, 0), cv::Vec3f(0, 0, 0));
    ntk::ImageSegmentorFromBoundingBox fromEstimate(boxOf(box), false);
    ASSERT_TRUE(fromEstimate.initializeFromFirstImage(posed, given));
    EXPECT_TRUE(matrixOf(fromEstimate.referencePose()).isApprox(matrixOf(posed.info().estimatedPose)));

    // A frame with motion data (gravity measured in the camera frame) is turned about the box
    // centre so that the world's up axis, seen from the camera, opposes the measured gravity.
    ntk::RGBDImage tilted = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 1, 1));
    const Eigen::Vector3d gravity = Eigen::Vector3d(0.3, -1.0, 0.2).normalized();
    tilted.infoRef().sensorMotion.timestamp = 1.0;
    for (int i = 0; i < 3; ++i)
        tilted.infoRef().sensorMotion.gravity[i] = gravity[i];
    ntk::ImageSegmentorFromBoundingBox fromGravity(boxOf(box), false);
    ASSERT_TRUE(fromGravity.initializeFromFirstImage(tilted, given));
    const Eigen::Matrix4d reference = matrixOf(fromGravity.referencePose());
    const Eigen::Vector3d worldUpInCamera = reference.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitY();
    EXPECT_TRUE(worldUpInCamera.isApprox(-gravity, 1e-5));
    const Eigen::Vector4d centre(0, 0, -2, 1);
    EXPECT_TRUE((reference * centre).isApprox(matrixOf(given) * centre, 1e-5));

    // Motion data without a gravity direction (an accelerometer that measured nothing) leaves the
    // given pose, and the box keeps the frame's points.
    for (const double g : {0.0, std::nan("")}) {
        ntk::RGBDImage still = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 1, 1));
        still.infoRef().sensorMotion.timestamp = 1.0;
        for (int i = 0; i < 3; ++i)
            still.infoRef().sensorMotion.gravity[i] = g;
        ntk::ImageSegmentorFromBoundingBox fromNothing(boxOf(ntk::Box3f(-5, -5, -3, 10, 10, 2.5f)), false);
        ASSERT_TRUE(fromNothing.initializeFromFirstImage(still, given)) << g;
        EXPECT_TRUE(matrixOf(fromNothing.referencePose()).allFinite()) << g;
        EXPECT_TRUE(fromNothing.filterImage(still, fromNothing.referencePose())) << g;
        EXPECT_EQ(cv::countNonZero(still.depthMask()), int(still.depth().total())) << g;
    }
}

} // namespace
