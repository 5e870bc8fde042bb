/*
 * Fills a plain camera struct from two poses, so that its readers need no pose object.
 */
#include "volume_camera.h"

#include <ntk/geometry/pose_3d.h>

namespace marv {

VolumeCamera VolumeCamera::fromPoses(const ntk::Pose3D& cameraToVolume,
                                     const ntk::Pose3D& volumeToCamera)
{
    VolumeCamera camera;
    // The map only views the values, in Eigen's column-major order; the assignment copies them
    // while the temporary views still exist.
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
