/*
 * Sums the gyroscope and accelerometer samples between two times into one relative rotation,
 * velocity change and position change, with their bias Jacobians and, on request, two covariances.
 * preintegrateImu does the work in steps that end at sample times.
 * computePreintegrationSqrtInformation then derives the square-root information from the
 * covariances already stored in the record. integratePendingPreintegration runs the same
 * integration later from samples and biases kept in the record itself, so input and output share
 * one object there.
 */
#include "slam/inertial/ImuPreintegrator.h"

#include "slam/geometry/InverseSqrt.h"
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/QuaternionLogMap.h"
#include "slam/geometry/RightJacobianSo3.h"
#include "slam/records/InertialState.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

using Matrix9 = Eigen::Matrix<double, 9, 9>;
using Matrix96 = Eigen::Matrix<double, 9, 6>;
using Vector6 = Eigen::Matrix<double, 6, 1>;

// Block offsets of the increments in the 9x9 matrices.
constexpr int kRotationBlock = 0;
// The block order is rotation, position, velocity. The square-root information relies on rotation
// being first, since it takes the top-left 3x3 block as the rotation covariance.
constexpr int kPositionBlock = 3;
constexpr int kVelocityBlock = 6;
// Column offsets of the noise inputs: gyroscope, then accelerometer.
constexpr int kGyroNoise = 0;
constexpr int kAccelNoise = 3;

