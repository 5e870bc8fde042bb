// The fusion filter's pose queries: the record's own pose, propagation with the samples and past
// the last one, the angular-rate fit, the blend after an update, the horizon, constant-velocity
// extrapolation, refusals and the status record.

#include "FusionFilterRig.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fusion_queries_test {

using bv::FusionStatus;
using bv::ImuFusionFilter;
using bv::TrackerPoseState;
using fusiontest::FusionFilterRig;

// Origin of the fixture's clock in seconds. IMU sample k lies at kStart + k / 200, which is why
// the extrapolation case can put frames exactly on samples.
constexpr double kStart = 100.0;
constexpr double kFrame = 1.0 / 30.0;

// Frames start 50 ms in, so there are samples before the first one. Most frame times fall between
// samples: frame 29 is at 101.01667, between the samples at 101.015 and 101.020.
double frameTime(int i) { return kStart + 0.05 + kFrame * i; }

TrackerPoseState front(const ImuFusionFilter& f)
{
    TrackerPoseState s;
    f.latestState(s);
    return s;
}

// The sample list runs oldest to newest, the reverse of statesSnapshot(), whose back() is the
// oldest record. At least one sample must have been fed, since back() on an empty container is
// undefined.
double lastSampleTime(const ImuFusionFilter& f) { return f.samplesSnapshot().back().time; }

// One answer of stateAtTime.
struct Answer {
    int32_t code = 99;
    Pose3d pose;
    // These have no initial values, so the allNaN checks rely on stateAtTime itself writing NaN
    // into the outputs it has no answer for.
    double rate[3], angularAcceleration[3], velocity[3], acceleration[3];
    FusionStatus status;
};

// Takes a non-const filter because a query leaves traces: a horizon stays readable through
// historyWindow(), and a blended query fixes the moment from which a later blend is timed. The
// order of calls within a case therefore matters.
Answer ask(ImuFusionFilter& f, double t, bool blend = false, double horizon = NAN)
{
    Answer a;
    a.code = f.stateAtTime(&a.pose, a.rate, a.angularAcceleration, a.velocity, a.acceleration, t, &a.status, blend,
                           horizon);
    return a;
}

bool allNaN(const double v[3]) { return std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[2]); }

// The translation sits in the last three of the twelve values. Rotation entries are read through
// r(i, k) instead, so the helpers need not know their storage order.
Eigen::Vector3d position(const Pose3d& p) { return Eigen::Vector3d(p.m[9], p.m[10], p.m[11]); }
Eigen::Vector3d vec3(const double v[3]) { return Eigen::Vector3d(v[0], v[1], v[2]); }

Eigen::Matrix3d rotation(const Pose3d& p)
{
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            r(i, k) = p.r(i, k);
    return r;
}

// The vector's direction is the axis and its length the angle in radians, so a constant rate times
// a duration can be passed directly.
Eigen::Matrix3d rotationOfVector(const Eigen::Vector3d& theta)
{
    const BVVector4<double> q = quaternionFromRotationVector3d({theta(0), theta(1), theta(2)});
    Eigen::Matrix3d r;
    const BVMatrix3<double> m = rotationMatrixFromQuaternion3d(q);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            r(i, k) = m(i, k);
    return r;
}

// One tolerance covers both rotation entries and translation. A tolerance of 0.0 demands equal
// values, and a NaN on either side fails.
void expectPosesNear(const Pose3d& a, const Pose3d& b, double tolerance, const char* what)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << what << " value " << i;
}

// A filter that tracked the true poses for a second and has IMU samples up to `imuUntil` past
// the newest record.
struct TrackedRig : FusionFilterRig {
    // The samples past the last frame are what a query after the record is propagated through, so
    // a case that asks up to x seconds past the record needs imuUntil of at least x to stay within
    // them.
    explicit TrackedRig(const Pose3d& cameraToImu, double imuUntil = 0.02, int frames = 30)
        : FusionFilterRig(fusiontest::swayingMotion(4.0), cameraToImu)
    {
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor. A refused frame is reported and the case still runs on.
        for (int i = 0; i < frames; ++i)
            EXPECT_EQ(trackAt(frameTime(i)), 0);
        feedUntil(frameTime(frames - 1) + imuUntil);
    }
    double recordTime() const { return front(*filter).time; }
};

