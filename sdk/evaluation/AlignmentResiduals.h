#pragma once

#include "base/geometry/Pose3.h"
#include "evaluation/PoseTrajectory.h"

// The residuals with which the trajectory alignment compares two recorded trajectories: trajectory
// 0 of poses world0FromDevice0 on clock 0 and trajectory 1 of poses world1FromDevice1 on clock 1.
// Names read target first: aFromB maps b coordinates into a. Pose blocks are Se3Pose values
// (quaternion x, y, z, w, then translation), moved by LocalParamSe3, the rotation block by
// LocalParamSo3 (slam/geometry/PoseIncrements.h). Each residual is six unweighted values; the
// functors never fail. `create` wraps a functor in its automatic-differentiation cost function,
// which owns it; the templated call operators are instantiated in their own source files.

namespace ceres {
class CostFunction;
}

namespace bv {

// Ties the motion of device 0 between two sample times a and b to that of device 1 through the
// device transform alone, so world offsets and drift before a do not enter. Block:
// device0FromDevice1 (7, translation in trajectory-0 units). With M0, M1 the two motions and Y the
// block, read as stored: C = (Y·M1)·Y⁻¹, E = M0·C⁻¹ and the residual is Se3Pose::log(E)
// (translational part, trajectory-0 units, then the rotation vector in radians).
struct AlignedPosesDriftCost {
    // device0AFromDevice0B = world0FromDevice0(a)⁻¹·world0FromDevice0(b); device1AFromDevice1B
    // likewise, its translation already in trajectory-0 length units.
    AlignedPosesDriftCost(const Pose3f& device0AFromDevice0B, const Pose3f& device1AFromDevice1B)
        : device0AFromDevice0B(device0AFromDevice0B), device1AFromDevice1B(device1AFromDevice1B)
    {
    }

    template <typename T>
    bool operator()(const T* device0FromDevice1, T* residuals) const;

    // ceres::AutoDiffCostFunction<AlignedPosesDriftCost, 6, 7>, owning the functor.
    static ceres::CostFunction* create(const Pose3f& device0AFromDevice0B,
                                       const Pose3f& device1AFromDevice1B);

    const Pose3f device0AFromDevice0B;
    const Pose3f device1AFromDevice1B;
};

// Compares one sample of trajectory 0 with trajectory 1 at the sample's time shifted by the clock
// offset. Blocks, in this order: world1FromWorld0 (7), device0FromDevice1 (7), time1FromTime0 (1,
// seconds: a clock-0 time plus it is the same instant on clock 1), scaleWorld1FromWorld0 (1).
// With B = trajectory 1 at τ = time0 + time1FromTime0 (poseAtTime, quaternion not normalised)
// and A = pose0: D = device0FromDevice1·B⁻¹·world1FromWorld0 with its translation divided by the
// scale, E = D·A, the identity at the truth. Residual: rotationOnly (tested first): (ω(E), 0);
// translationOnly: (0, t_E); otherwise Se3Pose::log(E), translational part in trajectory-0 units.
// No pose of trajectory 1 at τ (empty, outside its span, across a gap wider than maxTimeGap, NaN)
// gives six zeros and success, so the sample drops out of that evaluation.
struct AlignedPosesTimeOffsetCost {
    // trajectory1 is not copied: it must outlive the functor and stay unchanged while solving.
    // maxTimeGap in seconds, NaN for no limit.
    AlignedPosesTimeOffsetCost(const PoseTrajectory& trajectory1, const StampedPose& sample0,
                               double maxTimeGap, bool rotationOnly, bool translationOnly)
        : trajectory1(trajectory1), pose0(sample0.pose), time0(sample0.timestamp),
          maxTimeGap(maxTimeGap), rotationOnly(rotationOnly), translationOnly(translationOnly)
    {
    }

    template <typename T>
    bool operator()(const T* world1FromWorld0, const T* device0FromDevice1, const T* time1FromTime0,
                    const T* scaleWorld1FromWorld0, T* residuals) const;

    // ceres::AutoDiffCostFunction<AlignedPosesTimeOffsetCost, 6, 7, 7, 1, 1>, owning the functor.
    static ceres::CostFunction* create(const PoseTrajectory& trajectory1, const StampedPose& sample0,
                                       double maxTimeGap, bool rotationOnly, bool translationOnly);

    const PoseTrajectory& trajectory1;
    const Pose3f pose0;
    const double time0;
    const double maxTimeGap;
    const bool rotationOnly;
    const bool translationOnly;
};

// AlignedPosesTimeOffsetCost with the translation K of device0FromDevice1 known (world-1 length
// units) and only its rotation estimated. Blocks: world1FromWorld0 (7), the rotation of
// device0FromDevice1 (4, quaternion, used as q/|q|), time1FromTime0 (1), scaleWorld1FromWorld0
// (1). D = (q/|q|, K); Y = D·B⁻¹·world1FromWorld0 with its translation divided by the scale;
// E = Y·A; residual and missing poses as for AlignedPosesTimeOffsetCost.
struct AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost {
    AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost(
        const PoseTrajectory& trajectory1, const Pose3f& pose0, double time0,
        const float knownTranslation[3], double maxTimeGap, bool rotationOnly, bool translationOnly)
        : trajectory1(trajectory1), pose0(pose0), time0(time0),
          knownTranslation{knownTranslation[0], knownTranslation[1], knownTranslation[2]},
          maxTimeGap(maxTimeGap), rotationOnly(rotationOnly), translationOnly(translationOnly)
    {
    }

    template <typename T>
    bool operator()(const T* world1FromWorld0, const T* device0FromDevice1Rotation,
                    const T* time1FromTime0, const T* scaleWorld1FromWorld0, T* residuals) const;

    // ceres::AutoDiffCostFunction<..., 6, 7, 4, 1, 1>, owning the functor.
    static ceres::CostFunction* create(const PoseTrajectory& trajectory1, const Pose3f& pose0,
                                       double time0, const float knownTranslation[3],
                                       double maxTimeGap, bool rotationOnly, bool translationOnly);

    const PoseTrajectory& trajectory1;
    const Pose3f pose0;
    const double time0;
    const float knownTranslation[3];
    const double maxTimeGap;
    const bool rotationOnly;
    const bool translationOnly;
};

} // namespace bv
