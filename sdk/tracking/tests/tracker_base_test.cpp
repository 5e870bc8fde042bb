/*
 * Drives the common tracker code through ReplayTracker, a scripted tracker, and checks status,
 * attitude, IMU intake, pose history and sample dispatch. Two tables hold named cases; a case
 * builds its own tracker, so no state passes from one to the next. The third argument of configure
 * picks the route for inertial data: with 0 the device-motion path can run, with 1 samples go to
 * the pose history, and a sample for the other route is dropped. The last test calls reset while a
 * sensor thread and a query thread use the same tracker.
 */
#include "tracking/tracker/Tracker.h"

#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/DeviceMotionEvent.h"
#include "kvtest/ImuFixture.h"
#include "kvtrack/ReplayTracker.h"
#include "tracking/history/PoseHistory.h"

#include <json/Json.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace {

using kvtest::ImuFixture;
using kvtest::ReplayScript;
using kvtest::ReplayTracker;

// A device-motion event whose attitude is a turn of `angle` about `axis` (row-major matrix).
bv::DeviceMotionEvent attitudeEvent(double time, const double axis[3], double angle)
{
    bv::DeviceMotionEvent event;
    event.timestamp = time;
    // Rodrigues' formula, which gives a rotation matrix only for an axis of length one. Both axes
    // used in this file meet that: for the tilted one 0.6² + 0.8² = 1.
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    const double r[9] = {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,
                         t * x * y + s * z, t * y * y + c,     t * y * z - s * x,
                         t * x * z - s * y, t * y * z + s * x, t * z * z + c};
    std::copy(r, r + 9, event.motion.rotationMatrix);
    const double half = angle / 2.0;
    for (int i = 0; i < 3; ++i) {
        event.motion.attitudeQuaternion[i] = axis[i] * std::sin(half);
        event.motion.rotationRate[i] = 0.0;
        // Gravity stays at (0, 0, -1) whatever the angle, so it does not follow the attitude. The
        // tests using this event compare attitudes, counts and times, not gravity.
        event.motion.gravity[i] = i == 2 ? -1.0 : 0.0;
        event.motion.userAcceleration[i] = 0.0;
    }
    // The scalar part is stored last, after the three axis parts. A turn of 0 gives (0, 0, 0, 1).
    event.motion.attitudeQuaternion[3] = std::cos(half);
    return event;
}

// Column-major 3 × 3 product.
void multiply3(const double a[9], const double b[9], double out[9])
{
    // Element (row r, column c) sits at index c * 3 + r. The result array must be neither a nor b,
    // because it is zeroed and summed up while both inputs are still being read.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            out[c * 3 + r] = 0.0;
            for (int k = 0; k < 3; ++k)
                out[c * 3 + r] += a[k * 3 + r] * b[c * 3 + k];
        }
}

// Looks at the nine rotation values alone; the translation in m[9] to m[11] needs its own check.
// The tolerance leaves room for the pose being float while the expected product is worked out in
// double.
void expectRotationNear(const Pose3f& pose, const double expected[9], const char* what)
{
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(pose.m[i], expected[i], 1e-5) << what << " value " << i;
}

// The translation is left out here too, which is why the fresh-tracker case checks m[9]
// separately.
bool isIdentityRotation(const Pose3f& pose)
{
    const Pose3f identity = Pose3f::identity();
    for (int i = 0; i < 9; ++i)
        if (std::fabs(pose.m[i] - identity.m[i]) > 1e-6f)
            return false;
    return true;
}

// Sends the two sensors interleaved, 10 ms between rounds, with the accelerometer 1 ms behind the
// gyroscope. The loop runs to the larger count and the sensor with fewer samples drops out early.
// A count of 0 leaves a sensor out: (0, 1, 11.0) sends one accelerometer sample at 11.001.
void feedImu(bv::Tracker& tracker, int gyroscopes, int accelerometers, double start = 10.0)
{
    for (int i = 0; i < std::max(gyroscopes, accelerometers); ++i) {
        const double t = start + 0.01 * i;
        if (i < gyroscopes)
            tracker.handleGyroscopeEvent(
                ImuFixture::gyroscopeEvent(ImuFixture::imuValues(t, 0.0, 0.0, 0.0)));
        if (i < accelerometers)
            tracker.handleAccelerometerEvent(
                ImuFixture::accelerometerEvent(ImuFixture::imuValues(t + 0.001, 0.0, 0.0, -1.0)));
    }
}

