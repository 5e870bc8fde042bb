// IMU pre-integration on synthetic samples: a still IMU and constant rate and force against the
// closed form, the edge cases of the interval (empty, sample-aligned start, partial last step,
// step limit, missing samples, NaN biases, misaligned lists), the bias Jacobians against
// re-integration with moved biases, and a pending record integrated late against one integrated
// at once. The covariances are checked in imu_preintegration_covariance_test.cpp.

#include "slam/inertial/ImuPreintegrator.h"
#include "slam/records/ImuSettings.h"
#include "slam/records/InertialState.h"

#include "slam/geometry/QuaternionLogMap.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace {

using bv::slam::IMUData;
using bv::slam::ImuBiases;
using bv::slam::ImuPreintegration;
using bv::slam::InertialState;
using bv::slam::asMatrix;
using bv::slam::preintegrateImu;
using Vector3 = Eigen::Vector3d;
using Signal = std::function<Vector3(double)>;

constexpr double kGravity = 9.81;
constexpr double kRate = 400.0; // Hz

ImuEventValues sample(double t, const Vector3& v)
{
    ImuEventValues s;
    s.x = v.x();
    s.y = v.y();
    s.z = v.z();
    s.setTimestamp(t, 0.0);
    return s;
}

// Index-aligned samples at from + k/rate up to `to`: the gyroscope rate (rad/s) and the
// accelerometer reading (g) of the given signals.
IMUData makeSamples(double from, double to, const Signal& gyro, const Signal& accel,
                    double rate = kRate)
{
    IMUData samples;
    const int count = int(std::floor((to - from) * rate + 1e-9)) + 1;
    for (int k = 0; k < count; ++k) {
        const double t = from + k / rate;
        samples.gyroscope.push_back(sample(t, gyro(t)));
        samples.accelerometer.push_back(sample(t, accel(t)));
    }
    return samples;
}

Vector3 vec(const bv::slam::Vector3& v) { return Vector3(v[0], v[1], v[2]); }

Eigen::Quaterniond rotationOf(const ImuPreintegration& r)
{
    return Eigen::Quaterniond(r.deltaRotation[3], r.deltaRotation[0], r.deltaRotation[1],
                              r.deltaRotation[2]);
}

ImuBiases zeroBiases()
{
    ImuBiases b;
    b.gyroBias = b.accelBias = {0.0, 0.0, 0.0};
    return b;
}

// An inertial state with the default noise settings.
InertialState noisyState(bool intervalConstant = false)
{
    bv::ImuSettings settings;
    settings.imuNoise1IntervalConstant = intervalConstant;
    InertialState state;
    state.applyNoiseSettings(settings);
    return state;
}

