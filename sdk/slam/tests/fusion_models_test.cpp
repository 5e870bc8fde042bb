// The fusion filter's integration steps and models: the two-sample and held-sample steps, the
// attitude step, the propagation over buffered samples (against the IMU fixture's ground truth)
// and without them, the fix-up, the measurement models and the NaN guard.
#include "slam/fusion/FusionModels.h"
#include "slam/fusion/ImuSample.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fusion_models_test {

using bv::ImuSample;
using bv::TrackerPoseState;

const double kZero[3] = {0.0, 0.0, 0.0};

// A working record at rest with identity attitude, zero biases and gravity (0, 9.81, 0).
TrackerPoseState workingRecord(double time)
{
    TrackerPoseState c;
    c.time = time;
    const double q[4] = {0, 0, 0, 1};
    std::memcpy(c.attitude, q, sizeof q);
    for (int i = 0; i < 3; ++i) {
        c.gyroBias[i] = c.accelBias[i] = c.translation[i] = 0.0;
        c.linearVelocity[i] = 0.1 * (i + 1);
        c.gravity[i] = i == 1 ? 9.81 : 0.0;
    }
    return c;
}

// A sample with zero rate whose accelerometer reads gravity minus the acceleration a (identity
// attitude): the motion it drives is a.
ImuSample steadySample(double t, const double a[3])
{
    ImuSample s;
    s.time = t;
    for (int i = 0; i < 3; ++i) {
        s.gyro[i] = 0.0;
        s.accel[i] = (i == 1 ? 9.81 : 0.0) - a[i];
    }
    return s;
}

// A constant acceleration over a sample interval gives t += v·dt + a·dt²/2 and v += a·dt in
// both steps; with the acceleration switched off the translation moves with the velocity only.
TEST(FusionIntegrationSteps, ConstantAccelerationInBothSteps)
{
    const double a[3] = {0.5, -1.0, 2.0};
    const double dt = 0.04;
    for (bool integrate : {true, false}) {
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(held ? "held" : "two-sample") + (integrate ? "" : ", no acceleration"));
            std::vector<ImuSample> samples = {steadySample(1.0, a), steadySample(1.0 + dt, a)};
            TrackerPoseState c = workingRecord(1.0);
            bv::refreshSampleOrientations(c, samples, 0, 1.0 + dt, kZero);
            const TrackerPoseState start = c;
            if (held)
                samples[0].integrateWithHeldSample(c, 1.0 + dt, kZero, kZero, integrate);
            else
                samples[0].integrateBetweenSamples(samples[1], c, 1.0 + dt, kZero, kZero, integrate);
            EXPECT_DOUBLE_EQ(c.time, 1.0 + dt);
            for (int i = 0; i < 3; ++i) {
                const double v0 = start.linearVelocity[i];
                if (integrate) {
                    EXPECT_NEAR(c.translation[i], v0 * dt + a[i] * dt * dt / 2.0, 1e-14) << i;
                    EXPECT_NEAR(c.linearVelocity[i], v0 + a[i] * dt, 1e-14) << i;
                    EXPECT_NEAR(c.linearAcceleration[i], a[i], 1e-14) << i;
                } else {
                    EXPECT_NEAR(c.translation[i], v0 * dt, 1e-15) << i;
                    EXPECT_EQ(c.linearVelocity[i], v0) << i;
                    EXPECT_EQ(c.linearAcceleration[i], 0.0) << i;
                }
            }
        }
    }
}

