// IMU pre-integration on the visual-inertial generator's figure eight: noise-free intervals of
// 0.1 s over 10 s against the analytic truth, with biases and a camera-IMU time offset; and the
// generator's camera frames, which follow the extrinsic and the map scale.

#include "slam/inertial/ImuPreintegrator.h"
#include "slam/records/InertialState.h"

#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::slam::IMUData;
using bv::slam::ImuBiases;
using bv::slam::ImuPreintegration;
using bv::slam::InertialState;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr double kIntervalLength = 0.1; // seconds
// Bound of the midpoint scheme's error over one interval at 400 Hz on this motion.
constexpr double kTruthAgreement = 1e-6;

IMUData samplesOf(const VisualInertialGenerator& generator)
{
    IMUData samples;
    samples.gyroscope = generator.gyroscope();
    samples.accelerometer = generator.accelerometer();
    return samples;
}

VisualInertialSettings biasedSettings()
{
    VisualInertialSettings settings;
    settings.gyroBias[0] = 0.01;
    settings.gyroBias[2] = -0.02;
    settings.accelBias[1] = 0.1;
    settings.accelBias[2] = -0.05;
    settings.timeOffset = 0.0123;
    settings.gravityDirection[0] = 0.3; // not along an axis
    return settings;
}

TEST(ImuPreintegrationOnGenerator, NoiseFreeIntervalsMatchTheTruth)
{
    const VisualInertialSettings settings = biasedSettings();
    const VisualInertialGenerator generator(settings);
    const IMUData samples = samplesOf(generator);
    ImuBiases biases;
    for (int i = 0; i < 3; ++i) {
        biases.gyroBias[i] = settings.gyroBias[i];
        biases.accelBias[i] = settings.accelBias[i];
    }
    const InertialState state;
    const int intervals = int(std::lround(settings.duration / kIntervalLength));
    double worst[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < intervals; ++k) {
        // True times; the samples are stamped on the IMU clock.
        const double ti = settings.startTime + k * kIntervalLength;
        const double tj = ti + kIntervalLength;
        ImuPreintegration r;
        ASSERT_EQ(bv::slam::preintegrateImu(ti + settings.timeOffset, tj + settings.timeOffset,
                                            samples, state, biases, false, r),
                  0)
            << "interval " << k;
        Eigen::Matrix3d deltaRotation;
        Eigen::Vector3d deltaVelocity, deltaPosition;
        generator.truthIncrement(ti, tj, deltaRotation, deltaVelocity, deltaPosition);
        const Eigen::Quaterniond q(r.deltaRotation[3], r.deltaRotation[0], r.deltaRotation[1],
                                   r.deltaRotation[2]);
        worst[0] = std::max(worst[0], q.angularDistance(Eigen::Quaterniond(deltaRotation)));
        worst[1] = std::max(
            worst[1], (Eigen::Vector3d(r.deltaVelocity.data()) - deltaVelocity).norm());
        worst[2] = std::max(
            worst[2], (Eigen::Vector3d(r.deltaPosition.data()) - deltaPosition).norm());
    }
    EXPECT_LT(worst[0], kTruthAgreement) << "rotation, radians";
    EXPECT_LT(worst[1], kTruthAgreement) << "velocity, m/s";
    EXPECT_LT(worst[2], kTruthAgreement) << "position, m";
}

