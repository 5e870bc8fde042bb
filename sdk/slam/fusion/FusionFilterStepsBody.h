/*
 * Runs the fusion filter's prediction and its three measurement updates by handing the models of
 * FusionModels.h to the unscented filter. The updates differ only in model and size and share
 * updateWithModel, which adds a fix-up bound to s. That fix-up folds the estimated corrections
 * into s and zeroes them in the state, so the next step starts from the corrected pose. Pose
 * offsets in z must therefore be taken against s as it stands after the preceding step.
 */
#pragma once

// The definitions of FusionFilterSteps, included only by the two files that instantiate it for
// one state size each.

#include "slam/fusion/FusionFilterSteps.h"

namespace bv {
namespace fusion_filter_steps {

// The measurement update of the filter with a diagonal noise and the fix-up on s; model is one
// of the models below.
template <int N, int K, typename Model>
bool updateWithModel(UnscentedKalmanFilter<N, kFusionNoiseSize>& filter, const Eigen::Matrix<double, K, 1>& z,
                     const Eigen::Matrix<double, K, 1>& noiseDiagonal, const Model& model, TrackerPoseState& s)
{
    using Filter = UnscentedKalmanFilter<N, kFusionNoiseSize>;
    const Eigen::Matrix<double, K, K> r = noiseDiagonal.asDiagonal();
    // The lambda borrows model, a temporary of the calling update method that lives until that
    // call returns, so the callable must not be kept beyond this update.
    const typename Filter::template MeasurementModel<K> measurement = [&model](const FusionState<N>& x) {
        return model.template operator()<N>(x);
    };
    return filter.template update<K>(z, r, measurement,
                                     makeFusionFixUp<N>(s, FusionFilterSteps<N>::kEstimatesExtrinsics));
}

// The measurement models for either state size.
struct PoseModel {
    template <int N>
    Eigen::Matrix<double, 7, 1> operator()(const FusionState<N>& x) const
    {
        return measurePose<N>(x);
    }
};

struct PoseAndVelocityModel {
    const double* qc; // the attitude before the prediction
    template <int N>
    Eigen::Matrix<double, 10, 1> operator()(const FusionState<N>& x) const
    {
        return measurePoseAndVelocity<N>(x, qc);
    }
};

struct VelocityModel {
    template <int N>
    Eigen::Matrix<double, 6, 1> operator()(const FusionState<N>& x) const
    {
        return measureVelocityAndGyroBias<N>(x);
    }
};

} // namespace fusion_filter_steps

template <int N>
bool FusionFilterSteps<N>::predict(Filter& filter, TrackerPoseState& s, double t1, std::vector<ImuSample>& samples,
                                   const ProcessNoise& q)
{
    // The process model copies time and pose from s when it is built, so the sigma points share
    // one reference although the fix-up rewrites s later. The N x N matrix is zero, which leaves q
    // as the only noise passed. s.time is not advanced to t1 here.
    return filter.predict(makeFusionProcessModel<N>(s, t1, samples, kEstimatesExtrinsics),
                          Filter::StateMatrix::Zero(), q, makeFusionFixUp<N>(s, kEstimatesExtrinsics));
}

template <int N>
bool FusionFilterSteps<N>::updatePose(Filter& filter, const Eigen::Matrix<double, 7, 1>& z,
                                      const Eigen::Matrix<double, 7, 1>& noiseDiagonal, TrackerPoseState& s)
{
    return fusion_filter_steps::updateWithModel<N, 7>(filter, z, noiseDiagonal, fusion_filter_steps::PoseModel{},
                                                      s);
}

template <int N>
bool FusionFilterSteps<N>::updatePoseAndVelocity(Filter& filter, const Eigen::Matrix<double, 10, 1>& z,
                                                 const Eigen::Matrix<double, 10, 1>& noiseDiagonal,
                                                 const double qc[4], TrackerPoseState& s)
{
    // qc is only borrowed, and the fix-up of predict rewrites s.attitude, so qc has to be a copy
    // taken before predict, not a pointer into s.
    return fusion_filter_steps::updateWithModel<N, 10>(filter, z, noiseDiagonal,
                                                       fusion_filter_steps::PoseAndVelocityModel{qc}, s);
}

template <int N>
bool FusionFilterSteps<N>::updateVelocity(Filter& filter, const Eigen::Matrix<double, 6, 1>& z,
                                          const Eigen::Matrix<double, 6, 1>& noiseDiagonal, TrackerPoseState& s)
{
    return fusion_filter_steps::updateWithModel<N, 6>(filter, z, noiseDiagonal,
                                                      fusion_filter_steps::VelocityModel{}, s);
}

} // namespace bv