// A step ending at the next sample takes its cached orientation and its own rate; one ending
// inside the interval integrates the mid-point rate.
TEST(FusionIntegrationSteps, StepEndingAtASampleTakesItsCache)
{
    const double a[3] = {0.0, 0.0, 0.0};
    ImuSample p = steadySample(0.0, a), s = steadySample(0.1, a);
    p.gyro[2] = 1.0;
    s.gyro[2] = 3.0;
    TrackerPoseState c = workingRecord(0.0);
    c.gyroBias[2] = 0.5;
    std::vector<ImuSample> buffer = {p, s};
    bv::refreshSampleOrientations(c, buffer, 0, 0.1, kZero);
    // Mark the cache so that taking it shows.
    const double cached[4] = {0.0, 0.0, 0.6, 0.8};
    std::memcpy(buffer[1].orientation, cached, sizeof cached);

    TrackerPoseState atSample = c;
    buffer[0].integrateBetweenSamples(buffer[1], atSample, 0.1, kZero, kZero, true);
    EXPECT_EQ(0, std::memcmp(atSample.attitude, cached, sizeof cached));
    EXPECT_EQ(atSample.angularVelocityInImu[2], 3.0 - 0.5);

    TrackerPoseState inside = c;
    buffer[0].integrateBetweenSamples(buffer[1], inside, 0.05, kZero, kZero, true);
    // Mid-point 0.025: rate 1.5, minus the bias.
    EXPECT_DOUBLE_EQ(inside.angularVelocityInImu[2], 1.0);
    EXPECT_NEAR(inside.attitude[2], std::sin(0.05 / 2.0), 1e-15);
    EXPECT_NEAR(inside.attitude[3], std::cos(0.05 / 2.0), 1e-15);
}

// A rotation of squared angle at most 1e-16 multiplies by the identity; the attitude step
// interpolates the rate at its mid-point and runs backwards for an earlier target.
TEST(FusionIntegrationSteps, AttitudeStep)
{
    const double a[3] = {0, 0, 0};
    ImuSample p = steadySample(0.0, a), s = steadySample(1.0, a);
    p.gyro[0] = 1e-9;
    bv::TimedAttitude tiny{0.0, {0.1, 0.2, 0.3, 0.9}};
    bv::integrateAttitudeStep(&p, nullptr, tiny, 0.5, kZero, kZero);
    const double expected[4] = {0.1, 0.2, 0.3, 0.9};
    EXPECT_EQ(0, std::memcmp(tiny.q, expected, sizeof expected));
    EXPECT_EQ(tiny.time, 0.5);

    p.gyro[0] = 0.0;
    s.gyro[0] = 2.0;
    bv::TimedAttitude att{0.0, {0, 0, 0, 1}};
    bv::integrateAttitudeStep(&p, &s, att, 0.5, kZero, kZero); // mid-point 0.25: rate 0.5
    EXPECT_NEAR(att.q[0], std::sin(0.25 / 2.0), 1e-15);
    bv::integrateAttitudeStep(&p, &s, att, 0.0, kZero, kZero); // back: same mid-point
    EXPECT_NEAR(att.q[0], 0.0, 1e-15);
    EXPECT_NEAR(att.q[3], 1.0, 1e-15);
}

