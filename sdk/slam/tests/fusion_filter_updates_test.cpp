// The fusion filter's updates: the first pose, ordering, the 7- and 10-value pose measurements,
// the record history, the velocity observation with and without a velocity, and refused core
// steps that leave everything as it was.

#include "FusionFilterRig.h"

#include "slam/fusion/FusionFilterCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace fusion_updates_test {

using bv::ImuFusionFilter;
using bv::TrackerPoseState;
using bv::VisionPoseMeasurement;
using fusiontest::FusionFilterRig;

// Runs a table of scenarios against the fusion filter, each on a fresh rig that replays a swaying
// motion. A scenario feeds IMU data and poses through the rig, then checks the filter from two
// sides: its record history, newest first, and the state, covariance and last innovation inside
// its core. The row's flag decides whether the 18-value or the 24-value core filter is the one to
// inspect. Scenarios that call the filter directly with a new time feed the IMU up to that time
// first, and copies meant for comparison are taken before the step under test.
constexpr double kStart = 100.0;
constexpr double kFrame = 1.0 / 30.0;

// Frame 0 lies 50 ms after the start, at 100.05, and frame 59 at about 102.017.
double frameTime(int i) { return kStart + 0.05 + kFrame * i; }

// Returns a copy, so a record taken before an update can be compared with the one after it.
// Callers track at least one pose first.
TrackerPoseState front(const ImuFusionFilter& f)
{
    TrackerPoseState s;
    f.latestState(s);
    return s;
}

// Makes the active filter's covariance indefinite, so that the core cannot factorise it.
void breakCovariance(ImuFusionFilter& f)
{
    // Both filters are changed, so the helper need not know which one is active. With variances p
    // and q on the diagonal, the leading 2×2 determinant becomes p·q − 100, which is negative for
    // small variances. Both mirrored entries are set to keep the matrix symmetric.
    bv::FusionFilterCore& core = f.coreUnlocked();
    core.filter18.covariance(0, 1) = core.filter18.covariance(1, 0) = 10.0;
    core.filter24.covariance(0, 1) = core.filter24.covariance(1, 0) = 10.0;
}

// The same values, bit for bit (NaN included).
bool sameRecord(const TrackerPoseState& a, const TrackerPoseState& b)
{
    // A comparison with == would call two NaN values different, so an untouched record with an
    // unset field would fail. Only the fields listed below are compared; a new field has to be
    // added here to be covered.
    auto same = [](const double* x, const double* y, int n) { return std::memcmp(x, y, sizeof(double) * n) == 0; };
    return same(a.attitude, b.attitude, 4) && same(a.gyroBias, b.gyroBias, 3) && same(a.translation, b.translation, 3) &&
           same(a.linearVelocity, b.linearVelocity, 3) && same(a.gravity, b.gravity, 3) &&
           same(a.accelBias, b.accelBias, 3) && same(a.linearVelocityCovariance, b.linearVelocityCovariance, 9) &&
           same(a.imuTranslation, b.imuTranslation, 3) && same(a.imuRotation, b.imuRotation, 3) &&
           same(&a.time, &b.time, 1) && a.numVisionUpdates == b.numVisionUpdates &&
           same(a.angularVelocityInImu, b.angularVelocityInImu, 3);
}

struct UpdateCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // True makes filter24 the active core filter, false filter18.
    bool estimateExtrinsics;
    // An ASSERT in this function leaves only the function itself, so nothing that depends on it
    // may follow the call.
    std::function<void(FusionFilterRig&)> check;
};

class FusionUpdates : public ::testing::TestWithParam<UpdateCase>
{
};

TEST_P(FusionUpdates, Behave)
{
    FusionFilterRig rig(fusiontest::swayingMotion(5.0), fusiontest::leverCameraToImu(), GetParam().estimateExtrinsics);
    GetParam().check(rig);
}

