#pragma once

// A pinhole depth camera placed in the coordinates of a TSDF volume: the matrices that the
// integration and the raycast read, taken once per frame from the two camera poses.

#include <Eigen/Core>

namespace ntk {
class Pose3D;
}

namespace marv {

// Camera coordinates follow the toolkit's convention: x to the right, y up, the camera looks
// along -z, so a point seen at depth d has z = -d. Image rows grow downwards. Volume coordinates
// are metres from the grid's corner.
struct VolumeCamera
{
    // Camera coordinates to volume coordinates (rigid); its translation is the camera centre.
    Eigen::Matrix4d cameraToVolume = Eigen::Matrix4d::Identity();
    // Volume coordinates to camera coordinates (the inverse of cameraToVolume).
    Eigen::Matrix4d volumeToCamera = Eigen::Matrix4d::Identity();
    // Volume point (x, y, z, 1) to (u·d, v·d, d, 1), u the column, v the row and d the depth:
    // K · diag(1, -1, -1, 1) · volumeToCamera.
    Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
    // Intrinsics in pixels.
    double fx = 1, fy = 1, cx = 0, cy = 0;

    // From the two poses the fusion hands over: `cameraToVolume` (camera transform maps camera
    // coordinates to the volume, with the depth camera's intrinsics) and `volumeToCamera`
    // (its inverse, whose projection maps volume points to image pixels).
    static VolumeCamera fromPoses(const ntk::Pose3D& cameraToVolume,
                                  const ntk::Pose3D& volumeToCamera);

    // Camera centre in volume coordinates.
    Eigen::Vector3d centre() const { return cameraToVolume.block<3, 1>(0, 3); }
};

} // namespace marv
