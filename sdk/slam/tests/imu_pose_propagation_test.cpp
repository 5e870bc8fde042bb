// Propagating a pose through raw IMU samples with stationary detection: preconditions, a device
// lying still, the stationary thresholds, the backward pass, velocity damping, the working
// gyroscope bias and the attitude pull near parallel directions.

#include "slam/inertial/ImuPosePropagation.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using bv::slam::IMUData;
using bv::slam::ImuBiases;
using bv::slam::Vector3;

constexpr double kRate = 400.0;   // samples per second
constexpr double kGravity = 9.81;

ImuEventValues sampleAt(double t, const Eigen::Vector3d& v)
{
    ImuEventValues s;
    s.x = v[0], s.y = v[1], s.z = v[2];
    s.setTimestamp(t, 0.0);
    return s;
}

// count samples from time 0 at kRate with the given rate (rad/s) and reading (g).
IMUData constantSamples(int count, const Eigen::Vector3d& rate, const Eigen::Vector3d& reading)
{
    IMUData samples;
    for (int k = 0; k < count; ++k) {
        samples.gyroscope.push_back(sampleAt(k / kRate, rate));
        samples.accelerometer.push_back(sampleAt(k / kRate, reading));
    }
    return samples;
}

ImuBiases restBiases(const Eigen::Vector3d& gravity = {0.0, kGravity, 0.0})
{
    ImuBiases biases;
    biases.gyroBias = {0.0, 0.0, 0.0};
    biases.accelBias = {0.0, 0.0, 0.0};
    biases.gravity = {gravity[0], gravity[1], gravity[2]};
    return biases;
}

Pose3d startPose()
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = 1.0, pose.m[10] = -0.5, pose.m[11] = 2.0;
    return pose;
}

TEST(ImuPosePropagation, PreconditionsLeaveTheOutputsUntouched)
{
    const IMUData samples = constantSamples(40, {0, 0, 0}, {0, 1, 0});
    IMUData single = samples;
    single.gyroscope.resize(1);
    IMUData shortAccel = samples;
    shortAccel.accelerometer.resize(20);
    struct Row {
        std::string name;
        const IMUData* samples;
        double t0, t1;
    };
    const double last = IMUData::timeOf(samples.gyroscope.back());
    const Row rows[] = {
        {"one sample", &single, 0.0, 0.0},
        {"start before the first sample", &samples, -0.001, 0.05},
        {"end after the last sample", &samples, 0.0, last + 0.001},
        {"accelerometer list shorter", &shortAccel, 0.0, 0.05},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pose3d out = Pose3d::identity();
        out.m[9] = 42.0;
        Vector3 velocity = {7.0, 8.0, 9.0};
        EXPECT_FALSE(bv::slam::propagatePoseWithImu(row.t1, *row.samples, restBiases(), row.t0,
                                                    startPose(), {1, 2, 3}, out, velocity));
        EXPECT_EQ(out.m[9], 42.0);
        EXPECT_EQ(velocity[0], 7.0);
    }
    // t1 ≤ t0 gives the start back.
    Pose3d out;
    Vector3 velocity;
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(0.02, samples, restBiases(), 0.05, startPose(),
                                               {1, 2, 3}, out, velocity));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out.m[i], startPose().m[i]);
    EXPECT_EQ(velocity, (Vector3{1, 2, 3}));
}

TEST(ImuPosePropagation, StillDeviceWithNoiseStaysPut)
{
    std::mt19937 random(5);
    std::normal_distribution<double> gyroNoise(0.0, 0.003), accelNoise(0.0, 0.002);
    IMUData samples;
    const int count = int(2.0 * kRate) + 1;
    for (int k = 0; k < count; ++k) {
        const double t = k / kRate;
        samples.gyroscope.push_back(
            sampleAt(t, {gyroNoise(random), gyroNoise(random), gyroNoise(random)}));
        samples.accelerometer.push_back(
            sampleAt(t, {accelNoise(random), 1.0 + accelNoise(random), accelNoise(random)}));
    }
    Pose3d out;
    Vector3 velocity;
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(2.0, samples, restBiases(), 0.0, startPose(),
                                               {0, 0, 0}, out, velocity));
    const Eigen::Vector3d moved(out.m[9] - 1.0, out.m[10] + 0.5, out.m[11] - 2.0);
    EXPECT_LT(moved.norm(), 1e-3);
    EXPECT_EQ(velocity, (Vector3{0, 0, 0}));
}