const UpdateCase kUpdateCases[] = {
    {"FirstPoseAnchorsTheRecord", false,
     [](FusionFilterRig& rig) {
         // A copy, not a reference: the comparison after the pose needs the old values.
         const auto before = rig.filter->coreUnlocked().filter18.state;
         const double t = frameTime(0);
         ASSERT_EQ(rig.trackAt(t), 0);
         const TrackerPoseState s = front(*rig.filter);
         EXPECT_DOUBLE_EQ(s.time, t);
         // The first pose only anchors the record and is not counted, so n accepted poses give n −
         // 1 updates.
         EXPECT_EQ(s.numVisionUpdates, 0);
         // Attitude and translation of pose · cameraToImu: the IMU pose.
         const Pose3d imu = rig.fixture.devicePoseAt(t);
         for (int i = 0; i < 3; ++i)
             EXPECT_NEAR(s.translation[i], imu.m[9 + i], 1e-12);
         // Comparing matrices avoids the sign ambiguity of quaternions, where q and −q are the
         // same rotation. The scalar part is the last of the four values.
         const BVMatrix3<double> r =
             rotationMatrixFromQuaternion3d(BVVector4<double>{s.attitude[0], s.attitude[1], s.attitude[2], s.attitude[3]});
         for (int i = 0; i < 9; ++i)
             EXPECT_NEAR(r.m[i], imu.m[i], 1e-12);
         // No filter step.
         EXPECT_EQ(rig.filter->coreUnlocked().filter18.state, before);
         EXPECT_EQ(rig.filter->stateCount(), 1u);
     }},
    {"EqualOrEarlierTimesAndBadPosesAreRefused", false,
     [](FusionFilterRig& rig) {
         ASSERT_EQ(rig.trackAt(frameTime(0)), 0);
         ASSERT_EQ(rig.trackAt(frameTime(1)), 0);
         const auto states = rig.filter->statesSnapshot();
         const auto core = rig.filter->coreUnlocked().filter18.state;
         EXPECT_EQ(rig.filter->addVisionPose(rig.visionAt(frameTime(1))), -1);
         EXPECT_EQ(rig.filter->addVisionPose(rig.visionAt(frameTime(0))), -1);
         VisionPoseMeasurement nanTime = rig.visionAt(frameTime(2));
         // NaN compares false with everything, so an ordering test such as "not later than the
         // newest" would let it through; it needs its own refusal.
         nanTime.time = NAN;
         EXPECT_EQ(rig.filter->addVisionPose(nanTime), -1);
         VisionPoseMeasurement unset = rig.visionAt(frameTime(2));
         // The time is later than the newest record, so the refusal can only come from the
         // default-constructed pose.
         unset.pose = Pose3d();
         EXPECT_EQ(rig.filter->addVisionPose(unset), -1);
         EXPECT_EQ(rig.filter->stateCount(), states.size());
         EXPECT_EQ(rig.filter->coreUnlocked().filter18.state, core);
         EXPECT_EQ(front(*rig.filter).numVisionUpdates, 1);
     }},
    {"SevenValuesWithoutAPreviousPoseTenWithOne", false,
     [](FusionFilterRig& rig) {
         ASSERT_EQ(rig.trackAt(frameTime(0)), 0);
         struct Form {
             bool hasPrevious;
             bool previousTimeGiven;
             long size;
         };
         // Ten values need both the flag and a usable previous time; either one missing falls back
         // to seven.
         const Form forms[] = {{false, true, 7}, {true, false, 7}, {true, true, 10}, {false, false, 7}};
         for (int i = 0; i < 4; ++i) {
             const double t = frameTime(i + 1);
             rig.feedUntil(t);
             VisionPoseMeasurement m = rig.visionAt(t);
             m.hasPrevious = forms[i].hasPrevious;
             m.previousTime = forms[i].previousTimeGiven ? frameTime(i) : NAN;
             // The previous pose is filled in for all four forms, so its presence alone must not
             // select the ten-value form.
             m.previousPose = rig.truthAt(frameTime(i));
             for (double& v : m.velocityVariance)
                 v = 1e-4;
             ASSERT_EQ(rig.filter->addVisionPose(m), 0) << i;
             const auto& f = rig.filter->coreUnlocked().filter18;
             EXPECT_EQ(f.lastInnovation.size(), forms[i].size) << i;
             // The innovation is the measurement minus its prediction, so their sum gives back the
             // measurement the filter built. Value 6 is the length of the gravity vector.
             EXPECT_DOUBLE_EQ(f.lastPredictedMeasurement(6) + f.lastInnovation(6), 9.81) << i;
             if (forms[i].size == 10) {
                 // The velocity in the previous IMU frame, from the two poses.
                 const Pose3d a = rig.fixture.devicePoseAt(frameTime(i)), b = rig.fixture.devicePoseAt(t);
                 for (int k = 0; k < 3; ++k) {
                     double v = 0.0;
                     // Summing over the row index j multiplies by the transpose of the rotation,
                     // which turns the world displacement into the previous IMU frame. A
                     // displacement of 0.01 over one frame of 1/30 s gives 0.3.
                     for (int j = 0; j < 3; ++j)
                         v += a.r(j, k) * (b.m[9 + j] - a.m[9 + j]);
                     EXPECT_NEAR(f.lastPredictedMeasurement(7 + k) + f.lastInnovation(7 + k), v / (t - frameTime(i)),
                                 1e-9);
                 }
             }
         }
         EXPECT_EQ(front(*rig.filter).numVisionUpdates, 4);
     }},
    {"HistoryKeepsTheWindowAndAtLeastTwo", false,
     [](FusionFilterRig& rig) {
         for (int i = 0; i < 60; ++i)
             ASSERT_EQ(rig.trackAt(frameTime(i)), 0);
         const double newest = frameTime(59);
         const auto states = rig.filter->statesSnapshot();
         EXPECT_DOUBLE_EQ(states.front().time, newest);
         for (const TrackerPoseState& s : states)
             EXPECT_LE(newest - s.time, 1.1 + 1e-9);
         // Every frame within the window (1 s) and its margin (0.1 s) stays.
         size_t within = 0;
         // The record 33 frames back is 33/30 = 1.1 s old, right on the limit, so rounding decides
         // whether it stays. The count is therefore computed from the same times instead of being
         // written as a number.
         for (int i = 0; i < 60; ++i)
             within += newest - frameTime(i) <= 1.0 + 0.1 ? 1 : 0;
         EXPECT_EQ(states.size(), within);
         EXPECT_GT(within, 30u);
         for (size_t i = 1; i < states.size(); ++i)
             EXPECT_LT(states[i].time, states[i - 1].time);
         // Frames further apart than the window still leave two records.
         ASSERT_EQ(rig.trackAt(newest + 1.5), 0);
         // The gaps are 1.5 s and 1.4 s, both beyond 1.1 s. The last pose pushes out the record at
         // newest, and the one at newest + 1.5 stays only because two are kept.
         ASSERT_EQ(rig.trackAt(newest + 2.9), 0);
         const auto sparse = rig.filter->statesSnapshot();
         ASSERT_EQ(sparse.size(), 2u);
         EXPECT_DOUBLE_EQ(sparse[1].time, newest + 1.5);
     }},
    {"VelocityObservationWithoutAVelocityDamps", false,
     [](FusionFilterRig& rig) {
         for (int i = 0; i < 20; ++i)
             ASSERT_EQ(rig.trackAt(frameTime(i)), 0);
         const TrackerPoseState before = front(*rig.filter);
         // f is a reference and shows the filter after the observation, while v and covariance are
         // copies from before it.
         const auto& f = rig.filter->coreUnlocked().filter18;
         const Eigen::Vector3d v = f.state.segment<3>(9);
         const auto covariance = f.covariance;
         // One NaN component is enough to make the whole velocity count as absent.
         const double none[3] = {NAN, 0.0, 0.0};
         ASSERT_EQ(rig.filter->addVelocityMeasurement(before.time, none, 1.0, none, 1.0), 0);
         // No prediction: the record keeps its time; the measurement is 0.95 v and a zero bias.
         const TrackerPoseState after = front(*rig.filter);
         EXPECT_DOUBLE_EQ(after.time, before.time);
         EXPECT_EQ(after.numVisionUpdates, before.numVisionUpdates);
         ASSERT_EQ(f.lastInnovation.size(), 6);
         for (int k = 0; k < 3; ++k) {
             // A velocity component of 0.2 is thus measured as 0.19.
             EXPECT_NEAR(f.lastPredictedMeasurement(k) + f.lastInnovation(k), 0.95 * v(k), 1e-12);
             EXPECT_NEAR(f.lastPredictedMeasurement(3 + k) + f.lastInnovation(3 + k), 0.0, 1e-15);
         }
         // Without a prediction the innovation covariance is the state's covariance plus the
         // measurement noise, so the difference is the noise alone. It is 0.09, not the variance
         // of 1.0 passed in.
         EXPECT_NEAR(f.lastInnovationCovariance(0, 0) - covariance(9, 9), 0.09, 1e-6);
         // The velocity moved toward the damped one.
         EXPECT_LT(f.state.segment<3>(9).norm(), v.norm());
         // The observation changes the newest record in place and adds none.
         EXPECT_EQ(rig.filter->stateCount(), 20u);
     }},
    {"VelocityObservationWithAVelocityPredictsFirst", true,
     [](FusionFilterRig& rig) {
         for (int i = 0; i < 10; ++i)
             ASSERT_EQ(rig.trackAt(frameTime(i)), 0);
         const double t = frameTime(9) + 0.01;
         // Samples reach 20 ms past the observation, so the prediction from frame 9 to t is
         // covered by IMU data.
         rig.feedUntil(t + 0.02);
         const double v[3] = {0.1, 0.2, 0.3}, b[3] = {0.001, 0.002, 0.003};
         ASSERT_EQ(rig.filter->addVelocityMeasurement(t, v, 0.04, b, 1e-6), 0);
         const TrackerPoseState s = front(*rig.filter);
         EXPECT_DOUBLE_EQ(s.time, t);
         // Ten poses give nine updates; a velocity observation does not count as a vision update.
         EXPECT_EQ(s.numVisionUpdates, 9);
         const auto& f = rig.filter->coreUnlocked().filter24;
         for (int k = 0; k < 3; ++k) {
             EXPECT_NEAR(f.lastPredictedMeasurement(k) + f.lastInnovation(k), v[k], 1e-12);
             EXPECT_NEAR(f.lastPredictedMeasurement(3 + k) + f.lastInnovation(3 + k), b[k], 1e-12);
         }
     }},
    {"VelocityObservationsOutOfOrderAreRefused", false,
     [](FusionFilterRig& rig) {
         const double v[3] = {0.0, 0.0, 0.0};
         rig.feedUntil(frameTime(3));
         EXPECT_EQ(rig.filter->addVelocityMeasurement(frameTime(0), v, 1.0, v, 1.0), -1); // no pose yet
         ASSERT_EQ(rig.trackAt(frameTime(1)), 0);
         // The IMU data already reaches frame 3, so what is wrong here is the order: frame 0 lies
         // before the record at frame 1.
         EXPECT_EQ(rig.filter->addVelocityMeasurement(frameTime(0), v, 1.0, v, 1.0), -1);
         const double nan[3] = {NAN, NAN, NAN};
         EXPECT_EQ(rig.filter->addVelocityMeasurement(NAN, nan, 1.0, nan, 1.0), -1);
         // A velocity with an unusable bias or variance is refused too.
         EXPECT_EQ(rig.filter->addVelocityMeasurement(frameTime(2), v, NAN, v, 1.0), -1);
         EXPECT_EQ(rig.filter->addVelocityMeasurement(frameTime(2), v, 1.0, nan, 1.0), -1);
         EXPECT_DOUBLE_EQ(front(*rig.filter).time, frameTime(1));
     }},
    {"RefusedCoreStepsChangeNothing", true,
     [](FusionFilterRig& rig) {
         for (int i = 0; i < 5; ++i)
             ASSERT_EQ(rig.trackAt(frameTime(i)), 0);
         breakCovariance(*rig.filter);
         // The copies are taken after the covariance was broken, so they contain the 10.0 entries
         // that must still be there at the end.
         const auto states = rig.filter->statesSnapshot();
         const auto state = rig.filter->coreUnlocked().filter24.state;
         const auto covariance = rig.filter->coreUnlocked().filter24.covariance;
         EXPECT_EQ(rig.trackAt(frameTime(5)), -1);
         const double nan[3] = {NAN, NAN, NAN};
         EXPECT_EQ(rig.filter->addVelocityMeasurement(frameTime(5), nan, NAN, nan, NAN), -1);
         // Frame 5 lies after the newest record and needs a prediction, while frame 4 is the
         // record's own time and needs only the update. Both routes must leave the filter
         // untouched.
         EXPECT_EQ(rig.filter->addVelocityMeasurement(frameTime(4), nan, NAN, nan, NAN), -1);
         const auto after = rig.filter->statesSnapshot();
         ASSERT_EQ(after.size(), states.size());
         for (size_t i = 0; i < states.size(); ++i)
             EXPECT_TRUE(sameRecord(after[i], states[i])) << i;
         EXPECT_EQ(rig.filter->coreUnlocked().filter24.state, state);
         EXPECT_EQ(rig.filter->coreUnlocked().filter24.covariance, covariance);
     }},
    {"BiasesFromTheSparseTracker", false,
     [](FusionFilterRig& rig) {
         ASSERT_EQ(rig.trackAt(frameTime(0)), 0);
         // The first three values are the gyroscope bias and the next three the accelerometer
         // bias. A read at a wrong offset into the rest would show up as 9.
         double biases[12] = {0.01, 0.02, 0.03, 0.1, 0.2, 0.3, 9, 9, 9, 9, 9, 9};
         rig.filter->setBiases(biases);
         const TrackerPoseState s = front(*rig.filter);
         const auto& x = rig.filter->coreUnlocked().filter18.state;
         for (int k = 0; k < 3; ++k) {
             EXPECT_EQ(s.gyroBias[k], biases[k]);
             EXPECT_EQ(s.accelBias[k], biases[3 + k]);
             // The biases must reach the core as well as the record: values 3 to 5 of the state
             // hold the gyroscope bias and 15 to 17 the accelerometer bias.
             EXPECT_EQ(x(3 + k), biases[k]);
             EXPECT_EQ(x(15 + k), biases[3 + k]);
         }
         // This is the middle accelerometer bias; the record must keep its earlier 0.2 and not
         // take the NaN.
         biases[4] = NAN;
         rig.filter->setBiases(biases);
         EXPECT_EQ(front(*rig.filter).accelBias[1], 0.2);
     }},
};

INSTANTIATE_TEST_SUITE_P(ImuFusionFilter, FusionUpdates, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

} // namespace fusion_updates_test
