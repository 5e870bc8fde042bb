// The relative-pose fusion filter's rules: IMU intake, the models, the fix-up, the first step,
// prediction without a measurement, pose queries, reset and the refusal of bad input.

#include "RelativeFusionRig.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace relative_filter_test {

using bv::RelativePoseFusionFilter;
using bv::RelativeState;
using relativetest::kFrameStep;
using relativetest::RelativeFusionRig;

// The filter starts with empty sample buffers and no state time, so a test controls everything it
// receives.
std::unique_ptr<RelativePoseFusionFilter> bareFilter(const Pose3d& cameraToImu = Pose3d::identity())
{
    const double gyro[3] = {0.01, 0.01, 0.01}, accel[3] = {0.01962, 0.01962, 0.01962};
    return std::make_unique<RelativePoseFusionFilter>(cameraToImu, gyro, accel);
}

// Scalar part last, as the filter expects.
const double kIdentityAttitude[4] = {0, 0, 0, 1};
const Eigen::Matrix3d kNoise = relativetest::isotropic(0.01);

TEST(RelativePoseFusionFilter, ReadingsAreTurnedIntoTheCameraAxesAndBuffersKeepTheNewestTen)
{
    const Pose3d c = fusiontest::leverCameraToImu(); // the lever arm must not reach the readings
    auto filter = bareFilter(c);
    // Of the readings 0 to 50 the buffer keeps 41 to 50, so its times run from 1.205 to 1.25.
    for (int i = 0; i < 51; ++i) {
        const double rate[3] = {0.1 * i, -0.2, 0.3};
        filter->addGyroscopeReading(1.0 + 0.005 * i, rate);
    }
    const double early[3] = {9, 9, 9};
    filter->addGyroscopeReading(1.0, early); // not later than the newest: dropped
    const auto readings = filter->gyroscopeReadings();
    ASSERT_EQ(readings.size(), 10u);
    EXPECT_DOUBLE_EQ(readings.front().time, 1.0 + 0.005 * 41);
    EXPECT_DOUBLE_EQ(readings.back().time, 1.0 + 0.005 * 50);
    // The newest reading has i = 50 and so a rate of 0.1 · 50 = 5 about x. Had the late reading of
    // 9s been taken in, the last entry would differ.
    const double v[3] = {5.0, -0.2, 0.3};
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(readings.back().value[row], c.r(row, 0) * v[0] + c.r(row, 1) * v[1] + c.r(row, 2) * v[2], 1e-12);

    const double g[3] = {0.0, 1.0, 0.0};
    // The time 1.1 is earlier than the newest gyroscope reading at 1.25 and is accepted all the
    // same: each buffer checks the order of its own samples only.
    filter->addAccelerometerReading(1.1, g);
    const auto accel = filter->accelerometerReadings();
    ASSERT_EQ(accel.size(), 1u);
    // The input is in units of g. One g along y picks the second column of the rotation, times
    // 9.81.
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(accel[0].value[row], 9.81 * c.r(row, 1), 1e-12); // in m/s²
}

TEST(RelativePoseFusionFilter, ConstructionAndResetGiveTheInitialCovariance)
{
    // In state order: attitude correction 0-2, velocity 3-5, gyroscope bias 6-8, accelerometer
    // bias 9-11, the reserved block 12-14, lever arm 15-17, gravity magnitude 18, relative
    // translation 19-21 and relative rotation 22-24. The tests below index the state by these
    // positions.
    const double expected[25] = {0.4363323129985824, 0.4363323129985824, 0.4363323129985824, 0.25, 0.25, 0.25,
                                 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.001,
                                 10, 10, 10, 10, 10, 10};
    auto filter = bareFilter();
    const bv::RelativeCovariance p = filter->coreCovariance();
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j)
            EXPECT_EQ(p(i, j), i == j ? expected[i] : 0.0) << i << "," << j;
    const RelativeState x = filter->coreState();
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(x(i), i == 18 ? 9.81 : 0.0) << i;
    bv::RelativePoseState s;
    filter->copyNominalState(s);
    // A NaN time means that no step has been accepted yet.
    EXPECT_TRUE(std::isnan(s.time));
    EXPECT_EQ(s.attitude[3], 1.0);
    EXPECT_EQ(s.gravityMagnitude, 9.81);
}

