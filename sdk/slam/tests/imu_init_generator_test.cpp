// The initialisation's solves end to end on the generator's figure eight: intervals at 0.4 s from
// keyframes at 10 Hz over 20 s, in a map of scale 0.37 with gravity tilted by 30° and both
// sensor biases. Gravity and scale, then three refinements or one joint solve, recover the truth.

#include "slam/inertial/ImuInitIntervals.h"
#include "slam/inertial/ImuInitSolvers.h"
#include "slam/records/InertialState.h"

#include "base/geometry/Rotations.h"

#include "imu_init_fixture.h"
#include "imu_segment_builder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::slam::FrameId;
using bv::slam::ImuInitInterval;
using bv::slam::InertialState;
using imuinit::angleBetween;
using imuinit::vectorOf;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr double kSpacing = 0.4;
constexpr double kMapScale = 0.37;
constexpr double kDegree = M_PI / 180.0;
// The spread of the noisy estimates, in half-widths, that the test allows.
constexpr double kHalfWidthSpread = 3.0;
const Eigen::Vector3d kAccelBias(0.05, -0.03, 0.08);

VisualInertialSettings sceneSettings(double gyroNoise, double accelNoise)
{
    VisualInertialSettings s;
    s.duration = 20.0;
    s.cameraRate = 10.0;
    s.pointCount = 0;
    s.segmentCount = 0;
    s.mapScale = kMapScale;
    s.gravityDirection[0] = 0.5;
    s.gravityDirection[1] = std::sqrt(3.0) / 2.0;
    s.gravityDirection[2] = 0.0;
    for (int i = 0; i < 3; ++i) {
        s.gyroBias[i] = 0.01;
        s.accelBias[i] = kAccelBias[i];
    }
    s.gyroNoise = gyroNoise;
    s.accelNoise = accelNoise;
    // A turned camera without a lever arm (a metric lever arm would not scale with the map).
    s.imuFromCamera = Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(quaternionFromAngleAxis(0.4, BVVector3<double>{0.0, 1.0, 0.2})),
        {0.0, 0.0, 0.0});
    s.seed = 5;
    return s;
}

// Every camera frame is a keyframe; the intervals over them with the samples integrated at zero
// biases, the gyroscope bias known in the state.
struct InitRun {
    VisualInertialGenerator generator;
    InertialState state;
    std::vector<ImuInitInterval> intervals;

    explicit InitRun(const VisualInertialSettings& settings) : generator(settings)
    {
        bv::slam::Map map;
        bv::slam::ImuIntervalChain::IntervalList chain;
        const auto& times = generator.frameTimes();
        for (size_t k = 0; k < times.size(); ++k) {
            const FrameId id{1, k};
            map.insert(imutest::makeFrame(id, times[k], generator.cameraPoses()[k]));
            if (k > 0)
                chain.push_back(std::make_shared<bv::slam::ImuInterval>(
                    FrameId{1, k - 1}, id, times[k - 1], times[k]));
        }
        bv::slam::IMUData samples;
        samples.gyroscope = generator.gyroscope();
        samples.accelerometer = generator.accelerometer();
        bv::slam::ImuBiases zero;
        zero.gyroBias = zero.accelBias = {0.0, 0.0, 0.0};
        state.imuFromColor = settings.imuFromCamera;
        state.initResult.gyroBias = {0.01, 0.01, 0.01};
        bv::slam::buildImuInitIntervals(map, {}, state, chain, kSpacing, zero, samples, false,
                                        false, nullptr, intervals);
    }

    // Gravity and scale, then the driver's preparation of the refinements.
    void solveGravityAndScale()
    {
        ASSERT_TRUE(bv::slam::solveGravityAndScale(true, intervals, state));
        auto& r = state.initResult;
        r.gravity = r.gravityInitial;
        r.accelBias = {0.0, 0.0, 0.0};
        r.scale = 1.0;
    }
};

TEST(ImuInitOnGenerator, NoiseFreeGravityAndScale)
{
    VisualInertialSettings settings = sceneSettings(0.0, 0.0);
    settings.accelBias[0] = settings.accelBias[1] = settings.accelBias[2] = 0.0;
    InitRun run(settings);
    // 0.4 s after a frame time falls a rounding short of the frame 0.4 s on at times, and the
    // next frame, 0.5 s on, ends the pair instead: 40 to 50 pairs over 20 s.
    EXPECT_GE(run.intervals.size(), 40u);
    EXPECT_LE(run.intervals.size(), 50u);
    run.solveGravityAndScale();
    const auto& r = run.state.initResult;
    EXPECT_LT((vectorOf(r.gravityInitial) - run.generator.gravity()).norm(), 1e-3);
    EXPECT_NEAR(r.scaleInitial * kMapScale, 1.0, 1e-5);
}

TEST(ImuInitOnGenerator, RefinementsAndJointSolveRecoverTheTruth)
{
    for (bool joint : {false, true}) {
        InitRun run(sceneSettings(0.0, 0.0));
        run.solveGravityAndScale();
        for (int iteration = 0; iteration < (joint ? 1 : 3); ++iteration)
            ASSERT_TRUE(joint ? bv::slam::solveJointInertialAlignment(run.intervals, run.state)
                              : bv::slam::refineGravityAndAccelBias(true, true, true,
                                                                    run.intervals, run.state));
        const auto& r = run.state.initResult;
        const char* label = joint ? "joint solve" : "three refinements";
        EXPECT_NEAR(r.scale * kMapScale, 1.0, 0.01) << label;
        EXPECT_LT(angleBetween(vectorOf(r.gravity), run.generator.gravity()), 0.5 * kDegree)
            << label;
        EXPECT_LT((vectorOf(r.accelBias) - kAccelBias).cwiseAbs().maxCoeff(), 0.02) << label;
        EXPECT_EQ(r.frameCount, static_cast<int>(run.intervals.size()) + 1);
    }
}

// With sensor noise the estimates stay near the truth, within a small multiple of their 95 %
// half-widths: the statistics take the rows as independent, but consecutive pairs share an
// interval and every row shares its interval's integrated noise, so the true spread is wider
// (about twice on this motion).
TEST(ImuInitOnGenerator, NoisyEstimatesLieWithinTheirHalfWidths)
{
    for (bool joint : {false, true}) {
        InitRun run(sceneSettings(0.002, 0.05));
        run.solveGravityAndScale();
        for (int iteration = 0; iteration < (joint ? 1 : 3); ++iteration)
            ASSERT_TRUE(joint ? bv::slam::solveJointInertialAlignment(run.intervals, run.state)
                              : bv::slam::refineGravityAndAccelBias(true, true, true,
                                                                    run.intervals, run.state));
        const auto& r = run.state.initResult;
        const char* label = joint ? "joint solve" : "three refinements";
        EXPECT_GT(r.scaleHalfWidth, 0.0);
        EXPECT_LE(std::fabs(r.scale - 1.0 / kMapScale), kHalfWidthSpread * r.scaleHalfWidth)
            << label;
        for (int i = 0; i < 3; ++i)
            EXPECT_LE(std::fabs(r.accelBias[i] - kAccelBias[i]),
                      kHalfWidthSpread * r.accelBiasHalfWidth[i])
                << label << ", axis " << i;
        EXPECT_NEAR(r.scale * kMapScale, 1.0, 0.01) << label;
        EXPECT_LT((vectorOf(r.accelBias) - kAccelBias).cwiseAbs().maxCoeff(), 0.02) << label;
    }
}

} // namespace