TEST(ImuPreintegration, StillImuIntegratesTheReactionToGravity)
{
    const IMUData samples = makeSamples(
        0.0, 1.0, [](double) { return Vector3::Zero(); },
        [](double) { return Vector3(0.0, -1.0, 0.0); });
    ImuPreintegration r;
    ASSERT_EQ(preintegrateImu(0.0, 1.0, samples, InertialState(), zeroBiases(), false, r), 0);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.startTime, 0.0);
    EXPECT_EQ(r.endTime, 1.0);
    EXPECT_NEAR((vec(r.deltaVelocity) - Vector3(0.0, kGravity, 0.0)).norm(), 0.0, 1e-12);
    EXPECT_NEAR((vec(r.deltaPosition) - Vector3(0.0, 0.5 * kGravity, 0.0)).norm(), 0.0, 1e-12);
    EXPECT_EQ(r.deltaRotation, (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));
    EXPECT_EQ(vec(r.deltaRotationVector), Vector3::Zero());
    // Without rotation the accelerometer-bias Jacobians are −T·I and −T²/2·I.
    EXPECT_NEAR((asMatrix(r.jVelocityAccelBias) + Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-12);
    EXPECT_NEAR((asMatrix(r.jPositionAccelBias) + 0.5 * Eigen::Matrix3d::Identity()).norm(), 0.0,
                1e-12);
    EXPECT_NEAR((asMatrix(r.jRotationGyroBias) + Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-12);
    // Without covariances they are NaN.
    EXPECT_TRUE(std::isnan(r.covariance1[0]) && std::isnan(r.covariance2[80]));
}

// Integrals of R(t) = Exp(ω·t) for a constant rate ω: ∫₀ᵀ R dt and ∫₀ᵀ∫₀ˢ R dt ds.
void rotationIntegrals(const Vector3& omega, double t, Eigen::Matrix3d& single,
                       Eigen::Matrix3d& twice)
{
    const double w = omega.norm();
    Eigen::Matrix3d k;
    const Vector3 u = omega / w;
    k << 0.0, -u.z(), u.y(), u.z(), 0.0, -u.x(), -u.y(), u.x(), 0.0;
    const Eigen::Matrix3d i = Eigen::Matrix3d::Identity();
    const double wt = w * t;
    single = t * i + (1.0 - std::cos(wt)) / w * k + (t - std::sin(wt) / w) * k * k;
    twice = 0.5 * t * t * i + (t / w - std::sin(wt) / (w * w)) * k +
            (0.5 * t * t - (1.0 - std::cos(wt)) / (w * w)) * k * k;
}

// Constant body rate and constant specific force in the body: the rotation is exact, the
// midpoint velocity and position within the scheme's second-order error (about
// |ω|²·|f|·dt²·T/24 and |ω|·|f|·dt²·T/12, a few 1e-6 here), over an interval that starts and
// ends between samples.
TEST(ImuPreintegration, ConstantRateAndForceMatchTheClosedForm)
{
    const Vector3 omega(0.3, -0.5, 0.8);
    const Vector3 force(1.2, 9.0, -0.7); // m/s², body
    const double t0 = 0.01234, t1 = 0.61234;
    const IMUData samples = makeSamples(
        0.0, 1.0, [&](double) { return omega; }, [&](double) { return Vector3(-force / kGravity); });
    ImuPreintegration r;
    ASSERT_EQ(preintegrateImu(t0, t1, samples, InertialState(), zeroBiases(), false, r), 0);

    const double t = t1 - t0;
    const Eigen::Quaterniond truth(Eigen::AngleAxisd(omega.norm() * t, omega.normalized()));
    EXPECT_NEAR(rotationOf(r).angularDistance(truth), 0.0, 1e-12);
    EXPECT_NEAR((vec(r.deltaRotationVector) - omega * t).norm(), 0.0, 1e-12);
    Eigen::Matrix3d single, twice;
    rotationIntegrals(omega, t, single, twice);
    EXPECT_NEAR((vec(r.deltaVelocity) - single * force).norm(), 0.0, 1e-5);
    EXPECT_NEAR((vec(r.deltaPosition) - twice * force).norm(), 0.0, 1e-5);
}

struct IntervalCase {
    const char* name;
    double t0, t1;
    int expected;
};

// The edge cases of the interval, on samples 2.5 ms apart from 0 to 0.5 s with a force that
// grows linearly in time (so that linear interpolation is exact).
TEST(ImuPreintegration, EdgesOfTheInterval)
{
    const auto force = [](double t) { return Vector3(2.0 * t, 1.0 - t, 0.5); };
    const IMUData samples = makeSamples(
        0.0, 0.5, [](double) { return Vector3::Zero(); },
        [&](double t) { return Vector3(-force(t) / kGravity); });
    // Δv = ∫ force over [t0, t1] without rotation.
    const auto velocity = [](double a, double b) {
        return Vector3(b * b - a * a, (b - a) - 0.5 * (b * b - a * a), 0.5 * (b - a));
    };
    const IntervalCase cases[] = {
        {"empty interval", 0.2, 0.2, 0},
        {"reversed interval", 0.3, 0.2, 0},
        {"start on a sample, end between samples", 0.1, 0.2013, 0},
        {"start and end between samples", 0.0011, 0.0012, 0},
        {"start before the first sample", -0.001, 0.2, 1},
        {"end after the last sample", 0.1, 0.5001, 1},
        {"NaN start", std::nan(""), 0.2, 1},
        {"NaN end", 0.1, std::nan(""), 1},
        {"start on the last sample", 0.5, 0.5, 2},
    };
    const InertialState state = noisyState();
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImuPreintegration r;
        ASSERT_EQ(preintegrateImu(c.t0, c.t1, samples, state, zeroBiases(), true, r), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(r.valid, 0);
            EXPECT_TRUE(std::isnan(r.startTime) && std::isnan(r.endTime));
            EXPECT_TRUE(std::isnan(r.deltaVelocity[0]) && std::isnan(r.deltaRotation[3]));
            EXPECT_TRUE(std::isnan(r.gyroBias[0]));
            continue;
        }
        EXPECT_EQ(r.valid, 1);
        EXPECT_EQ(r.startTime, c.t0);
        EXPECT_EQ(r.endTime, c.t1);
        const Vector3 expected = c.t1 > c.t0 ? velocity(c.t0, c.t1) : Vector3::Zero();
        EXPECT_NEAR((vec(r.deltaVelocity) - expected).norm(), 0.0, 1e-12);
        if (c.t1 <= c.t0) {
            EXPECT_EQ(r.deltaRotation, (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));
            EXPECT_EQ(vec(r.deltaPosition), Vector3::Zero());
            for (const auto* j : {&r.jRotationGyroBias, &r.jVelocityGyroBias, &r.jPositionGyroBias,
                                  &r.jVelocityAccelBias, &r.jPositionAccelBias})
                EXPECT_EQ(asMatrix(*j), Eigen::Matrix3d::Zero());
            const Eigen::Matrix<double, 9, 9> floor =
                1e-10 * Eigen::Matrix<double, 9, 9>::Identity();
            EXPECT_EQ(asMatrix(r.covariance1), floor);
            EXPECT_EQ(asMatrix(r.covariance2), floor);
        }
    }
}

