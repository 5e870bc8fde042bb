#pragma once

// Cameras and poses shared by the line-segment tests.
#include "base/geometry/Pose3.h"
#include "base/geometry/Rotations.h"
#include "slam/geometry/PoseConversions.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace linescene {

constexpr float kFocal = 500.0f;
constexpr float kCentreU = 320.0f;
constexpr float kCentreV = 240.0f;

inline KV::Intrinsics camera()
{
    return KV::Intrinsics(640, 480, kFocal, kFocal, kCentreU, kCentreV, 0, 0, 0, 0, 0);
}

// Camera from landmark: rotation by the rotation vector, then the translation.
inline Pose3d pose(const Eigen::Vector3d& rotationVector, const Eigen::Vector3d& translation)
{
    const double angle = rotationVector.norm();
    const Eigen::Matrix3d r =
        angle == 0.0 ? Eigen::Matrix3d::Identity()
                     : Eigen::AngleAxisd(angle, rotationVector / angle).toRotationMatrix();
    BVMatrix3<double> m;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            m(row, c) = r(row, c);
    return Pose3d::fromRotationAndTranslation(m, {translation.x(), translation.y(),
                                                  translation.z()});
}

// The pinhole projection of a landmark point through a pose.
inline Eigen::Vector2d project(const Pose3d& cameraFromLandmark, const Eigen::Vector3d& x)
{
    const BVVector3<double> c = cameraFromLandmark * BVVector3<double>{x.x(), x.y(), x.z()};
    return {kFocal * c.x / c.z + kCentreU, kFocal * c.y / c.z + kCentreV};
}

} // namespace linescene
