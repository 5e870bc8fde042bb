/*
 * Measures how one pose of trajectory 0 disagrees with trajectory 1 under a candidate world
 * transform, device transform, clock offset and scale. Each evaluation looks trajectory 1 up at
 * the offset time, chains the transforms into a predicted inverse of the stored pose and
 * multiplies the two, so a perfect fit leaves the identity. Ceres differentiates the six resulting
 * residuals automatically.
 */
#include "evaluation/AlignmentResidualSteps.h"
#include "evaluation/AlignmentResiduals.h"

#include <ceres/autodiff_cost_function.h>

namespace bv {

template <typename T>
bool AlignedPosesTimeOffsetCost::operator()(const T* world1FromWorld0, const T* device0FromDevice1,
                                            const T* time1FromTime0, const T* scaleWorld1FromWorld0,
                                            T* residuals) const
{
    const T shiftedTime = T(time0) + time1FromTime0[0];
    Se3Pose<T> world1FromDevice1;
    // A sample without a counterpart yields zero residuals and still returns true, because false
    // would tell Ceres that the evaluation failed.
    if (!alignment::lookUpSe3(trajectory1, shiftedTime, maxTimeGap, world1FromDevice1)) {
        alignment::setZero(residuals);
        return true;
    }
    const Se3Pose<T> world0FromDevice0 = Se3Pose<T>::fromPose3f(pose0);
    // device0FromWorld0 as trajectory 1 and the blocks predict it.
    Se3Pose<T> predicted = Se3Pose<T>::fromValues(device0FromDevice1);
    predicted *= world1FromDevice1.inverse();
    predicted = predicted * Se3Pose<T>::fromValues(world1FromWorld0);
    // The division comes before pose0 is applied, so that pose0's own translation is not rescaled.
    alignment::divideTranslation(predicted, scaleWorld1FromWorld0[0]);
    alignment::writeResidual(predicted * world0FromDevice0, rotationOnly, translationOnly, residuals);
    return true;
}

// On doubles also for numeric differentiation (the benchmark sets it beside the automatic one).
template bool AlignedPosesTimeOffsetCost::operator()<double>(const double*, const double*,
                                                             const double*, const double*,
                                                             double*) const;

ceres::CostFunction* AlignedPosesTimeOffsetCost::create(const PoseTrajectory& trajectory1,
                                                        const StampedPose& sample0,
                                                        double maxTimeGap, bool rotationOnly,
                                                        bool translationOnly)
{
    // The sizes follow operator()'s arguments: 6 residuals, then blocks of 7, 7, 1 and 1.
    return new ceres::AutoDiffCostFunction<AlignedPosesTimeOffsetCost, 6, 7, 7, 1, 1>(
        new AlignedPosesTimeOffsetCost(trajectory1, sample0, maxTimeGap, rotationOnly,
                                       translationOnly));
}

} // namespace bv
