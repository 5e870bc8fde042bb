/*
 * Drives bv::PoseHistory through its public calls and checks what it stores, drops, derives and
 * hands over. Samples go in through small helpers, and results come back as a state snapshot, as
 * statistics or as orientation lookups. While a ScriptedFilterHook is in scope the attitude filter
 * is a scripted one whose calls can be counted or slowed down; the later tests without a hook run
 * the built-in filter. Accelerometer samples are handled at once or queued, so getState and clear
 * have to wait for the queue. The last test does this from several threads together.
 */
#include "tracking/history/PoseHistory.h"

#include "tracking/history/AttitudeFilter.h"
#include "tracking/motion/TrackerMotionModel.h"
#include "kvtest/ImuFixture.h"
#include "ScriptedAttitudeFilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

namespace {

using bv::PoseHistory;
using kvtest::ImuFixture;

int addGyro(PoseHistory& history, double t, double x = 0.0, double y = 0.0, double z = 0.0)
{
    return history.addGyroscope(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(t, x, y, z)));
}

// The default reading (0, 0, -1) is that of a level device at rest, in units of g. Synchronous is
// the default too, so the filter has seen the sample when the call returns and a test can check
// counters straight away; false queues the sample.
int addAccel(PoseHistory& history, double t, int32_t code = 0, bool synchronous = true,
             double x = 0.0, double y = 0.0, double z = -1.0)
{
    return history.addAccelerometer(
        ImuFixture::accelerometerEvent(ImuFixture::imuValues(t, x, y, z, code)), synchronous);
}

// Release gives up the base pointer's object and the downcast pointer takes it over; a snapshot of
// another type would give null. The result shows one moment, so the tests take a new one after
// adding samples.
std::unique_ptr<PoseHistory::State> stateOf(PoseHistory& history)
{
    std::unique_ptr<bv::StateSnapshot> snapshot = history.getState();
    return std::unique_ptr<PoseHistory::State>(dynamic_cast<PoseHistory::State*>(snapshot.release()));
}

bv::PoseSample poseSampleAt(double x, double y, double z)
{
    bv::PoseSample sample;
    sample.pose = Pose3d::identity();
    // The first nine elements of m are the rotation, elements 9 to 11 the translation.
    sample.pose.m[9] = x;
    sample.pose.m[10] = y;
    sample.pose.m[11] = z;
    sample.frameId = 0;
    return sample;
}

struct HistoryCase {
    const char* name;
    // A failed ASSERT leaves just this function, so the remaining cases of the table still run.
    std::function<void()> run;
};