// The matrix for which skew(v)·x equals v × x.
Eigen::Matrix3d skew(const Eigen::Vector3d& v)
{
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

Eigen::Vector3d vectorOf(const ImuEventValues& sample)
{
    return Eigen::Vector3d(sample.x, sample.y, sample.z);
}

Eigen::Vector3d vectorOf(const Vector3& values)
{
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

void store(const Eigen::Vector3d& v, Vector3& values)
{
    values = {v.x(), v.y(), v.z()};
}

// Samples k − 1 and k of both lists exist; they do not when the lists are not index-aligned.
void checkStepIndex(size_t k, const IMUData& samples)
{
    if (k == 0 || k >= samples.gyroscope.size() || k >= samples.accelerometer.size())
        throw std::out_of_range("IMU pre-integration: sample " + std::to_string(k) +
                                " has no pair in the gyroscope (" +
                                std::to_string(samples.gyroscope.size()) +
                                ") and accelerometer (" +
                                std::to_string(samples.accelerometer.size()) +
                                ") lists; they are not index-aligned");
}

// Covariance propagation of one step: P ← A·P·Aᵀ + B·diag(q)·Bᵀ.
void propagateWhite(const Matrix9& a, const Matrix96& b, const Vector6& variances,
                    Matrix9& covariance)
{
    // Evaluated into its own matrix first, because the old covariance is read here and overwritten
    // in the next statement.
    const Matrix9 propagated = a * covariance * a.transpose();
    covariance.noalias() = propagated + b * variances.asDiagonal() * b.transpose();
}

} // namespace

int preintegrateImu(double t0, double t1, const IMUData& samples, const InertialState& state,
                    const ImuBiases& biases, bool computeCovariance, ImuPreintegration& out)
{
    // The times arrive by value, so this reset is harmless even when the caller passes the
    // record's own times. A return before the loop leaves the times NaN and valid at 0, while the
    // increments keep their former contents.
    out.startTime = kNaN;
    out.endTime = kNaN;
    out.valid = 0;

    const std::vector<ImuEventValues>& gyro = samples.gyroscope;
    const std::vector<ImuEventValues>& accel = samples.accelerometer;
    const size_t n = gyro.size();
    // A NaN time covers nothing (it would otherwise pass every comparison below).
    if (n < 2 || std::isnan(t0) || std::isnan(t1) || IMUData::timeOf(gyro.front()) > t0 ||
        t1 > IMUData::timeOf(gyro.back()))
        return kPreintegrationNotCovered;

    // These maps write straight into the record, so an integration that stops at a gap leaves
    // partly summed Jacobians behind; valid is what tells whether they count.
    Eigen::Map<Eigen::Matrix3d> jRotationGyro = asMatrix(out.jRotationGyroBias);
    Eigen::Map<Eigen::Matrix3d> jVelocityGyro = asMatrix(out.jVelocityGyroBias);
    Eigen::Map<Eigen::Matrix3d> jPositionGyro = asMatrix(out.jPositionGyroBias);
    Eigen::Map<Eigen::Matrix3d> jVelocityAccel = asMatrix(out.jVelocityAccelBias);
    Eigen::Map<Eigen::Matrix3d> jPositionAccel = asMatrix(out.jPositionAccelBias);
    for (Eigen::Map<Eigen::Matrix3d>* j :
         {&jRotationGyro, &jVelocityGyro, &jPositionGyro, &jVelocityAccel, &jPositionAccel})
        j->setZero();

    // A NaN first component marks the whole bias as unknown, and zero is used instead.
    const Eigen::Vector3d gyroBias = std::isnan(biases.gyroBias[0])
                                         ? Eigen::Vector3d::Zero()
                                         : vectorOf(biases.gyroBias);
    const Eigen::Vector3d accelBias = std::isnan(biases.accelBias[0])
                                          ? Eigen::Vector3d::Zero()
                                          : vectorOf(biases.accelBias);

    // The covariances are propagated in locals and stored at the end.
    const bool intervalConstant = computeCovariance && state.noise1IntervalConstant;
    // Two covariances are propagated side by side, one for each set of noise variances in the
    // state.
    Matrix9 covariance1 = Matrix9::Zero();
    Matrix9 covariance2 = Matrix9::Zero();
    Matrix96 cross = Matrix96::Zero(); // correlation of the state with the constant first noise
    Vector6 variances1 = Vector6::Zero();
    Vector6 variances2 = Vector6::Zero();
    if (computeCovariance) {
        variances1 = Vector6(state.noiseVariances1.data());
        variances2 = Vector6(state.noiseVariances2.data());
    } else {
        // NaN marks the covariances as not computed; the square-root information is not written in
        // this case.
        out.covariance1.fill(kNaN);
        out.covariance2.fill(kNaN);
    }

    // The first accelerometer sample after t0.
    const auto after = std::upper_bound(
        accel.begin(), accel.end(), t0,
        [](double t, const ImuEventValues& sample) { return t < IMUData::timeOf(sample); });
    if (after == accel.end())
        return kPreintegrationNoSampleAfterStart;
    size_t i = size_t(after - accel.begin());

    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
    Eigen::Vector3d deltaVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d deltaPosition = Eigen::Vector3d::Zero();
    double tau = t0;
    for (; tau < t1 && i < n; ++i) {
        // Throws when the first accelerometer sample already lies after t0, since i is then 0 and
        // has no older sample to interpolate from.
        checkStepIndex(i, samples);
        const double sampleTime = IMUData::timeOf(accel[i]);
        // A repeated timestamp is skipped here, which keeps previousTime ≤ tau < sampleTime and
        // the divisor of w positive.
        if (tau >= sampleTime)
            continue;
        const double previousTime = IMUData::timeOf(accel[i - 1]);
        // The first and last steps are usually cut short by t0 and t1. With samples at 1.000 and
        // 1.010 s, t0 = 1.000 and t1 = 1.004, the step ends at 1.004, its middle is 1.002 and w is
        // 0.8.
        const double stepEnd = std::min(t1, sampleTime);
        const double dt = stepEnd - tau;
        const double middle = 0.5 * (tau + stepEnd);
        // Weight of the older sample at the step's middle.
        const double w = (sampleTime - middle) / (sampleTime - previousTime);
        // Only the part of a gap inside the interval counts, because dt runs from tau to stepEnd.
        // Unlike the earlier failures, this one puts the requested times back into the record.
        if (dt > kPreintegrationMaxStep) {
            out.startTime = t0;
            out.endTime = t1;
            out.valid = 0;
            return kPreintegrationGapTooLong;
        }

        const Eigen::Vector3d omega =
            (1.0 - w) * vectorOf(gyro[i]) + w * vectorOf(gyro[i - 1]) - gyroBias;
        // Readings are in units of g with the opposite sign, so they are scaled and negated before
        // the bias, which is already in m/s², is subtracted.
        const Eigen::Vector3d force =
            -kPreintegrationGravity * ((1.0 - w) * vectorOf(accel[i]) + w * vectorOf(accel[i - 1])) -
            accelBias;

        // The attitude at the start of the step, used for the covariances and Jacobians; the mean
        // below uses the attitude at the middle.
        const Eigen::Matrix3d r = q.toRotationMatrix(); // not normalised
        const Eigen::Vector3d rotationStep = omega * dt;
        Eigen::Quaterniond e;
        quaternionExpMap(e, rotationStep);
        // Carries a rotation error from the frame at the start of the step into the frame at its
        // end.
        const Eigen::Matrix3d mT = e.toRotationMatrix().transpose();
        // Gives the change of the rotated force under a small attitude error, which is how
        // gyroscope errors reach velocity and position.
        const Eigen::Matrix3d rForce = r * skew(force);
        const Eigen::Matrix3d rightJacobian = rightJacobianSo3(rotationStep);
        const double halfDt2 = 0.5 * dt * dt;

        if (computeCovariance) {
            // Maps the errors before the step to those after it. The identity keeps earlier
            // position and velocity errors, and the off-diagonal blocks add what attitude and
            // velocity errors contribute during dt.
            Matrix9 a = Matrix9::Identity();
            a.block<3, 3>(kRotationBlock, kRotationBlock) = mT;
            a.block<3, 3>(kPositionBlock, kRotationBlock) = -halfDt2 * rForce;
            a.block<3, 3>(kPositionBlock, kVelocityBlock) = dt * Eigen::Matrix3d::Identity();
            a.block<3, 3>(kVelocityBlock, kRotationBlock) = -dt * rForce;
            Matrix96 b = Matrix96::Zero();
            b.block<3, 3>(kRotationBlock, kGyroNoise) = rightJacobian * dt;
            b.block<3, 3>(kPositionBlock, kAccelNoise) = halfDt2 * r;
            b.block<3, 3>(kVelocityBlock, kAccelNoise) = dt * r;

            propagateWhite(a, b, variances2, covariance2);
            // Independent errors partly average out, while a held one adds up. In a scalar case
            // with unit factors and variance 1, two steps give a variance of 2 here and 4 in the
            // other branch.
            if (!intervalConstant) {
                propagateWhite(a, b, variances1, covariance1);
            } else {
                // The first noise is one error held over the interval: its correlation with the
                // state adds the cross terms, and grows by this step's input.
                const Matrix96 t = a * cross;
                // Uses the correlation from before this step's input; that input's own variance is
                // already added by propagateWhite. In the scalar case the second step has t = 1,
                // so 1 + 1 + 2·1 = 4, and cross becomes 2.
                const Matrix9 crossTerm = t * b.transpose();
                propagateWhite(a, b, variances1, covariance1);
                covariance1 += crossTerm + crossTerm.transpose();
                cross = t + b * variances1.asDiagonal();
            }
        }

        // The mean, with the rotation at the step's middle.
        Eigen::Quaterniond half;
        quaternionExpMap(half, Eigen::Vector3d(0.5 * rotationStep));
        const Eigen::Vector3d forceMiddle = (q * half).toRotationMatrix() * force;
        // Position comes before velocity because it needs the velocity at the start of the step. A
        // constant force of 2 over two steps of 0.1 s gives 0.01 and then 0.04, exactly ½·2·0.2²;
        // the reverse order would overshoot.
        deltaPosition += deltaVelocity * dt + halfDt2 * forceMiddle;
        deltaVelocity += forceMiddle * dt;
        q = q * e;

        // Bias Jacobians, each from the values before this step.
        jPositionGyro += jVelocityGyro * dt - halfDt2 * rForce * jRotationGyro;
        jVelocityGyro -= dt * rForce * jRotationGyro;
        jPositionAccel += jVelocityAccel * dt - halfDt2 * r;
        jVelocityAccel -= dt * r;
        // Must stay last, since the position and velocity Jacobians read the old value. It is zero
        // during the first step, so a gyroscope bias change reaches velocity and position only
        // from the second step on.
        jRotationGyro = mT * jRotationGyro - rightJacobian * dt;

        tau = stepEnd;
    }

    // Stored as x, y, z, w; readers that build an Eigen quaternion must move w to the front.
    out.deltaRotation = {q.x(), q.y(), q.z(), q.w()};
    store(quaternionLogMap(q), out.deltaRotationVector);
    store(deltaVelocity, out.deltaVelocity);
    store(deltaPosition, out.deltaPosition);
    out.startTime = t0;
    out.endTime = t1;
    out.valid = 1;
    // These are the biases actually used, with zero in place of NaN. They are the point around
    // which the Jacobians hold, so later corrections must measure their bias change from them.
    store(gyroBias, out.gyroBias);
    store(accelBias, out.accelBias);
    if (computeCovariance) {
        // Added once after the last step, so that directions that received no noise do not leave
        // the matrix singular for the inverse square root.
        covariance1.diagonal().array() += kPreintegrationCovarianceFloor;
        covariance2.diagonal().array() += kPreintegrationCovarianceFloor;
        asMatrix(out.covariance1) = covariance1;
        asMatrix(out.covariance2) = covariance2;
        // Must follow the two assignments above, because it reads the covariances back from the
        // record.
        computePreintegrationSqrtInformation(out);
    }
    return kPreintegrationSuccess;
}

void computePreintegrationSqrtInformation(ImuPreintegration& record)
{
    const Matrix9 covariance1 = asMatrix(record.covariance1);
    const Matrix9 covariance2 = asMatrix(record.covariance2);
    Matrix9 w9;
    Eigen::Matrix3d w3;
    inverseSqrt9x9(covariance1, w9);
    asMatrix(record.sqrtInformation1) = w9;
    // Inverts the rotation block on its own, which describes the rotation with velocity and
    // position left free. It is in general not the top-left block of the 9x9 result.
    inverseSqrt3x3(covariance1.topLeftCorner<3, 3>(), w3);
    asMatrix(record.rotationSqrtInformation1) = w3;
    inverseSqrt9x9(covariance2, w9);
    asMatrix(record.sqrtInformation2) = w9;
    inverseSqrt3x3(covariance2.topLeftCorner<3, 3>(), w3);
    asMatrix(record.rotationSqrtInformation2) = w3;
}

bool integratePendingPreintegration(ImuPreintegration& record, const InertialState& state)
{
    // A record that is already valid is left as it is, including any pending samples; only the
    // late flag is cleared.
    if (record.valid) {
        record.integratedLate = 0;
        return true;
    }
    // preintegrateImu writes every field of the record but the pending ones it reads here.
    const ImuBiases biases = record.pendingBiases;
    const bool integrated = preintegrateImu(record.startTime, record.endTime,
                                            record.pendingSamples, state, biases, true,
                                            record) == kPreintegrationSuccess;
    // The pending input is dropped after success and failure alike, so the integration gets one
    // attempt. It must outlive the call above, which reads the samples by reference.
    record.clearSamples();
    record.pendingBiases = ImuBiases();
    // Set only when this call did the integration, which separates it from a record that was valid
    // on entry.
    record.integratedLate = integrated ? 1 : 0;
    return integrated;
}

} // namespace slam
} // namespace bv
