/*
 * Implements the mathematics evaluated at the filter's sigma points, with the pose held as a
 * correction to a nominal record. Propagation rebuilds a full record from state, noise and
 * reference pose, integrates it over the IMU samples and expresses the result against the same
 * reference. The fix-up then moves the corrections into the record and zeroes them, which makes
 * that record the next reference. When extrinsics are estimated, the state describes the camera
 * while integration runs at the IMU, so propagation converts on entry and back on exit.
 */
#include "slam/fusion/FusionModels.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"

#include <iostream>

namespace bv {
namespace {

// The array order is x, y, z, w throughout, so index 3 is the scalar part.
void fusionQuaternionOfEuler(double a, double b, double c, double out[4])
{
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{a, b, c});
    out[0] = q.x;
    out[1] = q.y;
    out[2] = q.z;
    out[3] = q.w;
}

BVVector3<double> fusionEulerOf(const double q[4])
{
    return eulerAnglesFromQuaternion(BVVector4<double>{q[0], q[1], q[2], q[3]});
}

// The Euler angles of a ⊗ inverse(b): the correction that takes b to a.
BVVector3<double> fusionEulerOfDifference(const double a[4], const double b[4])
{
    // This undoes the composition used on entry to the propagation: correction ⊗ b gives a again,
    // so a state that is not moved comes back with the same attitude correction.
    double inverse[4], difference[4];
    quaternionInverse3d(b, inverse);
    quaternionProduct3d(a, inverse, difference);
    return fusionEulerOf(difference);
}

// Reports a NaN in the propagated record: the input state on standard output, the record on
// standard error. Nothing else reacts.
template <int N>
void reportFusionNaN(const FusionState<N>& x, const TrackerPoseState& c, const char* label)
{
    if (std::isnan(c.gyroBias[0]) || std::isnan(c.translation[0]) || std::isnan(c.attitude[3])) {
        std::cout << std::endl << x << std::endl;
        c.dump(label);
    }
}

} // namespace

