/*
 * Recovers camera positions from world-to-camera matrices and passes trajectory comparison on to
 * scenemath.
 */
#include "Trajectory.h"

#include <scenemath/TrajectoryError.h>

#include <Eigen/Dense>

namespace testsupport {

Eigen::Vector3d cameraCentre(const ntk::Pose3D& pose)
{
    const Eigen::Matrix4d t = Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
    // Solves R * c + t = 0 for c; the transpose serves as R's inverse.
    return -t.block<3, 3>(0, 0).transpose() * t.block<3, 1>(0, 3);
}

double absoluteTrajectoryError(const std::vector<Eigen::Vector3d>& estimated, const std::vector<Eigen::Vector3d>& truth)
{
    return scenemath::absoluteTrajectoryError(estimated, truth);
}

} // namespace testsupport