// A step of exactly 0.1 s is integrated; a longer one fails with the requested times kept.
TEST(ImuPreintegration, LongestStepIsATenthOfASecond)
{
    const auto zero = [](double) { return Vector3::Zero(); };
    const auto still = [](double) { return Vector3(0.0, -1.0, 0.0); };
    ImuPreintegration r;
    const IMUData tenth = makeSamples(0.0, 0.3, zero, still, 10.0);
    ASSERT_EQ(tenth.gyroscope.size(), 4u);
    EXPECT_EQ(preintegrateImu(0.0, 0.3, tenth, InertialState(), zeroBiases(), false, r), 0);

    IMUData longer;
    for (double t : {0.0, 0.1000001, 0.2}) {
        longer.gyroscope.push_back(sample(t, zero(t)));
        longer.accelerometer.push_back(sample(t, still(t)));
    }
    ImuPreintegration failed;
    EXPECT_EQ(preintegrateImu(0.0, 0.2, longer, InertialState(), zeroBiases(), false, failed), 3);
    EXPECT_EQ(failed.valid, 0);
    EXPECT_EQ(failed.startTime, 0.0);
    EXPECT_EQ(failed.endTime, 0.2);
    EXPECT_TRUE(std::isnan(failed.deltaVelocity[1]));
    EXPECT_TRUE(std::isnan(failed.deltaRotationVector[0]));
    // A previously integrated record keeps its increments.
    r.valid = 1;
    EXPECT_EQ(preintegrateImu(0.0, 0.2, longer, InertialState(), zeroBiases(), false, r), 3);
    EXPECT_EQ(r.valid, 0);
    EXPECT_NEAR(r.deltaVelocity[1], 0.3 * kGravity, 1e-12);
}

TEST(ImuPreintegration, TooFewOrMisalignedSamples)
{
    const auto zero = [](double) { return Vector3::Zero(); };
    IMUData one = makeSamples(0.0, 0.0, zero, zero);
    ASSERT_EQ(one.gyroscope.size(), 1u);
    ImuPreintegration r;
    EXPECT_EQ(preintegrateImu(0.0, 0.0, one, InertialState(), zeroBiases(), false, r), 1);

    // Gyroscope samples cover the interval, the accelerometer has none after its start.
    IMUData noAccel = makeSamples(0.0, 0.1, zero, zero);
    noAccel.accelerometer.resize(1);
    EXPECT_EQ(preintegrateImu(0.0, 0.1, noAccel, InertialState(), zeroBiases(), false, r), 2);
    EXPECT_TRUE(std::isnan(r.startTime) && std::isnan(r.endTime));

    // The accelerometer list starts later than the gyroscope list: not index-aligned.
    IMUData misaligned = makeSamples(0.0, 0.1, zero, zero);
    misaligned.accelerometer.erase(misaligned.accelerometer.begin());
    EXPECT_THROW(preintegrateImu(0.0, 0.1, misaligned, InertialState(), zeroBiases(), false, r),
                 std::out_of_range);
    // The accelerometer list is shorter than the steps need.
    IMUData shorter = makeSamples(0.0, 0.1, zero, zero);
    shorter.accelerometer.resize(3);
    EXPECT_THROW(preintegrateImu(0.0, 0.01, shorter, InertialState(), zeroBiases(), false, r),
                 std::out_of_range);
}