TEST(PoseHistory, IntakeTable)
{
    // One hook serves the whole table, and the readiness case compares its noiseCalls with
    // absolute counts of 0 and 1. A case placed before that one should therefore not bring a
    // filter to readiness itself, which takes 26 applied updates.
    ScriptedFilterHook hook;
    const HistoryCase cases[] = {
        {"a gyroscope sample as old as the newest is kept, 1 ms older dropped uncounted",
         [&] {
             PoseHistory history;
             EXPECT_EQ(addGyro(history, 1.0), 0);
             EXPECT_EQ(addGyro(history, 1.0, 0.5), 0);
             // The return code is 0 for a dropped sample too, so the case has to look at the
             // buffer to see what was kept.
             EXPECT_EQ(addGyro(history, 0.999), 0);
             const auto state = stateOf(history);
             ASSERT_EQ(state->gyro.size(), 2u);
             EXPECT_EQ(state->gyroCount, 2);
             EXPECT_DOUBLE_EQ(state->gyro.back().rate[0], 0.5);
             EXPECT_DOUBLE_EQ(state->firstGyroTime, 1.0);
             // The filter had no time yet: both samples were refused but stored.
             EXPECT_EQ(state->gyroRejectedCount, 2);
         }},
        {"an older accelerometer sample gives -1 only with device code 2",
         [&] {
             PoseHistory history;
             EXPECT_EQ(addAccel(history, 1.0, 2), 0);
             // With code 2 a sample has to be strictly newer than the last one, so even the equal
             // time 1.0 is refused, where the gyroscope above accepts it.
             EXPECT_EQ(addAccel(history, 1.0, 2), -1);
             EXPECT_EQ(addAccel(history, 0.99, 2), -1);
             // Code 0 skips the age test: 0.98 is stored behind 1.0, so code that walks the buffer
             // cannot rely on rising times. A NaN time is refused even with this code.
             EXPECT_EQ(addAccel(history, 0.98, 0), 0);
             EXPECT_EQ(addAccel(history, NAN, 0), -1);
             const auto state = stateOf(history);
             ASSERT_EQ(state->accel.size(), 2u);
             EXPECT_DOUBLE_EQ(state->accel.back().time, 0.98);
             EXPECT_EQ(state->accelRejectedCount, 3);
             EXPECT_EQ(state->accelCount, 2);
         }},
        {"1,001 records leave the newest 500",
         [&] {
             PoseHistory history;
             for (int i = 0; i < 1001; ++i) {
                 addGyro(history, i * 0.005);
                 history.addSample(poseSampleAt(i, 0, 0), i * 0.005, 2);
             }
             const auto state = stateOf(history);
             // Add number 1,001 does the cut: of the indices 0 to 1000 those from 501 on stay,
             // which makes 500 records with the oldest at 501 * 0.005 = 2.505 s.
             ASSERT_EQ(state->gyro.size(), 500u);
             ASSERT_EQ(state->poses.size(), 500u);
             EXPECT_DOUBLE_EQ(state->gyro.front().time, 501 * 0.005);
             EXPECT_DOUBLE_EQ(state->poses.front().pose.m[9], 501.0);
             // The next add grows the buffer to 501: it is cut in one go and then fills up again,
             // rather than being held at a sliding window of 500.
             addGyro(history, 6.0);
             EXPECT_EQ(stateOf(history)->gyro.size(), 501u);
         }},
        {"filterReady on the 26th applied update, biasReady on the 126th",
         [&] {
             PoseHistory history;
             int t = 0;
             auto add = [&](double x) { return addAccel(history, 1.0 + 0.01 * t++, 0, true, x); };
             add(99.0); // refused by the filter: not counted
             for (int i = 0; i < 25; ++i)
                 add(0.0);
             // 25 updates are applied so far, as the refused one does not count. Until readiness
             // the history keeps no filter orientation and passes no noise figures to the filter.
             auto state = stateOf(history);
             EXPECT_FALSE(state->filterReady);
             EXPECT_TRUE(state->filterOrientations.empty());
             EXPECT_EQ(hook.script->noiseCalls.load(), 0);
             add(0.0);
             state = stateOf(history);
             EXPECT_TRUE(state->filterReady);
             EXPECT_EQ(state->acceptedAccelCount, 26);
             EXPECT_EQ(state->filterOrientations.size(), 1u);
             EXPECT_EQ(hook.script->noiseCalls.load(), 1);
             EXPECT_DOUBLE_EQ(hook.script->lastGyroVariance, 2.5e-5);
             EXPECT_DOUBLE_EQ(hook.script->lastAccelVariance, 9e-5);
             // The state keeps the variance as 9e-6, while the filter was given ten times as much.
             EXPECT_DOUBLE_EQ(state->accelNoiseVariance[0], 9e-6);
             for (int i = 0; i < 99; ++i)
                 add(0.0);
             // 26 + 99 = 125 applied updates, one short. Until the bias is trusted the history
             // reports 0; the 0.02 appears with the next update.
             EXPECT_FALSE(stateOf(history)->biasReady);
             EXPECT_DOUBLE_EQ(stateOf(history)->gyroBias[1], 0.0);
             add(0.0);
             state = stateOf(history);
             EXPECT_TRUE(state->biasReady);
             EXPECT_DOUBLE_EQ(state->gyroBias[1], 0.02);
             // The noise figures are set once, at readiness, and not again when the bias becomes
             // ready.
             EXPECT_EQ(hook.script->noiseCalls.load(), 1);
             EXPECT_DOUBLE_EQ(state->lastAcceptedAccelTime, 1.0 + 0.01 * (t - 1));
         }},
        {"smoothed records only on even counts once the filter is ready",
         [&] {
             PoseHistory history;
             addGyro(history, 0.9);
             addGyro(history, 0.95);
             EXPECT_TRUE(stateOf(history)->smoothedOrientations.empty());
             for (int i = 0; i < 26; ++i)
                 addAccel(history, 1.0 + 0.01 * i);
             size_t expected = 0;
             for (int i = 1; i <= 6; ++i) {
                 addGyro(history, 1.3 + 0.005 * i, 0.0, 0.0, 0.2);
                 const auto state = stateOf(history);
                 // The parity is that of the whole gyroscope count, including the two samples
                 // before readiness: i = 1 is sample 3 and adds nothing, i = 2 is sample 4 and
                 // adds a record, so after i = 6 there are three.
                 if ((2 + i) % 2 == 0)
                     ++expected;
                 EXPECT_EQ(state->smoothedOrientations.size(), expected) << i;
                 EXPECT_EQ(state->gatedOrientations.size(), expected) << i;
             }
         }},
        {"accelerometer records have no world frame until a pose before them",
         [&] {
             PoseHistory history;
             for (int i = 0; i < 30; ++i)
                 addAccel(history, 1.0 + 0.01 * i, 0, true, 0.1, 0.0, -1.0);
             auto state = stateOf(history);
             for (const bv::AccelRecord& r : state->accel) {
                 EXPECT_TRUE(std::isnan(r.orientation[3]));
                 EXPECT_TRUE(std::isnan(r.worldLinear[0]));
             }
             // Device-frame linear acceleration exists once the filter has an orientation.
             EXPECT_TRUE(std::isnan(state->accel[24].deviceLinear[0]));
             // Index 24 is the 25th update, before readiness, and so has no value. At index 29 the
             // level orientation removes gravity (0, 0, -1) from the reading (0.1, 0, -1) and
             // leaves (0.1, 0, 0).
             EXPECT_NEAR(state->accel[29].deviceLinear[0], 0.1, 1e-12);
             EXPECT_NEAR(state->accel[29].deviceLinear[2], 0.0, 1e-12);

             // The camera pose of the identity IMU pose; records after 1.255 gain the world frame.
             const Pose3d extrinsics = state->extrinsics;
             bv::PoseSample sample;
             sample.pose = extrinsics.inversed();
             sample.frameId = 1;
             // 1.255 lies between record 25 at 1.25 and record 26 at 1.26, so adding the pose
             // fills in the four stored records 26 to 29 after the fact and leaves the earlier
             // ones at NaN.
             history.addSample(sample, 1.255, 2);
             state = stateOf(history);
             EXPECT_EQ(state->latestFrameId, 1);
             for (size_t i = 0; i < state->accel.size(); ++i) {
                 const bv::AccelRecord& r = state->accel[i];
                 if (r.time <= 1.255) {
                     EXPECT_TRUE(std::isnan(r.orientation[3])) << i;
                 } else {
                     EXPECT_NEAR(r.orientation[3], 1.0, 1e-9) << i;
                     // No gyroscope records: the propagation stays at the pose's time.
                     EXPECT_DOUBLE_EQ(r.orientationTime, 1.255) << i;
                     EXPECT_NEAR(r.worldLinear[0], 0.1, 1e-9) << i;
                 }
             }
             // Later records inherit the orientation from their predecessor.
             addAccel(history, 1.4, 0, true, 0.0, 0.2, -1.0);
             state = stateOf(history);
             EXPECT_NEAR(state->accel.back().orientation[3], 1.0, 1e-9);
             EXPECT_NEAR(state->accel.back().worldLinear[1], 0.2, 1e-9);
             // The propagation time is inherited as well: with no gyroscope records it is still
             // 1.255, although the new sample is at 1.4.
             EXPECT_DOUBLE_EQ(state->accel.back().orientationTime, state->accel[29].orientationTime);

             history.resetDerivedData();
             state = stateOf(history);
             // The poses go, and with them what was computed from them. The device-frame
             // acceleration rests on the filter alone, so it stays.
             EXPECT_TRUE(state->poses.empty());
             for (const bv::AccelRecord& r : state->accel) {
                 EXPECT_TRUE(std::isnan(r.orientation[3]));
                 EXPECT_TRUE(std::isnan(r.orientationTime));
                 EXPECT_TRUE(std::isnan(r.worldLinear[1]));
             }
             EXPECT_NEAR(state->accel.back().deviceLinear[1], 0.2, 1e-12);
         }},
        {"getState and setState carry the whole content to another history",
         [&] {
             PoseHistory source;
             for (int i = 0; i < 60; ++i) {
                 addGyro(source, 1.0 + 0.005 * i, 0.01 * i);
                 // Half the steps give 30 accelerometer samples, enough to pass the 26 updates for
                 // readiness, so the snapshot also carries a ready filter.
                 if (i % 2 == 0)
                     addAccel(source, 1.0 + 0.005 * i);
             }
             source.addSample(poseSampleAt(1, 2, 3), 1.1, 2);
             source.setExtrinsics(Pose3f::identity());
             std::unique_ptr<bv::StateSnapshot> snapshot = source.getState();
             PoseHistory target;
             // This record must vanish: setState replaces the content instead of merging. If it
             // stayed, the sample at 2.0 further down would be dropped as older than 50.0.
             addGyro(target, 50.0);
             target.setState(*snapshot);
             const bv::PoseHistoryStatistics a = source.statistics(), b = target.statistics();
             EXPECT_EQ(b.gyroRecords, a.gyroRecords);
             EXPECT_EQ(b.accelRecords, a.accelRecords);
             EXPECT_EQ(b.poseRecords, a.poseRecords);
             EXPECT_EQ(b.acceptedAccelCount, a.acceptedAccelCount);
             EXPECT_DOUBLE_EQ(b.gyroRate, a.gyroRate);
             EXPECT_DOUBLE_EQ(b.appliedAccelRate, a.appliedAccelRate);
             EXPECT_DOUBLE_EQ(b.newestGyro.rate[0], a.newestGyro.rate[0]);
             EXPECT_DOUBLE_EQ(b.newestPose.pose.m[11], a.newestPose.pose.m[11]);
             EXPECT_DOUBLE_EQ(b.newestFilterOrientation.time, a.newestFilterOrientation.time);
             EXPECT_TRUE(b.filterReady);
             // setState moves the buffers out of the snapshot, so a snapshot can fill one history
             // and is spent afterwards. The source keeps its records, as the statistics above
             // show.
             const auto& moved = dynamic_cast<PoseHistory::State&>(*snapshot);
             EXPECT_TRUE(moved.gyro.empty());
             EXPECT_TRUE(moved.accel.empty());
             EXPECT_TRUE(moved.poses.empty());
             EXPECT_TRUE(moved.filterOrientations.empty());
             // The filter came along: it accepts gyroscope samples after the source's last update.
             EXPECT_EQ(stateOf(target)->extrinsics.m[0], 1.0);
             addGyro(target, 2.0);
             // A filter without a time refuses gyroscope samples, as in the first case, and would
             // put the target's count one above the source's.
             EXPECT_EQ(stateOf(target)->gyroRejectedCount, stateOf(source)->gyroRejectedCount);
             // Another kind of snapshot changes nothing.
             bv::MotionModelState other;
             target.setState(other);
             EXPECT_EQ(target.statistics().gyroRecords, a.gyroRecords + 1);
         }},
        {"statistics of a fresh history",
         [&] {
             PoseHistory history;
             const bv::PoseHistoryStatistics s = history.statistics();
             EXPECT_EQ(s.gyroRecords + s.accelRecords + s.poseRecords + s.acceptedAccelCount, 0);
             EXPECT_TRUE(std::isnan(s.gyroRate));
             EXPECT_TRUE(std::isnan(s.appliedAccelRate));
             EXPECT_TRUE(std::isnan(s.newestGyro.time));
             // Integer fields cannot be NaN, so they mark absence by a value: -1 for the device
             // code and 0 for the pose status.
             EXPECT_EQ(s.newestGyro.deviceCode, -1);
             EXPECT_TRUE(std::isnan(s.newestAccel.raw[2]));
             EXPECT_TRUE(std::isnan(s.newestPose.pose.m[0]));
             EXPECT_EQ(s.newestPose.status, 0);
             EXPECT_TRUE(std::isnan(s.newestSmoothedOrientation.q[3]));
             EXPECT_FALSE(s.filterReady);
         }},
        {"orientation lookups snap, interpolate, propagate and fail",
         [&] {
             PoseHistory history;
             double q[4];
             // The return codes met in this case: -1 without records, -2 for a time before the
             // oldest record, a NaN time or an unknown history number such as 7, 0 for a time
             // within the records and 1 for one past the newest. A failed lookup overwrites q with
             // NaN.
             EXPECT_EQ(history.orientationAt(1.0, bv::kFilterOrientations, 2, q), -1);
             EXPECT_TRUE(std::isnan(q[3]));
             for (int i = 0; i < 27; ++i)
                 addAccel(history, 1.0 + 0.01 * i);
             // Filter records at 1.25 and 1.26 (identity).
             EXPECT_EQ(history.orientationAt(1.25, bv::kFilterOrientations, 2, q), 0);
             EXPECT_EQ(history.orientationAt(1.26, bv::kFilterOrientations, 2, q), 0);
             EXPECT_EQ(history.orientationAt(1.255, bv::kFilterOrientations, 2, q), 0);
             EXPECT_DOUBLE_EQ(q[3], 1.0);
             EXPECT_EQ(history.orientationAt(1.249, bv::kFilterOrientations, 2, q), -2);
             EXPECT_EQ(history.orientationAt(NAN, bv::kFilterOrientations, 2, q), -2);
             EXPECT_EQ(history.orientationAt(1.26, 7, 2, q), -2);
             // Past the newest record the gyroscope turns it: 0.1 s at 1 rad/s about z.
             addGyro(history, 1.26, 0.0, 0.0, 1.0);
             addGyro(history, 1.36, 0.0, 0.0, 1.0);
             EXPECT_EQ(history.orientationAt(1.36, bv::kFilterOrientations, 0, q), 1);
             EXPECT_NEAR(q[2], std::sin(0.05), 1e-12);
             // Mode 0 stops at the newest gyroscope record, 1.36, so the angle stays at 0.1 rad.
             // Mode 2 keeps turning at the last rate up to 1.46, which makes 0.2 rad and q[2] =
             // sin(0.1).
             EXPECT_EQ(history.orientationAt(1.46, bv::kFilterOrientations, 0, q), 1);
             EXPECT_NEAR(q[2], std::sin(0.05), 1e-12);
             EXPECT_EQ(history.orientationAt(1.46, bv::kFilterOrientations, 2, q), 1);
             EXPECT_NEAR(q[2], std::sin(0.1), 1e-12);
         }},
    };
    for (const HistoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// clear must let every queued accelerometer block run before it empties the buffers: with slow
// blocks still waiting, nothing may land in the history after it returns.
TEST(PoseHistory, ClearRunsQueuedAccelerometerSamplesFirst)
{
    ScriptedFilterHook hook;
    // At 5 ms per sample the 20 queued samples need about 100 ms, far longer than queuing them
    // takes, so clear finds work still waiting.
    hook.script->accelDelayMs = 5;
    PoseHistory history;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(addAccel(history, 1.0 + 0.01 * i, 0, false), 0);
    history.clear();
    // 20 calls show that the waiting samples were run and not thrown away; the zero counts show
    // that the emptying came last.
    EXPECT_EQ(hook.script->accelCalls.load(), 20);
    EXPECT_EQ(history.statistics().accelRecords, 0);
    EXPECT_EQ(history.statistics().acceptedAccelCount, 0);
    // Queued samples become visible to getState.
    for (int i = 0; i < 5; ++i)
        addAccel(history, 2.0 + 0.01 * i, 0, false);
    EXPECT_EQ(stateOf(history)->accel.size(), 5u);
}

// The built-in filter on a still, tilted device with a gyroscope bias: the history's filter
// orientation levels the measured gravity and its bias estimate finds the true bias.
TEST(PoseHistory, BuiltInFilterLevelsATiltedStillDevice)
{
    kvtest::ImuFixtureSettings settings;
    const double tilt = 0.35; // about x
    settings.initialOrientation[0] = std::sin(tilt / 2.0);
    settings.initialOrientation[3] = std::cos(tilt / 2.0);
    settings.gyroBias[0] = 0.01;
    settings.gyroBias[1] = -0.02;
    settings.gyroBias[2] = 0.005;
    settings.gyroNoise = 0.002;
    settings.accelNoise = 0.002;
    settings.motionRate = 0.0;
    settings.duration = 4.0;
    const ImuFixture fixture(settings);
    PoseHistory history;
    for (const ImuFixture::Event& event : fixture.events()) {
        // Whatever is not a gyroscope event is fed as an accelerometer sample, so the fixture must
        // not produce a third kind.
        if (event.kind == ImuFixture::Gyroscope)
            history.addGyroscope(ImuFixture::gyroscopeEvent(event.values));
        else
            history.addAccelerometer(ImuFixture::accelerometerEvent(event.values), true);
    }
    const bv::PoseHistoryStatistics stats = history.statistics();
    ASSERT_TRUE(stats.filterReady);
    ASSERT_TRUE(stats.biasReady);
    EXPECT_GT(stats.acceptedAccelCount, 390);
    EXPECT_NEAR(stats.gyroBias[0], 0.01, 2e-3);
    EXPECT_NEAR(stats.gyroBias[1], -0.02, 2e-3);
    EXPECT_NEAR(stats.gyroBias[2], 0.005, 2e-3);
    // The device's gravity reading turned by the filter orientation points down.
    double f[3];
    fixture.specificForceAt(fixture.settings().startTime, f);
    const bv::OrientationRecord& o = stats.newestFilterOrientation;
    const double x = o.q[0], y = o.q[1], z = o.q[2], w = o.q[3];
    // The world z component is enough, since a turn about the vertical does not show in gravity.
    // It is the third row of the rotation matrix of q times the reading. A perfectly levelled
    // reading gives -1, so acos(-down) is the remaining tilt in radians, and min keeps rounding
    // from pushing the argument above 1.
    const double down = 2 * (x * z - y * w) * f[0] + 2 * (y * z + x * w) * f[1] +
                        (1 - 2 * (x * x + y * y)) * f[2];
    EXPECT_LT(std::acos(std::min(1.0, -down)), 0.01);
    // Both smoothed histories followed.
    EXPECT_FALSE(std::isnan(stats.newestSmoothedOrientation.q[3]));
    EXPECT_FALSE(std::isnan(stats.newestGatedOrientation.q[3]));
}

// Sensor, queue and tracker threads at once (run under the race checker): every sample arrives.
TEST(PoseHistory, SensorQueueAndQueryThreads)
{
    kvtest::ImuFixtureSettings settings;
    settings.spinRate = 0.5;
    settings.motionRate = 0.0;
    // Short enough that no buffer reaches the 1,001 records at which it is cut; otherwise the
    // sizes could not equal the counts sent.
    settings.duration = 1.5;
    const ImuFixture fixture(settings);
    PoseHistory history;
    size_t gyroCount = 0, accelCount = 0;
    for (const ImuFixture::Event& event : fixture.events())
        (event.kind == ImuFixture::Gyroscope ? gyroCount : accelCount)++;

    std::atomic<bool> sensorDone{false};
    std::thread sensor([&] {
        for (const ImuFixture::Event& event : fixture.events()) {
            if (event.kind == ImuFixture::Gyroscope)
                history.addGyroscope(ImuFixture::gyroscopeEvent(event.values));
            else
                history.addAccelerometer(ImuFixture::accelerometerEvent(event.values), false);
        }
        sensorDone = true;
    });
    int poses = 0;
    std::thread tracker([&] {
        bv::ReferencedPose pose;
        pose.pose = Pose3f::identity();
        pose.frameId = 0;
        double q[4];
        // The loop does not wait for real time, so its queries may run ahead of or behind the
        // samples from the other thread. Their answers are not checked; what matters is that they
        // overlap with the writes.
        for (double t = settings.startTime; t < settings.startTime + settings.duration; t += 0.033) {
            history.addSampleF(pose, t, 2);
            ++poses;
            history.orientationAt(t, bv::kSmoothedOrientations, 2, q);
            history.statistics();
            bv::PoseQueryStatus status;
            history.sampleAt(t + 0.01, 2, 5, 3, &status);
            float r[4];
            history.rotationBetween(t - 0.03, t, 2, r, &status);
            std::vector<BVVector4<float>> rows;
            history.rowRotations({t - 0.02, t - 0.01, t}, rows);
            if (poses % 10 == 0)
                history.getState();
        }
    });
    sensor.join();
    // poses is a plain int written by the tracker thread, so it may be read only after this join.
    tracker.join();
    EXPECT_TRUE(sensorDone.load());
    // The snapshot waits for accelerometer samples still queued after the sensor thread has ended;
    // without that the count could fall short.
    const auto state = stateOf(history);
    EXPECT_EQ(state->gyro.size(), gyroCount);
    EXPECT_EQ(state->accel.size(), accelCount);
    EXPECT_EQ(state->poses.size(), static_cast<size_t>(poses));
    EXPECT_EQ(state->accelCount, static_cast<int32_t>(accelCount));
}

} // namespace
