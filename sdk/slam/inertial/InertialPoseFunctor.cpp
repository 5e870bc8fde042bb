/*
 * Turns one preintegrated IMU record into a Ceres residual on the rotation and position between
 * two frames, without a velocity at the second frame. makeCostFunction hands the functor to
 * automatic differentiation, which calls operator() with doubles for residuals and with jets for
 * derivatives. operator() builds the frame pair from both poses, fills the raw errors and whitens
 * them; evaluateResiduals runs the same operator on plain doubles.
 */
#include "slam/inertial/InertialFunctors.h"

#include "slam/inertial/InertialErrors.h"

#include <ceres/autodiff_cost_function.h>

#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace {

// pose i 7 + velocity i 3 + pose j 7 + gyroscope bias 3 + accelerometer bias 3 + gravity 3.
using InertialPoseJet = ceres::Jet<double, 26>;

} // namespace

InertialPoseFunctor::InertialPoseFunctor(std::shared_ptr<const ImuPreintegration> preintegration,
                                         double weight, bool weightedMode,
                                         const Se3Pose<double>& imuFromColor)
    : InertialFunctorMembers(std::move(preintegration), weight, weightedMode, imuFromColor)
{
}

std::shared_ptr<ceres::CostFunction>
InertialPoseFunctor::makeCostFunction(std::unique_ptr<InertialPoseFunctor> functor)
{
    if (!functor)
        throw std::invalid_argument("inertial pose cost function: no functor");
    // The sizes follow the parameter order of operator() and add up to 26, the width of
    // InertialPoseJet. Ceres takes ownership of the released functor and deletes it with the cost
    // function.
    return std::make_shared<
        ceres::AutoDiffCostFunction<InertialPoseFunctor, kResiduals, 7, 3, 7, 3, 3, 3>>(
        functor.release());
}

template <typename T>
bool InertialPoseFunctor::operator()(const T* poseI, const T* velocityI, const T* poseJ,
                                     const T* gyroBias, const T* accelBias, const T* gravity,
                                     T* residuals) const
{
    const ImuPreintegration& record = *preintegration;
    const inertial_errors::FramePair<T> pair =
        inertial_errors::framePair(imuFromColor, poseI, poseJ);
    T error[kResiduals];
    inertial_errors::rotationError(record, pair.relativeRotation, gyroBias,
                                   error + inertial_errors::kRotationRows);
    // nullptr takes the place of the end velocity; T is spelled out because nullptr gives nothing
    // to deduce it from.
    inertial_errors::translationErrors<T>(record, pair, velocityI, nullptr, gyroBias, accelBias,
                                          gravity, error + inertial_errors::kPositionRows);
    // The leading 6x6 block of the stored 9x9 matrix, as it is.
    const Matrix9Values& sqrtInformation =
        weightedMode ? record.sqrtInformation1 : record.sqrtInformation2;
    // The stride stays that of the full 9x9 matrix although only six rows are used, otherwise the
    // values after the first row or column would be read from the wrong place.
    inertial_errors::whiten<kResiduals>(sqrtInformation.data(), inertial_errors::kMatrix9Stride,
                                        weightedMode, weight, error, residuals);
    return true;
}

// The end velocity and the scale are ignored, so velocityJ may be null here.
Eigen::VectorXd InertialPoseFunctor::evaluateResiduals(
    const double* poseI, const double* velocityI, const double* poseJ,
    const double* /*velocityJ*/, double /*scale*/, const double* gyroBias,
    const double* accelBias, const double* gravity) const
{
    Eigen::VectorXd residuals(kResiduals);
    (*this)(poseI, velocityI, poseJ, gyroBias, accelBias, gravity, residuals.data());
    return residuals;
}

template bool InertialPoseFunctor::operator()<double>(const double*, const double*,
                                                      const double*, const double*,
                                                      const double*, const double*,
                                                      double*) const;
template bool InertialPoseFunctor::operator()<InertialPoseJet>(
    const InertialPoseJet*, const InertialPoseJet*, const InertialPoseJet*,
    const InertialPoseJet*, const InertialPoseJet*, const InertialPoseJet*,
    InertialPoseJet*) const;

} // namespace slam
} // namespace bv
