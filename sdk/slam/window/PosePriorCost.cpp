/*
 * Evaluates the weighted log of the prior's inverse composed with the pose block, and wraps that
 * functor for Ceres, which runs it on Jets when it needs Jacobians.
 */
#include "slam/window/PosePriorCost.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/jet.h>

#include <cmath>

namespace bv {

namespace {
constexpr int kPriorResiduals = 6;
} // namespace

template <typename T>
bool PosePriorCost::operator()(const T* pose, T* residuals) const
{
    // Normalised as a double copy before the cast, so the division adds no derivative terms; a
    // zero quaternion would turn the residuals into NaN.
    Se3Pose<double> a = inversePrior_;
    const double n = std::sqrt(a.values[0] * a.values[0] + a.values[1] * a.values[1] +
                               a.values[2] * a.values[2] + a.values[3] * a.values[3]);
    for (int i = 0; i < 4; ++i)
        a.values[i] /= n;
    const Se3Pose<T> error = a.cast<T>() * Se3Pose<T>::fromValues(pose);
    T e[kPriorResiduals];
    error.log(e);
    for (int r = 0; r < kPriorResiduals; ++r) {
        T sum(0.0);
        for (int c = 0; c < kPriorResiduals; ++c)
            sum += weight_(r, c) * e[c];
        residuals[r] = sum;
    }
    return true;
}

std::shared_ptr<ceres::CostFunction>
PosePriorCost::create(const Se3Pose<double>& inversePrior,
                      const Eigen::Matrix<double, 6, 6>& weight)
{
    return std::make_shared<
        ceres::AutoDiffCostFunction<PosePriorCost, kPriorResiduals, Se3Pose<double>::kSize>>(
        new PosePriorCost(inversePrior, weight));
}

// The header only declares the template, so callers elsewhere that evaluate on plain doubles link
// against this instantiation.
template bool PosePriorCost::operator()<double>(const double*, double*) const;

} // namespace bv
