#pragma once

// The IMU fusion filter's unscented steps for one state size: the time update over the buffered
// IMU samples and the three measurement updates (pose, pose and velocity, velocity and gyroscope
// bias). Each size is compiled once, in its own file (FusionFilterSteps18.cpp and
// FusionFilterSteps24.cpp, beside the unity batches): the fixed-size filter code of one size is
// most of the fusion filter's compile time, and the two sizes compile in parallel.
//
// N = 18 is the state with fixed camera-to-IMU extrinsics, N = 24 the one that estimates them.
// The nominal record s is the one the step's fix-up folds the corrections into; a step that
// returns false has left filter and record as they were.

#include "slam/fusion/FusionModels.h"

#include <Eigen/Core>

#include <vector>

namespace bv {

template <int N>
struct FusionFilterSteps {
    using Filter = UnscentedKalmanFilter<N, kFusionNoiseSize>;
    using ProcessNoise = Eigen::Matrix<double, kFusionNoiseSize, kFusionNoiseSize>;
    // Whether this state size carries the camera-to-IMU extrinsics.
    static constexpr bool kEstimatesExtrinsics = N == kFusionStateSizeWithExtrinsics;

    // The time update from s.time to t1 over the sample buffer with process noise q (no
    // additive noise).
    static bool predict(Filter& filter, TrackerPoseState& s, double t1, std::vector<ImuSample>& samples,
                        const ProcessNoise& q);

    // The measurement updates with a diagonal noise (variances): measurePose,
    // measurePoseAndVelocity with the attitude qc before the prediction, and
    // measureVelocityAndGyroBias.
    static bool updatePose(Filter& filter, const Eigen::Matrix<double, 7, 1>& z,
                           const Eigen::Matrix<double, 7, 1>& noiseDiagonal, TrackerPoseState& s);
    static bool updatePoseAndVelocity(Filter& filter, const Eigen::Matrix<double, 10, 1>& z,
                                      const Eigen::Matrix<double, 10, 1>& noiseDiagonal, const double qc[4],
                                      TrackerPoseState& s);
    static bool updateVelocity(Filter& filter, const Eigen::Matrix<double, 6, 1>& z,
                               const Eigen::Matrix<double, 6, 1>& noiseDiagonal, TrackerPoseState& s);
};

extern template struct FusionFilterSteps<kFusionStateSize>;
extern template struct FusionFilterSteps<kFusionStateSizeWithExtrinsics>;

} // namespace bv