// Without the biases the increments are off by the bias Jacobians' prediction, to first order.
TEST(ImuPreintegrationOnGenerator, BiasJacobiansPredictTheEffectOfTheBiases)
{
    const VisualInertialSettings settings = biasedSettings();
    const VisualInertialGenerator generator(settings);
    const IMUData samples = samplesOf(generator);
    ImuBiases truth, zero;
    zero.gyroBias = zero.accelBias = {0.0, 0.0, 0.0};
    for (int i = 0; i < 3; ++i) {
        truth.gyroBias[i] = settings.gyroBias[i];
        truth.accelBias[i] = settings.accelBias[i];
    }
    const double ti = settings.startTime + 2.0 + settings.timeOffset;
    ImuPreintegration corrected, uncorrected;
    ASSERT_EQ(bv::slam::preintegrateImu(ti, ti + kIntervalLength, samples, InertialState(), truth,
                                        false, corrected),
              0);
    ASSERT_EQ(bv::slam::preintegrateImu(ti, ti + kIntervalLength, samples, InertialState(), zero,
                                        false, uncorrected),
              0);
    const Eigen::Vector3d bg(settings.gyroBias), ba(settings.accelBias);
    const Eigen::Vector3d predictedVelocity =
        Eigen::Vector3d(uncorrected.deltaVelocity.data()) +
        bv::slam::asMatrix(uncorrected.jVelocityGyroBias) * bg +
        bv::slam::asMatrix(uncorrected.jVelocityAccelBias) * ba;
    const Eigen::Vector3d predictedPosition =
        Eigen::Vector3d(uncorrected.deltaPosition.data()) +
        bv::slam::asMatrix(uncorrected.jPositionGyroBias) * bg +
        bv::slam::asMatrix(uncorrected.jPositionAccelBias) * ba;
    const Eigen::Vector3d change =
        Eigen::Vector3d(corrected.deltaVelocity.data()) - Eigen::Vector3d(uncorrected.deltaVelocity.data());
    // The bias moves the velocity by about |ba|·Δt; the prediction is right to a few percent of
    // that (second order in the gyroscope bias, first order in the step).
    EXPECT_GT(change.norm(), 0.01);
    EXPECT_LT((predictedVelocity - Eigen::Vector3d(corrected.deltaVelocity.data())).norm(),
              0.05 * change.norm());
    EXPECT_LT((predictedPosition - Eigen::Vector3d(corrected.deltaPosition.data())).norm(),
              0.05 * 0.5 * kIntervalLength * change.norm());
}

// Camera poses are the IMU poses through the extrinsic in map units; projections do not depend
// on the map's scale.
TEST(VisualInertialGenerator, CameraFramesFollowTheExtrinsicAndTheScale)
{
    VisualInertialSettings settings;
    settings.duration = 2.0;
    const Eigen::Matrix3d extrinsic =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(1.0, -1.0, 0.5).normalized()).toRotationMatrix();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            settings.imuFromCamera.r(r, c) = extrinsic(r, c);
    settings.imuFromCamera.m[9] = 0.05;
    settings.imuFromCamera.m[11] = -0.02;
    const VisualInertialGenerator unit(settings);
    settings.mapScale = 3.0;
    const VisualInertialGenerator scaled(settings);

    ASSERT_EQ(unit.frameTimes().size(), 61u);
    EXPECT_NEAR(unit.frameTimes()[30] - unit.frameTimes()[0], 1.0, 1e-12);
    for (size_t frame : {size_t(0), size_t(17), size_t(60)}) {
        const double t = unit.frameTimes()[frame];
        const Pose3d& pose = unit.cameraPoses()[frame];
        const Eigen::Vector3d offset(0.05, 0.0, -0.02);
        const Eigen::Vector3d expected = unit.imuRotationAt(t) * offset + unit.imuPositionAt(t);
        EXPECT_NEAR((Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]) - expected).norm(), 0.0,
                    1e-12);
        EXPECT_NEAR(scaled.cameraPoses()[frame].m[10], 3.0 * pose.m[10], 1e-12);
        int visible = 0;
        for (size_t p = 0; p < unit.points().size(); ++p) {
            Eigen::Vector2d a, b;
            const bool seen = unit.project(frame, unit.points()[p], kvtest::PinholeCamera(), a);
            ASSERT_EQ(scaled.project(frame, scaled.points()[p], kvtest::PinholeCamera(), b), seen);
            if (seen) {
                ++visible;
                EXPECT_NEAR((a - b).norm(), 0.0, 1e-9);
            }
        }
        EXPECT_GT(visible, 10) << "frame " << frame;
    }
}

} // namespace