TEST(ImuPosePropagation, StationaryThresholds)
{
    // Constant samples test the magnitudes; alternating ones the change to the previous sample.
    const double inside = 0.995, outside = 1.005; // factors on each threshold
    struct Row {
        std::string name;
        Eigen::Vector3d rateA, rateB;      // alternating gyroscope samples
        Eigen::Vector3d readingA, readingB; // alternating accelerometer samples
        bool stationary;
    };
    auto accelMagnitude = [](double f) { return Eigen::Vector3d(0, 1.0 + 0.25 * f / kGravity, 0); };
    auto rate = [](double f) { return Eigen::Vector3d(0, 0, 0.152 * f); };
    const Eigen::Vector3d rest(0, 1, 0), zero(0, 0, 0);
    const Eigen::Vector3d accelStep(0.18 * inside / kGravity, 1, 0);
    const Eigen::Vector3d accelStepOut(0.18 * outside / kGravity, 1, 0);
    const std::vector<Row> rows = {
        {"accel magnitude inside", zero, zero, accelMagnitude(inside), accelMagnitude(inside), true},
        {"accel magnitude outside", zero, zero, accelMagnitude(outside), accelMagnitude(outside),
         false},
        {"accel change inside", zero, zero, rest, accelStep, true},
        {"accel change outside", zero, zero, rest, accelStepOut, false},
        {"gyro rate inside", rate(inside), rate(inside), rest, rest, true},
        {"gyro rate outside", rate(outside), rate(outside), rest, rest, false},
        {"gyro change inside", zero, {0.12 * inside, 0, 0}, rest, rest, true},
        {"gyro change outside", zero, {0.12 * outside, 0, 0}, rest, rest, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IMUData samples;
        for (int k = 0; k < 30; ++k) {
            samples.gyroscope.push_back(sampleAt(k / kRate, k % 2 ? row.rateB : row.rateA));
            samples.accelerometer.push_back(
                sampleAt(k / kRate, k % 2 ? row.readingB : row.readingA));
        }
        std::vector<bool> flags;
        bv::slam::markStationarySamples(samples, flags);
        ASSERT_EQ(flags.size(), samples.gyroscope.size());
        for (size_t k = 0; k < flags.size(); ++k)
            EXPECT_EQ(flags[k], row.stationary) << "sample " << k;
    }
}

TEST(ImuPosePropagation, BackwardPassOverwritesTheForwardOne)
{
    // Ten turning samples, then twenty still ones: going forward the first still sample follows a
    // turning one and fails the change test; going backward it follows still samples and passes.
    IMUData samples = constantSamples(30, {0, 0, 0}, {0, 1, 0});
    for (int k = 0; k < 10; ++k)
        samples.gyroscope[size_t(k)].z = 1.0;
    std::vector<bool> flags;
    bv::slam::markStationarySamples(samples, flags);
    EXPECT_FALSE(flags[9]);
    EXPECT_TRUE(flags[10]);
    EXPECT_TRUE(flags[29]); // the last sample keeps its forward value
}

TEST(ImuPosePropagation, MovingStepsDampTheVelocity)
{
    // Free fall with no gravity: no force, never still; only the damping changes the velocity.
    const int steps = 40;
    const IMUData samples = constantSamples(steps + 1, {0, 0, 0}, {0, 0, 0});
    const Eigen::Vector3d v0(1.0, -2.0, 0.5);
    Pose3d out;
    Vector3 velocity;
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(steps / kRate, samples,
                                               restBiases(Eigen::Vector3d::Zero()), 0.0,
                                               startPose(), {v0[0], v0[1], v0[2]}, out, velocity));
    const double damping = std::pow(bv::slam::kPropagationVelocityDamping, steps);
    // Position: the sum of v0·0.992^k·dt over the steps, reached by the output pose as well.
    const double travelled = (1.0 - damping) / (1.0 - bv::slam::kPropagationVelocityDamping) / kRate;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(velocity[size_t(i)], v0[i] * damping, 1e-12);
        EXPECT_NEAR(out.m[9 + i], startPose().m[9 + i] + v0[i] * travelled, 1e-5);
    }
}

