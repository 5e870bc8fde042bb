/*
 * Carries a pose and a velocity forward through IMU samples, correcting drift wherever the device
 * lies still. markStationarySamples first flags the still samples by running stationaryPass in
 * both directions. propagatePoseWithImu then steps from sample to sample and keeps two tracks: the
 * integrated state, which takes the corrections at once, and the output pose, which follows the
 * relative steps and is blended slightly towards that state. Accelerometer readings are in units
 * of g and are scaled where they meet limits or biases in m/s².
 */
#include "slam/inertial/ImuPosePropagation.h"

#include "slam/geometry/QuaternionExpMap.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "frames/geometry/PoseGeometry.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr double kGravity = 9.81;

Eigen::Vector3d valuesOf(const ImuEventValues& sample)
{
    return {sample.x, sample.y, sample.z};
}

Eigen::Vector3d orZero(const Vector3& v)
{
    // The first component decides for the whole vector.
    return std::isnan(v[0]) ? Eigen::Vector3d::Zero() : Eigen::Vector3d(v[0], v[1], v[2]);
}

Eigen::Quaterniond expMap(const Eigen::Vector3d& rotationVector)
{
    Eigen::Quaterniond q;
    return quaternionExpMap(q, rotationVector);
}

Pose3d poseOf(const Eigen::Quaterniond& q, const Eigen::Vector3d& p)
{
    Pose3d pose = Pose3d::identity();
    // The pose array holds the rotation column by column, as Eigen does by default, followed by
    // the translation at index 9.
    Eigen::Map<Eigen::Matrix3d>(pose.m) = q.toRotationMatrix();
    Eigen::Map<Eigen::Vector3d>(pose.m + 9) = p;
    return pose;
}

// One pass of the stationary test over the indices from `first` towards `last` (inclusive).
void stationaryPass(const IMUData& samples, long first, long last, std::vector<bool>& flags)
{
    // Indices are signed because the backward pass ends when u reaches −1. With a single sample
    // the loop does not run and the flag stays false.
    const long step = last >= first ? 1 : -1;
    Eigen::Vector3d smoothedRate = valuesOf(samples.gyroscope[size_t(first)]);
    Eigen::Vector3d smoothedAccel = valuesOf(samples.accelerometer[size_t(first)]);
    Eigen::Vector3d previousRate = smoothedRate;
    Eigen::Vector3d previousAccel = smoothedAccel;
    for (long u = first + step; u != last + step; u += step) {
        const Eigen::Vector3d w = valuesOf(samples.gyroscope[size_t(u)]);
        const Eigen::Vector3d a = valuesOf(samples.accelerometer[size_t(u)]);
        const double accelChange =
            std::max((a - previousAccel).norm(), (smoothedAccel - a).norm()) * kGravity;
        const double rateChange = std::max((w - previousRate).norm(), (smoothedRate - w).norm());
        // The smoothed values still exclude the current sample here, so a sudden change cannot
        // hide in its own average. A reading of 1.02 g is 0.196 m/s² off and passes the magnitude
        // limit; 1.03 g is 0.294 off and fails.
        flags[size_t(u)] =
            std::abs(a.norm() * kGravity - kGravity) <= kStationaryAccelMagnitude &&
            std::abs(smoothedAccel.norm() * kGravity - kGravity) <= kStationaryAccelMagnitude &&
            accelChange <= kStationaryAccelChange && w.norm() <= kStationaryGyroRate &&
            smoothedRate.norm() <= kStationaryGyroRate && rateChange <= kStationaryGyroChange;
        smoothedRate = kStationarySmoothing * w + (1.0 - kStationarySmoothing) * smoothedRate;
        smoothedAccel = kStationarySmoothing * a + (1.0 - kStationarySmoothing) * smoothedAccel;
        previousRate = w;
        previousAccel = a;
    }
}

// The rotation that turns the measured "up" u a fraction of the way onto the gravity direction.
// The cosine is clamped before acos; parallel directions need no turn and antiparallel ones turn
// about an axis perpendicular to u, so rounding never gives a NaN attitude.
Eigen::Quaterniond attitudePull(const Eigen::Vector3d& measured, const Eigen::Vector3d& gravity)
{
    const Eigen::Vector3d u = measured.normalized();
    const Eigen::Vector3d g = gravity.normalized();
    const double angle = std::acos(std::clamp(u.dot(g), -1.0, 1.0));
    Eigen::Vector3d axis = u.cross(g);
    const double axisNorm = axis.norm();
    // Written as a negated comparison so that a NaN angle also ends here.
    if (!(angle > 0.0) || !u.allFinite() || !g.allFinite())
        return Eigen::Quaterniond::Identity();
    if (axisNorm > 0.0) {
        axis /= axisNorm;
    } else {
        // Antiparallel: any axis perpendicular to u.
        axis = u.unitOrthogonal();
    }
    // A tilt of 10 degrees is reduced by 0.5 degrees per call.
    return expMap(kPropagationAttitudePull * angle * axis);
}

} // namespace

void markStationarySamples(const IMUData& samples, std::vector<bool>& flags)
{
    flags.assign(samples.gyroscope.size(), false);
    const long n = long(std::min(samples.gyroscope.size(), samples.accelerometer.size()));
    if (n == 0)
        return;
    stationaryPass(samples, 0, n - 1, flags);
    // The order decides the result: the pass that runs last supplies the flags where both write.
    stationaryPass(samples, n - 1, 0, flags);
}

