#pragma once

// Pinhole camera of the synthetic renderer, in the toolkit's camera conventions: the pose maps
// world to camera coordinates, the camera frame has x right, y up and looks along -z; image
// column u grows to the right, row v downwards, and depth d = -z_camera (metres, positive in
// front). Pixel (u, v) sees the camera-frame direction ((u - cx) / fx, -(v - cy) / fy, -1).

#include <Eigen/Geometry>

namespace ntk {
class Pose3D;
}

namespace testsupport {

// Intrinsics in pixels and the image size.
struct CameraIntrinsics
{
    double fx = 525.0;
    double fy = 525.0;
    double cx = 319.5;
    double cy = 239.5;
    int width = 640;
    int height = 480;

    // A 640x480 structured-light sensor (fx = fy = 525, centre (319.5, 239.5)).
    static CameraIntrinsics vga() { return CameraIntrinsics(); }
};

class SyntheticCamera
{
public:
    explicit SyntheticCamera(const CameraIntrinsics& intrinsics = CameraIntrinsics(),
                             const Eigen::Isometry3d& worldToCamera = Eigen::Isometry3d::Identity());

    // A camera at `eye` looking at `target`, with `up` (world) projecting upwards in the image.
    static SyntheticCamera lookAt(const CameraIntrinsics& intrinsics, const Eigen::Vector3d& eye,
                                  const Eigen::Vector3d& target,
                                  const Eigen::Vector3d& up = Eigen::Vector3d::UnitY());

    // The camera of a toolkit pose (its transform and intrinsics) with an image size.
    static SyntheticCamera fromPose(const ntk::Pose3D& pose, int width, int height);
    // The toolkit pose of this camera (transform and intrinsics, has_camera_params set).
    ntk::Pose3D toPose() const;

    const CameraIntrinsics& intrinsics() const { return m_intrinsics; }
    const Eigen::Isometry3d& worldToCamera() const { return m_worldToCamera; }
    Eigen::Isometry3d cameraToWorld() const { return m_worldToCamera.inverse(); }
    void setWorldToCamera(const Eigen::Isometry3d& worldToCamera) { m_worldToCamera = worldToCamera; }

    // Camera-frame direction of pixel (u, v), with z = -1 (so the ray parameter is the depth).
    Eigen::Vector3d pixelDirection(double u, double v) const;
    // (u, v, depth) of a world point.
    Eigen::Vector3d project(const Eigen::Vector3d& world) const;
    // World point of pixel (u, v) at `depth` metres.
    Eigen::Vector3d unproject(double u, double v, double depth) const;

private:
    CameraIntrinsics m_intrinsics;
    Eigen::Isometry3d m_worldToCamera;
};

} // namespace testsupport
