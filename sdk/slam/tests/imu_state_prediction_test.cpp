// Carrying a frame's state across pre-integrated IMU intervals: hand-made increments as a table,
// and chained predictions over the visual-inertial generator's motion against its truth.

#include "slam/inertial/ImuPreintegrator.h"
#include "slam/inertial/ImuStatePrediction.h"
#include "slam/records/InertialState.h"

#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using bv::slam::ImuBiases;
using bv::slam::ImuPreintegration;
using bv::slam::Vector3;

// Pose3d keeps twelve values in m: the rotation column by column in the first nine, as Eigen's
// default map lays it out, and the translation from index 9 on. rotationOf and positionOf read the
// same layout back.
Pose3d poseOf(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose = Pose3d::identity();
    Eigen::Map<Eigen::Matrix3d>(pose.m) = r;
    Eigen::Map<Eigen::Vector3d>(pose.m + 9) = t;
    return pose;
}

Eigen::Matrix3d rotationOf(const Pose3d& pose) { return Eigen::Map<const Eigen::Matrix3d>(pose.m); }
Eigen::Vector3d positionOf(const Pose3d& pose) { return Eigen::Map<const Eigen::Vector3d>(pose.m + 9); }

// Normalises the axis because AngleAxisd expects a unit vector, so callers can pass plain ratios
// such as {1, -2, 0.5}.
Eigen::Matrix3d turn(double angle, const Eigen::Vector3d& axis)
{
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// The duration is carried only by the two times, so a dt of 0.5 gives a record from 10.0 to 10.5.
// The quaternion is stored in x, y, z, w order, unlike the w-first constructor of Eigen's
// Quaterniond.
ImuPreintegration increments(const Eigen::Quaterniond& dq, const Eigen::Vector3d& dv,
                             const Eigen::Vector3d& dp, double dt)
{
    ImuPreintegration r;
    r.deltaRotation = {dq.x(), dq.y(), dq.z(), dq.w()};
    r.deltaVelocity = {dv[0], dv[1], dv[2]};
    r.deltaPosition = {dp[0], dp[1], dp[2]};
    r.startTime = 10.0;
    r.endTime = 10.0 + dt;
    r.valid = 1;
    return r;
}

ImuBiases withGravity(const Eigen::Vector3d& g)
{
    ImuBiases biases;
    biases.gravity = {g[0], g[1], g[2]};
    return biases;
}

TEST(ImuStatePrediction, HandMadeIncrements)
{
    const Pose3d start = poseOf(turn(0.6, {1, -2, 0.5}), {1.0, 2.0, -0.5});
    const Pose3d extrinsic = poseOf(turn(0.2, {0, 1, 1}), {0.05, -0.02, 0.01});
    const Eigen::Vector3d v(0.3, -0.2, 1.1);
    const Eigen::Vector3d g(0.0, 9.81, 0.0);
    const double dt = 0.5;
    // The IMU's start rotation, by which the stationary increments are expressed.
    const Eigen::Matrix3d ri = rotationOf(start * extrinsic.inversed());
    const Eigen::Quaterniond dq(turn(0.3, {0.2, 1, 0}));

    struct Row {
        std::string name;
        Vector3 velocity;
        ImuPreintegration record;
        Pose3d extrinsic;
        Eigen::Vector3d gravity;
        Pose3d expectedPose;
        Eigen::Vector3d expectedVelocity;
    };
    // Without rotation the offset between camera and IMU stays constant, so the camera moves by
    // v·dt just as the IMU does: (0.15, -0.1, 0.55) here, ending at (1.15, 1.9, 0.05).
    const Pose3d translated = poseOf(rotationOf(start), positionOf(start) + v * dt);
    // In the second row gravity adds g·dt = 4.905 to the y velocity and 0.5·g·dt² = 1.22625 to the
    // y position. The increments are these amounts negated and turned into the IMU's start frame
    // by the transpose of ri, so both sums come to zero. In the third row the start rotation
    // itself carries the increments into the world.
    const std::vector<Row> rows = {
        {"no increments, no gravity: moves by v·dt",
         {v[0], v[1], v[2]},
         increments(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero(),
                    Eigen::Vector3d::Zero(), dt),
         extrinsic, Eigen::Vector3d::Zero(), translated, v},
        {"increments cancel gravity: stays",
         {0.0, 0.0, 0.0},
         increments(Eigen::Quaterniond::Identity(), -ri.transpose() * g * dt,
                    -0.5 * ri.transpose() * g * dt * dt, dt),
         extrinsic, g, start, Eigen::Vector3d::Zero()},
        {"identity extrinsic: frame and IMU pose are one",
         {v[0], v[1], v[2]},
         increments(dq, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.01, 0.0, -0.02), dt),
         Pose3d::identity(), g,
         poseOf(rotationOf(start) * dq.toRotationMatrix(),
                positionOf(start) + v * dt + 0.5 * g * dt * dt +
                    rotationOf(start) * Eigen::Vector3d(0.01, 0.0, -0.02)),
         v + g * dt + rotationOf(start) * Eigen::Vector3d(0.1, 0.2, 0.3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pose3d endPose;
        Vector3 endVelocity;
        bv::slam::predictImuState(start, row.velocity, row.record, row.extrinsic,
                                  withGravity(row.gravity), endPose, endVelocity);
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(endPose.m[i], row.expectedPose.m[i], 1e-12) << "value " << i;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(endVelocity[i], row.expectedVelocity[i], 1e-12) << "component " << i;
    }
}

TEST(ImuStatePrediction, FailedIntegrationGivesNaNThroughout)
{
    ImuPreintegration failed; // what a failed integration leaves: NaN increments and times
    // Finite beforehand, so a call that left its outputs alone on failure would not pass.
    Pose3d endPose = Pose3d::identity();
    Vector3 endVelocity = {0.0, 0.0, 0.0};
    bv::slam::predictImuState(Pose3d::identity(), {0.0, 0.0, 0.0}, failed, Pose3d::identity(),
                              withGravity({0.0, 9.81, 0.0}), endPose, endVelocity);
    for (double value : endPose.m)
        EXPECT_TRUE(std::isnan(value));
    for (double value : endVelocity)
        EXPECT_TRUE(std::isnan(value));
}

TEST(ImuStatePrediction, ChainedPredictionsFollowTheGeneratorTruth)
{
    kvtest::VisualInertialSettings settings;
    settings.duration = 3.0;
    settings.imuFromCamera = poseOf(turn(2.0 * M_PI / 180.0, {1, 0.5, -0.3}), {0.03, 0.01, -0.02});
    settings.gravityDirection[0] = 0.2;
    // The tilted direction is scaled back to unit length, which relies on a y component of one and
    // no z: 0.2 / 1.0198 is about 0.196.
    const double norm = std::hypot(0.2, 1.0);
    settings.gravityDirection[0] /= norm;
    settings.gravityDirection[1] /= norm;
    const kvtest::VisualInertialGenerator generator(settings);
    bv::slam::IMUData samples;
    samples.gyroscope = generator.gyroscope();
    samples.accelerometer = generator.accelerometer();
    const bv::slam::InertialState state;
    ImuBiases biases = withGravity(generator.gravity());
    biases.gyroBias = {0.0, 0.0, 0.0};
    biases.accelBias = {0.0, 0.0, 0.0};

    constexpr int kSteps = 10; // 1 s in steps of 0.1 s
    const double t0 = settings.startTime + 0.7;
    Pose3d pose = generator.cameraPoseAt(t0);
    // The carried state pairs the camera's pose with the IMU's velocity; the two points move
    // differently while the rig turns, because of the lever arm in imuFromCamera.
    const Eigen::Vector3d v0 = generator.imuVelocityAt(t0);
    Vector3 velocity = {v0[0], v0[1], v0[2]};
    for (int k = 0; k < kSteps; ++k) {
        ImuPreintegration record;
        // One step's end and the next one's start come from the same expression, so the intervals
        // meet without gap or overlap. ASSERT stops at a failed integration before its record
        // reaches the prediction.
        ASSERT_EQ(bv::slam::preintegrateImu(t0 + 0.1 * k, t0 + 0.1 * (k + 1), samples, state,
                                            biases, false, record),
                  0);
        // Pose and velocity are start and result at once, so errors add up over the ten steps
        // instead of being reset to the truth.
        bv::slam::predictImuState(pose, velocity, record, settings.imuFromCamera, biases, pose,
                                  velocity);
    }
    const double t1 = t0 + 0.1 * kSteps;
    const Pose3d truth = generator.cameraPoseAt(t1);
    EXPECT_LT((positionOf(pose) - positionOf(truth)).norm(), 1e-3);
    // The rotation still missing from the prediction, the identity for a perfect one; its angle
    // must stay below 0.01° after the full second.
    const Eigen::AngleAxisd error(rotationOf(pose).transpose() * rotationOf(truth));
    EXPECT_LT(error.angle(), 0.01 * M_PI / 180.0);
    EXPECT_LT((Eigen::Vector3d(velocity[0], velocity[1], velocity[2]) - generator.imuVelocityAt(t1))
                  .norm(),
              1e-3);
    // The motion is not trivial: the camera moved and turned.
    EXPECT_GT((positionOf(truth) - positionOf(generator.cameraPoseAt(t0))).norm(), 0.3);
}

} // namespace
