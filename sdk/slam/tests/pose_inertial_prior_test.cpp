/*
 * Runs the frame pose optimiser on scenes with few noisy points and an exact IMU record, and
 * checks both the prior built from that record and the pose solved with it. A test takes a fresh
 * scene, changes a switch or an input on it, then calls buildInertialPrior, optimize or both.
 * Changes must come before those calls, which read the optimiser's current settings. NaN marks a
 * quantity that was not estimated, so it is tested for like any other value.
 */
#include "pose_inertial_rig.h"

#include <gtest/gtest.h>

#include <cmath>

using pose_scene::InertialScene;
using pose_scene::kImuInterval;
using pose_scene::kReferenceCamera;
using pose_scene::makeInertialScene;
using pose_scene::rotationErrorDegrees;
using pose_scene::translationError;
using bv::slam::FramePoseOptimizerResult;
using bv::slam::PoseInertialPrior;

namespace {

constexpr double kPoseDegrees = 0.02;
constexpr double kPoseMetres = 0.0005;
constexpr double kVelocityTolerance = 0.01;

bool allNaN(const Eigen::Vector3d& v) { return v.array().isNaN().all(); }

// The increments fix the end position only up to the start velocity: a start velocity off by
// δv moves the end position by δv·dt. What the images leave open is taken up that way, so the
// position error must be the velocity error carried over the interval.
double uncoupledPositionError(const FramePoseOptimizerResult& result, const InertialScene& s)
{
    // Example: a start velocity 0.01 m/s too high in x puts the end position 0.2 · 0.01 = 0.002 m
    // too far in x, four times kPoseMetres. Subtracting that share leaves the error that the
    // velocity does not explain.
    const Eigen::Vector3d positionError =
        pose_scene::translationOf(result.pose) - pose_scene::translationOf(s.scene->truePose);
    return (positionError - kImuInterval * (result.startVelocity - s.startVelocity)).norm();
}

} // namespace

TEST(PoseInertialPrior, VisualOnlyLeavesTheAmbiguousPoseOff)
{
    // Mode 0 builds no prior, so this is the baseline: if the images alone were accurate enough,
    // the tests with a prior would prove little.
    auto s = makeInertialScene(0);
    FramePoseOptimizerResult result;
    ASSERT_TRUE(s->scene->optimizer.optimize(result));
    // The few noisy points alone do not reach the accuracy the IMU gives below.
    EXPECT_GT(translationError(result.pose, s->scene->truePose), kPoseMetres);
    EXPECT_TRUE(allNaN(result.startVelocity));
}

TEST(PoseInertialPrior, FullPriorGivesThePoseAndBothVelocities)
{
    auto s = makeInertialScene(2);
    FramePoseOptimizerResult result;
    ASSERT_TRUE(s->scene->optimizer.optimize(result));
    EXPECT_LT(rotationErrorDegrees(result.pose, s->scene->truePose), kPoseDegrees);
    EXPECT_LT(uncoupledPositionError(result, *s), kPoseMetres);
    // The rig's guess is about 0.062 m/s off, so leaving it untouched would fail the 0.02 m/s
    // limit.
    EXPECT_LT((result.startVelocity - s->startVelocity).norm(), 2.0 * kVelocityTolerance);
    // The velocity change is the IMU's, whatever the start velocity.
    EXPECT_LT(((result.endVelocity - result.startVelocity) - (s->endVelocity - s->startVelocity))
                  .norm(),
              0.1 * kVelocityTolerance);
    EXPECT_TRUE(result.startPose.hasNaN());
}

TEST(PoseInertialPrior, RotationOnlyPriorWithoutGravityOrInModeOne)
{
    struct Case {
        int mode;
        bool gravityKnown;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.mode);
        auto s = makeInertialScene(c.mode);
        // One NaN component is enough to make gravity unknown; mode 2 then falls back to the same
        // kind of prior as mode 1.
        if (!c.gravityKnown)
            s->scene->optimizer.gravity.y() = std::nan("");
        PoseInertialPrior prior;
        Eigen::Vector3d estimate, start, end;
        s->scene->optimizer.buildInertialPrior(prior, estimate, start, end);
        EXPECT_TRUE(prior.rotationOnly);
        EXPECT_EQ(prior.weight, 5.0);
        EXPECT_TRUE(std::isnan(prior.dt));
        EXPECT_TRUE(allNaN(start) && allNaN(end) && allNaN(estimate));

        FramePoseOptimizerResult result;
        ASSERT_TRUE(s->scene->optimizer.optimize(result));
        // Only the rotation is compared with the truth, as this prior says nothing about position
        // or velocity; both velocities therefore stay NaN.
        EXPECT_LT(rotationErrorDegrees(result.pose, s->scene->truePose), kPoseDegrees);
        EXPECT_TRUE(allNaN(result.startVelocity));
        EXPECT_TRUE(allNaN(result.endVelocity));
    }
}

