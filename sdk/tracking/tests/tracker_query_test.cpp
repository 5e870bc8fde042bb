/*
 * Asks a tracker for poses, states, gravity and device rotation, and checks both the answer and
 * what is left in the output when there is none. A refused pose query overwrites the caller's pose
 * with NaN and, for a referenced pose, sets the frame to -1. Most query cases therefore start with
 * valid values in the output, so that an untouched output shows up. The later tests cover the
 * result set's keeping and copying rules and the defaults of the report and the ground-truth
 * source.
 */
#include "tracking/tracker/Tracker.h"

#include "calibration/groundtruth/GroundTruthConfig.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/DeviceMotionEvent.h"
#include "kvtest/ImuFixture.h"
#include "kvtrack/ReplayTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using kvtest::ImuFixture;
using kvtest::ReplayScript;
using kvtest::ReplayTracker;

// Demands NaN in every value, which is stricter than hasNaN(): a pose with a single number left in
// it does not count as unset.
bool allNaNPose(const Pose3f& pose)
{
    for (float v : pose.m)
        if (!std::isnan(v))
            return false;
    return true;
}

// The quaternion has its scalar part last, so (0, 0, 0, 1) is no rotation, and the translation
// lands in m[9] to m[11].
Pose3f translated(float x, float y, float z)
{
    return Pose3f::fromTranslationAndQuaternion({x, y, z}, {0.0f, 0.0f, 0.0f, 1.0f});
}

struct QueryCase {
    const char* name;
    std::function<void()> run;
};

