#pragma once

// The models that the IMU fusion filter hands its unscented Kalman filter: the process model that
// moves one sigma point across an interval by integrating the buffered IMU samples, the fix-up
// that folds the estimated corrections into the nominal record after every step, and the three
// measurement models (6, 7 and 10 values). Each exists for the 18-value state (fixed
// camera-to-IMU extrinsics) and the 24-value state that also estimates them.
//
// State x: 0-2 attitude correction (Euler angles, applied on the left of the nominal attitude),
// 3-5 gyroscope bias, 6-8 translation correction, 9-11 linear velocity (world), 12-14 gravity
// (world), 15-17 accelerometer bias; N = 24 adds 18-20 IMU translation and 21-23 IMU rotation
// (Euler angles). Noise sample w: 0-2 gyroscope noise, 3-5 gyroscope-bias walk, 6-8 accelerometer
// noise, 9-11 gravity walk, 12-14 accelerometer-bias walk.

#include "base/estimation/SharedDecompositions.h"
#include "base/estimation/UnscentedKalmanFilter.h"
#include "slam/fusion/ImuSample.h"
#include "tracking/inertial/TrackerPoseState.h"

#include <Eigen/Core>

#include <array>
#include <functional>
#include <vector>

namespace bv {

// Sizes of the fusion filter's states and process noise.
constexpr int kFusionStateSize = 18;
constexpr int kFusionStateSizeWithExtrinsics = 24;
constexpr int kFusionNoiseSize = 15;

using FusionFilter18 = UnscentedKalmanFilter<kFusionStateSize, kFusionNoiseSize>;
using FusionFilter24 = UnscentedKalmanFilter<kFusionStateSizeWithExtrinsics, kFusionNoiseSize>;

template <int N>
using FusionState = Eigen::Matrix<double, N, 1>;
using FusionNoise = Eigen::Matrix<double, kFusionNoiseSize, 1>;

// What a propagation leaves besides the state: the rate and acceleration at its end, and whether
// to integrate the acceleration at all.
struct FusionNonState {
    double angularVelocity[3] = {NAN, NAN, NAN};
    double linearAcceleration[3] = {NAN, NAN, NAN};
    bool integrateAcceleration = true;
};

// Moves state x with noise sample w from t0 to t1 over the sample buffer: the nominal pose is
// quaternion(x[0..2]) ⊗ qRef and x[6..8] + tRef. The samples the interval covers get their cached
// orientations rewritten. An interval the buffer does not cover is integrated with a synthetic
// sample whose rate and acceleration are the noise alone. NaN in the result is reported on the
// output streams ("isnan1", "isnan2") and passed on.
template <int N>
FusionState<N> propagateFusionState(const FusionState<N>& x, const FusionNoise& w, double t0, double t1,
                                    const double qRef[4], std::vector<ImuSample>& samples,
                                    bool estimateExtrinsics, const double tRef[3],
                                    FusionNonState* nonState = nullptr);

// Folds the corrections of x into the nominal record (attitude on the left, renormalised;
// translation added), copies the values and four covariance blocks of P into it, and resets the
// corrections x[0..2] and x[6..8] to zero. P is only read.
template <int N>
void applyFusionCorrection(FusionState<N>& x, const Eigen::Matrix<double, N, N>& P, TrackerPoseState& record,
                           bool estimateExtrinsics);

// (velocity, gyroscope bias).
template <int N>
Eigen::Matrix<double, 6, 1> measureVelocityAndGyroBias(const FusionState<N>& x);
// (attitude correction, translation correction, gravity magnitude).
template <int N>
Eigen::Matrix<double, 7, 1> measurePose(const FusionState<N>& x);
// The pose measurement followed by the velocity in the frame of qc: R(inverse(qc))·x[9..11].
template <int N>
Eigen::Matrix<double, 10, 1> measurePoseAndVelocity(const FusionState<N>& x, const double qc[4]);

// The filter's callables. The process model copies t0, t1 and the reference pose from the nominal
// record and points at the sample buffer; the fix-up points at the nominal record. Both must not
// outlive what they point at.
template <int N>
typename UnscentedKalmanFilter<N, kFusionNoiseSize>::ProcessModel
makeFusionProcessModel(const TrackerPoseState& nominal, double t1, std::vector<ImuSample>& samples,
                       bool estimateExtrinsics)
{
    const double t0 = nominal.time;
    const std::array<double, 4> qRef = {nominal.attitude[0], nominal.attitude[1], nominal.attitude[2],
                                        nominal.attitude[3]};
    const std::array<double, 3> tRef = {nominal.translation[0], nominal.translation[1], nominal.translation[2]};
    std::vector<ImuSample>* buffer = &samples;
    return [=](const FusionState<N>& x, const FusionNoise& w) {
        return propagateFusionState<N>(x, w, t0, t1, qRef.data(), *buffer, estimateExtrinsics, tRef.data());
    };
}

template <int N>
typename UnscentedKalmanFilter<N, kFusionNoiseSize>::FixUp makeFusionFixUp(TrackerPoseState& nominal,
                                                                          bool estimateExtrinsics)
{
    TrackerPoseState* record = &nominal;
    return [=](FusionState<N>& x, Eigen::Matrix<double, N, N>& P) {
        applyFusionCorrection<N>(x, P, *record, estimateExtrinsics);
    };
}

extern template FusionState<18> propagateFusionState<18>(const FusionState<18>&, const FusionNoise&, double, double,
                                                         const double*, std::vector<ImuSample>&, bool,
                                                         const double*, FusionNonState*);
extern template FusionState<24> propagateFusionState<24>(const FusionState<24>&, const FusionNoise&, double, double,
                                                         const double*, std::vector<ImuSample>&, bool,
                                                         const double*, FusionNonState*);
extern template void applyFusionCorrection<18>(FusionState<18>&, const Eigen::Matrix<double, 18, 18>&,
                                               TrackerPoseState&, bool);
extern template void applyFusionCorrection<24>(FusionState<24>&, const Eigen::Matrix<double, 24, 24>&,
                                               TrackerPoseState&, bool);
extern template Eigen::Matrix<double, 6, 1> measureVelocityAndGyroBias<18>(const FusionState<18>&);
extern template Eigen::Matrix<double, 6, 1> measureVelocityAndGyroBias<24>(const FusionState<24>&);
extern template Eigen::Matrix<double, 7, 1> measurePose<18>(const FusionState<18>&);
extern template Eigen::Matrix<double, 7, 1> measurePose<24>(const FusionState<24>&);
extern template Eigen::Matrix<double, 10, 1> measurePoseAndVelocity<18>(const FusionState<18>&, const double*);
extern template Eigen::Matrix<double, 10, 1> measurePoseAndVelocity<24>(const FusionState<24>&, const double*);

// The filter's steps for both state sizes and the three measurement sizes are compiled once, with
// the fusion filter's steps of each size (FusionFilterSteps18.cpp, FusionFilterSteps24.cpp).
extern template class UnscentedKalmanFilter<kFusionStateSize, kFusionNoiseSize>;
extern template class UnscentedKalmanFilter<kFusionStateSizeWithExtrinsics, kFusionNoiseSize>;
extern template bool FusionFilter18::update<6>(const FusionFilter18::MeasurementVector<6>&,
                                               const FusionFilter18::MeasurementMatrix<6>&,
                                               const FusionFilter18::MeasurementModel<6>&, FusionFilter18::FixUp);
extern template bool FusionFilter18::update<7>(const FusionFilter18::MeasurementVector<7>&,
                                               const FusionFilter18::MeasurementMatrix<7>&,
                                               const FusionFilter18::MeasurementModel<7>&, FusionFilter18::FixUp);
extern template bool FusionFilter18::update<10>(const FusionFilter18::MeasurementVector<10>&,
                                                const FusionFilter18::MeasurementMatrix<10>&,
                                                const FusionFilter18::MeasurementModel<10>&, FusionFilter18::FixUp);
extern template bool FusionFilter24::update<6>(const FusionFilter24::MeasurementVector<6>&,
                                               const FusionFilter24::MeasurementMatrix<6>&,
                                               const FusionFilter24::MeasurementModel<6>&, FusionFilter24::FixUp);
extern template bool FusionFilter24::update<7>(const FusionFilter24::MeasurementVector<7>&,
                                               const FusionFilter24::MeasurementMatrix<7>&,
                                               const FusionFilter24::MeasurementModel<7>&, FusionFilter24::FixUp);
extern template bool FusionFilter24::update<10>(const FusionFilter24::MeasurementVector<10>&,
                                                const FusionFilter24::MeasurementMatrix<10>&,
                                                const FusionFilter24::MeasurementModel<10>&, FusionFilter24::FixUp);

} // namespace bv
