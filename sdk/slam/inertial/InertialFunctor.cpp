/*
 * Evaluates the nine-value inertial constraint between two frames, for Ceres with derivatives and
 * as plain doubles. Both routes run the same templated call operator, which takes the unweighted
 * error from the shared error terms and then whitens it with a square-root information matrix of
 * the record. The constructor of the shared members rejects a null record, so the operator
 * dereferences it without a test.
 */
#include "slam/inertial/InertialFunctors.h"

#include "slam/inertial/InertialErrors.h"

#include <ceres/autodiff_cost_function.h>

#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace {

// pose i 7 + velocity i 3 + pose j 7 + velocity j 3 + gyroscope bias 3 + accelerometer bias 3 +
// gravity 3.
using InertialJet = ceres::Jet<double, 29>;

} // namespace

InertialFunctorMembers::InertialFunctorMembers(
    std::shared_ptr<const ImuPreintegration> preintegration, double weight, bool weightedMode,
    const Se3Pose<double>& imuFromColor)
    : weightedMode(weightedMode),
      imuFromColor(imuFromColor),
      preintegration(std::move(preintegration)),
      weight(weight)
{
    // The parameter of the same name has been moved from by now and is null, so the test must go
    // through this-> to reach the member.
    if (!this->preintegration)
        throw std::invalid_argument("inertial functor: no pre-integration record");
}

InertialFunctor::InertialFunctor(std::shared_ptr<const ImuPreintegration> preintegration,
                                 double weight, bool weightedMode,
                                 const Se3Pose<double>& imuFromColor)
    : InertialFunctorMembers(std::move(preintegration), weight, weightedMode, imuFromColor)
{
}

std::shared_ptr<ceres::CostFunction>
InertialFunctor::makeCostFunction(std::unique_ptr<InertialFunctor> functor)
{
    if (!functor)
        throw std::invalid_argument("inertial cost function: no functor");
    // The sizes after kResiduals follow the argument order of operator(), and their sum, 29, is
    // the Jet size instantiated at the end. A changed block has to change in all three places. The
    // cost function takes over the released functor and deletes it.
    return std::make_shared<ceres::AutoDiffCostFunction<InertialFunctor, kResiduals, 7, 3, 7, 3,
                                                        3, 3, 3>>(functor.release());
}

template <typename T>
bool InertialFunctor::operator()(const T* poseI, const T* velocityI, const T* poseJ,
                                 const T* velocityJ, const T* gyroBias, const T* accelBias,
                                 const T* gravity, T* residuals) const
{
    const ImuPreintegration& record = *preintegration;
    T error[inertial_errors::kErrorSize];
    inertial_errors::fullError<T>(record, imuFromColor, poseI, velocityI, poseJ, velocityJ,
                                  nullptr, gyroBias, accelBias, gravity, error);
    // The mode picks the matrix and also decides whether the weight counts: with weight 2, a
    // whitened value of 0.5 from the first matrix becomes 1.0, while one from the second stays
    // 0.5.
    const Matrix9Values& sqrtInformation =
        weightedMode ? record.sqrtInformation1 : record.sqrtInformation2;
    inertial_errors::whiten<kResiduals>(sqrtInformation.data(), inertial_errors::kMatrix9Stride,
                                        weightedMode, weight, error, residuals);
    // Reports success even for NaN residuals; bad input shows only in the values.
    return true;
}

Eigen::VectorXd InertialFunctor::evaluateResiduals(const double* poseI, const double* velocityI,
                                                   const double* poseJ,
                                                   const double* velocityJ, double /*scale*/,
                                                   const double* gyroBias,
                                                   const double* accelBias,
                                                   const double* gravity) const
{
    // Sized first, because the operator writes nine values through the raw pointer.
    Eigen::VectorXd residuals(kResiduals);
    (*this)(poseI, velocityI, poseJ, velocityJ, gyroBias, accelBias, gravity, residuals.data());
    return residuals;
}

template bool InertialFunctor::operator()<double>(const double*, const double*, const double*,
                                                  const double*, const double*, const double*,
                                                  const double*, double*) const;
// The operator's body is visible only in this source file, so other scalar types or Jet sizes
// would not link.
template bool InertialFunctor::operator()<InertialJet>(const InertialJet*, const InertialJet*,
                                                       const InertialJet*, const InertialJet*,
                                                       const InertialJet*, const InertialJet*,
                                                       const InertialJet*, InertialJet*) const;

} // namespace slam
} // namespace bv
