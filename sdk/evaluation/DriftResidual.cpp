/*
 * Computes the drift residual as a chain of pose products on the scalar type T, so that automatic
 * differentiation can carry derivatives through it, and wraps it for the solver.
 */
#include "evaluation/AlignmentResiduals.h"

#include <ceres/autodiff_cost_function.h>

namespace bv {

template <typename T>
bool AlignedPosesDriftCost::operator()(const T* device0FromDevice1, T* residuals) const
{
    const Se3Pose<T> m0 = Se3Pose<T>::fromPose3f(device0AFromDevice0B);
    const Se3Pose<T> m1 = Se3Pose<T>::fromPose3f(device1AFromDevice1B);
    const Se3Pose<T> y = Se3Pose<T>::fromValues(device0FromDevice1);
    // Conjugating by y expresses device 1's motion in device 0's frame; if it then equals m0,
    // error is the identity and its logarithm zero.
    const Se3Pose<T> coupled = (y * m1) * y.inverse();
    const Se3Pose<T> error = m0 * coupled.inverse();
    error.log(residuals);
    return true;
}

ceres::CostFunction* AlignedPosesDriftCost::create(const Pose3f& device0AFromDevice0B,
                                                   const Pose3f& device1AFromDevice1B)
{
    return new ceres::AutoDiffCostFunction<AlignedPosesDriftCost, 6, 7>(
        new AlignedPosesDriftCost(device0AFromDevice0B, device1AFromDevice1B));
}

} // namespace bv
