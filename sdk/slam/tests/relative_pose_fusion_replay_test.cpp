// The relative-pose fusion filter on a replayed 6-DoF trajectory: noisy frame-to-frame motions at
// 30 Hz fused with the IMU, chained onto the caller's reference pose; biases and the gravity
// magnitude are estimated.

#include "RelativeFusionRig.h"

#include "base/geometry/QuaternionMath3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace relative_replay_test {

using relativetest::kFrameStep;
using relativetest::RelativeFusionRig;

constexpr double kFirstFrame = 100.05;
constexpr double kRotationSigma = 0.5 * M_PI / 180.0;
constexpr double kTranslationSigma = 0.005;

double replayFrameAt(int k) { return kFirstFrame + kFrameStep * k; }

struct ChainErrors {
    double fusedPosition = 0, measuredPosition = 0; // RMS over the frames
    double fusedRotation = 0, measuredRotation = 0;
    double fusedIncrementPosition = 0, measuredIncrementPosition = 0;
    double fusedIncrementRotation = 0, measuredIncrementRotation = 0;
};

ChainErrors replayNoisyChain(RelativeFusionRig& rig, int frames, uint32_t seed)
{
    std::mt19937 random(seed);
    const Pose3f start = rig.truthAt(replayFrameAt(0)).toFloat();
    Pose3f fused = start;
    Pose3d measured = start.toPose3d();
    ChainErrors e;
    for (int k = 1; k < frames; ++k) {
        const double t0 = replayFrameAt(k - 1), t1 = replayFrameAt(k);
        const Pose3d motion =
            fusiontest::noisyPose(rig.trueMotion(t0, t1), random, kRotationSigma, kTranslationSigma);
        Pose3f next;
        EXPECT_EQ(rig.step(t0, t1, motion, kRotationSigma, kTranslationSigma, fused, next), 0) << k;
        {
            const Pose3d inc = fused.toPose3d().inversed() * next.toPose3d();
            const Pose3d tm = rig.trueMotion(t0, t1);
            e.fusedIncrementPosition += std::pow(fusiontest::positionError(inc, tm), 2);
            e.measuredIncrementPosition += std::pow(fusiontest::positionError(motion, tm), 2);
            e.fusedIncrementRotation += std::pow(fusiontest::rotationError(inc, tm), 2);
            e.measuredIncrementRotation += std::pow(fusiontest::rotationError(motion, tm), 2);
        }
        fused = next;
        measured = measured * motion;
        const Pose3d truth = rig.truthAt(t1);
        e.fusedPosition += std::pow(fusiontest::positionError(fused.toPose3d(), truth), 2);
        e.measuredPosition += std::pow(fusiontest::positionError(measured, truth), 2);
        e.fusedRotation += std::pow(fusiontest::rotationError(fused.toPose3d(), truth), 2);
        e.measuredRotation += std::pow(fusiontest::rotationError(measured, truth), 2);
    }
    for (double* v : {&e.fusedPosition, &e.measuredPosition, &e.fusedRotation, &e.measuredRotation,
                      &e.fusedIncrementPosition, &e.measuredIncrementPosition, &e.fusedIncrementRotation,
                      &e.measuredIncrementRotation})
        *v = std::sqrt(*v / (frames - 1));
    return e;
}

// Each fused increment is far closer to the true motion than the measured one (the gyroscope
// carries the rotation, the estimated velocity the translation). Chained, the fused rotation
// drifts less than the chained measurements; the position drifts with the rotation (only the
// frame-to-frame motion is measured, never an absolute pose) and stays within the same bounds.
TEST(RelativePoseFusionReplay, FusedIncrementsBeatTheMeasuredOnesAndTheChainFollowsTheTruth)
{
    double fusedRotation = 0, measuredRotation = 0;
    const int seeds = 6;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        RelativeFusionRig rig(fusiontest::swayingMotion(5.0), fusiontest::turnedCameraToImu());
        const ChainErrors e = replayNoisyChain(rig, 120, seed);
        EXPECT_LT(e.fusedIncrementRotation, 0.25 * e.measuredIncrementRotation) << seed;
        EXPECT_LT(e.fusedIncrementPosition, 0.6 * e.measuredIncrementPosition) << seed;
        EXPECT_LT(e.fusedPosition, 0.25) << seed;
        EXPECT_LT(e.fusedPosition, 1.5 * e.measuredPosition) << seed;
        fusedRotation += e.fusedRotation;
        measuredRotation += e.measuredRotation;
    }
    EXPECT_LT(fusedRotation, measuredRotation);
}

