/*
 * Builds the back-end parameters and camera matrices for the fusion tests and compares images byte
 * by byte. Both parameter sets choose the CPU and 640x480 depth; they differ in how the volume is
 * placed, fixed to the world origin in one and to the first camera in the other.
 */
#include "fusion_frames.h"

#include <testsupport/SyntheticCamera.h>

#include <opencv2/core.hpp>

#include <cstring>

namespace fusiontest {

marv::VolumeCamera volumeCamera(const testsupport::SyntheticCamera& camera, double offset)
{
    const testsupport::CameraIntrinsics& k = camera.intrinsics();
    marv::VolumeCamera view;
    view.cameraToVolume = camera.cameraToWorld().matrix();
    // Only the translation moves, as the volume's axes stay parallel to the world's. This must
    // precede the inverse below, which is built from it.
    view.cameraToVolume.block<3, 1>(0, 3) += Eigen::Vector3d::Constant(offset);
    // Rigid inverse.
    const Eigen::Matrix3d rt = view.cameraToVolume.block<3, 3>(0, 0).transpose();
    view.volumeToCamera.setIdentity();
    view.volumeToCamera.block<3, 3>(0, 0) = rt;
    view.volumeToCamera.block<3, 1>(0, 3) = -rt * view.cameraToVolume.block<3, 1>(0, 3);
    Eigen::Matrix4d intrinsics = Eigen::Matrix4d::Identity();
    intrinsics(0, 0) = k.fx;
    intrinsics(1, 1) = k.fy;
    intrinsics(0, 2) = k.cx;
    intrinsics(1, 2) = k.cy;
    // The camera looks along -z with y up, while image rows grow downwards and depth is positive.
    // A point at (0, 0, -2) becomes (0, 0, 2) and projects to (2cx, 2cy, 2), which is (cx, cy)
    // after the division.
    const Eigen::Matrix4d flip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
    view.projection = intrinsics * flip * view.volumeToCamera;
    view.fx = k.fx;
    view.fy = k.fy;
    view.cx = k.cx;
    view.cy = k.cy;
    return view;
}

marv::KinectFusion::Params boxRoomParams(const ntk::Pose3D& firstPose)
{
    marv::KinectFusion::Params params;
    params.useCpu = true;
    params.depthRows = 480;
    params.depthCols = 640;
    params.volumeSizeInMeters = {2.56f, 2.56f, 2.56f};
    params.tsdfTruncDist = 0.03f;
    params.cameraPose = firstPose;
    params.volumePose = ntk::Pose3D();
    // Half of the 2.56 m side, so that world coordinates from -1.28 to 1.28 map to 0 to 2.56.
    params.volumePose.applyTransformAfter(cv::Vec3f(1.28f, 1.28f, 1.28f), cv::Vec3f(0, 0, 0));
    return params;
}

marv::KinectFusion::Params tumParams(const ntk::Pose3D& firstPose)
{
    const float size = 4.0f;
    marv::KinectFusion::Params params;
    params.useCpu = true;
    params.depthRows = 480;
    params.depthCols = 640;
    params.volumeSizeInMeters = {size, size, size};
    params.tsdfTruncDist = 0.04f;
    params.cameraPose = firstPose;
    // World to volume: into the first camera's frame, then the camera 2 m from the sides and 1 m
    // from the +z face (it looks along -z, into the cube): the cube spans 1 m behind to 3 m in
    // front of the first camera.
    params.volumePose = ntk::Pose3D();
    params.volumePose.setCameraTransform(firstPose);
    params.volumePose.applyTransformBefore(cv::Vec3f(size / 2, size / 2, 3.0f), cv::Vec3f(0, 0, 0));
    return params;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    for (int r = 0; r < a.rows; ++r) {
        // Row by row, because rows may be padded or belong to a larger image. Comparing bytes
        // makes identical NaNs equal, but 0.0 and -0.0 different.
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0)
            return false;
    }
    return true;
}

} // namespace fusiontest
