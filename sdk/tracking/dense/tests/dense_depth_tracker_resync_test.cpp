/*
 * Checks how a dense depth tracker is brought back in step from recorded frames, a gyroscope log
 * and a saved snapshot, without running a tracker or needing depth images. Small builders make
 * frames, samples and poses that differ only in time, status or x position. The resync reports its
 * steps through hooks, so the tests can check their order as a list of strings. The snapshot tests
 * use a real motion model and read its last pose back.
 */
#include "tracking/dense/depthtracker/DenseDepthTrackerSnapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bv::RecordedDepthFrame;

RecordedDepthFrame recorded(double time, int32_t code, float x)
{
    RecordedDepthFrame f;
    f.time = time;
    f.statusCode = code;
    f.pose = Pose3f::fromTranslation(x, 0, 0);
    return f;
}

ImuEventValues gyroAt(double time)
{
    // With NAN as the second argument correctedTimestamp still comes out as `time`, and the replay
    // test builds its labels from that field.
    ImuEventValues v;
    v.x = v.y = v.z = 0.0;
    v.setTimestamp(time, NAN);
    return v;
}

bv::ReferencedPose trackedPose(float x)
{
    bv::ReferencedPose p;
    p.pose = Pose3f::fromTranslation(x, 0, 0);
    p.frameId = 0;
    return p;
}

TEST(DenseDepthTrackerResyncTest, PicksTheLastFrameWithAUsableStatus)
{
    std::vector<RecordedDepthFrame> frames = {recorded(1, 4, 1), recorded(2, 0, 2),
                                              recorded(3, -1, 3)};
    ASSERT_NE(bv::lastUsableRecordedFrame(frames), nullptr);
    EXPECT_EQ(bv::lastUsableRecordedFrame(frames)->time, 2.0);
    // Frame 1 has status 4 and a valid pose, yet it is not used as a fallback: the choice is made
    // by status first, and the pose is checked afterwards.
    frames[1].pose = Pose3f(); // the last usable one has no pose: nothing
    EXPECT_EQ(bv::lastUsableRecordedFrame(frames), nullptr);
    EXPECT_EQ(bv::lastUsableRecordedFrame({recorded(1, -1, 0)}), nullptr);
    EXPECT_EQ(bv::lastUsableRecordedFrame({}), nullptr);
}

TEST(DenseDepthTrackerResyncTest, ReplaysTheLogAroundTheKnownFrame)
{
    ImuSampleQueue log;
    for (double t : {0.5, 1.0, 1.9, 2.0, 2.1, 3.0})
        log.pushGyro(gyroAt(t));
    bv::TrackerMotionModel model;
    std::vector<std::string> calls;
    bv::DepthTrackerResyncHooks hooks;
    hooks.restoreState = [&] { calls.push_back("restore"); };
    hooks.setFramePose = [&](const RecordedDepthFrame& f) {
        calls.push_back("frame " + std::to_string(int(f.time)));
    };
    hooks.onGyroscope = [&](const ImuEventValues& v) {
        // Tenths of a second keep the samples apart after truncation: 1.9 gives 19 and 2.1 gives
        // 21.
        calls.push_back("gyro " + std::to_string(int(v.correctedTimestamp * 10)));
    };
    const std::vector<RecordedDepthFrame> frames = {recorded(1, 3, 1), recorded(2, 4, 2),
                                                    recorded(3, -1, 3)};
    ASSERT_TRUE(bv::resynchronizeDenseDepthTracker(frames, log, model, hooks));
    // Of the two usable frames only the later, at 2.0, is set. The sample with the same time goes
    // before it, and those at 2.1 and 3.0 follow.
    const std::vector<std::string> expected = {"restore", "gyro 5",  "gyro 10", "gyro 19",
                                               "gyro 20", "frame 2", "gyro 21", "gyro 30"};
    EXPECT_EQ(calls, expected);

    // Without a usable frame nothing is touched, not even the snapshot.
    calls.clear();
    EXPECT_FALSE(bv::resynchronizeDenseDepthTracker({recorded(1, -1, 0)}, log, model, hooks));
    EXPECT_TRUE(calls.empty());
}

TEST(DenseDepthTrackerResyncTest, SnapshotWithoutStateKeepsTheModelsOwn)
{
    bv::TrackerMotionModel model;
    // Taken before the model has tracked anything, so there is no motion state in it to restore.
    const auto empty = bv::saveDenseDepthTrackerState(model, nullptr);
    model.updateWithTrackedState(trackedPose(1.5f), 1.0);
    ASSERT_TRUE(model.hasValidState());

    bv::DepthTrackerResyncHooks hooks;
    hooks.restoreState = [&] {
        EXPECT_TRUE(bv::restoreDenseDepthTrackerState(*empty, model, nullptr));
    };
    ImuSampleQueue log;
    ASSERT_TRUE(bv::resynchronizeDenseDepthTracker({recorded(2, 4, 0)}, log, model, hooks));
    EXPECT_TRUE(model.hasValidState());
    // m[9] is the x translation. It stays at 1.5 although the recorded frame has x = 0, since no
    // setFramePose hook is set here to pass that pose on.
    EXPECT_FLOAT_EQ(model.lastPose(nullptr).m[9], 1.5f);
}

TEST(DenseDepthTrackerResyncTest, SnapshotRestoresTheModelAndRejectsOtherKinds)
{
    bv::TrackerMotionModel model;
    model.updateWithTrackedState(trackedPose(0.25f), 1.0);
    const auto saved = bv::saveDenseDepthTrackerState(model, nullptr);
    ASSERT_TRUE(saved->motionState);
    EXPECT_EQ(saved->historyState, nullptr);
    model.updateWithTrackedState(trackedPose(0.75f), 1.1);
    ASSERT_TRUE(bv::restoreDenseDepthTrackerState(*saved, model, nullptr));
    EXPECT_FLOAT_EQ(model.lastPose(nullptr).m[9], 0.25f);

    // Moves the model off the saved 0.25 again, so that a rejected snapshot that still changed it
    // would show.
    model.updateWithTrackedState(trackedPose(0.75f), 1.1);
    bv::StateSnapshot other;
    EXPECT_FALSE(bv::restoreDenseDepthTrackerState(other, model, nullptr));
    EXPECT_FLOAT_EQ(model.lastPose(nullptr).m[9], 0.75f);
}

} // namespace