struct EstimationCase {
    const char* name;
    double gyroBias[3];  // rad/s, IMU axes
    double accelBias[3]; // g, IMU axes
    double accelScale;   // the accelerometer's gravity is 9.81 times this
};

// With precise frame-to-frame motions (the wrapper's noise: 0.05 degrees, 0.5 mm) the filter
// finds the gyroscope bias, most of the accelerometer bias and the gravity magnitude the
// accelerometer reads, while its chain stays on the truth.
TEST(RelativePoseFusionReplay, BiasesAndGravityAreEstimated)
{
    const EstimationCase cases[] = {
        {"biases", {0.02, -0.015, 0.01}, {0.01, -0.008, 0.005}, 1.0},
        {"stronger gravity", {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 1.01},
    };
    for (const EstimationCase& c : cases) {
        kvtest::ImuFixtureSettings motion = fusiontest::swayingMotion(9.0);
        std::copy(c.gyroBias, c.gyroBias + 3, motion.gyroBias);
        RelativeFusionRig rig(motion, fusiontest::turnedCameraToImu());
        std::copy(c.accelBias, c.accelBias + 3, rig.accelBiasG);
        rig.accelScale = c.accelScale;
        const double rotationSigma = 0.05 * M_PI / 180.0, translationSigma = 0.0005;
        Pose3f pose = rig.truthAt(replayFrameAt(0)).toFloat();
        const int frames = 260;
        for (int k = 1; k < frames; ++k) {
            const double t0 = replayFrameAt(k - 1), t1 = replayFrameAt(k);
            Pose3f next;
            ASSERT_EQ(rig.step(t0, t1, rig.trueMotion(t0, t1), rotationSigma, translationSigma, pose, next), 0)
                << c.name;
            pose = next;
        }
        bv::RelativePoseState s;
        rig.filter->copyNominalState(s);
        // The biases in the camera's axes, the accelerometer bias in m/s².
        const Pose3d& r = rig.cameraToImu;
        for (int row = 0; row < 3; ++row) {
            double gyro = 0;
            for (int k = 0; k < 3; ++k)
                gyro += r.r(row, k) * c.gyroBias[k];
            EXPECT_NEAR(s.gyroBias[row], gyro, 0.002) << c.name << " " << row;
        }
        if (c.accelScale == 1.0) {
            for (int row = 0; row < 3; ++row) {
                double accel = 0;
                for (int k = 0; k < 3; ++k)
                    accel += r.r(row, k) * c.accelBias[k] * 9.81;
                EXPECT_NEAR(s.accelBias[row], accel, 0.05) << c.name << " " << row;
            }
            EXPECT_NEAR(s.gravityMagnitude, 9.81, 0.02) << c.name;
        } else {
            // The stronger gravity is shared between the magnitude (tightly held by its prior) and
            // the accelerometer bias: together they explain the vertical reading.
            const double g = 9.81 * c.accelScale;
            double vertical[3];
            bv::rotateByQuaternion3d(s.attitude, s.accelBias, vertical);
            EXPECT_GT(s.gravityMagnitude, 9.81 + 0.005) << c.name;
            EXPECT_LT(s.gravityMagnitude, g + 0.01) << c.name;
            EXPECT_NEAR(s.gravityMagnitude + vertical[1], g, 0.02) << c.name;
        }
        EXPECT_LT(fusiontest::positionError(pose.toPose3d(), rig.truthAt(replayFrameAt(frames - 1))), 0.01) << c.name;
    }
}

} // namespace relative_replay_test