// With no samples a step moves attitude and velocity by the noise alone; the mean moves by
// nothing, so the relative translation is R(s)ᵀ·(v·dt) and the relative rotation zero.
TEST(RelativePoseFusionFilter, WithoutSamplesTheMotionIsTheVelocityAlone)
{
    bv::RelativePoseState nominal = bv::RelativePoseState::initial();
    // The propagation runs from this time to 5.04, which is the dt of 0.04 used for the expected
    // values.
    nominal.time = 5.0;
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{0.2, -0.4, 1.1});
    const double attitude[4] = {q.x, q.y, q.z, q.w};
    std::copy(attitude, attitude + 4, nominal.attitude);
    RelativeState x = bv::relativeStateFrom(nominal);
    x.segment<3>(3) << 0.3, -0.2, 0.5;  // velocity
    x.segment<3>(6) << 0.05, 0.02, -0.1; // a gyroscope bias the synthetic sample cancels
    x.segment<3>(12) << 7, 8, 9;         // reserved block
    std::vector<bv::ImuSample> none;
    const double dt = 0.04;
    const RelativeState out = bv::propagateRelativeState(x, bv::RelativeNoise::Zero(), 5.0 + dt, none, nominal, false);
    double inverse[4], local[3];
    bv::quaternionInverse3d(attitude, inverse);
    // The displacement in world axes, (0.012, -0.008, 0.02). The inverse of the start attitude
    // then turns it into the axes at the start of the step, in which the relative translation is
    // expressed.
    const double moved[3] = {0.3 * dt, -0.2 * dt, 0.5 * dt};
    bv::rotateByQuaternion3d(inverse, moved, local);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(out(19 + i), local[i], 1e-12) << i;
        EXPECT_NEAR(out(22 + i), 0.0, 1e-12) << i;
        // The first three entries are a correction to the nominal attitude and not the attitude
        // itself, so they stay zero although the nominal one is turned.
        EXPECT_NEAR(out(i), 0.0, 1e-12) << i;
        EXPECT_NEAR(out(3 + i), x(3 + i), 1e-12) << i;
        // The reserved block is carried over unchanged, hence the exact comparison.
        EXPECT_EQ(out(12 + i), x(12 + i)) << i;
    }
    // The measurement model reads the rotation before the translation.
    const bv::RelativeMeasurement z = bv::measureRelativePose(out);
    EXPECT_EQ(z.head<3>(), out.segment<3>(22));
    EXPECT_EQ(z.tail<3>(), out.segment<3>(19));

    // Noise alone turns the attitude: a gyroscope noise sample rotates by n_g·dt.
    bv::RelativeNoise w = bv::RelativeNoise::Zero();
    // Entry 2 is the gyroscope noise about z: 0.5 · 0.04 = 0.02 rad must appear in entry 24, the z
    // part of the relative rotation.
    w(2) = 0.5;
    const RelativeState turned = bv::propagateRelativeState(x, w, 5.0 + dt, none, nominal, false);
    EXPECT_NEAR(turned(24), 0.5 * dt, 1e-9);
}

TEST(RelativePoseFusionFilter, FixUpFoldsTheCorrectionAndInflatesTheDiagonal)
{
    bv::RelativePoseState nominal = bv::RelativePoseState::initial();
    nominal.time = 3.0;
    RelativeState x = RelativeState::Zero();
    x.head<3>() << 0.1, -0.05, 0.2;
    // Each entry gets its own value, 0.03 at index 3 up to 0.18 at index 18, so a block copied
    // from the wrong place shows in the checks below.
    for (int i = 3; i < 19; ++i)
        x(i) = 0.01 * i;
    x.tail<6>().setConstant(0.7);
    std::mt19937 random(4);
    std::uniform_real_distribution<double> u(-1, 1);
    // Random and not symmetric, so a fix-up that symmetrised the matrix or touched an off-diagonal
    // element would be noticed.
    bv::RelativeCovariance p;
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j)
            p(i, j) = u(random);
    const bv::RelativeCovariance before = p;
    const RelativeState xBefore = x;
    bv::applyRelativeCorrection(x, p, nominal);
    // The correction now sits in the nominal attitude. Left in the state as well, it would be
    // applied a second time at the next fix-up.
    EXPECT_TRUE(x.head<3>().isZero());
    // The other entries are full values and not corrections: they are copied to the nominal state
    // and stay in place, the relative motion included.
    EXPECT_EQ(x.tail<22>(), xBefore.tail<22>());
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j)
            EXPECT_EQ(p(i, j), i == j ? before(i, j) + 1e-10 : before(i, j));
    // The nominal attitude starts as the identity, so after the fix-up it equals the correction
    // read as Euler angles.
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{0.1, -0.05, 0.2});
    EXPECT_NEAR(nominal.attitude[0], q.x, 1e-12);
    EXPECT_NEAR(nominal.attitude[3], q.w, 1e-12);
    EXPECT_EQ(nominal.velocity[0], 0.03);
    EXPECT_EQ(nominal.reservedBlock[2], 0.14);
    EXPECT_EQ(nominal.leverArm[0], 0.15);
    EXPECT_EQ(nominal.gravityMagnitude, 0.18);
    EXPECT_EQ(nominal.time, 3.0);
}

