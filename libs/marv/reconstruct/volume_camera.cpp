#include "volume_camera.h"

#include <ntk/geometry/pose_3d.h>

namespace marv {

VolumeCamera VolumeCamera::fromCameraToVolume(const Eigen::Matrix4d& cameraToVolume, double fx,
                                              double fy, double cx, double cy)
{
    VolumeCamera camera;
    camera.cameraToVolume = cameraToVolume;
    // Rigid inverse.
    const Eigen::Matrix3d rt = cameraToVolume.block<3, 3>(0, 0).transpose();
    camera.volumeToCamera.setIdentity();
    camera.volumeToCamera.block<3, 3>(0, 0) = rt;
    camera.volumeToCamera.block<3, 1>(0, 3) = -rt * cameraToVolume.block<3, 1>(0, 3);
    Eigen::Matrix4d k = Eigen::Matrix4d::Identity();
    k(0, 0) = fx;
    k(1, 1) = fy;
    k(0, 2) = cx;
    k(1, 2) = cy;
    const Eigen::Matrix4d flip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
    camera.projection = k * flip * camera.volumeToCamera;
    camera.fx = fx;
    camera.fy = fy;
    camera.cx = cx;
    camera.cy = cy;
    return camera;
}

VolumeCamera VolumeCamera::fromPoses(const ntk::Pose3D& cameraToVolume,
                                     const ntk::Pose3D& volumeToCamera)
{
    VolumeCamera camera;
    camera.cameraToVolume = Eigen::Map<const Eigen::Matrix4d>(
        cameraToVolume.matrixViews().cameraTransform);
    const ntk::Pose3D::MatrixViews views = volumeToCamera.matrixViews();
    camera.volumeToCamera = Eigen::Map<const Eigen::Matrix4d>(views.cameraTransform);
    camera.projection = Eigen::Map<const Eigen::Matrix4d>(views.projection);
    camera.fx = cameraToVolume.focalX();
    camera.fy = cameraToVolume.focalY();
    camera.cx = cameraToVolume.imageCenterX();
    camera.cy = cameraToVolume.imageCenterY();
    return camera;
}

} // namespace marv
