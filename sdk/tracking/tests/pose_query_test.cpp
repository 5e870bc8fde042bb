/*
 * Checks the answers PoseHistory gives for a requested time: orientation, relative rotation, full
 * pose, row rotations, gravity and device motion. Cases feed gyroscope, accelerometer and pose
 * records of known motion, ask at, between, before or after them, and compare with values worked
 * out by hand. Next to the value, a PoseQueryStatus tells how good it is (2 good, 1 extrapolated
 * or otherwise limited, 0 no answer) and how old the newest records are. The last test follows a
 * simulated device path and bounds the largest error.
 */
#include "tracking/history/PoseHistory.h"

#include "kvtest/ImuFixture.h"
#include "base/geometry/QuaternionMath3d.h"
#include "ScriptedAttitudeFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>

namespace {

using bv::PoseHistory;
using bv::PoseQueryStatus;
using kvtest::ImuFixture;

// Relies on events sorted by time, because the loop ends at the first one later than until; an
// event exactly at until is still fed. Kinds other than the two sensors are skipped.
void feed(PoseHistory& history, const ImuFixture& fixture, double until)
{
    for (const ImuFixture::Event& event : fixture.events()) {
        if (event.time > until)
            break;
        if (event.kind == ImuFixture::Gyroscope)
            history.addGyroscope(ImuFixture::gyroscopeEvent(event.values));
        else if (event.kind == ImuFixture::Accelerometer)
            history.addAccelerometer(ImuFixture::accelerometerEvent(event.values), true);
    }
}

void addGyro(PoseHistory& history, double t, double z)
{
    history.addGyroscope(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(t, 0.0, 0.0, z)));
}

void addAccel(PoseHistory& history, double t, double x, double y, double z)
{
    history.addAccelerometer(ImuFixture::accelerometerEvent(ImuFixture::imuValues(t, x, y, z)), true);
}

// A camera pose with the identity rotation at x along the world x axis (identity extrinsics).
bv::PoseSample poseAtX(double x)
{
    bv::PoseSample sample;
    sample.pose = Pose3d::identity();
    sample.pose.m[9] = x;
    sample.frameId = 0;
    return sample;
}

// The signed angle of a rotation about the camera z axis.
double angleAboutZ(const float q[4])
{
    // Holds for a unit quaternion with x = y = 0, where z = sin(a/2) and w = cos(a/2). atan2 keeps
    // the sign, which acos(w) would lose.
    return 2.0 * std::atan2(static_cast<double>(q[2]), static_cast<double>(q[3]));
}

double rotationAngle(const BVMatrix3<double>& a, const BVMatrix3<double>& b)
{
    // The sum of the elementwise products is the trace of aᵀb, which for a rotation by θ is 1 + 2
    // cos θ: equal matrices give 3 and angle 0, a quarter turn gives 1 and acos(0). The clamp
    // keeps rounding from handing acos a value outside [-1, 1].
    double trace = 0.0;
    for (int i = 0; i < 9; ++i)
        trace += a.m[i] * b.m[i];
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0)));
}

