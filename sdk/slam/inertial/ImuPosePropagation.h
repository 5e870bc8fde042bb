#pragma once

// Strapdown propagation of a pose and velocity through raw IMU samples for the sparse tracker's
// prediction of the live frame, with stationary detection: where the device lies still, position
// integration stops, the velocity drift since the previous still sample is taken back out of the
// position, the velocity is zeroed, the attitude is pulled towards gravity and a working copy of
// the gyroscope bias adapts to the measured rate. The returned pose follows the integrated motion
// step by step and is pulled a little towards the integrated absolute pose at each step.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameParts.h"
#include "slam/records/ImuData.h"

#include <vector>

namespace bv {
namespace slam {

// Thresholds of the stationary test (the accelerometer ones in m/s², the gyroscope ones in rad/s).
constexpr double kStationaryAccelMagnitude = 0.25; // | |a|·g − g | of the sample and the smoothed
constexpr double kStationaryAccelChange = 0.18;    // change to the previous and to the smoothed
constexpr double kStationaryGyroRate = 0.152;      // |ω| of the sample and the smoothed rate
constexpr double kStationaryGyroChange = 0.12;     // change to the previous and to the smoothed
// Weight of a new sample in the smoothed rate and acceleration.
constexpr double kStationarySmoothing = 0.4;

// Constants of the propagation.
constexpr double kPropagationVelocityDamping = 0.992; // per moving step
constexpr double kPropagationAttitudePull = 0.05;     // of the tilt angle, per still sample
constexpr double kPropagationBiasAdaptation = 0.02;   // of the measured rate, per still sample
constexpr double kPropagationOutputBlend = 0.015;     // towards the integrated pose, per step

// One flag per sample (the gyroscope list's length): set where the device is still. A forward
// pass, then a backward pass that overwrites it (each pass's first sample is not written, so only
// the last sample keeps its forward value), each with a smoothed rate and acceleration started
// from its first sample. Only indices present in both sample lists are tested.
void markStationarySamples(const IMUData& samples, std::vector<bool>& flags);

// Propagates (startPose, startVelocity) at t0 to t1 (seconds, on the samples' corrected clock)
// through the index-aligned samples; biases gives the gyroscope bias (rad/s), the accelerometer
// bias (m/s²), a NaN bias counting as zero, and the world gravity vector (m/s²). t1 ≤ t0 gives
// back the start. False, outputs untouched, with fewer than two gyroscope samples, an
// accelerometer list shorter than the gyroscope list, t0 before the first sample or t1 after the
// last one. The working gyroscope bias lives only inside the call.
bool propagatePoseWithImu(double t1, const IMUData& samples, const ImuBiases& biases, double t0,
                          const Pose3d& startPose, const Vector3& startVelocity, Pose3d& outPose,
                          Vector3& outVelocity);

} // namespace slam
} // namespace bv