TEST(TrackerQueries, QueryTable)
{
    const QueryCase cases[] = {
        {"a sample in an unknown frame forces the unset pose",
         [] {
             // Ids on both sides of the known frames. A new tracker is built for each, so the
             // second result cannot be left over from the first.
             for (int32_t frameId : {3, -1}) {
                 ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
                 bv::ReferencedPose sample;
                 sample.pose = translated(1, 2, 3);
                 sample.frameId = frameId;
                 tracker.applyPoseSample(sample, 100.2);
                 // The fresh tracker held the identity pose, so the sample was not merely ignored:
                 // the last pose was replaced by the unset one.
                 EXPECT_TRUE(allNaNPose(tracker.lastPose())) << frameId;
             }
         }},
        {"a sample in frame 1 with the identity transform is the pose itself",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             bv::ReferencedPose sample;
             sample.pose = translated(1, 2, 3);
             sample.frameId = 1;
             sample.frameTransform1 = Pose3f::identity();
             tracker.applyPoseSample(sample, 100.2);
             // Exact equality is possible because an identity transform multiplies by 0 and 1
             // alone, which loses nothing for 1, 2 and 3.
             for (int i = 0; i < 12; ++i)
                 EXPECT_EQ(tracker.lastPose().m[i], sample.pose.m[i]);
         }},
        {"poseAtTime before tracking answers false and the unset pose",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.configure(true, true, 0, false, true);
             // A valid pose to begin with, so the NaN check below shows that the refused query
             // wrote to it.
             Pose3f pose = Pose3f::identity();
             EXPECT_FALSE(tracker.poseAtTime(pose, 100.0, nullptr));
             EXPECT_TRUE(allNaNPose(pose));
         }},
        {"poseAtTime after tracking answers from the motion model",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             // The fourth argument disables the IMU, so the answer rests on the tracked frame.
             tracker.configure(true, true, 0, true, true);
             auto depth = kvtest::replayDepthFrame(100.4);
             Pose3f tracked, pose;
             ASSERT_TRUE(tracker.trackFrames(depth.get(), nullptr, tracked));
             // The query time is the time of the tracked frame, so there is no motion to predict
             // and the answer must match the tracked pose up to rounding.
             EXPECT_TRUE(tracker.poseAtTime(pose, 100.4, nullptr));
             for (int i = 0; i < 12; ++i)
                 EXPECT_NEAR(pose.m[i], tracked.m[i], 1e-5);
         }},
        {"a history answer without translation is refused but its status is copied",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.configure(true, true, 1, false, true);
             tracker.setSynchronousImuIntake(true);
             for (const ImuFixture::Event& e : kvtest::movingFixture().events()) {
                 // Feeds inertial data a little past the query time of 100.4. Stopping at the
                 // first later event relies on the fixture listing its events in time order.
                 if (e.time > 100.5)
                     break;
                 // Device-motion events match neither branch and are skipped; the history path
                 // would drop them anyway.
                 if (e.kind == ImuFixture::Gyroscope)
                     tracker.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(e.values));
                 else if (e.kind == ImuFixture::Accelerometer)
                     tracker.handleAccelerometerEvent(ImuFixture::accelerometerEvent(e.values));
             }
             bv::ReferencedPose state;
             state.pose = Pose3f::identity();
             state.frameId = 0;
             bv::PoseQueryStatus extra;
             // A marker value. If it is still there after the call, the status was not written.
             extra.gravityQuality = 77;
             extra.gyroAge = -5.0;
             // Inertial samples alone give the history no position, because no frame was tracked.
             // The query is refused, yet the status is filled in so the caller can see why: the
             // translation quality is 0.
             EXPECT_FALSE(tracker.stateAtTime(state, 100.4, false, &extra));
             EXPECT_EQ(extra.translationQuality, 0);
             EXPECT_NE(extra.gravityQuality, 77) << "the status was not copied";
             EXPECT_TRUE(allNaNPose(state.pose));
             // An id of -1 goes with the NaN pose as the no-pose result; 0, set above, would name
             // a real frame.
             EXPECT_EQ(state.frameId, -1);
         }},
        {"the base answers only single-instant state queries",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             tracker.configure(true, true, 0, true, true);
             auto depth = kvtest::replayDepthFrame(100.4);
             Pose3f tracked;
             ASSERT_TRUE(tracker.trackFrames(depth.get(), nullptr, tracked));
             bv::StateQuery query;
             query.time = 100.4;
             bv::StateQueryAnswer answer;
             // The second time is left at its default here, which makes this a query for one
             // instant.
             EXPECT_TRUE(tracker.stateForQuery(query, answer));
             query.secondTime = 100.3;
             // The query still holds the 100.4 that was just answered. Adding a second time is the
             // only change, so that alone causes the refusal.
             EXPECT_FALSE(tracker.stateForQuery(query, answer));
             bv::ReferencedPose state;
             // The two free functions turn their arguments into a StateQuery and pass it on. They
             // follow the same rule: one time is answered, two are refused.
             EXPECT_TRUE(bv::stateAtTimeThroughQuery(tracker, state, 100.4, false, nullptr));
             EXPECT_FALSE(bv::stateAtTimeExtendedThroughQuery(tracker, state, 100.4, 100.3,
                                                              false, nullptr, nullptr));
         }},
        {"the device-motion time is kept in whole milliseconds",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             EXPECT_EQ(tracker.lastDeviceMotionTime(), 0.0);
             // A starting value that the loop replaces with the first device-motion event of the
             // fixture. Only its timestamp is changed afterwards.
             bv::DeviceMotionEvent event = kvtest::movingFixture().events()[2].motion;
             for (const ImuFixture::Event& e : kvtest::movingFixture().events())
                 if (e.kind == ImuFixture::DeviceMotion) {
                     event = e.motion;
                     break;
                 }
             event.timestamp = 12.3456;
             tracker.handleDeviceMotionEvent(event);
             // The time is cut, not rounded: 12.3456 s is 12345.6 ms, which is kept as 12345.
             // Rounding would give 12.346.
             EXPECT_DOUBLE_EQ(tracker.lastDeviceMotionTime(), 12.345);
             tracker.reset();
             EXPECT_EQ(tracker.lastDeviceMotionTime(), 0.0);
         }},
        {"gravity and device rotation are NaN without device motion",
         [] {
             ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
             // Filled with ones and zeros, so NaN afterwards can only have been written by the
             // refused calls.
             float gravity[3] = {1, 1, 1}, rotation[9] = {};
             EXPECT_FALSE(tracker.gravityAt(gravity, 100.0));
             EXPECT_FALSE(tracker.deviceRotationAt(rotation, 100.0));
             EXPECT_FALSE(tracker.estimatedGravity(gravity));
             for (float v : gravity)
                 EXPECT_TRUE(std::isnan(v));
             for (float v : rotation)
                 EXPECT_TRUE(std::isnan(v));
         }},
        {"a failed track step leaves the no-pose result",
         [] {
             ReplayScript script;
             // The script counts frames from 1, so the first track call fails and the second one,
             // with the same depth frame, succeeds.
             script.failingFrames = {1};
             ReplayTracker tracker(kvtest::movingFixture(), script);
             auto depth = kvtest::replayDepthFrame(100.4);
             bv::ReferencedPose result;
             result.pose = Pose3f::identity();
             result.frameId = 0;
             EXPECT_FALSE(tracker.trackAndResolvePose(depth.get(), nullptr, result));
             EXPECT_TRUE(allNaNPose(result.pose));
             EXPECT_EQ(result.frameId, -1);
             // The next frame tracks and carries the depth frame's camera references.
             const float reference[7] = {0.05f, 0, 0, 0, 0, 0, 1};
             depth->metadata.setReference(0, reference, true);
             EXPECT_TRUE(tracker.trackAndResolvePose(depth.get(), nullptr, result));
             EXPECT_EQ(result.frameId, 0);
             EXPECT_FALSE(result.pose.hasNaN());
             // Reference 0 of the depth frame comes out as frameTransform1 of the result, with its
             // x translation in m[9].
             EXPECT_FLOAT_EQ(result.frameTransform1.m[9], 0.05f);
         }},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// The status serves as a label here, so the tests can tell which results were kept.
