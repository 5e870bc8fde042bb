#pragma once

// The models of the relative-pose fusion filter's 25-value unscented Kalman filter: the process
// model, which integrates the buffered IMU samples from the nominal time to a target time and
// returns, beside the propagated values, the camera's rotation and translation over that
// interval; the measurement model, which reads that relative motion out of the state; and the
// fix-up, which folds the attitude correction into the nominal state.
//
// State x: 0-2 attitude correction (Euler angles roll, pitch, yaw, applied on the left of the
// nominal attitude), 3-5 velocity (world), 6-8 gyroscope bias, 9-11 accelerometer bias, 12-14 a
// reserved block carried unchanged, 15-17 lever arm (IMU position relative to the camera, body
// frame), 18 gravity magnitude (gravity is (0, g, 0) in the world), 19-21 camera translation over
// the latest interval (in the frame of the attitude at its start), 22-24 camera rotation over the
// latest interval (Euler angles, relative to the attitude at its start).
// Noise sample w: 0-2 gyroscope noise, 3-5 gyroscope-bias walk, 6-8 accelerometer noise, 9-11
// accelerometer-bias walk, 12 gravity-magnitude walk.
//
// A sample's cached world term in this filter is R(q)·(a − accelBias); the driving acceleration is
// n_a − (w − (0, g, 0)). Units: seconds, rad/s, m/s², metres.

#include "base/estimation/SharedDecompositions.h"
#include "base/estimation/UnscentedKalmanFilter.h"
#include "base/geometry/Pose3.h"
#include "slam/fusion/ImuSample.h"

#include <Eigen/Core>

#include <cmath>
#include <vector>

namespace bv {

constexpr int kRelativeStateSize = 25;
constexpr int kRelativeNoiseSize = 13;
constexpr int kRelativeMeasurementSize = 6;
// Gravity magnitude of a new filter (m/s²).
constexpr double kRelativeInitialGravity = 9.81;
// Added to every diagonal entry of the covariance by each fix-up.
constexpr double kRelativeCovarianceInflation = 1e-10;

using RelativeFusionCore = UnscentedKalmanFilter<kRelativeStateSize, kRelativeNoiseSize>;
using RelativeState = Eigen::Matrix<double, kRelativeStateSize, 1>;
using RelativeCovariance = Eigen::Matrix<double, kRelativeStateSize, kRelativeStateSize>;
using RelativeNoise = Eigen::Matrix<double, kRelativeNoiseSize, 1>;
using RelativeMeasurement = Eigen::Matrix<double, kRelativeMeasurementSize, 1>;

// The nominal state of the relative-pose fusion filter.
struct RelativePoseState {
    double attitude[4] = {NAN, NAN, NAN, NAN}; // x, y, z, w: the body frame in the world
    double velocity[3] = {NAN, NAN, NAN};      // world
    double gyroBias[3] = {NAN, NAN, NAN};      // rad/s
    double accelBias[3] = {NAN, NAN, NAN};     // subtracted from the accelerometer reading
    double reservedBlock[3] = {NAN, NAN, NAN}; // state 12-14, no effect on the motion
    double leverArm[3] = {NAN, NAN, NAN};      // IMU position relative to the camera, body frame
    double gravityMagnitude = NAN;
    double time = NAN; // NaN while the filter has no time
    Pose3d referencePose = Pose3d::identity();

    // The state of a new filter: identity attitude, zero vectors, gravity 9.81, no time.
    static RelativePoseState initial();
};

// The covariance of a new (or reset) filter: diagonal variances 0.4363323129985824 (0-2), 0.25
// (3-5), 0.01 (6-17), 0.001 (18), 10 (19-24).
RelativeCovariance initialRelativeCovariance();

// The core state of a nominal record: corrections and relative motion zero.
RelativeState relativeStateFrom(const RelativePoseState& nominal);

// Moves state x with noise sample w from the nominal time to t1 over the samples (whose cached
// orientation and world term it rewrites). Without samples covering the interval (fewer than two,
// none after the nominal time, the first later than it, or, unless continuePastLast, t1 after the
// last) the rotation and acceleration are the noise alone.
RelativeState propagateRelativeState(const RelativeState& x, const RelativeNoise& w, double t1,
                                     std::vector<ImuSample>& samples, const RelativePoseState& nominal,
                                     bool continuePastLast);

// Advances W and the position accumulator a to time x over previous p and next s (either may be
// null, not both): with both, the rate at the step's mid-point and the world terms at both ends
// interpolated; with one, its values throughout.
void integrateRelativeSample(const ImuSample* p, const ImuSample* s, double x, const double gyroNoise[3],
                             const double accelNoise[3], RelativePoseState& W, double a[3]);

// Re-derives the cached orientation and world term of the samples from index k0 (may be −1) up to
// the first sample later than t1 from W's attitude at W.time and W's biases.
void refreshRelativeSampleOrientations(const RelativePoseState& W, std::vector<ImuSample>& samples, int k0,
                                       double t1, const double gyroNoise[3]);

// (rotation over the interval, translation over the interval): x[22..24], x[19..21].
RelativeMeasurement measureRelativePose(const RelativeState& x);

// Folds x[0..2] into the nominal attitude (on the left, renormalised), copies the values into the
// nominal record (its time untouched), zeroes x[0..2] and adds 1e-10 to every diagonal entry of P.
void applyRelativeCorrection(RelativeState& x, RelativeCovariance& P, RelativePoseState& nominal);

// The relative motion of x[19..24] as a pose: rotation of the Euler angles x[22..24], translation
// x[19..21].
Pose3d relativeIncrementOf(const RelativeState& x);

// The filter's time update and measurement update are compiled once, on their own
// (RelativeFusionFilterCore.cpp): the 25-value steps cost a translation unit about 18 s.
extern template class UnscentedKalmanFilter<kRelativeStateSize, kRelativeNoiseSize>;
extern template bool RelativeFusionCore::update<kRelativeMeasurementSize>(
    const RelativeFusionCore::MeasurementVector<kRelativeMeasurementSize>&,
    const RelativeFusionCore::MeasurementMatrix<kRelativeMeasurementSize>&,
    const RelativeFusionCore::MeasurementModel<kRelativeMeasurementSize>&, RelativeFusionCore::FixUp);

} // namespace bv