double translationError(const Pose3d& a, const Pose3d& b)
{
    const double d[3] = {a.m[9] - b.m[9], a.m[10] - b.m[10], a.m[11] - b.m[11]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// A still, level device with its filter ready and its bias trusted (three seconds of samples).
const ImuFixture& stillFixture()
{
    static const ImuFixture fixture([] {
        kvtest::ImuFixtureSettings settings;
        settings.duration = 3.0;
        settings.motionRate = 0.0;
        settings.spinRate = 0.2; // about z: gravity stays put
        return settings;
    }());
    return fixture;
}

struct QueryCase {
    const char* name;
    std::function<void()> run;
};

TEST(PoseHistoryQueries, QueryTable)
{
    const double t0 = stillFixture().settings().startTime;
    const double tEnd = t0 + stillFixture().settings().duration;
    const QueryCase cases[] = {
        {"orientation at the first and newest record, 1 ms before the first, inside a gap",
         [&] {
             PoseHistory history;
             feed(history, stillFixture(), tEnd);
             const std::unique_ptr<bv::StateSnapshot> snapshot = history.getState();
             // s, and the references a and b below, point into the snapshot, so it has to stay
             // alive to the end of the case.
             const auto& s = dynamic_cast<const PoseHistory::State&>(*snapshot);
             const bv::OrientationRecord first = s.filterOrientations.front();
             const bv::OrientationRecord newest = s.filterOrientations.back();
             double q[4];
             EXPECT_EQ(history.orientationAt(first.time, bv::kFilterOrientations, 2, q), 0);
             EXPECT_DOUBLE_EQ(q[2], first.q[2]);
             EXPECT_EQ(history.orientationAt(newest.time, bv::kFilterOrientations, 2, q), 0);
             EXPECT_DOUBLE_EQ(q[2], newest.q[2]);
             // There is no extrapolation backwards, not even by 1 ms: the call fails and fills q
             // with NaN.
             EXPECT_EQ(history.orientationAt(first.time - 0.001, bv::kFilterOrientations, 2, q), -2);
             EXPECT_TRUE(std::isnan(q[0]));
             // 5 µs into a 10 ms gap: c = 0.9995, the earlier record exactly; 0.2 ms: c = 0.98.
             const size_t i = s.filterOrientations.size() / 2;
             const bv::OrientationRecord& a = s.filterOrientations[i];
             const bv::OrientationRecord& b = s.filterOrientations[i + 1];
             ASSERT_NEAR(b.time - a.time, 0.01, 1e-9);
             // c is the weight of the earlier record. So close to it the lookup returns the record
             // unchanged, hence the exact comparison.
             history.orientationAt(a.time + 5e-6, bv::kFilterOrientations, 2, q);
             for (int k = 0; k < 4; ++k)
                 EXPECT_EQ(q[k], a.q[k]);
             history.orientationAt(a.time + 2e-4, bv::kFilterOrientations, 2, q);
             double expected[4];
             // The arguments run from the later record to the earlier, so c = 1 gives a, and c =
             // 0.98 lies 2 % of the way to b.
             bv::quaternionSlerp3d(b.q, a.q, (b.time - a.time - 2e-4) / (b.time - a.time), expected);
             for (int k = 0; k < 4; ++k)
                 EXPECT_NEAR(q[k], expected[k], 1e-12);
             // Shows that this time was interpolated and not snapped: 0.2 rad/s over 0.2 ms turns
             // 4e-5 rad, about 2e-5 in q[2].
             EXPECT_GT(std::fabs(q[2] - a.q[2]), 1e-6);
         }},
        {"past the newest gyroscope record: mode 0 stops, 2 turns on, 3 adds half the trend",
         [&] {
             PoseHistory history;
             addGyro(history, 1.0, 0.1);
             addGyro(history, 1.01, 0.2);
             struct Mode {
                 int32_t mode;
                 double angle;
             };
             // 0.01 s at the midpoint rate 0.15, then 0.04 s at 0.2 (mode 2) or at
             // 0.2 + (0.1 / 0.01) × 0.02 = 0.4 (mode 3). The IMU's z is the camera's −z.
             const Mode modes[] = {{0, 0.0015}, {1, 0.0015}, {2, 0.0095}, {3, 0.0175}};
             // Mode 3 takes the rate in the middle of the 0.04 s gap, hence the 0.02 above: 0.0015
             // + 0.04 × 0.4 = 0.0175. Mode 2 gives 0.0015 + 0.04 × 0.2 = 0.0095.
             for (const Mode& m : modes) {
                 float q[4];
                 PoseQueryStatus status;
                 history.rotationBetween(1.0, 1.05, m.mode, q, &status);
                 EXPECT_NEAR(angleAboutZ(q), -m.angle, 1e-9) << m.mode;
                 EXPECT_EQ(status.rotationQuality, 1) << m.mode; // no bias yet
                 EXPECT_TRUE(std::isnan(status.time));
                 EXPECT_NEAR(status.gyroAge, 0.04, 1e-12);
                 EXPECT_TRUE(std::isnan(status.accelAge));
                 EXPECT_TRUE(std::isnan(status.poseAge));
             }
         }},
        {"rotationBetween without gyroscope data: identity, quality 0",
         [&] {
             PoseHistory history;
             // Filled with ones so that the checks below see the identity being written.
             float q[4] = {1, 1, 1, 1};
             PoseQueryStatus status;
             history.rotationBetween(1.0, 1.1, 2, q, &status);
             EXPECT_EQ(q[3], 1.0f);
             EXPECT_EQ(q[0], 0.0f);
             EXPECT_EQ(status.rotationQuality, 0);
             EXPECT_TRUE(std::isnan(status.gyroAge));
             // Starting before the oldest record is just as unanswerable.
             addGyro(history, 1.05, 1.0);
             history.rotationBetween(1.0, 1.1, 2, q, &status);
             EXPECT_EQ(status.rotationQuality, 0);
             // The age is still reported, 1.1 - 1.05, so a caller has to look at the quality and
             // not at the age to learn that there is no answer.
             EXPECT_NEAR(status.gyroAge, 0.05, 1e-12);
         }},
        {"a newest pose of status 0 gives no pose; status 1 turns but holds the translation",
         [&] {
             PoseHistory history;
             // With identity extrinsics the IMU's z is the camera's z, so the turn below comes out
             // as +0.02, not negated as with the default extrinsics above.
             history.setExtrinsics(Pose3f::identity());
             addGyro(history, 0.9, 1.0);
             history.addSample(poseAtX(1.0), 1.0, 0);
             PoseQueryStatus status;
             // A pose of status 0 is stored but not used: the whole pose is NaN with both
             // qualities 0, while time and pose age are filled in.
             const Pose3f none = history.sampleAt(1.02, 2, 2, 1, &status);
             EXPECT_TRUE(none.hasNaN());
             EXPECT_EQ(status.rotationQuality, 0);
             EXPECT_EQ(status.translationQuality, 0);
             EXPECT_DOUBLE_EQ(status.time, 1.02);
             EXPECT_NEAR(status.poseAge, 0.02, 1e-12);
             history.addSample(poseAtX(1.5), 1.01, 1);
             const Pose3f held = history.sampleAt(1.03, 2, 2, 1, &status);
             EXPECT_FLOAT_EQ(held.m[9], 1.5f);
             EXPECT_NEAR(std::atan2(held.m[1], held.m[0]), 0.02, 1e-6); // 1 rad/s for 20 ms
             EXPECT_EQ(status.rotationQuality, 1);
             EXPECT_EQ(status.translationQuality, 1);
             EXPECT_NEAR(status.gyroAge, 0.13, 1e-12);
             // At a pose's own time the answer is that pose, good in both parts.
             const Pose3f exact = history.sampleAt(1.01, 2, 2, 1, &status);
             EXPECT_FLOAT_EQ(exact.m[9], 1.5f);
             EXPECT_EQ(status.rotationQuality, 2);
             EXPECT_EQ(status.translationQuality, 2);
             // Before the first pose there is none.
             EXPECT_TRUE(history.sampleAt(0.99, 2, 2, 1, &status).hasNaN());
             EXPECT_EQ(status.translationQuality, 0);
         }},
        {"mode 2: no motion after a 0.15 s gap, 0.05 m after 0.05 s at 3 m/s",
         [&] {
             PoseHistory history;
             history.setExtrinsics(Pose3f::identity());
             for (int i = 0; i < 7; ++i)
                 history.addSample(poseAtX(0.09 * i), 1.0 + 0.03 * i, 2);
             const double newest = 1.18;
             PoseQueryStatus status;
             // 0.09 m per 0.03 s is 3 m/s, which would add 0.15 m in 0.05 s; mode 2 limits this to
             // 0.05 m. At 0.15 s past the newest pose it gives up extrapolating and holds 0.54.
             EXPECT_NEAR(history.sampleAt(newest + 0.05, 2, 2, 1, &status).m[9], 0.54 + 0.05, 1e-6);
             EXPECT_EQ(status.translationQuality, 1);
             EXPECT_NEAR(history.sampleAt(newest + 0.15, 2, 2, 1, &status).m[9], 0.54, 1e-6);
             // Mode 1 holds.
             EXPECT_NEAR(history.sampleAt(newest + 0.05, 2, 1, 1, &status).m[9], 0.54, 1e-6);
             // Inside the window: linear interpolation.
             EXPECT_NEAR(history.sampleAt(1.015, 2, 2, 1, &status).m[9], 0.045, 1e-6);
             EXPECT_EQ(status.translationQuality, 2);
         }},
        {"with n = 3 eight tracked records are not enough, nine whose newest eight are tracked are",
         [&] {
             for (int records : {8, 9}) {
                 PoseHistory history;
                 history.setExtrinsics(Pose3f::identity());
                 // With nine records the oldest gets status 1 and the newest eight status 2, so
                 // the ninth has to be present but need not be tracked.
                 for (int i = 0; i < records; ++i)
                     history.addSample(poseAtX(0.01 * i), 1.0 + 0.03 * i, records == 9 && i == 0 ? 1 : 2);
                 const double newest = 1.0 + 0.03 * (records - 1);
                 const double held = 0.01 * (records - 1);
                 // Eight records hold 0.07. Nine move on from 0.08 by 0.01, the step of one 0.03 s
                 // interval. The status pointer may be null.
                 const Pose3f p = history.sampleAt(newest + 0.03, 2, 2, 3, nullptr);
                 if (records == 8)
                     EXPECT_NEAR(p.m[9], held, 1e-6);
                 else
                     EXPECT_NEAR(p.m[9], held + 0.01, 1e-6);
             }
         }},
        {"mode 5 without the accelerometer: still at rest, the fitted velocity when moving",
         [&] {
             PoseHistory rest;
             rest.setExtrinsics(Pose3f::identity());
             for (int i = 0; i < 9; ++i)
                 rest.addSample(poseAtX(0.5), 1.0 + 0.03 * i, 2);
             // Nine equal poses fit a velocity of 0, so the answer stays put even 0.2 s on.
             EXPECT_NEAR(rest.sampleAt(1.24 + 0.2, 2, 5, 3, nullptr).m[9], 0.5, 1e-9);
             PoseHistory moving;
             moving.setExtrinsics(Pose3f::identity());
             for (int i = 0; i < 9; ++i)
                 moving.addSample(poseAtX(0.5 + 0.06 * i), 1.0 + 0.03 * i, 2);
             // 2 m/s, unclamped and over the whole 0.09 s.
             PoseQueryStatus status;
             // 0.06 m per 0.03 s is 2 m/s. The newest pose is at 0.5 + 8 × 0.06 = 0.98, and 0.09 s
             // add 0.18.
             EXPECT_NEAR(moving.sampleAt(1.24 + 0.09, 2, 5, 3, &status).m[9], 0.98 + 0.18, 1e-6);
             EXPECT_EQ(status.translationQuality, 1);
         }},
        {"mode 5 follows the accelerometer through a constant acceleration",
         [&] {
             // Level device, accelerating along x at 2 m/s² from 1.3 s, at rest before.
             const double a = 2.0, start = 1.3;
             // At rest until start, then a t² / 2; at the query time 1.69 this is 0.39² = 0.1521
             // m.
             auto positionAt = [&](double t) { return t <= start ? 0.0 : 0.5 * a * (t - start) * (t - start); };
             double error2 = 0.0, error5 = 0.0;
             // A level orientation whatever the accelerometer reads: a real filter would lean
             // toward the apparent gravity of a sustained acceleration.
             ScriptedFilterHook level;
             // The hook is declared first so that it is in place when the history is built and
             // outlives it.
             PoseHistory history;
             history.setExtrinsics(Pose3f::identity());
             for (int i = 0; i <= 100; ++i) {
                 const double t = 1.0 + 0.01 * i;
                 addGyro(history, t, 0.0);
                 // At rest the reading is (0, 0, -1) g, and an acceleration of +2 m/s² along x
                 // shows up with the opposite sign, -2 / 9.81. The 1e-9 keeps the sample at 1.3 s
                 // at rest however 1.0 + 0.3 rounds.
                 addAccel(history, t, t > start + 1e-9 ? -a / 9.81 : 0.0, 0.0, -1.0);
             }
             for (int i = 0; i < 9; ++i) {
                 const double t = 1.4 + 0.03 * i;
                 history.addSample(poseAtX(positionAt(t)), t, 2);
             }
             const double x = 1.64 + 0.05;
             PoseQueryStatus status;
             error5 = std::fabs(history.sampleAt(x, 2, 5, 3, &status).m[9] - positionAt(x));
             EXPECT_EQ(status.translationQuality, 1); // bias not yet trusted
             // The accelerometer runs on to 2.0 while the query is at 1.69, so the age is
             // negative, -0.31: it is measured to the newest record, not to the one nearest the
             // query.
             EXPECT_NEAR(status.accelAge, x - 2.0, 1e-12);
             error2 = std::fabs(history.sampleAt(x, 2, 2, 3, nullptr).m[9] - positionAt(x));
             EXPECT_LT(error5, 1e-4);
             // Mode 2 carries a velocity forward and misses the acceleration; over 0.05 s that
             // alone is 0.5 × 2 × 0.05² = 2.5 mm. Mode 5 uses the measured acceleration and stays
             // below 0.1 mm.
             EXPECT_GT(error2, 1e-3);
         }},
        {"an empty pose buffer: frame id -1, time NaN",
         [&] {
             PoseHistory history;
             addGyro(history, 1.0, 0.0);
             PoseQueryStatus status;
             const bv::PoseSample sample = history.fullSampleAt(1.0, 2, 2, 3, &status);
             EXPECT_EQ(sample.frameId, -1);
             EXPECT_TRUE(sample.pose.hasNaN());
             EXPECT_TRUE(std::isnan(status.time));
             // With no pose at all even the gyroscope age stays NaN, although a gyroscope record
             // exists.
             EXPECT_TRUE(std::isnan(status.gyroAge));
             EXPECT_EQ(status.rotationQuality, 0);
         }},
        {"rowRotations 0.05 s past the newest gyroscope record succeeds, 0.15 s fails",
         [&] {
             PoseHistory history;
             addGyro(history, 1.0, 1.0);
             addGyro(history, 1.01, 1.0);
             std::vector<BVVector4<float>> out;
             EXPECT_TRUE(history.rowRotations({1.06, 1.07, 1.08}, out));
             ASSERT_EQ(out.size(), 3u);
             // Rotations are relative to the first time asked for, so the first row is the
             // identity and the third is 1 rad/s × (1.08 - 1.06), negated by the axis flip between
             // IMU and camera.
             EXPECT_EQ(out[0].w, 1.0f);
             const float q2[4] = {out[2].x, out[2].y, out[2].z, out[2].w};
             EXPECT_NEAR(angleAboutZ(q2), -0.02, 1e-6);
             EXPECT_FALSE(history.rowRotations({1.16, 1.17}, out));
             EXPECT_FALSE(history.rowRotations({1.0, 1.005}, out)); // not after the oldest
             EXPECT_FALSE(PoseHistory().rowRotations({1.0}, out));
             // Times going back or NaN are never reached.
             EXPECT_TRUE(history.rowRotations({1.002, 1.006, NAN, 1.004, 1.008}, out));
             EXPECT_EQ(out[2].w, 1.0f);
             EXPECT_EQ(out[3].w, 1.0f);
             // The NaN and the 1.004, which lies before the 1.006 already reached, keep the
             // identity and do not stop the walk: 1.008 is still measured from 1.002, giving
             // 0.006.
             const float q4[4] = {out[4].x, out[4].y, out[4].z, out[4].w};
             EXPECT_NEAR(angleAboutZ(q4), -0.006, 1e-6);
         }},
        {"gravity and device motion on a still level device",
         [&] {
             PoseHistory history;
             feed(history, stillFixture(), tEnd);
             float g[3];
             double q[4];
             PoseQueryStatus status;
             history.gravityAt(tEnd, bv::kFilterOrientations, 2, g, q, &status);
             EXPECT_NEAR(g[2], -1.0f, 1e-3);
             EXPECT_EQ(status.gravityQuality, 2);
             EXPECT_DOUBLE_EQ(status.time, tEnd);
             EXPECT_NEAR(status.gyroAge, 0.0, 1e-12);
             EXPECT_TRUE(status.filterReady && status.biasReady);
             history.gravityAt(tEnd + 0.05, bv::kFilterOrientations, 2, g, q, &status);
             EXPECT_EQ(status.gravityQuality, 1);
             history.gravityAt(t0 - 1.0, bv::kFilterOrientations, 2, g, q, &status);
             // g still looks plausible below, so the quality is what tells a caller that there is
             // no answer.
             EXPECT_EQ(status.gravityQuality, 0);
             EXPECT_FLOAT_EQ(g[2], -1.0f); // a NaN orientation leaves gravity as it is

             const bv::DeviceMotionEvent motion = history.deviceMotionAt(tEnd - 0.0125, bv::kFilterOrientations);
             EXPECT_DOUBLE_EQ(motion.timestamp, tEnd - 0.0125);
             EXPECT_NEAR(motion.motion.rotationRate[2], 0.2, 2e-3);
             EXPECT_NEAR(motion.motion.gravity[2], -1.0, 1e-3);
             EXPECT_NEAR(motion.motion.userAcceleration[2], 0.0, 1e-3);
             EXPECT_EQ(motion.motion.rotationRateAccuracy, 0);
             // -1 goes with a valid answer and -2 with a failed one, which also has a NaN
             // timestamp.
             EXPECT_EQ(motion.motion.magneticFieldAccuracy, -1);
             EXPECT_DOUBLE_EQ(motion.motion.magneticField[0], 0.0);
             const bv::DeviceMotionEvent none = history.deviceMotionAt(t0 - 1.0, bv::kFilterOrientations);
             EXPECT_TRUE(std::isnan(none.timestamp));
             EXPECT_EQ(none.motion.magneticFieldAccuracy, -2);
             EXPECT_TRUE(std::isnan(none.motion.rotationRate[0]));
         }},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// The pose the history reports along a turning, swaying device's path, inside the pose window
// and 20 ms past its newest pose, against the ground truth.
TEST(PoseHistoryQueries, SampleAtFollowsTheFixture)
{
    kvtest::ImuFixtureSettings settings;
    settings.duration = 4.0;
    settings.motionRate = 0.0;
    settings.axis[0] = 0.6;
    settings.axis[2] = 0.8;
    settings.spinRate = 0.3;
    settings.wobbleAmplitude = 0.1;
    settings.wobbleFrequency = 0.7;
    settings.sway[0] = 0.01;
    settings.sway[1] = 0.005;
    settings.swayFrequency = 1.0;
    settings.gyroNoise = 0.001;
    settings.accelNoise = 0.001;
    const ImuFixture fixture(settings);
    PoseHistory history;
    // The ground truth has to use the history's own extrinsics, or the camera poses fed in would
    // not match the IMU data. The value is copied out before the temporary snapshot is destroyed.
    const Pose3d extrinsics = dynamic_cast<PoseHistory::State&>(*history.getState()).extrinsics;

    const double t0 = settings.startTime;
    double worst[3][2] = {}; // inside, 20 ms past with mode 2, with mode 5: rotation, translation
    size_t event = 0;
    const auto& events = fixture.events();
    // The first pass feeds two seconds of sensor data, which readies filter and bias before the
    // first pose.
    for (double tPose = t0 + 2.0; tPose < t0 + 3.9; tPose += 1.0 / 30.0) {
        const double x = tPose + 0.02;
        // Sensor data runs up to the query time, 20 ms ahead of the pose, before the pose is
        // added. event is kept across passes, so a sample is fed once. The last pose is before 3.9
        // s, so x stays below the 4 s of data.
        for (; event < events.size() && events[event].time <= x; ++event) {
            if (events[event].kind == ImuFixture::Gyroscope)
                history.addGyroscope(ImuFixture::gyroscopeEvent(events[event].values));
            else
                history.addAccelerometer(ImuFixture::accelerometerEvent(events[event].values), true);
        }
        bv::PoseSample sample;
        sample.pose = fixture.cameraPoseAt(tPose, extrinsics);
        sample.frameId = 0;
        history.addSample(sample, tPose, 2);
        // Half a second of poses, about 15, is collected first, so the nine that n = 3 needs are
        // there.
        if (tPose < t0 + 2.5)
            continue;
        // Half a frame back, so between the two newest poses, where the answer is interpolated.
        const double inside = tPose - 0.5 / 30.0;
        const Pose3d truthInside = fixture.cameraPoseAt(inside, extrinsics);
        const Pose3d truthPast = fixture.cameraPoseAt(x, extrinsics);
        const Pose3d answers[3] = {history.sampleAt(inside, 2, 2, 3, nullptr).toPose3d(),
                                   history.sampleAt(x, 2, 2, 3, nullptr).toPose3d(),
                                   history.sampleAt(x, 2, 5, 3, nullptr).toPose3d()};
        const Pose3d* truths[3] = {&truthInside, &truthPast, &truthPast};
        for (int k = 0; k < 3; ++k) {
            // Keeps the largest error over the path, so one bad moment fails the test where an
            // average could hide it.
            worst[k][0] = std::max(worst[k][0], rotationAngle(answers[k].rotation(), truths[k]->rotation()));
            worst[k][1] = std::max(worst[k][1], translationError(answers[k], *truths[k]));
        }
    }
    std::cout << "sampleAt worst errors (rad, m): inside " << worst[0][0] << ", " << worst[0][1]
              << "; 20 ms past, mode 2 " << worst[1][0] << ", " << worst[1][1] << "; mode 5 "
              << worst[2][0] << ", " << worst[2][1] << "\n";
    EXPECT_LT(worst[0][0], 1e-3);
    EXPECT_LT(worst[0][1], 5e-4);
    for (int k = 1; k < 3; ++k) {
        EXPECT_LT(worst[k][0], 2e-3) << k;
        EXPECT_LT(worst[k][1], 2e-3) << k;
    }
}

} // namespace