TEST(FusionIntegrationSteps, FindFirstSampleAfter)
{
    std::vector<ImuSample> samples(4);
    const double times[4] = {1.0, 2.0, 2.0, 3.0};
    for (int i = 0; i < 4; ++i)
        samples[i].time = times[i];
    struct Case {
        double t;
        int index;
    };
    const Case cases[] = {{0.5, 0}, {1.0, 1}, {2.0, 3}, {2.5, 3}, {3.0, -1}, {NAN, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(bv::findFirstSampleAfter(samples, c.t), c.index) << c.t;
    EXPECT_EQ(bv::findFirstSampleAfter({}, 1.0), -1);
}

// The fixture's device moving along a known trajectory: propagating its true state over the
// merged samples with zero noise lands on the true state at the end, and the 24-value state with
// zero extrinsics gives the 18-value result.
class FusionPropagation : public ::testing::Test
{
protected:
    static kvtest::ImuFixtureSettings settings()
    {
        kvtest::ImuFixtureSettings s;
        s.duration = 1.2;
        s.gyroRate = 200.0;
        s.accelRate = 200.0;
        s.spinRate = 0.6;
        s.axis[0] = 0.0;
        s.axis[1] = 0.6;
        s.axis[2] = 0.8;
        s.initialOrientation[0] = 0.2;
        s.initialOrientation[3] = std::sqrt(1.0 - 0.04);
        s.velocity[0] = 0.3;
        s.velocity[1] = -0.2;
        s.sway[2] = 0.05;
        s.swayFrequency = 0.5;
        return s;
    }

    FusionPropagation()
        : fixture(settings())
    {
        // Samples at the accelerometer times with the gyroscope rate there (the filter's merge).
        for (const auto& e : fixture.events()) {
            if (e.kind != kvtest::ImuFixture::Accelerometer)
                continue;
            ImuSample s;
            s.time = e.time;
            double w[3], f[3];
            fixture.bodyRateAt(e.time, w);
            fixture.specificForceAt(e.time, f);
            for (int i = 0; i < 3; ++i) {
                s.gyro[i] = w[i];
                s.accel[i] = 9.81 * f[i];
            }
            samples.push_back(s);
        }
    }

    // The true state at t0 as reference pose and state vector (zero corrections).
    template <int N>
    bv::FusionState<N> trueState(double t0, double qRef[4], double tRef[3]) const
    {
        fixture.orientationAt(t0, qRef);
        fixture.positionAt(t0, tRef);
        bv::FusionState<N> x = bv::FusionState<N>::Zero();
        const double h = 1e-6;
        double p0[3], p1[3];
        fixture.positionAt(t0 - h, p0);
        fixture.positionAt(t0 + h, p1);
        for (int i = 0; i < 3; ++i)
            x(9 + i) = (p1[i] - p0[i]) / (2 * h);
        x(14) = -9.81; // the fixture's gravity points along −z
        return x;
    }

    kvtest::ImuFixture fixture;
    std::vector<ImuSample> samples;
};

TEST_F(FusionPropagation, CoveredIntervalFollowsTheTrajectory)
{
    const double t0 = 100.2, t1 = 100.9;
    double qRef[4], tRef[3];
    const bv::FusionState<18> x = trueState<18>(t0, qRef, tRef);
    bv::FusionNonState nonState;
    const bv::FusionState<18> out = bv::propagateFusionState<18>(x, bv::FusionNoise::Zero(), t0, t1, qRef, samples,
                                                                 false, tRef, &nonState);

    double qTrue[4], pTrue[3];
    fixture.orientationAt(t1, qTrue);
    fixture.positionAt(t1, pTrue);
    // The propagated attitude is quaternion(out[0..2]) ⊗ qRef.
    double inverse[4], expectedCorrection[4];
    bv::quaternionInverse3d(qRef, inverse);
    bv::quaternionProduct3d(qTrue, inverse, expectedCorrection);
    const BVVector3<double> e = eulerAnglesFromQuaternion(
        BVVector4<double>{expectedCorrection[0], expectedCorrection[1], expectedCorrection[2], expectedCorrection[3]});
    EXPECT_NEAR(out(0), e.x, 1e-4);
    EXPECT_NEAR(out(1), e.y, 1e-4);
    EXPECT_NEAR(out(2), e.z, 1e-4);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(out(6 + i), pTrue[i] - tRef[i], 1e-4) << i;
    double p0[3], p1[3];
    fixture.positionAt(t1 - 1e-6, p0);
    fixture.positionAt(t1 + 1e-6, p1);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(out(9 + i), (p1[i] - p0[i]) / 2e-6, 1e-3) << i;
    EXPECT_EQ(out.segment<3>(3), x.segment<3>(3));
    EXPECT_EQ(out.segment<6>(12), x.segment<6>(12));

    double w[3];
    fixture.bodyRateAt(t1, w);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(nonState.angularVelocity[i], w[i], 1e-9);
    // Only the samples of the interval got a cached orientation.
    const int k = bv::findFirstSampleAfter(samples, t0);
    EXPECT_TRUE(std::isnan(samples[k - 2].orientation[3]));
    EXPECT_FALSE(std::isnan(samples[k - 1].orientation[3]));
    EXPECT_TRUE(std::isnan(samples.back().orientation[3]));
}

TEST_F(FusionPropagation, ZeroExtrinsicsGiveTheEighteenValueResult)
{
    const double t0 = 100.1, t1 = 100.35;
    double qRef[4], tRef[3];
    bv::FusionState<24> x = trueState<24>(t0, qRef, tRef);
    x.head<3>() << 0.01, -0.02, 0.015;
    x.segment<3>(6) << 0.1, 0.0, -0.05;
    x.segment<3>(3) << 0.001, 0.002, -0.001;
    bv::FusionNoise w;
    for (int i = 0; i < 15; ++i)
        w(i) = 0.01 * std::sin(1.0 + i);
    std::vector<ImuSample> copy = samples;
    const bv::FusionState<18> out18 =
        bv::propagateFusionState<18>(x.head<18>(), w, t0, t1, qRef, samples, false, tRef);
    const bv::FusionState<24> out24 = bv::propagateFusionState<24>(x, w, t0, t1, qRef, copy, true, tRef);
    EXPECT_TRUE((out24.head<18>() - out18).isZero(1e-12)) << (out24.head<18>() - out18).transpose();
    EXPECT_TRUE(out24.tail<6>().isZero(0.0));
}

// Without coverage (one sample, or t1 past the last) the synthetic sample drives the motion: the
// attitude and velocity move by the noise alone, the translation by velocity and noise.
TEST_F(FusionPropagation, UncoveredIntervalTakesTheSyntheticSample)
{
    const double t0 = 100.5;
    double qRef[4], tRef[3];
    const bv::FusionState<18> x = trueState<18>(t0, qRef, tRef);
    struct Case {
        const char* name;
        std::vector<ImuSample> buffer;
        double t1;
    };
    const Case cases[] = {
        {"one sample", {samples[10]}, t0 + 0.2},
        {"past the last sample", samples, samples.back().time + 0.01},
        {"empty", {}, t0 + 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImuSample> buffer = c.buffer;
        const double dt = c.t1 - t0;
        const bv::FusionState<18> still =
            bv::propagateFusionState<18>(x, bv::FusionNoise::Zero(), t0, c.t1, qRef, buffer, false, tRef);
        EXPECT_TRUE(still.head<3>().isZero(1e-15));
        EXPECT_TRUE((still.segment<3>(6) - dt * x.segment<3>(9)).isZero(1e-14));
        EXPECT_EQ(still.segment<3>(9), x.segment<3>(9));

        bv::FusionNoise w = bv::FusionNoise::Zero();
        w(2) = 0.1; // gyroscope noise about z
        w(6) = 1.0; // accelerometer noise along x
        const bv::FusionState<18> noisy = bv::propagateFusionState<18>(x, w, t0, c.t1, qRef, buffer, false, tRef);
        EXPECT_NEAR(noisy(9), x(9) + dt, 1e-12);
        EXPECT_NEAR(noisy(6), x(9) * dt + dt * dt / 2.0, 1e-12);
        // The body-frame rotation 0.1·dt about z, seen as a left correction: the angle of
        // quaternion(out[0..2]) is 0.1·dt.
        const BVVector4<double> turn = quaternionFromEulerAngles(BVVector3<double>{noisy(0), noisy(1), noisy(2)});
        EXPECT_NEAR(2.0 * std::acos(std::min(1.0, std::abs(turn.w))), 0.1 * dt, 1e-9);
    }
}

// A first sample exactly at t0 covers t0.
TEST_F(FusionPropagation, FirstSampleAtTheStartCovers)
{
    std::vector<ImuSample> buffer(samples.begin() + 5, samples.begin() + 20);
    const double t0 = buffer.front().time;
    double qRef[4], tRef[3];
    const bv::FusionState<18> x = trueState<18>(t0, qRef, tRef);
    bv::propagateFusionState<18>(x, bv::FusionNoise::Zero(), t0, buffer[10].time, qRef, buffer, false, tRef);
    EXPECT_FALSE(std::isnan(buffer.front().orientation[3]));
}

TEST(FusionModels, FixUpFoldsTheCorrections)
{
    for (bool extrinsics : {false, true}) {
        SCOPED_TRACE(extrinsics);
        TrackerPoseState record = workingRecord(1.0);
        const double q[4] = {0.0, 0.0, 0.0, 2.0}; // not unit: the fix-up normalises
        std::memcpy(record.attitude, q, sizeof q);
        record.translation[0] = 1.0;
        bv::FusionState<24> x;
        for (int i = 0; i < 24; ++i)
            x(i) = 0.01 * (i + 1);
        x.head<3>().setZero();
        Eigen::Matrix<double, 24, 24> p;
        for (int r = 0; r < 24; ++r)
            for (int c = 0; c < 24; ++c)
                p(r, c) = r * 100 + c;
        const Eigen::Matrix<double, 24, 24> pBefore = p;
        bv::makeFusionFixUp<24>(record, extrinsics)(x, p);
        EXPECT_TRUE(x.head<3>().isZero(0.0));
        EXPECT_TRUE(x.segment<3>(6).isZero(0.0));
        EXPECT_EQ(p, pBefore);
        EXPECT_EQ(record.attitude[3], 1.0);
        EXPECT_EQ(record.attitude[0], 0.0);
        EXPECT_DOUBLE_EQ(record.translation[0], 1.07);
        EXPECT_EQ(record.gyroBias[1], 0.05);
        EXPECT_EQ(record.linearVelocity[2], 0.12);
        EXPECT_EQ(record.gravity[0], 0.13);
        EXPECT_EQ(record.accelBias[2], 0.18);
        EXPECT_EQ(record.gyroBiasCovariance[1], 304.0);       // row 3, column 4
        EXPECT_EQ(record.linearVelocityCovariance[3], 1009.0); // row 10, column 9
        EXPECT_EQ(record.gravityCovariance[8], 1414.0);
        EXPECT_EQ(record.accelBiasCovariance[0], 1515.0);
        if (extrinsics)
            EXPECT_EQ(record.imuRotation[2], 0.24);
        else
            EXPECT_TRUE(std::isnan(record.imuRotation[2]));
    }
    // A non-zero attitude correction applies on the left.
    TrackerPoseState record = workingRecord(1.0);
    bv::FusionState<18> x = bv::FusionState<18>::Zero();
    x(2) = 0.3;
    Eigen::Matrix<double, 18, 18> p = Eigen::Matrix<double, 18, 18>::Identity();
    bv::applyFusionCorrection<18>(x, p, record, false);
    EXPECT_NEAR(record.attitude[2], std::sin(0.15), 1e-15);
}

TEST(FusionModels, MeasurementModels)
{
    bv::FusionState<24> x;
    for (int i = 0; i < 24; ++i)
        x(i) = i;
    x.segment<3>(12) << 3.0, 4.0, 0.0;
    const auto z6 = bv::measureVelocityAndGyroBias<24>(x);
    EXPECT_EQ(z6, (Eigen::Matrix<double, 6, 1>() << 9, 10, 11, 3, 4, 5).finished());
    const auto z7 = bv::measurePose<18>(x.head<18>());
    EXPECT_EQ(z7, (Eigen::Matrix<double, 7, 1>() << 0, 1, 2, 6, 7, 8, 5.0).finished());
    // The velocity in the frame of a 90-degree turn about z: (x, y, z) -> (y, −x, z).
    const double s = std::sqrt(0.5);
    const double qc[4] = {0.0, 0.0, s, s};
    const auto z10 = bv::measurePoseAndVelocity<24>(x, qc);
    EXPECT_EQ(z10.head<7>(), z7);
    EXPECT_NEAR(z10(7), 10.0, 1e-12);
    EXPECT_NEAR(z10(8), -9.0, 1e-12);
    EXPECT_NEAR(z10(9), 11.0, 1e-12);
}

// The dispatch-queue threads that run the filters have small stacks: the 24-value time update
// and a 10-value update run on a thread with a 192 KB stack (their working sets live in the
// filter object, which sits on the heap).
TEST_F(FusionPropagation, StepsRunOnASmallStack)
{
    struct Job {
        std::vector<ImuSample>* samples;
        bool predicted = false;
        bool updated = false;
        bool finite = false;
    } job{&samples};
    const auto run = [](void* arg) -> void* {
        Job& j = *static_cast<Job*>(arg);
        auto filter = std::make_unique<bv::FusionFilter24>();
        filter->state.setZero();
        filter->state(14) = -9.81;
        filter->covariance = 1e-4 * bv::FusionFilter24::StateMatrix::Identity();
        TrackerPoseState nominal = workingRecord(j.samples->front().time);
        for (int i = 0; i < 3; ++i)
            nominal.imuTranslation[i] = nominal.imuRotation[i] = 0.0;
        const double t1 = (*j.samples)[20].time;
        j.predicted = filter->predict(bv::makeFusionProcessModel<24>(nominal, t1, *j.samples, true),
                                      bv::FusionFilter24::StateMatrix::Zero(),
                                      1e-4 * bv::FusionFilter24::NoiseMatrix::Identity(),
                                      bv::makeFusionFixUp<24>(nominal, true));
        const double qc[4] = {0, 0, 0, 1};
        Eigen::Matrix<double, 10, 1> z = Eigen::Matrix<double, 10, 1>::Zero();
        z(6) = 9.81;
        j.updated = filter->update<10>(
            z, 1e-3 * Eigen::Matrix<double, 10, 10>::Identity(),
            [&qc](const bv::FusionState<24>& x) { return bv::measurePoseAndVelocity<24>(x, qc); },
            bv::makeFusionFixUp<24>(nominal, true));
        j.finite = filter->state.allFinite() && filter->covariance.allFinite();
        return nullptr;
    };
    // The steps need under 100 KB here; unoptimised and sanitized builds need several times more.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    constexpr size_t kSmallStack = 192 * 1024;
#else
    constexpr size_t kSmallStack = 1024 * 1024;
#endif
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.predicted);
    EXPECT_TRUE(job.updated);
    EXPECT_TRUE(job.finite);
}

// A NaN in the propagated record prints the input state on standard output and the record on
// standard error, labelled by the path taken; the propagation still returns.
TEST_F(FusionPropagation, NaNGuardReportsAndGoesOn)
{
    const double t0 = 100.3;
    double qRef[4], tRef[3];
    bv::FusionState<18> x = trueState<18>(t0, qRef, tRef);
    x(3) = NAN;
    struct Case {
        const char* label;
        double t1;
    };
    const Case cases[] = {{"isnan2", t0 + 0.1}, {"isnan1", samples.back().time + 1.0}};
    for (const Case& c : cases) {
        std::vector<ImuSample> buffer = samples;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bv::FusionState<18> out =
            bv::propagateFusionState<18>(x, bv::FusionNoise::Zero(), t0, c.t1, qRef, buffer, false, tRef);
        const std::string out1 = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::isnan(out(3)));
        EXPECT_EQ(err.find(std::string("\nFusionState (") + c.label + "):\n"), 0u) << err;
        EXPECT_NE(err.find("NonStateDataAfterLastMeasurement"), std::string::npos);
        // One coefficient per line between two line ends.
        EXPECT_EQ(out1.front(), '\n');
        EXPECT_EQ(std::count(out1.begin(), out1.end(), '\n'), 18 + 1);
        EXPECT_NE(out1.find("nan"), std::string::npos);
    }
}

} // namespace fusion_models_test
