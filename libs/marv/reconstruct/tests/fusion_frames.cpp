#include "fusion_frames.h"

#include <testsupport/SyntheticCamera.h>

#include <opencv2/core.hpp>

#include <cstring>

namespace fusiontest {

marv::VolumeCamera volumeCamera(const testsupport::SyntheticCamera& camera)
{
    const testsupport::CameraIntrinsics& k = camera.intrinsics();
    return marv::VolumeCamera::fromCameraToVolume(camera.cameraToWorld().matrix(), k.fx, k.fy, k.cx,
                                                  k.cy);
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
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0)
            return false;
    }
    return true;
}

} // namespace fusiontest