template <int N>
FusionState<N> propagateFusionState(const FusionState<N>& x, const FusionNoise& w, double t0, double t1,
                                    const double qRef[4], std::vector<ImuSample>& samples,
                                    bool estimateExtrinsics, const double tRef[3], FusionNonState* nonState)
{
    static_assert(N == kFusionStateSize || N == kFusionStateSizeWithExtrinsics, "18 or 24 values");
    TrackerPoseState c;
    c.time = t0;
    double correction[4];
    fusionQuaternionOfEuler(x(0), x(1), x(2), correction);
    quaternionProduct3d(correction, qRef, c.attitude);
    for (int i = 0; i < 3; ++i) {
        // The walk noise of the biases and of gravity is added once and is not scaled by t1 - t0,
        // so its variance must already stand for the whole interval. The gyroscope and
        // accelerometer noise goes to the integration instead.
        c.gyroBias[i] = x(3 + i) + w(3 + i);
        c.translation[i] = x(6 + i) + tRef[i];
        c.linearVelocity[i] = x(9 + i);
        c.gravity[i] = x(12 + i) + w(9 + i);
        c.accelBias[i] = x(15 + i) + w(12 + i);
    }
    // Entries 18 to 23 exist only in the larger state; the compile-time test keeps these accesses
    // out of the 18-value version, where estimateExtrinsics has no effect.
    if constexpr (N == kFusionStateSizeWithExtrinsics) {
        if (estimateExtrinsics) {
            // From the camera to the IMU: moved by the lever arm, then turned.
            for (int i = 0; i < 3; ++i) {
                c.imuTranslation[i] = x(18 + i);
                c.imuRotation[i] = x(21 + i);
            }
            // auxiliaryValues serves as storage for the quaternion of the IMU rotation; the way
            // back to the camera reads it again after the integration.
            fusionQuaternionOfEuler(x(21), x(22), x(23), c.auxiliaryValues);
            double arm[3];
            // The lever arm has to be turned by the camera attitude, so this comes before the
            // product below replaces c.attitude with the IMU's. That product writes into one of
            // its own inputs.
            rotateByQuaternion3d(c.attitude, c.imuTranslation, arm);
            addVector3dInPlace(c.translation, arm);
            quaternionProduct3d(c.attitude, c.auxiliaryValues, c.attitude);
        }
    }
    const bool integrateAcceleration = nonState ? nonState->integrateAcceleration : true;
    const double gyroNoise[3] = {w(0), w(1), w(2)};
    const double accelNoise[3] = {w(6), w(7), w(8)};

    const int k = findFirstSampleAfter(samples, t0);
    const int n = static_cast<int>(samples.size());
    // Requiring the first sample to be no later than t0 also makes k at least 1, so that sample k
    // - 1 exists for the integration below.
    const bool covered = !(n < 2 || k < 0 || samples.front().time > t0 || t1 > samples.back().time);
    if (!covered) {
        // The rate and acceleration are the noise alone.
        ImuSample synthetic;
        synthetic.time = t0;
        for (int i = 0; i < 3; ++i) {
            // The reading equals the bias, so removing the bias leaves a zero rate plus noise.
            synthetic.gyro[i] = c.gyroBias[i];
            synthetic.worldAcceleration[i] = 0.0;
        }
        synthetic.integrateWithHeldSample(c, t1, gyroNoise, accelNoise, integrateAcceleration);
        reportFusionNaN<N>(x, c, "isnan1");
    } else {
        // This rewrites orientations in the shared buffer for the current sigma point. Calls on
        // one buffer must therefore not overlap, and the buffer keeps what the latest call wrote.
        refreshSampleOrientations(c, samples, k - 1, t1, gyroNoise);
        // Each pass integrates from c.time to the next sample or to t1, whichever is earlier, and
        // relies on c.time being advanced. With samples at 0, 5 and 10 ms, t0 = 2 and t1 = 8, k is
        // 1: the first pass ends at 5, the second at 8, and the loop stops.
        for (int i = k; i < n && t1 > c.time; ++i) {
            const double end = std::min(t1, samples[i].time);
            samples[i - 1].integrateBetweenSamples(samples[i], c, end, gyroNoise, accelNoise,
                                                   integrateAcceleration);
        }
        reportFusionNaN<N>(x, c, "isnan2");
    }

    FusionState<N> out;
    const BVVector3<double> attitude = fusionEulerOfDifference(c.attitude, qRef);
    out.template head<3>() << attitude.x, attitude.y, attitude.z;
    for (int i = 0; i < 3; ++i) {
        out(3 + i) = c.gyroBias[i];
        out(6 + i) = c.translation[i] - tRef[i];
        out(9 + i) = c.linearVelocity[i];
        out(12 + i) = c.gravity[i];
        out(15 + i) = c.accelBias[i];
    }
    if constexpr (N == kFusionStateSizeWithExtrinsics) {
        if (estimateExtrinsics) {
            // Back from the IMU to the camera.
            double inverse[4], camera[4], arm[3];
            // c now holds the IMU pose, so the attitude and translation written above are
            // replaced. The arm is turned by the camera attitude at t1, not the one at t0, because
            // the camera has rotated meanwhile.
            quaternionInverse3d(c.auxiliaryValues, inverse);
            quaternionProduct3d(c.attitude, inverse, camera);
            const BVVector3<double> cameraCorrection = fusionEulerOfDifference(camera, qRef);
            out.template head<3>() << cameraCorrection.x, cameraCorrection.y, cameraCorrection.z;
            rotateByQuaternion3d(camera, c.imuTranslation, arm);
            for (int i = 0; i < 3; ++i) {
                out(6 + i) = c.translation[i] - arm[i] - tRef[i];
                out(18 + i) = c.imuTranslation[i];
                out(21 + i) = c.imuRotation[i];
            }
        } else {
            // out starts uninitialised, so the six extrinsic values must be carried over even when
            // they are not estimated.
            out.template tail<6>() = x.template tail<6>();
        }
    }
    if (nonState) {
        for (int i = 0; i < 3; ++i) {
            nonState->angularVelocity[i] = c.angularVelocityInImu[i];
            nonState->linearAcceleration[i] = c.linearAcceleration[i];
        }
    }
    return out;
}