bv::TrackerFrameResult resultWithStatus(int32_t status)
{
    bv::TrackerFrameResult result;
    result.status = status;
    return result;
}

TEST(TrackerQueries, ResultSetKeepsPairsAndCopiesDeeply)
{
    // With true the set keeps two results, the first and the latest. Adding 1 to 5 gives {1}, {1,
    // 2}, {1, 3}, {1, 4} and finally {1, 5}.
    bv::TrackerResultSet pair(true);
    for (int32_t status = 1; status <= 5; ++status) {
        pair.addResult(resultWithStatus(status));
        pair.addRotationDifference(status * 1.5);
    }
    ASSERT_EQ(pair.results().size(), 2u);
    EXPECT_EQ(pair.results()[0].status, 1) << "the first is never replaced";
    EXPECT_EQ(pair.results()[1].status, 5);
    // Rotation differences are not collected in this mode, although five were added.
    EXPECT_TRUE(pair.rotationDifferencesDeg().empty());

    // Without the argument nothing is replaced, and both lists grow by one per call.
    bv::TrackerResultSet all;
    for (int32_t status = 1; status <= 5; ++status) {
        all.addResult(resultWithStatus(status));
        all.addRotationDifference(status * 1.5);
    }
    EXPECT_EQ(all.results().size(), 5u);
    EXPECT_EQ(all.rotationDifferencesDeg().size(), 5u);

    auto posed = std::make_unique<bv::PosedDepthFrame>();
    // Ownership passes from the returned smart pointer to the shared one; release() gives it up so
    // the frame is not deleted twice.
    posed->depth = std::shared_ptr<DepthFrameData>(kvtest::replayDepthFrame(3.0).release());
    posed->isSet = true;
    all.setPosedFrame(std::move(posed));
    bv::TrackerResultSet copy(all);
    ASSERT_TRUE(copy.hasPosedFrame());
    // A different frame object with the same timestamp. Sharing the pointer would let a change
    // through one set show in the other.
    EXPECT_NE(copy.posedFrame()->depth, all.posedFrame()->depth) << "a deep copy";
    EXPECT_EQ(copy.posedFrame()->depth->metadata.timestamp, 3.0);
    // Assigning a set to itself must not drop the posed frame before it has been copied.
    copy = copy;
    EXPECT_TRUE(copy.hasPosedFrame());
    copy.clear();
    EXPECT_FALSE(copy.hasPosedFrame());
    EXPECT_TRUE(copy.results().empty());
    // Clearing the copy leaves the source as it was, which a shared posed frame or list would not
    // ensure.
    EXPECT_TRUE(all.hasPosedFrame());
}

TEST(TrackerQueries, ReportAndGroundTruthDefaults)
{
    ReplayTracker tracker(kvtest::movingFixture(), ReplayScript());
    // A report from a tracker that has done nothing: floating-point values are NaN and the
    // integers checked here are -1, so zero stays free to be a real value.
    const bv::TrackingReport report = tracker.trackingReport();
    EXPECT_TRUE(std::isnan(report.time));
    EXPECT_TRUE(std::isnan(report.valuesD[21]));
    EXPECT_EQ(report.code, -1);
    EXPECT_EQ(report.countsB[1], -1);
    EXPECT_TRUE(report.poseC.hasNaN());
    EXPECT_TRUE(report.poseA.hasNaN());
    // Before any source is set the accessor still returns a usable default record, so callers need
    // no null check.
    EXPECT_EQ(tracker.groundTruthSource().frameOfReference, bv::FrameOfReference::Unknown);
    EXPECT_EQ(tracker.groundTruthSource().type, GroundTruthConfig::Type::None);
    EXPECT_TRUE(tracker.groundTruthSource().alignmentSwitch4);
    auto truth = std::make_shared<bv::GroundTruthSource>();
    truth->frameOfReference = bv::FrameOfReference::Depth;
    tracker.setGroundTruthSource(truth);
    // Compares addresses: the tracker refers to the very object it was given, so later changes to
    // that object are visible through the tracker.
    EXPECT_EQ(&tracker.groundTruthSource(), truth.get());
}

} // namespace
