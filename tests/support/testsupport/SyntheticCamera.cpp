/*
 * Converts between world points and pixels with depth for a pinhole camera, and builds a camera's
 * pose from a viewpoint. For non-zero depth, project and unproject undo each other, so their sign
 * flips of y and z must change together.
 */
#include "SyntheticCamera.h"

namespace testsupport {

SyntheticCamera::SyntheticCamera(const CameraIntrinsics& intrinsics,
                                 const Eigen::Isometry3d& worldToCamera)
    : m_intrinsics(intrinsics), m_worldToCamera(worldToCamera)
{
}

SyntheticCamera SyntheticCamera::lookAt(const CameraIntrinsics& intrinsics,
                                        const Eigen::Vector3d& eye, const Eigen::Vector3d& target,
                                        const Eigen::Vector3d& up)
{
    // Camera axes in world coordinates: z points backwards (away from the target).
    const Eigen::Vector3d z = (eye - target).normalized();
    // `up` must not be parallel to the line of sight, or this cross product vanishes. From eye (0,
    // 0, 2) to the origin with up +Y, the three axes come out as the world axes.
    const Eigen::Vector3d x = up.cross(z).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Isometry3d cameraToWorld = Eigen::Isometry3d::Identity();
    cameraToWorld.linear().col(0) = x;
    cameraToWorld.linear().col(1) = y;
    cameraToWorld.linear().col(2) = z;
    cameraToWorld.translation() = eye;
    return SyntheticCamera(intrinsics, cameraToWorld.inverse());
}

Eigen::Vector3d SyntheticCamera::pixelDirection(double u, double v) const
{
    return Eigen::Vector3d((u - m_intrinsics.cx) / m_intrinsics.fx,
                           -(v - m_intrinsics.cy) / m_intrinsics.fy, -1.0);
}

Eigen::Vector3d SyntheticCamera::project(const Eigen::Vector3d& world) const
{
    const Eigen::Vector3d p = m_worldToCamera * world;
    // Points behind the camera get a negative depth, and the divisions below need it non-zero.
    // With default intrinsics and an identity pose, (1, 0.5, -2) gives depth 2, u = 582 and v =
    // 108.25.
    const double depth = -p.z();
    return Eigen::Vector3d(m_intrinsics.cx + m_intrinsics.fx * p.x() / depth,
                           m_intrinsics.cy - m_intrinsics.fy * p.y() / depth, depth);
}

Eigen::Vector3d SyntheticCamera::unproject(double u, double v, double depth) const
{
    return m_worldToCamera.inverse() * (pixelDirection(u, v) * depth);
}

} // namespace testsupport
