#pragma once

// One pre-integrated IMU interval: the rotation, velocity and position increments of the IMU from
// the start to the end of the interval, expressed in the IMU frame at the start, with their
// derivatives by the two sensor biases, two propagated covariances (one per noise set) and their
// square-root informations. Shared by pointer between the World, the window and the inertial
// factors. A record can also hold the samples and biases of an integration postponed until the
// window needs it (pending), and then be integrated late.
//
// Conventions: quaternions x, y, z, w (Hamilton product); matrices column-major; 9x9 matrices
// order their rows and columns rotation (radians), position (metres), velocity (m/s). Velocity
// and position increments hold the specific force only (gravity is not removed). NaN marks a
// value not computed yet. The field order is the one the map serialisation writes.

#include "base/geometry/Pose3.h"
#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"
#include "slam/records/ImuData.h"

#include <array>
#include <cstdint>

namespace bv {
namespace slam {

struct InertialState;

using Matrix3Values = std::array<double, 9>;  // 3x3, column-major
using Matrix9Values = std::array<double, 81>; // 9x9, column-major

struct ImuPreintegration {
    // ΔR: maps IMU coordinates at the end time into IMU coordinates at the start time.
    std::array<double, 4> deltaRotation;
    Vector3 deltaRotationVector = kNaNVector3; // Log(ΔR), axis times angle, radians
    Vector3 deltaVelocity = kNaNVector3;       // m/s, start IMU frame
    Vector3 deltaPosition = kNaNVector3;       // metres, start IMU frame
    Matrix9Values covariance1; // of the increments, from the first noise set
    Matrix9Values covariance2; // from the second noise set
    double startTime = kNaN;   // seconds
    double endTime = kNaN;
    uint8_t valid = 0; // set once the increments hold a successful integration
    // Derivatives of the rotation increment (as a rotation vector), of Δv and of Δp by the
    // gyroscope bias, and of Δv and Δp by the accelerometer bias.
    Matrix3Values jRotationGyroBias;
    Matrix3Values jVelocityGyroBias;
    Matrix3Values jPositionGyroBias;
    Matrix3Values jVelocityAccelBias;
    Matrix3Values jPositionAccelBias;
    // Inverse square roots (symmetric, shifted by 1e-8 × the largest eigenvalue) of the rotation
    // blocks and of the whole covariances.
    Matrix3Values rotationSqrtInformation1;
    Matrix3Values rotationSqrtInformation2;
    Matrix9Values sqrtInformation1;
    Matrix9Values sqrtInformation2;
    // The biases the samples were corrected with: the linearisation point of the Jacobians.
    Vector3 accelBias = kNaNVector3; // m/s²
    Vector3 gyroBias = kNaNVector3;  // rad/s
    IMUData pendingSamples;          // samples of an integration postponed until later
    ImuBiases pendingBiases;         // the biases to integrate them with
    // Set by the late integration of a pending record: true when it succeeded.
    uint8_t integratedLate = 0;

    // Every estimate NaN, valid false, no sample.
    ImuPreintegration();
    // The copies and the destructor are the member-wise ones, defined in ImuPreintegration.cpp
    // so that they compile there only.
    ImuPreintegration(const ImuPreintegration& other);
    ImuPreintegration& operator=(const ImuPreintegration& other);
    // Copies every value and takes over the two sample vectors, leaving the source's empty.
    ImuPreintegration(ImuPreintegration&& other) noexcept;
    ImuPreintegration& operator=(ImuPreintegration&& other) noexcept;
    ~ImuPreintegration();

    // Copies every field of other into this record, the sample vectors element by element.
    void assign(const ImuPreintegration& other);
    // Empties the two pending sample vectors and releases their storage.
    void clearSamples();
};

// The live frame's IMU record: the pre-integration from the frame where it starts, that frame's
// id (unset until one is chosen) and its world-from-body pose.
struct LiveImuRecord {
    ImuPreintegration preintegration;
    FrameId startFrame;
    Pose3d startPose;
};

// Results of preintegrateImu; callers read anything but Success as a failure.
enum ImuPreintegrationResult : int {
    kPreintegrationSuccess = 0,
    // Fewer than two gyroscope samples, or the gyroscope samples do not cover [t0, t1].
    kPreintegrationNotCovered = 1,
    // No accelerometer sample lies after t0.
    kPreintegrationNoSampleAfterStart = 2,
    // An integration step is longer than the longest allowed (0.1 s).
    kPreintegrationGapTooLong = 3,
};

// Integrates the IMU samples between t0 and t1 (seconds) into out by a midpoint scheme: the
// samples (index-aligned gyroscope and accelerometer lists) are corrected by the biases
// (gyroscope values 0-2, accelerometer 3-5; a NaN bias counts as zero) and give the increments,
// the bias Jacobians and, with computeCovariance, both covariances propagated with the noise
// settings of state and the four square-root informations. Returns an ImuPreintegrationResult.
// On failure valid stays false and the increments, rotation vector and biases of out keep their
// previous values; the times are NaN (results 1 and 2) or the requested interval (result 3).
// Throws std::out_of_range when the two sample lists are not index-aligned in the part it steps
// through. Reentrant; writes only out. Defined with the inertial code (slam/inertial).
int preintegrateImu(double t0, double t1, const IMUData& samples, const InertialState& state,
                    const ImuBiases& biases, bool computeCovariance, ImuPreintegration& out);

} // namespace slam
} // namespace bv