bool propagatePoseWithImu(double t1, const IMUData& samples, const ImuBiases& biases, double t0,
                          const Pose3d& startPose, const Vector3& startVelocity, Pose3d& outPose,
                          Vector3& outVelocity)
{
    const auto& gyro = samples.gyroscope;
    const auto& accel = samples.accelerometer;
    if (gyro.size() < 2 || accel.size() < gyro.size() || t0 < IMUData::timeOf(gyro.front()) ||
        t1 > IMUData::timeOf(gyro.back()))
        return false;

    std::vector<bool> stationary;
    markStationarySamples(samples, stationary);

    BVMatrix3<double> startRotation = startPose.rotation();
    orthonormalizeRotation3d(startRotation);
    // The quaternion conversion expects a true rotation matrix, hence the orthonormalised copy.
    Eigen::Quaterniond q(Eigen::Map<const Eigen::Matrix3d>(startRotation.m));
    q.normalize();
    Eigen::Vector3d p(startPose.m[9], startPose.m[10], startPose.m[11]);
    Eigen::Vector3d v(startVelocity[0], startVelocity[1], startVelocity[2]);
    Eigen::Vector3d gyroBias = orZero(biases.gyroBias);
    const Eigen::Vector3d accelBias = orZero(biases.accelBias);
    const Eigen::Vector3d gravity(biases.gravity[0], biases.gravity[1], biases.gravity[2]);
    Pose3d output = startPose;
    long lastStill = -1;
    double tau = t0;

    for (size_t i = 1; tau < t1 && i < gyro.size(); ++i) {
        const double ti = IMUData::timeOf(gyro[i]);
        // Skipping samples at or before tau also passes over repeated timestamps. It keeps
        // previousTime ≤ tau < ti, so dt and the divisor below are positive.
        if (tau >= ti)
            continue;
        const double previousTime = IMUData::timeOf(gyro[i - 1]);
        const double tauEnd = std::min(t1, ti);
        const double dt = tauEnd - tau;
        // Weight of the older sample at the middle of the step. With samples at 0.00 and 0.01 s
        // and a step from 0.004 to 0.01, the middle is 0.007 and w is 0.3.
        const double w = (ti - 0.5 * (tau + tauEnd)) / (ti - previousTime);
        const Eigen::Vector3d rate =
            (1.0 - w) * valuesOf(gyro[i]) + w * valuesOf(gyro[i - 1]) - gyroBias;
        const Eigen::Vector3d reading = (1.0 - w) * valuesOf(accel[i]) + w * valuesOf(accel[i - 1]);
        const Eigen::Vector3d force = -kGravity * reading - accelBias;

        const Eigen::Quaterniond qMid = q * expMap(rate * (0.5 * dt));
        // At rest the rotated force cancels gravity and this is near zero.
        const Eigen::Vector3d worldAccel = qMid * force + gravity;
        const Pose3d before = poseOf(q, p);
        q = q * expMap(rate * dt);

        Pose3d step;
        if (!stationary[i]) {
            p += v * dt + 0.5 * worldAccel * dt * dt;
            // The damping counts steps, not seconds: 100 moving steps keep about 45 % of the
            // velocity.
            v = (v + worldAccel * dt) * kPropagationVelocityDamping;
            step = before.inversed() * poseOf(q, p);
        } else {
            // Taken before the corrections below, so the step holds only this sample's rotation
            // and the output pose does not jump; the corrections reach it through the blend.
            step = before.inversed() * poseOf(q, p);
            if (lastStill != -1 && v.norm() > 0.0) {
                const double lastStillTime = IMUData::timeOf(gyro[size_t(lastStill)]);
                // Treats the remaining velocity as an error that grew linearly from zero at the
                // last still sample. A velocity of 0.1 after 0.5 s, with samples every 0.1 s,
                // takes 0.02 back out of the position. Without an earlier still sample the ramp
                // has no start and the position is kept.
                const Eigen::Vector3d drift = v / (tauEnd - lastStillTime);
                for (size_t k = size_t(lastStill) + 1; k < i; ++k) {
                    const double tk = IMUData::timeOf(gyro[k]);
                    p -= drift * (tk - IMUData::timeOf(gyro[k - 1])) * (tk - lastStillTime);
                }
            }
            v.setZero();
            // The vector is the negated force, which at rest points along gravity.
            q = attitudePull(q * (kGravity * reading + accelBias), gravity) * q;
            // The rate already has the working bias removed, so the bias closes 2 % of the
            // remaining gap: from 0 with a constant reading of 0.01 it becomes 0.0002.
            gyroBias += kPropagationBiasAdaptation * rate;
            lastStill = long(i);
        }
        q.normalize();
        tau = tauEnd;

        output = output * step;
        output = interpolatePoses(output.toFloat(), poseOf(q, p).toFloat(),
                                  float(kPropagationOutputBlend))
                     .toPose3d();
    }
    // The outputs are written only here, after the last read of the start values, so they may be
    // the same objects as the start pose and velocity.
    outPose = output;
    outVelocity = {v[0], v[1], v[2]};
    return true;
}

} // namespace slam
} // namespace bv