TEST(PoseInertialPrior, FixedSigmaStartPriorSolvesTheStartPoseToo)
{
    auto s = makeInertialScene(2);
    s->scene->optimizer.fixedSigmaStartPrior = true;
    PoseInertialPrior prior;
    Eigen::Vector3d estimate, start, end;
    s->scene->optimizer.buildInertialPrior(prior, estimate, start, end);
    // Lstart is square-root information, so its diagonal holds 1/σ; one entry is sampled from each
    // block of three. The last, with σ = 0.06, is about 16.7.
    EXPECT_DOUBLE_EQ(prior.Lstart(0, 0), 1.0 / 0.0008726646259971648);
    EXPECT_DOUBLE_EQ(prior.Lstart(4, 4), 1.0 / 0.001);
    EXPECT_DOUBLE_EQ(prior.Lstart(8, 8), 1.0 / 0.06);
    EXPECT_EQ(prior.Lstart(0, 1), 0.0);

    FramePoseOptimizerResult result;
    ASSERT_TRUE(s->scene->optimizer.optimize(result));
    ASSERT_FALSE(result.startPose.hasNaN());
    EXPECT_LT(rotationErrorDegrees(result.startPose, s->startPose), kPoseDegrees);
    EXPECT_LT(translationError(result.startPose, s->startPose), kPoseMetres);
    EXPECT_LT(rotationErrorDegrees(result.pose, s->scene->truePose), kPoseDegrees);
    // The start velocity is held near the guess (6 cm/s off, σ 6 cm/s): the end position
    // follows it over the interval.
    EXPECT_LT(uncoupledPositionError(result, *s), kPoseMetres);
    EXPECT_FALSE(allNaN(result.endVelocity));
}

TEST(PoseInertialPrior, ExtrinsicNearIdentityTakesTheInertialStatePose)
{
    struct Case {
        double offset;
        bool composed;
    };
    for (const Case c : {Case{5e-8, false}, Case{1e-3, true}}) {
        SCOPED_TRACE(c.offset);
        auto s = makeInertialScene(2);
        Pose3d extrinsic = Pose3d::identity();
        // m[9] is the x translation, so the rotation stays the exact identity. Composing even the
        // 5e-8 shift would move T_IC by far more than EXPECT_DOUBLE_EQ allows, so the first case
        // shows that a near-identity extrinsic is ignored.
        extrinsic.m[9] = c.offset;
        s->scene->optimizer.cameras[kReferenceCamera].extrinsic = extrinsic;
        PoseInertialPrior prior;
        Eigen::Vector3d estimate, start, end;
        s->scene->optimizer.buildInertialPrior(prior, estimate, start, end);
        const Pose3d expected =
            c.composed ? s->state.imuFromColor * extrinsic : s->state.imuFromColor;
        for (int i = 0; i < 12; ++i)
            EXPECT_DOUBLE_EQ(prior.T_IC.m[i], expected.m[i]) << i;
    }
}

TEST(PoseInertialPrior, MissingInputsLeaveThePriorDisabled)
{
    enum Missing { LiveRecord, State, ModeZero, Invalid, NoiseSwitchOff };
    for (const Missing m : {LiveRecord, State, ModeZero, Invalid, NoiseSwitchOff}) {
        SCOPED_TRACE(m);
        auto s = makeInertialScene(2);
        // The optimiser points into *s for the IMU record and the inertial state, so edits made
        // below to s->live and s->state still reach buildInertialPrior.
        bv::slam::FramePoseOptimizer& o = s->scene->optimizer;
        if (m == LiveRecord)
            o.liveImu = nullptr;
        if (m == State)
            o.inertialState = nullptr;
        if (m == ModeZero)
            o.config.estimatedImuBiases = 0;
        if (m == Invalid)
            s->live.preintegration.valid = 0;
        if (m == NoiseSwitchOff)
            s->state.noise1IntervalConstant = false;
        PoseInertialPrior prior;
        Eigen::Vector3d estimate, start, end;
        o.buildInertialPrior(prior, estimate, start, end);
        // This case is the contrast to the others: the prior is still built, with a weight of 1,
        // whereas a NaN weight marks a disabled one.
        if (m == NoiseSwitchOff) {
            EXPECT_EQ(prior.weight, 1.0);
            continue;
        }
        EXPECT_TRUE(std::isnan(prior.weight));
        EXPECT_TRUE(allNaN(start) && allNaN(end));
    }
}