// A varied motion: rates and forces that change over the interval on every axis.
const Signal kVariedGyro = [](double t) {
    return Vector3(0.4 * std::sin(3.0 * t), 0.3 * std::cos(2.0 * t), 0.2 + 0.1 * t);
};
const Signal kVariedAccel = [](double t) {
    return Vector3(0.1 * std::cos(4.0 * t), -1.0 + 0.05 * std::sin(5.0 * t), 0.2 * t);
};

TEST(ImuPreintegration, NaNBiasesIntegrateAsZero)
{
    const IMUData samples = makeSamples(0.0, 0.2, kVariedGyro, kVariedAccel);
    ImuPreintegration withZero, withNaN;
    ASSERT_EQ(preintegrateImu(0.0, 0.2, samples, InertialState(), zeroBiases(), false, withZero), 0);
    ASSERT_EQ(preintegrateImu(0.0, 0.2, samples, InertialState(), ImuBiases(), false, withNaN), 0);
    EXPECT_EQ(withNaN.deltaRotation, withZero.deltaRotation);
    EXPECT_EQ(withNaN.deltaVelocity, withZero.deltaVelocity);
    EXPECT_EQ(withNaN.deltaPosition, withZero.deltaPosition);
    EXPECT_EQ(withNaN.gyroBias, (bv::slam::Vector3{0.0, 0.0, 0.0}));
    EXPECT_EQ(withNaN.accelBias, (bv::slam::Vector3{0.0, 0.0, 0.0}));
}

// Each Jacobian against central differences of re-integration with one bias component moved.
// The Jacobians are linearised at the start of each step while the mean rotates the force at the
// step's middle: they agree to first order in the step, a relative difference of the order of
// dt/T (the half step's rotation against the interval's), about 6e-3 here.
TEST(ImuPreintegration, BiasJacobiansAgreeWithReintegration)
{
    constexpr double kBiasStep = 1e-6;
    const double t0 = 0.0013, t1 = 0.4;
    const double relativeTolerance = 2.0 / (kRate * (t1 - t0));
    const IMUData samples = makeSamples(0.0, 0.5, kVariedGyro, kVariedAccel);
    ImuBiases biases;
    biases.gyroBias = {0.01, -0.02, 0.015};
    biases.accelBias = {0.1, -0.05, 0.2};
    ImuPreintegration r;
    ASSERT_EQ(preintegrateImu(t0, t1, samples, InertialState(), biases, false, r), 0);
    EXPECT_EQ(r.gyroBias, biases.gyroBias);
    EXPECT_EQ(r.accelBias, biases.accelBias);

    Eigen::Matrix3d rotationGyro, velocityGyro, positionGyro, velocityAccel, positionAccel;
    for (int axis = 0; axis < 3; ++axis) {
        ImuPreintegration plus, minus;
        for (int sensor = 0; sensor < 2; ++sensor) {
            ImuBiases up = biases, down = biases;
            (sensor == 0 ? up.gyroBias : up.accelBias)[axis] += kBiasStep;
            (sensor == 0 ? down.gyroBias : down.accelBias)[axis] -= kBiasStep;
            ASSERT_EQ(preintegrateImu(t0, t1, samples, InertialState(), up, false, plus), 0);
            ASSERT_EQ(preintegrateImu(t0, t1, samples, InertialState(), down, false, minus), 0);
            const Vector3 dv = (vec(plus.deltaVelocity) - vec(minus.deltaVelocity)) / (2 * kBiasStep);
            const Vector3 dp = (vec(plus.deltaPosition) - vec(minus.deltaPosition)) / (2 * kBiasStep);
            if (sensor == 0) {
                // ΔR(b + δ) = ΔR(b)·Exp(J·δ).
                const Eigen::Quaterniond base = rotationOf(r).conjugate();
                const Vector3 up3 = bv::quaternionLogMap(Eigen::Quaterniond(base * rotationOf(plus)));
                const Vector3 down3 = bv::quaternionLogMap(Eigen::Quaterniond(base * rotationOf(minus)));
                rotationGyro.col(axis) = (up3 - down3) / (2 * kBiasStep);
                velocityGyro.col(axis) = dv;
                positionGyro.col(axis) = dp;
            } else {
                velocityAccel.col(axis) = dv;
                positionAccel.col(axis) = dp;
            }
        }
    }
    const struct {
        const char* name;
        Eigen::Matrix3d numeric;
        const bv::slam::Matrix3Values& analytic;
    } jacobians[] = {
        {"rotation by gyroscope bias", rotationGyro, r.jRotationGyroBias},
        {"velocity by gyroscope bias", velocityGyro, r.jVelocityGyroBias},
        {"position by gyroscope bias", positionGyro, r.jPositionGyroBias},
        {"velocity by accelerometer bias", velocityAccel, r.jVelocityAccelBias},
        {"position by accelerometer bias", positionAccel, r.jPositionAccelBias},
    };
    for (const auto& j : jacobians) {
        const double relative = (asMatrix(j.analytic) - j.numeric).norm() / j.numeric.norm();
        EXPECT_LT(relative, relativeTolerance) << j.name << "\nanalytic\n"
                                       << asMatrix(j.analytic) << "\nnumeric\n" << j.numeric;
    }
}