// The body is a function returning void, so a failed ASSERT inside it ends that case alone and the
// table goes on with the next one.
struct BaseCase {
    const char* name;
    std::function<void()> run;
};

TEST(TrackerBase, BehaviourTable)
{
    const double zAxis[3] = {0.0, 0.0, 1.0};
    const double tiltedAxis[3] = {0.6, 0.0, 0.8};
    const BaseCase cases[] = {
        {"a fresh tracker has no status, the identity pose and a ready filter",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             EXPECT_EQ(tracker.lastStatus(), -1);
             EXPECT_TRUE(isIdentityRotation(tracker.lastPose()));
             EXPECT_EQ(tracker.lastPose().m[9], 0.0f);
             EXPECT_TRUE(tracker.isImuFilterReady());
             EXPECT_EQ(tracker.lastStatusDetails(), bv::TrackerStatusDetails());
             // The default value is NaN, and NaN never equals itself under the built-in
             // comparison. The equality check above can therefore pass only because the record's
             // own comparison lets two such values match.
             EXPECT_TRUE(std::isnan(tracker.lastStatusDetails().statusValue));
         }},
        {"the device-motion path needs an available, enabled IMU",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             // The base setting for this case. The three calls after it each change one argument
             // from here: the fourth turns the IMU off, the fifth says it is not available, and
             // the third selects the history path. Any one of them is enough to leave the
             // device-motion path.
             tracker.configure(true, true, 0, false, true);
             EXPECT_TRUE(tracker.usesDeviceMotionPath());
             tracker.configure(true, true, 0, true, true);
             EXPECT_FALSE(tracker.usesDeviceMotionPath());
             tracker.configure(true, true, 0, false, false);
             EXPECT_FALSE(tracker.usesDeviceMotionPath());
             tracker.configure(true, true, 1, false, true);
             EXPECT_FALSE(tracker.usesDeviceMotionPath());
         }},
        {"the IMU-history path is ready after six gyroscope and six accelerometer samples",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.configure(true, true, 1, true, true); // IMU disabled: the model is ready
             // Samples are taken in during the handler call, so readiness and record counts can be
             // checked right after feeding, without waiting.
             tracker.setSynchronousImuIntake(true);
             // Five of each, the last at 10.041. The later calls start at 11.0, which keeps the
             // times rising while one sensor after the other gets its sixth sample.
             feedImu(tracker, 5, 5);
             EXPECT_FALSE(tracker.isReadyToTrack());
             feedImu(tracker, 1, 0, 11.0);
             EXPECT_FALSE(tracker.isReadyToTrack()) << "six gyroscope, five accelerometer";
             feedImu(tracker, 0, 1, 11.0);
             EXPECT_TRUE(tracker.isReadyToTrack());
             bv::PoseHistoryStatistics statistics;
             // The record counts show that 5 + 1 samples of each sensor were stored, so readiness
             // came from exactly the sixth one.
             ASSERT_TRUE(tracker.imuStatistics(statistics));
             EXPECT_EQ(statistics.gyroRecords, 6);
             EXPECT_EQ(statistics.accelRecords, 6);
         }},
        {"IMU samples are dropped on the device-motion path",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.configure(true, true, 0, false, true);
             feedImu(tracker, 8, 8);
             bv::PoseHistoryStatistics statistics;
             EXPECT_FALSE(tracker.imuStatistics(statistics));
             // This tracker was never set to the history path, so no history object exists. One
             // made earlier would still be there, as the case that configures twice shows.
             EXPECT_EQ(tracker.poseHistory(), nullptr);
         }},
        {"the first device-motion sample after reset is the reference, a later one the change",
         [&] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.reset();
             const double a0 = 0.3, a1 = 0.75;
             // The sample turns by 0.3 about the tilted axis, yet the pose stays the identity: the
             // first sample sets the reference that later attitudes are measured from.
             tracker.handleDeviceMotionEvent(attitudeEvent(5.0, tiltedAxis, a0));
             EXPECT_TRUE(isIdentityRotation(tracker.attitudePose()));
             tracker.handleDeviceMotionEvent(attitudeEvent(5.01, zAxis, a1));
             // A · Rref · Rnowᵀ · A, all column-major.
             const bv::DeviceMotionEvent ref = attitudeEvent(0, tiltedAxis, a0);
             const bv::DeviceMotionEvent now = attitudeEvent(0, zAxis, a1);
             double rref[9], rnowT[9], a[9], tmp[9], tmp2[9], expected[9];
             for (int r = 0; r < 3; ++r)
                 for (int c = 0; c < 3; ++c) {
                     // The event matrix is row-major and multiply3 is column-major. Moving entry
                     // (r, c) to c * 3 + r keeps the matrix, while copying it to the same index r
                     // * 3 + c makes it the transpose. For r = 0, c = 1 the value at index 1 goes
                     // to rref[3] but to rnowT[1].
                     rref[c * 3 + r] = ref.motion.rotationMatrix[r * 3 + c];
                     rnowT[r * 3 + c] = now.motion.rotationMatrix[r * 3 + c];
                 }
             for (int i = 0; i < 9; ++i)
                 a[i] = bv::Tracker::kImuToCameraAxes[i];
             // The order matters because rotations about different axes do not commute. The axis
             // matrix stands on both sides, taking the change from IMU axes to camera axes.
             multiply3(a, rref, tmp);
             multiply3(tmp, rnowT, tmp2);
             multiply3(tmp2, a, expected);
             expectRotationNear(tracker.attitudePose(), expected, "attitude");
             // Measured from the identity reference the attitude change is the attitude itself.
             Pose3f change;
             tracker.attitudeChange(change);
             expectRotationNear(change, expected, "attitude change");
             // Device motion contributes rotation alone, so the change carries no translation.
             EXPECT_EQ(change.m[9], 0.0f);
             EXPECT_EQ(change.m[11], 0.0f);
             // A reset makes the next sample the reference again.
             tracker.reset();
             tracker.handleDeviceMotionEvent(attitudeEvent(6.0, zAxis, a1));
             // The same 0.75 turn gave a changed attitude before the reset. The identity here
             // shows that the old reference is gone.
             EXPECT_TRUE(isIdentityRotation(tracker.attitudePose()));
         }},
        {"with prediction off device motion still feeds the model but not the attitude",
         [&] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             // The first argument switches prediction off; the rest still selects the
             // device-motion path, so the events are accepted.
             tracker.configure(false, true, 0, false, true);
             tracker.handleDeviceMotionEvent(attitudeEvent(5.0, zAxis, 0.1));
             tracker.handleDeviceMotionEvent(attitudeEvent(5.01, zAxis, 0.6));
             EXPECT_EQ(tracker.motionModel().getState()->deviceMotionCount, 2);
             EXPECT_TRUE(isIdentityRotation(tracker.attitudePose()));
             // The time belongs to the attitude tracking, not to the model. It stays at 0 although
             // the model counted both events.
             EXPECT_EQ(tracker.lastDeviceMotionTime(), 0.0);
         }},
        {"device motion is dropped on the IMU-history path",
         [&] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.configure(true, true, 1, false, true);
             tracker.handleDeviceMotionEvent(attitudeEvent(5.0, zAxis, 0.1));
             // The third argument is 1 here, so the event is turned away before it reaches the
             // motion model, unlike in the case above.
             EXPECT_EQ(tracker.motionModel().getState()->deviceMotionCount, 0);
         }},
        {"configure twice keeps one pose history and clears it",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.configure(true, true, 1, false, true);
             const bv::PoseHistory* first = tracker.poseHistory();
             // An ASSERT, because the pointer is dereferenced in the checks below.
             ASSERT_NE(first, nullptr);
             feedImu(tracker, 3, 0);
             EXPECT_EQ(first->statistics().gyroRecords, 3);
             tracker.configure(true, true, 1, false, true);
             // The object is reused, not replaced, so a pointer taken before a second configure
             // stays valid. Its contents do not survive: the three gyroscope records drop to 0.
             EXPECT_EQ(tracker.poseHistory(), first);
             EXPECT_EQ(first->statistics().gyroRecords, 0);
             tracker.configure(true, true, 0, false, true);
             EXPECT_EQ(tracker.poseHistory(), first) << "mode 0 keeps the history";
         }},
        {"clearStatus and markLost leave the cleared details",
         [] {
             ReplayScript script;
             // Values that differ from the cleared details, so that the checks after clearing
             // cannot pass by chance.
             script.details.flag2 = true;
             script.details.statusValue = 0.5f;
             ReplayTracker tracker(kvtest::movingFixture(), script);
             Pose3f pose;
             std::shared_ptr<DepthFrameData> depth = kvtest::replayDepthFrame(100.5);
             // clearStatus and markLost give the same lost state; the base ignores dynamic
             // options, which leave the frame's status.
             for (const bool markLost : {false, true}) {
                 // Both rounds track the same frame first. Without that the second round would
                 // start from the state the first one cleared and prove nothing.
                 ASSERT_TRUE(tracker.trackFrames(depth.get(), nullptr, pose));
                 tracker.applyDynamicOptions(kvjson::Json(kvjson::Json::object{{"any", kvjson::Json(1)}}));
                 EXPECT_EQ(tracker.lastStatus(), 4);
                 EXPECT_TRUE(tracker.lastStatusDetails().flag2);
                 if (markLost)
                     tracker.markLost();
                 else
                     tracker.clearStatus();
                 EXPECT_EQ(tracker.lastStatus(), -1);
                 EXPECT_EQ(tracker.lastStatusDetails(), bv::TrackerStatusDetails::cleared());
                 // The cleared record is not all false: flag0 and flag4 are set in it. Checking
                 // them by name pins that down apart from the comparison with cleared().
                 EXPECT_TRUE(tracker.lastStatusDetails().flag0 && tracker.lastStatusDetails().flag4);
             }
         }},
    };
    for (const BaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// One input sample and what processSample must make of it. The four counts are totals for a fresh
// tracker that has handled this one sample.
struct SampleCase {
    const char* name;
    int32_t cameras;       // 0: no multi-camera frame
    int32_t zeroWidth;     // camera with an empty image, -1 none
    bool givenPose;
    bool withDepth;
    bool expectedResult;
    // The track count covers both kinds of tracking, so a complete rig gives 1 and 1, while a
    // sample sent to trackFrames gives 1 and 0.
    uint64_t expectedTrackCalls, expectedMultiTracks, expectedFrameFeeds, expectedMultiFeeds;
};

TEST(TrackerBase, SampleDispatchTable)
{
    // The rows show the order of choice. A given pose comes first and no tracking runs, even with
    // a depth frame present. Next comes a rig whose images all have a width, and everything else
    // goes to trackFrames, including a sample with no frames at all, which then fails there.
    const SampleCase cases[] = {
        {"depth frame is tracked", 0, -1, false, true, true, 1, 0, 0, 0},
        {"no depth and no colour reaches the track step empty", 0, -1, false, false, false, 1, 0, 0,
         0},
        {"complete rig is tracked as multi-camera", 2, -1, false, false, true, 1, 1, 0, 0},
        {"a zero-width camera sends the sample to trackFrames", 2, 1, false, true, true, 1, 0, 0, 0},
        {"a given pose feeds the frames", 0, -1, true, true, true, 0, 0, 1, 0},
        {"a given pose feeds the rig", 2, -1, true, false, true, 0, 0, 0, 1},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
        std::shared_ptr<DepthFrameData> depth = kvtest::replayDepthFrame(100.5);
        bv::TrackerInputSample sample;
        if (c.withDepth)
            sample.depthFrame = depth;
        if (c.cameras > 0)
            sample.multiCameraFrame = kvtest::replayMultiCameraFrame(100.5, c.cameras, c.zeroWidth);
        // The pose belongs to 100.25 while the frames carry 100.5. The match below thus shows that
        // the given pose was handed on and not looked up by frame time.
        if (c.givenPose)
            sample.givenPose = tracker.truthAt(100.25);
        int completions = 0;
        // Starts as the opposite of the expected result, so a completion that never runs cannot
        // look like a correct report.
        bool reported = !c.expectedResult;
        sample.completion = [&](bool ok) {
            ++completions;
            reported = ok;
        };
        EXPECT_EQ(tracker.processSample(sample), c.expectedResult);
        // The completion runs exactly once and before processSample returns, for failed samples as
        // well. The lambda refers to locals of this loop round, so a later call would find them
        // gone.
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(reported, c.expectedResult);
        EXPECT_EQ(tracker.trackCalls(), c.expectedTrackCalls);
        EXPECT_EQ(tracker.multiCameraTracks(), c.expectedMultiTracks);
        EXPECT_EQ(tracker.frameFeeds(), c.expectedFrameFeeds);
        EXPECT_EQ(tracker.multiCameraFeeds(), c.expectedMultiFeeds);
        if (c.givenPose) {
            const Pose3f expected = tracker.truthAt(100.25);
            // Compared for exact equality, since the pose must arrive without any arithmetic on
            // it.
            for (int i = 0; i < 12; ++i)
                EXPECT_EQ(tracker.lastFedPose().m[i], expected.m[i]);
        }
    }
}

// Checks that reset and tracking can run beside sensor intake and queries on one tracker. Between
// starting and joining the threads there is no ASSERT: an early return would destroy a running
// std::thread, which ends the program.
TEST(TrackerBase, ResetBesideQueriesAndImuIntake)
{
    ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
    tracker.configure(true, true, 0, false, true);
    std::atomic<bool> stop{false};
    std::atomic<int> sensorRounds{0};
    const double zAxis[3] = {0.0, 0.0, 1.0};
    std::thread sensor([&] {
        // Goes on until stop is set and at least 200 rounds are done, whichever comes later. Even
        // if the main loop finishes first, the count checked after the join is reached.
        for (int i = 0; !stop.load() || i < 200; ++i) {
            tracker.handleDeviceMotionEvent(attitudeEvent(100.0 + 0.01 * i, zAxis, 0.01 * i));
            // On this path gyroscope samples are dropped, as the table above shows. The call still
            // goes through the handler while reset runs.
            tracker.handleGyroscopeEvent(
                ImuFixture::gyroscopeEvent(ImuFixture::imuValues(100.0 + 0.01 * i, 0.0, 0.0, 0.5)));
            sensorRounds.fetch_add(1);
        }
    });
    std::thread queries([&] {
        Pose3f pose, change;
        float q[4], g[3];
        // The answers are not checked, because they depend on how the threads interleave. The
        // output variables are local to this thread, so the tracker is the only thing shared apart
        // from the stop flag.
        while (!stop.load()) {
            tracker.poseAtTime(pose, 100.5, nullptr);
            tracker.attitudeChange(change);
            tracker.predictedOrientationAt(q, 100.5);
            tracker.gravityAt(g, 100.5);
            (void)tracker.lastDeviceMotionTime();
            (void)tracker.isReadyToTrack();
        }
    });
    auto depth = kvtest::replayDepthFrame(100.3);
    for (int i = 0; i < 50; ++i) {
        Pose3f pose;
        tracker.trackFrames(depth.get(), nullptr, pose);
        tracker.reset();
    }
    // Must come before the joins, since both loops wait for it.
    stop = true;
    sensor.join();
    queries.join();
    EXPECT_GE(sensorRounds.load(), 200);
    // The sensor thread may have delivered motion after the last reset in the loop. With both
    // threads joined, this reset is the final change and the cleared state can be checked exactly.
    tracker.reset();
    EXPECT_EQ(tracker.lastDeviceMotionTime(), 0.0);
    EXPECT_TRUE(isIdentityRotation(tracker.attitudePose()));
    EXPECT_EQ(tracker.lastStatus(), -1);
}

} // namespace