struct QueryCase {
    const char* name;
    // An ASSERT inside the callable leaves only the callable. That is enough to end the case,
    // because the test body does nothing after calling it.
    std::function<void()> check;
};

class FusionQueries : public ::testing::TestWithParam<QueryCase>
{
};

TEST_P(FusionQueries, Answer) { GetParam().check(); }

const QueryCase kQueryCases[] = {
    {"AtTheRecordTimeTheRecordAnswers",
     [] {
         TrackedRig rig(fusiontest::leverCameraToImu());
         const TrackerPoseState s = front(*rig.filter);
         const Answer a = ask(*rig.filter, s.time);
         EXPECT_EQ(a.code, 1);
         const Pose3d record = Pose3d::fromRotationAndTranslation(
             rotationMatrixFromQuaternion3d(BVVector4<double>{s.attitude[0], s.attitude[1], s.attitude[2], s.attitude[3]}),
             {s.translation[0], s.translation[1], s.translation[2]});
         // The record holds the IMU's pose while queries answer with the camera's. cameraToImu
         // places the IMU in camera coordinates, so IMU pose = camera pose * cameraToImu, and the
         // inverse on the right leads back to the camera.
         expectPosesNear(a.pose, record * rig.cameraToImu.inversed(), 1e-12, "record pose");
         EXPECT_TRUE(allNaN(a.rate) && allNaN(a.angularAcceleration) && allNaN(a.velocity) && allNaN(a.acceleration));
         // stepKind is coarser than the return code: 2 for the record's own pose, 1 for both a
         // propagated (code 0) and an extrapolated (code 2) answer, 0 for a refusal.
         EXPECT_EQ(a.status.stepKind, 2);
         EXPECT_EQ(a.status.stepKind2, 2);
         // And it is close to the truth after a second of tracking.
         EXPECT_LT(fusiontest::positionError(a.pose, rig.truthAt(s.time)), 1e-3);
     }},
    {"PastTheLastSampleTheMotionIsHeld",
     [] {
         // Without a lever arm the camera moves as the IMU does.
         TrackedRig rig(fusiontest::turnedCameraToImu(), 0.02);
         const double te = lastSampleTime(*rig.filter);
         const TrackerPoseState s = front(*rig.filter);
         const Answer at = ask(*rig.filter, te);
         ASSERT_EQ(at.code, 0);
         ASSERT_FALSE(allNaN(at.acceleration));
         // The answer at the last sample is the base for the closed-form motion below, so errors
         // of the tracking itself cancel out and 1e-9 can be asked for.
         const Eigen::Vector3d v0 = vec3(at.velocity), a0 = vec3(at.acceleration), p0 = position(at.pose);
         // The readings come as a copy: keep the newest one, not a pointer into the temporary.
         const auto newest = rig.filter->gyroscopeReadings().back();
         const double* newestRate = newest.value;
         const Eigen::Matrix3d rci = rotation(rig.cameraToImu);
         // One gap lies inside the 0.1 s during which the acceleration still acts, the other well
         // past it.
         for (double gap : {0.05, 0.3}) {
             const Answer later = ask(*rig.filter, te + gap);
             ASSERT_EQ(later.code, 0);
             const double held = std::min(gap, 0.1);
             // For a gap of 0.3 the held time is 0.1, which gives 0.3 v0 + 0.005 a0 + 0.02 a0, and
             // a final velocity of v0 + 0.1 a0. For 0.05 the last term is zero.
             const Eigen::Vector3d expected = p0 + v0 * gap + a0 * held * held / 2.0 + a0 * held * (gap - held);
             EXPECT_LT((position(later.pose) - expected).norm(), 1e-9) << gap;
             EXPECT_LT((vec3(later.velocity) - (v0 + a0 * held)).norm(), 1e-9) << gap;
             // The reported acceleration stays a0 even after it has stopped adding to the
             // velocity.
             EXPECT_LT((vec3(later.acceleration) - a0).norm(), 1e-9) << gap;
             // The camera turns with the newest rate, bias-corrected, for the whole gap.
             const Eigen::Vector3d theta = (vec3(newestRate) - vec3(s.gyroBias)) * gap;
             // The rate is measured in IMU axes, so the turn is conjugated with rci to express it
             // in camera axes, then applied on the right because it is a turn about the body's own
             // axes.
             const Eigen::Matrix3d expectedRotation = rotation(at.pose) * rci * rotationOfVector(theta) * rci.transpose();
             EXPECT_LT((rotation(later.pose) - expectedRotation).norm(), 1e-9) << gap;
         }
         // Past the accelerating part the position follows the reported velocity.
         const Answer a = ask(*rig.filter, te + 0.3), b = ask(*rig.filter, te + 0.31);
         // Both times are past the 0.1 s cap, so the velocity is constant between them and 10 ms
         // of it must account for the whole step.
         EXPECT_LT((position(b.pose) - position(a.pose) - vec3(a.velocity) * 0.01).norm(), 1e-9);
     }},
    {"WithinTheSamplesTheLeverArmMovesTheCamera",
     [] {
         TrackedRig rig(fusiontest::leverCameraToImu(), 0.03);
         const double t = rig.recordTime() + 0.02;
         const Answer a = ask(*rig.filter, t);
         ASSERT_EQ(a.code, 0);
         EXPECT_LT(fusiontest::positionError(a.pose, rig.truthAt(t)), 1e-3);
         EXPECT_LT(fusiontest::rotationError(a.pose, rig.truthAt(t)), 1e-3);
         // Camera velocity: the finite difference of the true camera positions.
         const double h = 1e-4;
         // A central difference, whose error shrinks with h squared. It includes the velocity that
         // rotation gives the camera through the lever arm, which the IMU's own velocity lacks.
         const Eigen::Vector3d truthVelocity = (position(rig.truthAt(t + h)) - position(rig.truthAt(t - h))) / (2 * h);
         EXPECT_LT((vec3(a.velocity) - truthVelocity).norm(), 0.01);
         double trueRate[3];
         rig.fixture.bodyRateAt(t, trueRate);
         EXPECT_LT((vec3(a.rate) - rotation(rig.cameraToImu) * vec3(trueRate)).norm(), 0.01);
         EXPECT_FALSE(allNaN(a.acceleration));
     }},
    {"FewGyroscopeReadingsGiveNoAngularAcceleration",
     [] {
         FusionFilterRig rig(fusiontest::swayingMotion(1.0), fusiontest::turnedCameraToImu());
         rig.feedUntil(kStart + 0.02);
         ASSERT_EQ(rig.filter->addVisionPose(rig.visionAt(kStart + 0.02)), 0);
         rig.feedUntil(kStart + 0.05);
         // At 200 samples a second, 50 ms gives about ten readings, below the fifteen the fit
         // needs. Feeding up to 100 ms later gives about twenty.
         ASSERT_LT(rig.filter->gyroscopeReadings().size(), 15u);
         Answer a = ask(*rig.filter, kStart + 0.04);
         ASSERT_EQ(a.code, 0);
         // Exactly zero, not NaN: the query was answered, only the fit had too little data.
         for (double v : a.angularAcceleration)
             EXPECT_EQ(v, 0.0);
         // With fifteen readings and more the fit gives the wobble's angular acceleration.
         rig.feedUntil(kStart + 0.1);
         a = ask(*rig.filter, kStart + 0.09);
         EXPECT_GT(vec3(a.angularAcceleration).norm(), 0.1);
     }},
    {"BlendedQueriesMixTheRecordsForTwentyTwoMilliseconds",
     [] {
         TrackedRig rig(fusiontest::leverCameraToImu(), 0.08);
         ImuFusionFilter& f = *rig.filter;
         // All times used here must lie within the 80 ms of samples and, for the later queries,
         // past the new record at +33.3 ms. They do: halfway is at +41.1 ms and after at +52.2 ms.
         const double m = rig.recordTime() + 0.03;
         ASSERT_EQ(ask(f, m, true).code, 0); // answered by the current record
         const double halfway = m + 0.0111, after = m + 0.0222;
         // These must be asked before the update, while the older record still answers. Being
         // unblended, they do not move the start of the blend, which stays at m.
         const Answer olderHalfway = ask(f, halfway), olderAfter = ask(f, after);
         // A vision update whose pose differs from the prediction by a few millimetres.
         bv::VisionPoseMeasurement update = rig.visionAt(rig.recordTime() + kFrame);
         update.pose.m[9] += 0.005;
         ASSERT_EQ(f.addVisionPose(update), 0);
         const Answer newerHalfway = ask(f, halfway), newerAfter = ask(f, after);
         // Guards the comparison: if both records gave the same pose, the blend checks would pass
         // whatever the mix.
         ASSERT_GT((position(newerHalfway.pose) - position(olderHalfway.pose)).norm(), 1e-4);

         const Answer blended = ask(f, halfway, true);
         ASSERT_EQ(blended.code, 0);
         const double mix = 0.0111 / 0.0222;
         EXPECT_NEAR(mix, 0.5, 1e-12);
         EXPECT_LT((vec3(blended.velocity) - ((1 - mix) * vec3(olderHalfway.velocity) + mix * vec3(newerHalfway.velocity)))
                       .norm(),
                   1e-9);
         EXPECT_LT((vec3(blended.rate) - ((1 - mix) * vec3(olderHalfway.rate) + mix * vec3(newerHalfway.rate))).norm(),
                   1e-9);
         // The attitude is the spherical interpolation of the two; the IMU position mixes linearly.
         const Eigen::Quaterniond qOld(rotation(olderHalfway.pose) * rotation(rig.cameraToImu));
         const Eigen::Quaterniond qNew(rotation(newerHalfway.pose) * rotation(rig.cameraToImu));
         const Eigen::Matrix3d rImu = qOld.slerp(mix, qNew).toRotationMatrix();
         EXPECT_LT((rotation(blended.pose) * rotation(rig.cameraToImu) - rImu).norm(), 1e-9);
         const Eigen::Vector3d lever = position(rig.cameraToImu);
         // The explicit return type matters. With a deduced one the lambda would return an
         // unevaluated Eigen expression that refers to temporaries already destroyed.
         auto imuPosition = [&](const Answer& a) -> Eigen::Vector3d {
             return position(a.pose) + rotation(a.pose) * lever;
         };
         // Compared at the IMU because the camera's position also depends on the interpolated
         // attitude through the lever arm, so it is not a linear mix itself.
         EXPECT_LT((imuPosition(blended) - ((1 - mix) * imuPosition(olderHalfway) + mix * imuPosition(newerHalfway))).norm(),
                   1e-9);
         // From 22.2 ms after the older record's last query the updated record answers alone.
         const Answer alone = ask(f, after, true);
         expectPosesNear(alone.pose, newerAfter.pose, 1e-12, "after the blend");
         // Shows that the older record no longer contributes at all.
         EXPECT_GT((position(alone.pose) - position(olderAfter.pose)).norm(), 1e-4);
     }},
    {"HorizonSelectsAnOldEnoughRecord",
     [] {
         TrackedRig rig(fusiontest::leverCameraToImu(), 0.02);
         ImuFusionFilter& f = *rig.filter;
         // Ordered newest first, which the search below relies on when it stops at the first
         // match.
         const auto states = f.statesSnapshot();
         const double t = rig.recordTime() + 0.01;
         Answer a = ask(f, t, false, 0.1);
         ASSERT_GE(a.code, 0);
         EXPECT_DOUBLE_EQ(f.historyWindow(), 0.1);
         // The newest record at least 0.1 s older than t.
         double expected = NAN;
         // With a record per frame the ages at t run 0.01, 0.0433, 0.0767, 0.11, so the fourth
         // record is the first to reach 0.1. If none did, expected would stay NaN and the
         // comparison would fail.
         for (const TrackerPoseState& s : states)
             if (!(0.1 > t - s.time)) {
                 expected = s.time;
                 break;
             }
         EXPECT_DOUBLE_EQ(a.status.stateAge, t - expected);
         EXPECT_LT(fusiontest::positionError(a.pose, rig.truthAt(t)), 2e-3);
         // Older than every record: the oldest answers.
         a = ask(f, t, false, 50.0);
         // A horizon longer than the whole history is not a refusal; propagation simply starts
         // from the oldest record.
         EXPECT_DOUBLE_EQ(a.status.stateAge, t - states.back().time);
         EXPECT_DOUBLE_EQ(f.historyWindow(), 50.0);
         EXPECT_EQ(a.code, 0);
     }},
    {"ARecordAtTheLastSampleIsExtrapolated",
     [] {
         // Frames on sample times (the fixture's times are start + k / rate).
         FusionFilterRig rig(fusiontest::swayingMotion(1.0), fusiontest::leverCameraToImu());
         // Steps of 7 samples are 35 ms, and 10 + 20 * 7 = 150, so the last of the 21 frames is at
         // kStart + 0.75.
         for (int k = 10; k <= 150; k += 7)
             ASSERT_EQ(rig.trackAt(kStart + k / 200.0), 0);
         const TrackerPoseState s = front(*rig.filter);
         // The precondition of the case: with no sample newer than the record there is nothing to
         // propagate through.
         ASSERT_DOUBLE_EQ(lastSampleTime(*rig.filter), s.time);
         const Answer a = ask(*rig.filter, s.time + 0.01);
         EXPECT_EQ(a.code, 2);
         EXPECT_EQ(a.status.stepKind, 1);
         // Only the position moves, by 10 ms of the record's velocity; the attitude is the
         // record's own.
         const Eigen::Vector3d p = vec3(s.translation) + 0.01 * vec3(s.linearVelocity);
         const Pose3d imu = Pose3d::fromRotationAndTranslation(
             rotationMatrixFromQuaternion3d(BVVector4<double>{s.attitude[0], s.attitude[1], s.attitude[2], s.attitude[3]}),
             {p(0), p(1), p(2)});
         expectPosesNear(a.pose, imu * rig.cameraToImu.inversed(), 1e-12, "constant velocity");
         // The velocity is NaN although the record's velocity was used to move the pose.
         EXPECT_TRUE(allNaN(a.velocity));
     }},
    {"RefusalsAndTheStatusRecord",
     [] {
         FusionFilterRig rig(fusiontest::swayingMotion(1.0), fusiontest::leverCameraToImu());
         rig.feedUntil(kStart + 0.3);
         Answer a = ask(*rig.filter, kStart + 0.3);
         // Samples alone give no pose: until a first vision pose arrives the answer is -1 with an
         // exact identity.
         EXPECT_EQ(a.code, -1);
         expectPosesNear(a.pose, Pose3d::identity(), 0.0, "no pose yet");
         EXPECT_EQ(a.status.stepKind, 0);
         ASSERT_EQ(rig.filter->addVisionPose(rig.visionAt(kStart + 0.2)), 0);
         a = ask(*rig.filter, kStart + 0.1);
         // A time before the oldest record cannot be answered, since propagation only runs
         // forward; this has its own code, -2.
         EXPECT_EQ(a.code, -2);
         EXPECT_TRUE(allNaN(a.velocity));
         EXPECT_EQ(a.status.stepKind, 0);

         const double t = kStart + 0.26;
         a = ask(*rig.filter, t);
         ASSERT_EQ(a.code, 0);
         const FusionStatus& st = a.status;
         EXPECT_EQ(st.time, t);
         EXPECT_EQ(st.reserved, 0.0f);
         EXPECT_EQ(st.stepKind, 1);
         EXPECT_EQ(st.stepKind2, 1);
         // Ages are signed. The newest reading is later than the query, so this one is about
         // -0.04.
         EXPECT_NEAR(st.gyroscopeAge, t - (kStart + 0.3), 1e-12);
         EXPECT_NEAR(st.sampleAge, t - lastSampleTime(*rig.filter), 1e-12);
         EXPECT_NEAR(st.stateAge, 0.06, 1e-12);
         EXPECT_EQ(st.valid, 1);
         EXPECT_EQ(st.valid2, 1);

         // The query record form and the wrapper's forms answer the same.
         bv::FusionQueryState q;
         EXPECT_EQ(rig.filter->predictedPoseAtTime(bv::StateQuery{t, false, NAN}, q), 0);
         expectPosesNear(q.pose.toPose3d(), a.pose, 1e-6, "query record");
         EXPECT_EQ(q.status.stepKind, 1);
         for (int k = 0; k < 3; ++k)
             EXPECT_EQ(q.velocity[k], a.velocity[k]);
         bv::ReferencedPose referenced;
         EXPECT_EQ(rig.filter->stateForQuery(bv::StateQuery{t, false, NAN}, referenced), 0);
         EXPECT_EQ(referenced.frameId, 0);
         // With the motion: v_c, a_c, ω_c, α_c of the query record.
         bv::QueryMotion motion;
         EXPECT_EQ(rig.filter->stateAndMotionForQuery(bv::StateQuery{t, false, NAN}, referenced, motion), 0);
         // The order fixes the meaning of the motion's indices: 0 velocity, 1 acceleration, 2
         // angular rate, 3 angular acceleration.
         const double* vectors[4] = {q.velocity, q.acceleration, q.angularRate, q.angularAcceleration};
         for (int v = 0; v < 4; ++v)
             for (int k = 0; k < 3; ++k) {
                 const double got = motion[size_t(v)][size_t(k)];
                 // NaN never equals itself, so a missing value needs its own check.
                 if (std::isnan(vectors[v][k]))
                     EXPECT_TRUE(std::isnan(got)) << v << " " << k;
                 else
                     EXPECT_EQ(got, vectors[v][k]) << v << " " << k;
             }
         // Without these two checks the loop above would also pass if both forms returned nothing
         // but NaN.
         EXPECT_FALSE(std::isnan(motion[0][0]));
         EXPECT_FALSE(std::isnan(motion[2][0]));
         Pose3d predicted;
         EXPECT_EQ(rig.filter->predictState(predicted, t), 0);
         expectPosesNear(predicted, a.pose, 0.0, "predictState");
         EXPECT_EQ(rig.filter->stateForQuery(bv::StateQuery{kStart + 0.1, false, NAN}, referenced), -2);
         EXPECT_EQ(referenced.frameId, -1);
         // A query the filter cannot answer carries no motion.
         EXPECT_EQ(rig.filter->stateAndMotionForQuery(bv::StateQuery{kStart + 0.1, false, NAN},
                                                      referenced, motion), -2);
         // motion still held the earlier answer's values, so this also shows that a refusal
         // overwrites them.
         for (const auto& vector : motion)
             for (double value : vector)
                 EXPECT_TRUE(std::isnan(value));
     }},
};

// The case names become part of the test names, so gtest needs them unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(ImuFusionFilter, FusionQueries, ::testing::ValuesIn(kQueryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

} // namespace fusion_queries_test
