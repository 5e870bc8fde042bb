#pragma once

// IMU pre-integration: the samples between two instants become one motion increment with its
// bias Jacobians and, on request, two propagated covariances with their square-root informations
// (preintegrateImu, declared with its record in slam/records/ImuPreintegration.h). A pending
// record, whose integration the World postponed, is integrated late by the window.
//
// The scheme steps from accelerometer sample to sample, interpolates the two samples around each
// step linearly at the step's middle and rotates the specific force by the rotation at that
// middle (a midpoint scheme). Every matrix is fixed-size; nothing is allocated per sample.

#include "slam/records/ImuPreintegration.h"

#include <Eigen/Core>

namespace bv {
namespace slam {

// The longest integration step, seconds: a longer gap between samples fails the integration.
constexpr double kPreintegrationMaxStep = 0.1;
// Standard gravity, m/s²: accelerometer readings (in g) become the specific force
// −kStandardGravity · reading − accelerometer bias.
constexpr double kPreintegrationGravity = 9.81;
// Added to the diagonal of both covariances at the end of an integration.
constexpr double kPreintegrationCovarianceFloor = 1e-10;

// Fills the four square-root information blocks of record from its covariances: the inverse
// square roots of both 9x9 covariances and of their 3x3 rotation blocks. A NaN result (an
// indefinite or NaN covariance) is stored as it is.
void computePreintegrationSqrtInformation(ImuPreintegration& record);

// The late integration of a pending record: integrates its pending samples over its start and
// end times with its pending biases and covariances into the record itself, then releases the
// samples, sets the pending biases to NaN and sets integratedLate to whether the integration
// succeeded, which it returns. A record that is already valid is left as it is and gets
// integratedLate false (and the result true).
bool integratePendingPreintegration(ImuPreintegration& record, const InertialState& state);

// Eigen views of the record's column-major matrices.
inline Eigen::Map<Eigen::Matrix<double, 9, 9>> asMatrix(Matrix9Values& values)
{
    return Eigen::Map<Eigen::Matrix<double, 9, 9>>(values.data());
}
inline Eigen::Map<const Eigen::Matrix<double, 9, 9>> asMatrix(const Matrix9Values& values)
{
    return Eigen::Map<const Eigen::Matrix<double, 9, 9>>(values.data());
}
inline Eigen::Map<Eigen::Matrix3d> asMatrix(Matrix3Values& values)
{
    return Eigen::Map<Eigen::Matrix3d>(values.data());
}
inline Eigen::Map<const Eigen::Matrix3d> asMatrix(const Matrix3Values& values)
{
    return Eigen::Map<const Eigen::Matrix3d>(values.data());
}

} // namespace slam
} // namespace bv