// The first step takes the start time and attitude even when it only predicts, and a predicting
// step still writes the fused pose; the reserved block keeps its value through steps.
TEST(RelativePoseFusionFilter, FirstStepAndPredictionOnly)
{
    auto filter = bareFilter();
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{0.3, 0.1, -0.2});
    const double attitude[4] = {q.x, q.y, q.z, q.w};
    // A reference whose rotation is slightly off orthonormal: the output uses its nearest rotation.
    Pose3f reference = Pose3d::fromRotationAndTranslation(
                           rotationMatrixFromQuaternion3d(quaternionFromEulerAngles(BVVector3<double>{0.5, 0.2, 0.1})),
                           {1.0, 2.0, 3.0})
                           .toFloat();
    reference.m[0] *= 1.001f;
    Pose3f output;
    // The flag before the reference asks for a prediction only, so the two poses in front are not
    // used as a measurement.
    ASSERT_EQ(filter->predictAndUpdate(Pose3d(), Pose3d(), 10.0, attitude, 10.05, kNoise, kNoise, true, reference,
                                       output),
              0);
    EXPECT_DOUBLE_EQ(filter->latestTime(), 10.05);
    bv::RelativePoseState s;
    filter->copyNominalState(s);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(s.attitude[i], attitude[i], 1e-7) << i;
    // No velocity, no samples: the increment is the identity.
    BVMatrix3<float> r = reference.rotation();
    // The expected rotation passes through the same orthonormalisation as the filter's reference;
    // without it the 0.1 % error in the first element would exceed the tolerance of 1e-6.
    orthonormalizeRotation3f(r);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(output.m[i], r.m[i], 1e-6) << i;
    EXPECT_FLOAT_EQ(output.m[10], 2.0f);
    // The stored pose is in double precision while the output is in float, so they are compared as
    // floats.
    const Pose3d stored = filter->latestOutputPose();
    EXPECT_FLOAT_EQ(float(stored.m[11]), output.m[11]);

    // A measured step: the reserved block stays zero, the rest of the state moves.
    Pose3d motion = Pose3d::identity();
    motion.m[9] = 0.01;
    const Pose3f before = output;
    // Start time and attitude may be NaN and null here because the filter already has its own from
    // the first step; the next test shows a NaN start refused on a first step.
    ASSERT_EQ(filter->predictAndUpdate(motion, Pose3d::identity(), NAN, nullptr, 10.1, kNoise, kNoise, false, before,
                                       output),
              0);
    const RelativeState x = filter->coreState();
    // The fused increment chained onto the reference.
    const Pose3f chained = (before.toPose3d() * bv::relativeIncrementOf(x)).toFloat();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(output.m[i], chained.m[i], 1e-6) << i;
    EXPECT_TRUE(x.segment<3>(12).isZero());
    // The measured motion of 0.01 m along x has to pull the relative translation in its direction.
    EXPECT_GT(x(19), 0.0);
    // Its variance grew by the three fix-ups' inflation only.
    for (int i = 12; i < 15; ++i)
        EXPECT_NEAR(filter->coreCovariance()(i, i), 0.01 + 3e-10, 2e-11) << i;
}