TEST(ImuPosePropagation, WorkingGyroBiasAdaptsWhileStill)
{
    // A still device whose gyroscope reads 0.01 rad/s about the gravity axis: the working bias
    // takes 2 % of the remaining rate per still sample, so the integrated yaw is geometric.
    const double r = 0.01;
    const int steps = 200;
    const IMUData samples = constantSamples(steps + 1, {0, r, 0}, {0, 1, 0});
    Pose3d out;
    Vector3 velocity;
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(steps / kRate, samples, restBiases(), 0.0,
                                               Pose3d::identity(), {0, 0, 0}, out, velocity));
    const double expected =
        r / kRate * (1.0 - std::pow(1.0 - bv::slam::kPropagationBiasAdaptation, steps)) /
        bv::slam::kPropagationBiasAdaptation;
    const double yaw = std::atan2(out.m[6], out.m[8]); // R·z = (sin, 0, cos) about y
    EXPECT_NEAR(yaw, expected, 1e-6);
    EXPECT_LT(yaw, 0.5 * r * steps / kRate); // far less than the unadapted rotation

    // The adapted bias is not kept: the same call gives the same result.
    Pose3d again;
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(steps / kRate, samples, restBiases(), 0.0,
                                               Pose3d::identity(), {0, 0, 0}, again, velocity));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(again.m[i], out.m[i]);
}

TEST(ImuPosePropagation, SampleAtTheStartTimeContributesNothing)
{
    // Turning and accelerating samples; from the time of sample 1, sample 0 is never used.
    IMUData a = constantSamples(20, {0.5, 1.0, -0.3}, {0.3, 0.2, 0.1});
    IMUData b = a;
    b.gyroscope[0].x = 5.0;
    b.accelerometer[0].z = -3.0;
    const double t0 = IMUData::timeOf(a.gyroscope[1]);
    Pose3d outA, outB;
    Vector3 vA, vB;
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(0.04, a, restBiases(), t0, startPose(), {0, 0, 1},
                                               outA, vA));
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(0.04, b, restBiases(), t0, startPose(), {0, 0, 1},
                                               outB, vB));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(outA.m[i], outB.m[i]);
    EXPECT_EQ(vA, vB);
    EXPECT_NE(outA.m[9], startPose().m[9]); // it did move
}

TEST(ImuPosePropagation, AttitudePullStaysFiniteNearParallelDirections)
{
    // Still readings exactly along gravity in many directions: u and ĝ agree up to rounding.
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 50; ++trial) {
        const Eigen::Vector3d d =
            Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
        const IMUData samples = constantSamples(20, {0, 0, 0}, d);
        Pose3d out;
        Vector3 velocity;
        ASSERT_TRUE(bv::slam::propagatePoseWithImu(0.04, samples, restBiases(kGravity * d), 0.0,
                                                   Pose3d::identity(), {0, 0, 0}, out, velocity));
        for (double value : out.m)
            ASSERT_TRUE(std::isfinite(value)) << "trial " << trial;
        EXPECT_NEAR(out.m[0], 1.0, 1e-9);
    }
    // Antiparallel: the device reads gravity upside down; the pull turns it, finitely.
    const IMUData flipped = constantSamples(20, {0, 0, 0}, {0, -1, 0});
    Pose3d out;
    Vector3 velocity;
    ASSERT_TRUE(bv::slam::propagatePoseWithImu(0.04, flipped, restBiases(), 0.0,
                                               Pose3d::identity(), {0, 0, 0}, out, velocity));
    for (double value : out.m)
        EXPECT_TRUE(std::isfinite(value));
}

} // namespace
