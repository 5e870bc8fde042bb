#pragma once

#include "evaluation/PoseTrajectory.h"
#include "slam/geometry/PoseLogarithm.h"
#include "slam/geometry/Se3Pose.h"

#include <Eigen/Core>

// Steps the time-offset residuals share: trajectory 1 looked up as an Se3Pose and the six values
// written from the error transform.

namespace bv {
namespace alignment {

// Trajectory 1 at `time` as an Se3Pose: the quaternion of the looked-up rotation block
// (quaternionFromRotationMatrix, not normalised) and its translation. False when it has no pose.
template <typename T>
bool lookUpSe3(const PoseTrajectory& trajectory, const T& time, double maxGap, Se3Pose<T>& pose)
{
    Eigen::Matrix<T, 4, 4> m;
    if (!poseAtTime(trajectory, time, maxGap, m))
        return false;
    quaternionFromRotationMatrix(Eigen::Matrix<T, 3, 3>(m.template topLeftCorner<3, 3>()),
                                 pose.values);
    for (int i = 0; i < 3; ++i)
        pose.values[Se3Pose<T>::kTranslation + i] = m(i, 3);
    return true;
}

template <typename T>
void setZero(T* residuals)
{
    for (int i = 0; i < 6; ++i)
        residuals[i] = T(0.0);
}

// rotationOnly (tested first): (ω(E), 0, 0, 0); translationOnly: (0, 0, 0, t_E); otherwise
// Se3Pose::log(E).
template <typename T>
void writeResidual(const Se3Pose<T>& error, bool rotationOnly, bool translationOnly, T* residuals)
{
    if (rotationOnly) {
        T theta;
        quaternionLogAndAngle(error.values, residuals, theta);
        for (int i = 3; i < 6; ++i)
            residuals[i] = T(0.0);
    } else if (translationOnly) {
        for (int i = 0; i < 3; ++i) {
            residuals[i] = T(0.0);
            residuals[3 + i] = error.values[Se3Pose<T>::kTranslation + i];
        }
    } else {
        error.log(residuals);
    }
}

// Divides the translation of `pose` by the scale, its quaternion unchanged.
template <typename T>
void divideTranslation(Se3Pose<T>& pose, const T& scale)
{
    for (int i = 0; i < 3; ++i)
        pose.values[Se3Pose<T>::kTranslation + i] = pose.values[Se3Pose<T>::kTranslation + i] / scale;
}

} // namespace alignment
} // namespace bv