TEST(RelativePoseFusionFilter, BadInputIsRefusedAndChangesNothing)
{
    auto filter = bareFilter();
    const Pose3f reference = Pose3f::identity();
    Pose3f output = Pose3f::identity();
    Pose3d nanPose = Pose3d::identity();
    nanPose.m[10] = NAN;
    const double nanAttitude[4] = {NAN, 0, 0, 1};
    const double zeroAttitude[4] = {0, 0, 0, 0};
    Eigen::Matrix3d nanNoise = kNoise;
    nanNoise(1, 1) = INFINITY;
    struct Case {
        const char* name;
        Pose3d current;
        double start;
        const double* attitude;
        double time;
        Eigen::Matrix3d noise;
        int expected;
    };
    // Values that are not finite and an attitude without length give the bad-input code. An end
    // time equal to the start, or before it, gives the empty-interval code.
    const Case cases[] = {
        {"NaN pose", nanPose, 1.0, kIdentityAttitude, 1.1, kNoise, RelativePoseFusionFilter::kStepBadInput},
        {"infinite noise", Pose3d::identity(), 1.0, kIdentityAttitude, 1.1, nanNoise,
         RelativePoseFusionFilter::kStepBadInput},
        {"NaN attitude", Pose3d::identity(), 1.0, nanAttitude, 1.1, kNoise, RelativePoseFusionFilter::kStepBadInput},
        {"zero attitude", Pose3d::identity(), 1.0, zeroAttitude, 1.1, kNoise, RelativePoseFusionFilter::kStepBadInput},
        {"NaN start", Pose3d::identity(), NAN, kIdentityAttitude, 1.1, kNoise, RelativePoseFusionFilter::kStepBadInput},
        {"NaN time", Pose3d::identity(), 1.0, kIdentityAttitude, NAN, kNoise, RelativePoseFusionFilter::kStepBadInput},
        {"empty interval", Pose3d::identity(), 1.0, kIdentityAttitude, 1.0, kNoise,
         RelativePoseFusionFilter::kStepEmptyInterval},
        {"backwards", Pose3d::identity(), 1.0, kIdentityAttitude, 0.9, kNoise,
         RelativePoseFusionFilter::kStepEmptyInterval},
    };
    // One filter serves all cases. If a refused call had stored its start time or attitude, the
    // NaN check on the latest time would fail.
    for (const Case& c : cases) {
        EXPECT_EQ(filter->predictAndUpdate(c.current, Pose3d::identity(), c.start, c.attitude, c.time, c.noise,
                                           c.noise, false, reference, output),
                  c.expected)
            << c.name;
        EXPECT_TRUE(std::isnan(filter->latestTime())) << c.name;
        EXPECT_FLOAT_EQ(output.m[0], 1.0f) << c.name;
    }
    ASSERT_EQ(filter->predictAndUpdate(Pose3d::identity(), Pose3d::identity(), 1.0, kIdentityAttitude, 1.1, kNoise,
                                       kNoise, false, reference, output),
              0);
    const RelativeState x = filter->coreState();
    // The end time equals the state time of 1.1 after the accepted step, so the interval is empty
    // although the start argument says 1.0: from the second step on the filter's own time counts.
    EXPECT_EQ(filter->predictAndUpdate(Pose3d::identity(), Pose3d::identity(), 1.0, kIdentityAttitude, 1.1, kNoise,
                                       kNoise, false, reference, output),
              RelativePoseFusionFilter::kStepEmptyInterval);
    EXPECT_EQ(filter->coreState(), x);

    // Through the wrapper's interface a refused step leaves the inertial pose as it was.
    bv::SmootherUpdate step;
    step.measurement = nanPose;
    step.keyframeMotion = Pose3d::identity();
    step.previousTime = 1.1;
    step.time = 1.2;
    std::fill(step.rotationVariance, step.rotationVariance + 3, 1e-4);
    std::fill(step.translationVariance, step.translationVariance + 3, 1e-4);
    Pose3d inertial = Pose3d::identity();
    // A value that neither the identity nor a fused pose would have here, so any write to the pose
    // is seen.
    inertial.m[9] = 4.0;
    filter->update(step, inertial);
    EXPECT_EQ(inertial.m[9], 4.0);
    EXPECT_DOUBLE_EQ(filter->time(), 1.1);
}

