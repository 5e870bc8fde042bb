// Conversions between the renderer's camera and the toolkit pose (kept apart so that the
// renderer itself needs only Eigen).

#include "SyntheticCamera.h"

#include <ntk/geometry/pose_3d.h>

#include <opencv2/core.hpp>

namespace testsupport {

// Copies the rotation and translation out of the first three rows of the pose's matrix. The image
// size has to come from the caller, as toPose() does not store it in the pose.
SyntheticCamera SyntheticCamera::fromPose(const ntk::Pose3D& pose, int width, int height)
{
    CameraIntrinsics k;
    k.fx = pose.focalX();
    k.fy = pose.focalY();
    k.cx = pose.imageCenterX();
    k.cy = pose.imageCenterY();
    k.width = width;
    k.height = height;
    // The at<double> reads below do not convert, so the matrix must hold 64-bit values.
    const cv::Mat t = pose.cameraTransformMatDouble();
    Eigen::Isometry3d worldToCamera = Eigen::Isometry3d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            worldToCamera.linear()(r, c) = t.at<double>(r, c);
        worldToCamera.translation()[r] = t.at<double>(r, 3);
    }
    return SyntheticCamera(k, worldToCamera);
}

ntk::Pose3D SyntheticCamera::toPose() const
{
    ntk::Pose3D pose;
    pose.setCameraParameters(m_intrinsics.fx, m_intrinsics.fy, m_intrinsics.cx, m_intrinsics.cy, false);
    cv::Mat rotation(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation.at<double>(r, c) = m_worldToCamera.linear()(r, c);
    const Eigen::Vector3d t = m_worldToCamera.translation();
    // The pose is newly made, so this one transform becomes its whole world-to-camera mapping. The
    // translation passes through float, so a round trip keeps only about seven digits of it.
    pose.applyTransformAfter(cv::Vec3f(float(t.x()), float(t.y()), float(t.z())), rotation);
    return pose;
}

} // namespace testsupport
