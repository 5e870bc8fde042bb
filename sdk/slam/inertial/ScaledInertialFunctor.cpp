/*
 * Turns one preintegrated IMU interval between poses i and j into a Ceres cost whose unknowns also
 * include a scale, both biases and gravity. makeCostFunction wraps a heap-allocated functor for
 * automatic differentiation, while evaluateResiduals runs the same call operator on plain doubles,
 * so both paths share one definition of the residuals. The call operator first forms the raw error
 * and then whitens it with the record's square-root information.
 */
#include "slam/inertial/InertialFunctors.h"

#include "slam/inertial/InertialErrors.h"

#include <ceres/autodiff_cost_function.h>

#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace {

// pose i 7 + velocity i 3 + pose j 7 + velocity j 3 + scale 1 + gyroscope bias 3 +
// accelerometer bias 3 + gravity 3.
using ScaledInertialJet = ceres::Jet<double, 30>;

} // namespace

ScaledInertialFunctor::ScaledInertialFunctor(
    std::shared_ptr<const ImuPreintegration> preintegration, double weight, bool weightedMode,
    const Se3Pose<double>& imuFromColor)
    : InertialFunctorMembers(std::move(preintegration), weight, weightedMode, imuFromColor)
{
}

std::shared_ptr<ceres::CostFunction>
ScaledInertialFunctor::makeCostFunction(std::unique_ptr<ScaledInertialFunctor> functor)
{
    // Fails at construction rather than at the first evaluation, when the cost function would
    // dereference the functor.
    if (!functor)
        throw std::invalid_argument("scaled inertial cost function: no functor");
    // release() hands the functor to the cost function, which deletes it. The residual count comes
    // first, then the block sizes in the order of the call operator's arguments.
    return std::make_shared<ceres::AutoDiffCostFunction<ScaledInertialFunctor, kResiduals, 7, 3,
                                                        7, 3, 1, 3, 3, 3>>(functor.release());
}

template <typename T>
bool ScaledInertialFunctor::operator()(const T* poseI, const T* velocityI, const T* poseJ,
                                       const T* velocityJ, const T* scale, const T* gyroBias,
                                       const T* accelBias, const T* gravity, T* residuals) const
{
    const ImuPreintegration& record = *preintegration;
    // Held in T rather than double, so that with jets the derivatives pass through the whitening
    // as well.
    T error[inertial_errors::kErrorSize];
    inertial_errors::fullError<T>(record, imuFromColor, poseI, velocityI, poseJ, velocityJ, scale,
                                  gyroBias, accelBias, gravity, error);
    // Always the weighted form, whatever weightedMode says.
    inertial_errors::whiten<kResiduals>(record.sqrtInformation1.data(),
                                        inertial_errors::kMatrix9Stride, true, weight, error,
                                        residuals);
    return true;
}

Eigen::VectorXd ScaledInertialFunctor::evaluateResiduals(
    const double* poseI, const double* velocityI, const double* poseJ, const double* velocityJ,
    double scale, const double* gyroBias, const double* accelBias, const double* gravity) const
{
    // The scale arrives by value, so its address serves as the one-element block the call operator
    // expects.
    Eigen::VectorXd residuals(kResiduals);
    (*this)(poseI, velocityI, poseJ, velocityJ, &scale, gyroBias, accelBias, gravity,
            residuals.data());
    return residuals;
}

template bool ScaledInertialFunctor::operator()<double>(const double*, const double*,
                                                        const double*, const double*,
                                                        const double*, const double*,
                                                        const double*, const double*,
                                                        double*) const;
// Ceres derives the jet width from the sum of the block sizes, so ScaledInertialJet must change
// together with the sizes in makeCostFunction.
template bool ScaledInertialFunctor::operator()<ScaledInertialJet>(
    const ScaledInertialJet*, const ScaledInertialJet*, const ScaledInertialJet*,
    const ScaledInertialJet*, const ScaledInertialJet*, const ScaledInertialJet*,
    const ScaledInertialJet*, const ScaledInertialJet*, ScaledInertialJet*) const;

} // namespace slam
} // namespace bv