TEST(RelativePoseFusionFilter, PoseQueriesAndReset)
{
    RelativeFusionRig rig(fusiontest::swayingMotion(2.0), fusiontest::turnedCameraToImu());
    Pose3d pose;
    bv::FusionStatus status;
    // Without a state time the query fails and fills the pose with NaN, so a caller who ignores
    // the code cannot mistake it for a pose.
    EXPECT_EQ(rig.filter->poseAtTime(pose, 100.5, &status), RelativePoseFusionFilter::kQueryNoTime);
    EXPECT_TRUE(pose.hasNaN());
    EXPECT_EQ(status.stepKind, 0);

    // The chain starts at the true pose and each output becomes the next reference, so errors add
    // up over the twelve steps and the bounds below cover the sum.
    Pose3f chained = rig.truthAt(100.1).toFloat();
    for (int k = 0; k < 12; ++k) {
        const double t0 = 100.1 + kFrameStep * k, t1 = t0 + kFrameStep;
        Pose3f next;
        ASSERT_EQ(rig.step(t0, t1, rig.trueMotion(t0, t1), 0.001, 0.0005, chained, next), 0);
        chained = next;
    }
    const double t = rig.filter->latestTime();
    const Pose3d output = rig.filter->latestOutputPose();
    struct Query {
        double time;
        int code;
        int stepKind;
    };
    // At the state time itself the code is 1 and the kind 2, later times are predicted with code 0
    // and kind 1, and times before the state are refused with -2.
    for (const Query& q : {Query{t, 1, 2}, Query{t + 0.008, 0, 1}, Query{t + 0.05, 0, 1}, Query{t - 0.01, -2, 0}}) {
        // A new status for every query keeps values from the previous one from satisfying the
        // checks.
        status = bv::FusionStatus();
        ASSERT_EQ(rig.filter->poseAtTime(pose, q.time, &status), q.code) << q.time - t;
        EXPECT_EQ(status.stepKind, q.stepKind);
        EXPECT_EQ(status.stepKind2, q.stepKind);
        if (q.code < 0) {
            EXPECT_TRUE(pose.hasNaN());
            continue;
        }
        EXPECT_DOUBLE_EQ(status.stateAge, q.time - t);
        EXPECT_EQ(status.valid, 1);
        // At the state time the stored output is returned as it is, hence the exact comparison; a
        // predicted position is held against the truth within 5 mm.
        if (q.code == 1)
            EXPECT_EQ(pose.m[9], output.m[9]);
        else
            EXPECT_LT(fusiontest::positionError(pose, rig.truthAt(q.time)), 0.005) << q.time - t;
        EXPECT_LT(fusiontest::rotationError(pose, rig.truthAt(q.time)), 0.004) << q.time - t;
    }
    // The wrapper's form of the query.
    bv::PoseQueryStatus wrapperStatus;
    Pose3d predicted;
    EXPECT_EQ(rig.filter->predict(predicted, t + 0.02, wrapperStatus), 0);
    EXPECT_DOUBLE_EQ(wrapperStatus.time, t + 0.02);

    // Reset keeps the biases and the gravity magnitude, zeroes velocity, block 12-14 and lever arm.
    const RelativeState before = rig.filter->coreState();
    rig.filter->reset();
    const RelativeState after = rig.filter->coreState();
    for (int i = 0; i < 25; ++i) {
        // The cleared entries are 3 to 5 and 12 to 17. The relative motion at 19 to 24 also keeps
        // its values.
        const bool zeroed = (i >= 3 && i < 6) || (i >= 12 && i < 18);
        EXPECT_EQ(after(i), zeroed ? 0.0 : before(i)) << i;
    }
    EXPECT_EQ(rig.filter->coreCovariance(), bv::initialRelativeCovariance());
    // Reset clears the state time too, so queries fail until another step is accepted.
    EXPECT_EQ(rig.filter->poseAtTime(pose, t + 0.01, &status), RelativePoseFusionFilter::kQueryNoTime);
}

TEST(RelativePoseFusionFilter, QueriesNeedSamplesAroundTheStateTime)
{
    auto filter = bareFilter();
    Pose3f output;
    // The step gives the filter a time but no inertial samples.
    ASSERT_EQ(filter->predictAndUpdate(Pose3d::identity(), Pose3d::identity(), 1.0, kIdentityAttitude, 1.1, kNoise,
                                       kNoise, false, Pose3f::identity(), output),
              0);
    Pose3d pose;
    // The query is refused even at exactly the state time, where the test above got the stored
    // pose: the difference is the missing samples. The code is also distinct from the one for a
    // filter without a time, and the status pointer may be null.
    EXPECT_EQ(filter->poseAtTime(pose, 1.1, nullptr), RelativePoseFusionFilter::kQueryNotCovered);
    EXPECT_TRUE(pose.hasNaN());
}

} // namespace relative_filter_test