template <int N>
void applyFusionCorrection(FusionState<N>& x, const Eigen::Matrix<double, N, N>& P, TrackerPoseState& record,
                           bool estimateExtrinsics)
{
    double correction[4];
    fusionQuaternionOfEuler(x(0), x(1), x(2), correction);
    // The attitude and translation in x are offsets and are composed with the record, whereas the
    // other entries are full values and replace it. With translation[0] = 2.0 and x(6) = 0.1 the
    // record becomes 2.1.
    quaternionProduct3d(correction, record.attitude, record.attitude);
    quaternionNormalize3d(record.attitude);
    for (int i = 0; i < 3; ++i) {
        record.gyroBias[i] = x(3 + i);
        record.translation[i] += x(6 + i);
        record.linearVelocity[i] = x(9 + i);
        record.gravity[i] = x(12 + i);
        record.accelBias[i] = x(15 + i);
    }
    // Row by row, as the record stores them.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // For r = 1 and c = 2, element 5 of the gyroscope bias block receives P(4, 5).
            record.gyroBiasCovariance[3 * r + c] = P(3 + r, 3 + c);
            record.linearVelocityCovariance[3 * r + c] = P(9 + r, 9 + c);
            record.gravityCovariance[3 * r + c] = P(12 + r, 12 + c);
            record.accelBiasCovariance[3 * r + c] = P(15 + r, 15 + c);
        }
    }
    // The reset must follow the folding above. A correction left in x would be counted twice,
    // since the next propagation adds x to a reference that already contains it.
    x.template segment<3>(0).setZero();
    x.template segment<3>(6).setZero();
    if constexpr (N == kFusionStateSizeWithExtrinsics) {
        if (estimateExtrinsics) {
            for (int i = 0; i < 3; ++i) {
                record.imuTranslation[i] = x(18 + i);
                record.imuRotation[i] = x(21 + i);
            }
        }
    }
}

template <int N>
Eigen::Matrix<double, 6, 1> measureVelocityAndGyroBias(const FusionState<N>& x)
{
    Eigen::Matrix<double, 6, 1> z;
    // Velocity comes first here although the bias precedes it in the state; z and its noise must
    // follow this order.
    z << x.template segment<3>(9), x.template segment<3>(3);
    return z;
}

template <int N>
Eigen::Matrix<double, 7, 1> measurePose(const FusionState<N>& x)
{
    Eigen::Matrix<double, 7, 1> z;
    // Only the length of gravity is observed, not its direction: (0, 6, 8) gives 10.
    z << x.template segment<3>(0), x.template segment<3>(6), x.template segment<3>(12).norm();
    return z;
}

template <int N>
Eigen::Matrix<double, 10, 1> measurePoseAndVelocity(const FusionState<N>& x, const double qc[4])
{
    double inverse[4], velocity[3];
    quaternionInverse3d(qc, inverse);
    // The state holds the velocity in world axes; the inverse of qc turns it into the axes of that
    // attitude. qc is the same for each sigma point, so the result does not depend on the attitude
    // correction in x.
    const double v[3] = {x(9), x(10), x(11)};
    const BVMatrix3<double> r =
        rotationMatrixFromQuaternion3d(BVVector4<double>{inverse[0], inverse[1], inverse[2], inverse[3]});
    for (int row = 0; row < 3; ++row)
        velocity[row] = r(row, 0) * v[0] + r(row, 1) * v[1] + r(row, 2) * v[2];
    Eigen::Matrix<double, 10, 1> z;
    z << measurePose<N>(x), velocity[0], velocity[1], velocity[2];
    return z;
}

// The header declares these instantiations extern, so this list supplies their definitions.
// Another state size needs an entry here and in the header, as well as a wider static_assert.
template FusionState<18> propagateFusionState<18>(const FusionState<18>&, const FusionNoise&, double, double,
                                                  const double*, std::vector<ImuSample>&, bool, const double*,
                                                  FusionNonState*);
template FusionState<24> propagateFusionState<24>(const FusionState<24>&, const FusionNoise&, double, double,
                                                  const double*, std::vector<ImuSample>&, bool, const double*,
                                                  FusionNonState*);
template void applyFusionCorrection<18>(FusionState<18>&, const Eigen::Matrix<double, 18, 18>&, TrackerPoseState&,
                                        bool);
template void applyFusionCorrection<24>(FusionState<24>&, const Eigen::Matrix<double, 24, 24>&, TrackerPoseState&,
                                        bool);
template Eigen::Matrix<double, 6, 1> measureVelocityAndGyroBias<18>(const FusionState<18>&);
template Eigen::Matrix<double, 6, 1> measureVelocityAndGyroBias<24>(const FusionState<24>&);
template Eigen::Matrix<double, 7, 1> measurePose<18>(const FusionState<18>&);
template Eigen::Matrix<double, 7, 1> measurePose<24>(const FusionState<24>&);
template Eigen::Matrix<double, 10, 1> measurePoseAndVelocity<18>(const FusionState<18>&, const double*);
template Eigen::Matrix<double, 10, 1> measurePoseAndVelocity<24>(const FusionState<24>&, const double*);

} // namespace bv
