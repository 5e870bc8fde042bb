// Frame-to-frame tracking from image features: on rendered views of a textured room the estimated
// motion between frames matches the true one.

#include <marv/color/incremental_pose_estimator_from_rgb_features.h>

#include <testsupport/ProcessedFrames.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <memory>

namespace {

using testsupport::SyntheticCamera;
using testsupport::SyntheticScene;
using testsupport::SyntheticSensor;

// The sensor and calibration are static so that all frames of both tests share a single
// calibration object.
ntk::RGBDImage processedFrame(const SyntheticScene& scene, const SyntheticCamera& camera, int timestamp)
{
    static const SyntheticSensor sensor;
    static const ntk::Ptr<ntk::RGBDCalibration> calibration = sensor.makeCalibration();
    return testsupport::renderProcessedFrame(scene, camera, sensor, calibration, timestamp);
}

SyntheticCamera cameraAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target)
{
    return SyntheticCamera::lookAt(testsupport::CameraIntrinsics::vga(), eye, target);
}

// World-to-camera transform of a toolkit pose.
Eigen::Isometry3d transformOf(const ntk::Pose3D& pose)
{
    // Only the upper three rows are copied; the last row keeps the identity's 0, 0, 0, 1, which
    // makes the result a proper rigid transform.
    const cv::Mat m = pose.cameraTransformMatDouble();
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            t.matrix()(r, c) = m.at<double>(r, c);
    return t;
}

TEST(RgbFeatureTracking, FollowsSmallMotionsOfATexturedScene)
{
    const SyntheticScene scene = testsupport::featureRichScene();
    const Eigen::Vector3d target(0.0, -0.8, -1.2);
    // The eye moves by about 0.046 and then 0.059, and the third camera also shifts its target, so
    // rotation is tested along with translation.
    const SyntheticCamera cameras[] = {
        cameraAt({0.0, 0.2, 1.0}, target),
        cameraAt({0.04, 0.21, 0.98}, target),
        cameraAt({0.09, 0.2, 0.95}, target + Eigen::Vector3d(0.05, 0, 0)),
    };

    ntk::FeatureSettings settings;
    ntk::IncrementalPoseEstimatorFromRgbFeatures estimator(settings, false);
    EXPECT_TRUE(estimator.settings().onlyFeaturesWithDepth);
    // No features exist until a frame has been estimated.
    EXPECT_FALSE(estimator.currentFeatures());

    // The estimator's world is the first camera placed at the calibration's depth pose (identity).
    const Eigen::Isometry3d firstToWorld = cameras[0].cameraToWorld();
    // For each frame the image is set first and the pose estimated second, in recording order,
    // since every later frame is placed relative to what came before.
    for (int i = 0; i < 3; ++i) {
        estimator.setCurrentImage(processedFrame(scene, cameras[i], 33 * i));
        ASSERT_TRUE(estimator.estimateCurrentPose()) << "frame " << i;
        ASSERT_TRUE(estimator.currentFeatures());
        EXPECT_GT(estimator.currentFeatures()->size(), 100u);

        // Maps first-camera coordinates to camera i, the same convention as the estimator's pose;
        // for frame 0 it is the identity.
        const Eigen::Isometry3d truth = cameras[i].worldToCamera() * firstToWorld;
        const Eigen::Isometry3d estimated = transformOf(estimator.currentPose());
        // This is the identity when the estimate is exact. Being measured against the first
        // camera, it includes any drift gathered over the earlier frames.
        const Eigen::Isometry3d error = truth.inverse() * estimated;
        EXPECT_LT(error.translation().norm(), 0.01) << "frame " << i;
        // The angle of the residual rotation about whatever axis it has, limited to half a degree
        // in radians.
        EXPECT_LT(Eigen::AngleAxisd(error.linear()).angle(), 0.5 * M_PI / 180.0) << "frame " << i;
    }

    // A clone keeps the pose but starts matching afresh: its next frame is a new reference.
    std::unique_ptr<ntk::IncrementalPoseEstimatorFromRgbFeatures> clone(estimator.clone());
    EXPECT_FALSE(clone->currentFeatures());
    EXPECT_TRUE(transformOf(clone->currentPose()).isApprox(transformOf(estimator.currentPose())));
}

TEST(RgbFeatureTracking, RefusesFramesItCannotPlace)
{
    const SyntheticScene scene = testsupport::featureRichScene();
    ntk::IncrementalPoseEstimatorFromRgbFeatures estimator(ntk::FeatureSettings(), false);

    ntk::RGBDImage uncalibrated = processedFrame(scene, cameraAt({0, 0.2, 1.0}, {0, -0.8, -1.2}), 0);
    // With a null calibration the estimate has to fail, and the same estimator must still accept
    // the calibrated frame that follows.
    uncalibrated.setCalibration(ntk::Ptr<ntk::RGBDCalibration>());
    estimator.setCurrentImage(uncalibrated);
    EXPECT_FALSE(estimator.estimateCurrentPose());

    // A featureless view after a textured one: no match, the pose stays where it was.
    estimator.setCurrentImage(processedFrame(scene, cameraAt({0, 0.2, 1.0}, {0, -0.8, -1.2}), 0));
    ASSERT_TRUE(estimator.estimateCurrentPose());
    const Eigen::Isometry3d before = transformOf(estimator.currentPose());
    ntk::RGBDImage blank = processedFrame(scene, cameraAt({0, 0.2, 1.0}, {0, -0.8, -1.2}), 33);
    // Only the colours are flattened to grey; depth, calibration and viewpoint match the previous
    // frame, so the refusal can come only from the lack of image features.
    blank.rgbRef().setTo(cv::Scalar(128, 128, 128));
    estimator.setCurrentImage(blank);
    EXPECT_FALSE(estimator.estimateCurrentPose());
    // The failed estimate must not disturb the pose found for the textured frame.
    EXPECT_TRUE(transformOf(estimator.currentPose()).isApprox(before));
}

} // namespace