// A record left pending (times, samples and biases only) and integrated late by the window ends
// as the record integrated at once, with its samples released and its pending biases NaN.
TEST(ImuPreintegration, PendingRecordIntegratedLateEqualsImmediate)
{
    const InertialState state = noisyState(true);
    const IMUData samples = makeSamples(0.0, 0.3, kVariedGyro, kVariedAccel);
    ImuBiases biases;
    biases.gyroBias = {0.01, 0.0, -0.01};
    biases.accelBias = {0.05, 0.05, 0.0};

    ImuPreintegration immediate;
    ASSERT_EQ(preintegrateImu(0.01, 0.29, samples, state, biases, true, immediate), 0);

    ImuPreintegration pending;
    pending.startTime = 0.01;
    pending.endTime = 0.29;
    pending.pendingSamples = samples;
    pending.pendingBiases = biases;
    ASSERT_TRUE(bv::slam::integratePendingPreintegration(pending, state));
    EXPECT_EQ(pending.valid, 1);
    EXPECT_EQ(pending.integratedLate, 1);
    EXPECT_TRUE(pending.pendingSamples.gyroscope.empty());
    EXPECT_TRUE(pending.pendingSamples.accelerometer.empty());
    for (const auto* v : {&pending.pendingBiases.gyroBias, &pending.pendingBiases.accelBias,
                          &pending.pendingBiases.gravity})
        EXPECT_TRUE(std::isnan((*v)[0]) && std::isnan((*v)[1]) && std::isnan((*v)[2]));
    EXPECT_EQ(pending.deltaRotation, immediate.deltaRotation);
    EXPECT_EQ(pending.deltaVelocity, immediate.deltaVelocity);
    EXPECT_EQ(pending.deltaPosition, immediate.deltaPosition);
    EXPECT_EQ(pending.jPositionGyroBias, immediate.jPositionGyroBias);
    EXPECT_EQ(pending.covariance1, immediate.covariance1);
    EXPECT_EQ(pending.sqrtInformation2, immediate.sqrtInformation2);
    EXPECT_EQ(pending.gyroBias, immediate.gyroBias);

    // A record already valid is left alone and not marked late.
    const auto before = pending.deltaVelocity;
    ASSERT_TRUE(bv::slam::integratePendingPreintegration(pending, state));
    EXPECT_EQ(pending.integratedLate, 0);
    EXPECT_EQ(pending.deltaVelocity, before);

    // A pending record whose samples do not cover it fails, unmarked, with its samples released.
    ImuPreintegration uncovered;
    uncovered.startTime = 0.01;
    uncovered.endTime = 0.5;
    uncovered.pendingSamples = samples;
    uncovered.pendingBiases = biases;
    EXPECT_FALSE(bv::slam::integratePendingPreintegration(uncovered, state));
    EXPECT_EQ(uncovered.valid, 0);
    EXPECT_EQ(uncovered.integratedLate, 0);
    EXPECT_TRUE(uncovered.pendingSamples.gyroscope.empty());
    EXPECT_TRUE(std::isnan(uncovered.pendingBiases.gyroBias[0]));
}

} // namespace
