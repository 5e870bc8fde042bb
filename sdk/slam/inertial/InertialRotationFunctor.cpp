/*
 * Constrains the relative rotation of two frames and the gyroscope bias with one preintegrated IMU
 * record, leaving velocities, accelerometer bias and gravity out. Ceres reaches operator() through
 * the cost function made by makeCostFunction, while evaluateResiduals calls it directly with
 * doubles. Both routes share the one calculation: frame pair, rotation error, then whitening with
 * the matrix that weightedMode selects.
 */
#include "slam/inertial/InertialFunctors.h"

#include "slam/inertial/InertialErrors.h"

#include <ceres/autodiff_cost_function.h>

#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace {

// pose i 7 + pose j 7 + gyroscope bias 3.
using InertialRotationJet = ceres::Jet<double, 17>;
// evaluateResiduals reports the rotation residuals in a 9-value vector, the rest zero.
constexpr int kRotationReportedRows = 9;

} // namespace

InertialRotationFunctor::InertialRotationFunctor(
    std::shared_ptr<const ImuPreintegration> preintegration, double weight, bool weightedMode,
    const Se3Pose<double>& imuFromColor)
    : InertialFunctorMembers(std::move(preintegration), weight, weightedMode, imuFromColor)
{
}

std::shared_ptr<ceres::CostFunction>
InertialRotationFunctor::makeCostFunction(std::unique_ptr<InertialRotationFunctor> functor)
{
    // Stops a null functor here, before release() could pass it on to a cost function that would
    // only fail when evaluated.
    if (!functor)
        throw std::invalid_argument("inertial rotation cost function: no functor");
    return std::make_shared<ceres::AutoDiffCostFunction<InertialRotationFunctor, kResiduals, 7,
                                                        7, 3>>(functor.release());
}

template <typename T>
bool InertialRotationFunctor::operator()(const T* poseI, const T* poseJ, const T* gyroBias,
                                         T* residuals) const
{
    const ImuPreintegration& record = *preintegration;
    const inertial_errors::FramePair<T> pair =
        inertial_errors::framePair(imuFromColor, poseI, poseJ);
    T error[kResiduals];
    // The rotation error is written from row 0, and of the frame pair only relativeRotation is
    // used.
    inertial_errors::rotationError(record, pair.relativeRotation, gyroBias, error);
    // The inverse square root of the covariance's rotation block, not the top-left block of the
    // 9x9 square-root information.
    const Matrix3Values& sqrtInformation =
        weightedMode ? record.rotationSqrtInformation1 : record.rotationSqrtInformation2;
    // The matrix is a stored 3x3, so the stride differs from the one used with the 9x9
    // information.
    inertial_errors::whiten<kResiduals>(sqrtInformation.data(), inertial_errors::kMatrix3Stride,
                                        weightedMode, weight, error, residuals);
    return true;
}

Eigen::VectorXd InertialRotationFunctor::evaluateResiduals(
    const double* poseI, const double* /*velocityI*/, const double* poseJ,
    const double* /*velocityJ*/, double /*scale*/, const double* gyroBias,
    const double* /*accelBias*/, const double* /*gravity*/) const
{
    // The vector is longer than what operator() writes, so it must start at zero; otherwise the
    // remaining rows would hold uninitialised values.
    Eigen::VectorXd residuals = Eigen::VectorXd::Zero(kRotationReportedRows);
    (*this)(poseI, poseJ, gyroBias, residuals.data());
    return residuals;
}

template bool InertialRotationFunctor::operator()<double>(const double*, const double*,
                                                          const double*, double*) const;
template bool InertialRotationFunctor::operator()<InertialRotationJet>(
    const InertialRotationJet*, const InertialRotationJet*, const InertialRotationJet*,
    InertialRotationJet*) const;

} // namespace slam
} // namespace bv
