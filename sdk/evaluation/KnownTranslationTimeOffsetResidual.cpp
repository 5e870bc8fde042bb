/*
 * Ceres residual for one reference pose against a timed trajectory, solving for the world pose,
 * device rotation, time offset and scale while the device translation stays fixed.
 */
#include "evaluation/AlignmentResidualSteps.h"
#include "evaluation/AlignmentResiduals.h"

#include <ceres/autodiff_cost_function.h>

#include <cmath>

namespace bv {

template <typename T>
bool AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost::operator()(
    const T* world1FromWorld0, const T* device0FromDevice1Rotation, const T* time1FromTime0,
    const T* scaleWorld1FromWorld0, T* residuals) const
{
    using std::sqrt;
    // Dividing by the norm makes the residual independent of the quaternion's length, so (0, 0, 0,
    // 2) acts as (0, 0, 0, 1). The block must not be all zero.
    const T* q = device0FromDevice1Rotation;
    const T norm = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    Se3Pose<T> device0FromDevice1;
    for (int i = 0; i < 4; ++i)
        device0FromDevice1.values[i] = q[i] / norm;
    // Entered as constants without derivatives, so the solver cannot move the translation.
    for (int i = 0; i < 3; ++i)
        device0FromDevice1.values[Se3Pose<T>::kTranslation + i] = T(double(knownTranslation[i]));

    const T shiftedTime = T(time0) + time1FromTime0[0];
    Se3Pose<T> world1FromDevice1;
    // Returning false would tell Ceres that the evaluation failed; zeros with true let a sample
    // without a matching pose drop out instead.
    if (!alignment::lookUpSe3(trajectory1, shiftedTime, maxTimeGap, world1FromDevice1)) {
        alignment::setZero(residuals);
        return true;
    }
    const Se3Pose<T> world0FromDevice0 = Se3Pose<T>::fromPose3f(pose0);
    // The chain runs world 0, world 1, device 1, device 0. Multiplied by the measured
    // world-from-device pose below, it gives the identity for a perfect fit.
    Se3Pose<T> predicted = device0FromDevice1 * world1FromDevice1.inverse();
    predicted = predicted * Se3Pose<T>::fromValues(world1FromWorld0);
    alignment::divideTranslation(predicted, scaleWorld1FromWorld0[0]);
    alignment::writeResidual(predicted * world0FromDevice0, rotationOnly, translationOnly, residuals);
    return true;
}

ceres::CostFunction* AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost::create(
    const PoseTrajectory& trajectory1, const Pose3f& pose0, double time0,
    const float knownTranslation[3], double maxTimeGap, bool rotationOnly, bool translationOnly)
{
    using Functor = AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost;
    // Six residuals, then the block sizes in the parameter order of operator(): pose 7, rotation
    // 4, time offset 1, scale 1. The cost function owns the functor.
    return new ceres::AutoDiffCostFunction<Functor, 6, 7, 4, 1, 1>(new Functor(
        trajectory1, pose0, time0, knownTranslation, maxTimeGap, rotationOnly, translationOnly));
}

} // namespace bv
