// What a sparse tracker answers between frames (final poses, gravity, biases, the live-frame
// snapshot, states and poses at times), its snapshots that keep later IMU samples, the replay of
// a recorded batch and the links a load rebuilds.

#include "slam/records/ImuInterval.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseDynamicOptions.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include "WorldTestGate.h"
#include "imu_segment_builder.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/mesh/BigMesh.h"
#include "frames/session/CaptureSessionSample.h"
#include "kvtest/ImuFixture.h"
#include "json/Json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <vector>

namespace sparse_tracker_queries_test {

using bv::SparseConfig;
using bv::SparseTracker;
using bv::slam::World;
using kvtest::ImuFixture;

// Keyframes of session 0 at the given times and x positions, in the map and chained.
void addChainedKeyframes(World& world, const std::vector<std::pair<double, double>>& keyframes)
{
    // The first keyframe starts the chain and each later one appends an interval reaching back to
    // its predecessor, so n keyframes give n - 1 intervals. For {{1.0, 0.0}, {2.0, 1.0}} the ids
    // are {0, 0} and {0, 1}, joined by one interval from 1.0 s to 2.0 s.
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    bv::slam::FrameId previous;
    double previousTime = 0;
    for (size_t i = 0; i < keyframes.size(); ++i) {
        Pose3d pose = Pose3d::identity();
        // Element 9 is the x translation; the rest of the pose stays identity.
        pose.m[9] = keyframes[i].second;
        const bv::slam::FrameId id{0, uint64_t(i)};
        world.map.insert(imutest::makeFrame(id, keyframes[i].first, pose));
        if (i == 0)
            chain->start(id);
        else
            chain->append(std::make_shared<bv::slam::ImuInterval>(previous, id, previousTime,
                                                                  keyframes[i].first));
        previous = id;
        previousTime = keyframes[i].first;
    }
    // This replaces a chain session 0 may already have, while the keyframes above are added to
    // what the map holds.
    world.imuChains[0] = chain;
}

// Sends one accelerometer and one gyroscope sample every 10 ms, both ends included. The 1e-9 of
// slack keeps the last step when the repeated addition of 0.01 lands just above the end: 1.0 to
// 1.2 gives 21 samples of each kind.
void feedImu(SparseTracker& tracker, double from, double to)
{
    for (double t = from; t <= to + 1e-9; t += 0.01) {
        tracker.handleAccelerometerEvent(
            ImuFixture::accelerometerEvent(ImuFixture::imuValues(t, 0.0, 0.0, 1.0)));
        tracker.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(t, 0.0, 0.0, 0.1)));
    }
}

// A refusal must leave finalPosesDone unset, so the flag is checked along with the return value on
// both trackers.
TEST(SparseTrackerQueries, FinalPosesRunOnceAndOnlyWhenEnabled)
{
    SparseConfig off;
    off.featuresValue26 = false;
    SparseTracker disabled(off, nullptr);
    EXPECT_FALSE(disabled.refineTrajectory());
    EXPECT_FALSE(disabled.world()->finalPosesDone);

    SparseConfig config;
    config.option909 = false; // the optimisation entry itself does nothing
    SparseTracker tracker(config, nullptr);
    EXPECT_TRUE(tracker.refineTrajectory());
    EXPECT_TRUE(tracker.world()->finalPosesDone);
    // With finalPosesDone already set, a repeated call must still report success.
    EXPECT_TRUE(tracker.refineTrajectory());
}

// The two queries report a missing estimate differently: estimatedGravity returns false and leaves
// the caller's array as it was, while imuBiases overwrites both arrays with NaN. A caller of
// imuBiases therefore has to test the values themselves.
TEST(SparseTrackerQueries, GravityAndBiasesBeforeTheyAreEstimated)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    // Distinct nonzero values, so that a failed query writing zeros into the array would show.
    float gravity[3] = {1.0f, 2.0f, 3.0f};
    EXPECT_FALSE(tracker.estimatedGravity(gravity));
    EXPECT_EQ(gravity[0], 1.0f);
    EXPECT_EQ(gravity[2], 3.0f);
    double gyro[3] = {0, 0, 0}, accel[3] = {0, 0, 0};
    tracker.imuBiases(gyro, accel);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isnan(gyro[i]));
        EXPECT_TRUE(std::isnan(accel[i]));
    }

    // Once the live session has gravity it is answered in floats.
    World& world = *tracker.world();
    world.sessionId = 0;
    world.clearBiasesPerFrame(0);
    // Gravity is written after clearBiasesPerFrame so that the clearing cannot undo it, and at(0)
    // throws instead of quietly creating a state if session 0 has none.
    world.sessionStates.at(0).biases.gravity = {0.0, -9.81, 0.0};
    ASSERT_TRUE(tracker.estimatedGravity(gravity));
    EXPECT_FLOAT_EQ(gravity[1], -9.81f);
}

// The return value and the point list say different things. False means the snapshot is switched
// off; true with no points means it is on but holds nothing close enough to the time asked for.
TEST(SparseTrackerQueries, LiveSnapshotIsAnsweredWithinAMillisecond)
{
    SparseConfig config;
    config.option993 = true;
    SparseTracker tracker(config, nullptr);
    {
        bv::slam::LiveFrameSnapshot& snapshot = tracker.world()->liveSnapshot;
        // The inner block ends the lock before the queries below, since a query that takes this
        // mutex could not get it while the test still held it.
        std::lock_guard<std::mutex> lock(snapshot.mutex);
        snapshot.timestamp = 10.0;
        snapshot.frameId = {0, 3};
        snapshot.points = {{1, 2, 3}, {4, 5, 6}};
    }
    bv::LiveFrameSnapshotCopy copy;
    // 10.0005 is 0.5 ms from the stored 10.0 and matches; 10.002 further down is 2 ms away and
    // does not.
    ASSERT_TRUE(tracker.liveFrameSnapshotAt(10.0005, copy));
    EXPECT_EQ(copy.points.size(), 2u);
    EXPECT_EQ(copy.frameId, (bv::slam::FrameId{0, 3}));
    ASSERT_TRUE(tracker.liveFrameSnapshotAt(10.002, copy));
    // The copy still held two points from the query before, so this also shows that a miss empties
    // it.
    EXPECT_TRUE(copy.points.empty());

    SparseConfig off;
    SparseTracker disabled(off, nullptr);
    EXPECT_FALSE(disabled.liveFrameSnapshotAt(10.0, copy));
}

TEST(SparseTrackerQueries, StateQueriesFollowTheRecentStateSwitch)
{
    SparseConfig config;
    config.recentStateQueriesEnabled = true;
    SparseTracker tracker(config, nullptr);
    bv::StateQuery query;
    query.time = 1.0;
    query.secondTime = 0.9;
    bv::StateQueryAnswer answer;
    // Nothing recorded yet and a reference time: false, the base is not asked.
    EXPECT_FALSE(tracker.stateForQuery(query, answer));
    // Without a reference time the base answers: no motion state, false.
    bv::ReferencedPose state;
    EXPECT_FALSE(tracker.stateAtTime(state, 1.0, false, nullptr));
    // No frame stands behind this answer, which the id -1 tells the caller.
    EXPECT_EQ(state.frameId, -1);
}

TEST(SparseTrackerQueries, PosesAtTimesFromTheFirstChain)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    // Three entries are put in beforehand to show that a failed query empties the list instead of
    // leaving old poses in it.
    std::vector<bv::slam::TimedPose> poses(3);
    EXPECT_FALSE(tracker.posesAtTimes({1.0}, -1, poses));
    EXPECT_TRUE(poses.empty());

    // Two keyframes at 1.0 s and 2.0 s, 1 m apart along x.
    World& world = *tracker.world();
    addChainedKeyframes(world, {{1.0, 0.0}, {2.0, 1.0}});
    // Three times are asked for and two poses come back: 1.002 is 2 ms from the first keyframe and
    // 2.0 is exactly the second, but 1.5 is half a second from both and is left out. Answers must
    // therefore be matched to requests by timestamp, not by position in the list.
    EXPECT_TRUE(tracker.posesAtTimes({1.002, 1.5, 2.0}, 1, poses));
    ASSERT_EQ(poses.size(), 2u);
    // The pose carries the time that was asked for, not the keyframe's own 1.0.
    EXPECT_DOUBLE_EQ(poses[0].timestamp, 1.002);
    EXPECT_FLOAT_EQ(poses[1].pose.m[9], 1.0f);

    // The refined trajectory is the same query with each record's time; its list is emptied first.
    std::vector<bv::RefinedPose> refined(4);
    EXPECT_TRUE(tracker.refinedPosesAt({1.002, 1.5, 2.0}, true, refined));
    ASSERT_EQ(refined.size(), 2u);
    EXPECT_DOUBLE_EQ(refined[0].time, 1.002);
    EXPECT_DOUBLE_EQ(refined[1].time, 2.0);
    EXPECT_FLOAT_EQ(refined[1].pose.m[9], 1.0f);
}

TEST(SparseTrackerQueries, MapExportsRunOnTheWorld)
{
    SparseConfig config;
    config.minLineObservations() = 0; // every line counts as established
    SparseTracker tracker(config, nullptr);
    auto keyframe = imutest::makeFrame({0, 0}, 1.0, Pose3d::identity());
    keyframe->pointFeatures.resize(1);
    // The reference is filled in by hand because the exports below return it to name the keyframe
    // a point came from.
    keyframe->pointFeatures[0].ref = {keyframe->id, bv::slam::FeatureRef::kFrameCamera, 0, 0};
    keyframe->pointFeatures[0].assignPosition({0.5, 0.0, 2.0});
    const bv::slam::FeatureRef line = keyframe->addLineFeature(
        bv::slam::Frame::kFrameCamera, 0, 0, {0.0, 0.0, 1.0}, {1.0, 0.0, 1.0}, nullptr);
    // With both parameters at zero the segment keeps the end points given above, so its record
    // further down is exactly (0, 0, 1) followed by (1, 0, 1).
    keyframe->lineFeature(line)->assignSegmentParameters(0.0, 0.0);
    tracker.world()->map.insert(keyframe);
    std::vector<std::array<float, 3>> points;
    std::vector<bv::slam::FeatureRef> refs;
    tracker.collectMapPointsCompact(points, &refs);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_FLOAT_EQ(points[0][2], 2.0f);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].frame, keyframe->id);
    // One point and one line: a box of eight corners each.
    EXPECT_EQ(tracker.exportMapMesh()->vertexCount(), 16);

    // The records by selector: the point as three floats, the line as six; nothing for an
    // unknown selector.
    std::vector<float> records{1.0f};
    // The list starts with a stale 1.0, so a result of exactly three floats shows that the call
    // replaces the contents and does not append. The segment call then reuses the same list in the
    // same way.
    tracker.collectMapPoints(records, SparseTracker::kMapPointRecords, &refs);
    EXPECT_EQ(records, (std::vector<float>{0.5f, 0.0f, 2.0f}));
    ASSERT_EQ(refs.size(), 1u);
    tracker.collectMapPoints(records, SparseTracker::kMapSegmentRecords, &refs);
    EXPECT_EQ(records, (std::vector<float>{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].frame, keyframe->id);
    records = {1.0f};
    refs.resize(2);
    // Both lists are filled beforehand, so an unknown selector has to clear them and not merely
    // return early.
    tracker.collectMapPoints(records, 7, &refs);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(refs.empty());
    std::vector<Pose3f> poses;
    tracker.collectKeyframePoses(poses);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_FALSE(poses[0].hasNaN());
}

// An inference result names its keyframe by index alone. Index 3 exists in sessions 0 and 1, and
// the result must go to the keyframe of session 1, which is also the later one in time. Within a
// keyframe, one result is kept per identifier.
TEST(SparseTrackerQueries, InferenceResultsGoToTheNewestKeyframeOfTheirIndex)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    World& world = *tracker.world();
    const bv::slam::FrameId older{0, 3};
    const bv::slam::FrameId newer{1, 3};
    world.map.insert(imutest::makeFrame(older, 1.0, Pose3d::identity()));
    world.map.insert(imutest::makeFrame(newer, 2.0, Pose3d::identity()));

    bv::slam::TrackerInputEvent mask;
    mask.identifier = 1;
    // This is the index part of the frame id, without a session.
    mask.source = 3;
    mask.first = {255.0, 12.0};
    EXPECT_TRUE(tracker.queueInferenceResult(mask));
    // The copy keeps source 3, so both results go to the same keyframe and differ in identifier
    // and values.
    bv::slam::TrackerInputEvent labels = mask;
    labels.identifier = 2;
    labels.first = {7.0, 12.0};
    EXPECT_TRUE(tracker.queueInferenceResult(labels));
    // A later mask replaces the first; the label image stays.
    mask.first = {0.0, 12.0};
    EXPECT_TRUE(tracker.queueInferenceResult(mask));

    EXPECT_TRUE(world.map.inferenceResultsOf(older).empty());
    std::vector<bv::slam::TrackerInputEvent> kept = world.map.inferenceResultsOf(newer);
    // Three results were queued, but the second mask took the place of the first, so {255, 12} is
    // gone and two remain, with identifier 1 still in front.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].identifier, 1);
    EXPECT_EQ(kept[0].first, (std::vector<double>{0.0, 12.0}));
    EXPECT_EQ(kept[1].identifier, 2);
    EXPECT_EQ(kept[1].first, (std::vector<double>{7.0, 12.0}));

    // No keyframe of that index: nothing is kept.
    bv::slam::TrackerInputEvent stray = mask;
    stray.source = 9;
    EXPECT_FALSE(tracker.queueInferenceResult(stray));
    EXPECT_TRUE(world.map.inferenceResultsOf({0, 9}).empty());

    // A copy of the map keeps the results; a keyframe that leaves takes its results along, and
    // a keyframe that later takes its id starts without them.
    const bv::slam::Map copy(world.map);
    EXPECT_EQ(copy.inferenceResultsOf(newer).size(), 2u);
    ASSERT_TRUE(world.map.eraseFrame(newer));
    world.map.insert(imutest::makeFrame(newer, 3.0, Pose3d::identity()));
    EXPECT_TRUE(world.map.inferenceResultsOf(newer).empty());
    // The copy was made before the erase and has results of its own, so removing the keyframe from
    // the original map does not reach them.
    EXPECT_EQ(copy.inferenceResultsOf(newer).size(), 2u);
}

// Restoring must go back to the snapshot's World without losing the IMU samples that arrived after
// it was taken. Samples from 1.0 to 1.2 s are in the snapshot, those from 1.3 to 1.5 s come later,
// and the restored World has to hold both runs.
TEST(SparseTrackerQueries, RestoredSnapshotKeepsLaterImuSamples)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);
    feedImu(tracker, 1.0, 1.2);
    Pose3f pose;
    tracker.trackFrames(nullptr, nullptr, pose); // moves the samples into the World
    const size_t before = tracker.world()->imuSamples.size();
    ASSERT_GT(before, 0u);
    std::unique_ptr<bv::StateSnapshot> snapshot = tracker.getState();

    feedImu(tracker, 1.3, 1.5);
    tracker.trackFrames(nullptr, nullptr, pose);
    // Copied as a plain number before the restore, because setState puts another World in place of
    // this one.
    const double newest = tracker.world()->imuSamples.back().correctedTimestamp;
    tracker.setState(*snapshot);
    // The reference is taken only after setState; one bound earlier would refer to the samples of
    // the World that was replaced.
    const std::vector<ImuEventValues>& kept = tracker.world()->imuSamples;
    ASSERT_GT(kept.size(), before);
    EXPECT_DOUBLE_EQ(kept.back().correctedTimestamp, newest);
    // Strictly rising times show that the later samples were joined on in order and that none was
    // entered twice.
    for (size_t i = 1; i < kept.size(); ++i)
        EXPECT_LT(kept[i - 1].correctedTimestamp, kept[i].correctedTimestamp);
    // The snapshot gave its World up.
    EXPECT_FALSE(static_cast<bv::SparseTrackerSnapshot&>(*snapshot).world);
}

// The batch has no frames, only six gyroscope and six accelerometer events from 2.00 to 2.05 s.
// They must all reach the history even though no frame follows to collect them.
TEST(SparseTrackerQueries, ReplayOfAnEmptyBatchHandsEveryEventToTheBase)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 1, false, true);
    tracker.setSynchronousImuIntake(true); // the history takes accelerometer samples at once
    bv::RecordedImuEvents events;
    for (int i = 0; i < 6; ++i) {
        const double t = 2.0 + 0.01 * i;
        events.gyroscope.push_back(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(t, 0.0, 0.0, 0.1)));
        events.accelerometer.push_back(
            ImuFixture::accelerometerEvent(ImuFixture::imuValues(t, 0.0, 0.0, 1.0)));
    }
    tracker.replayRecordedBatch({}, events, nullptr);
    bv::PoseHistoryStatistics statistics;
    ASSERT_TRUE(tracker.imuStatistics(statistics));
    EXPECT_EQ(statistics.gyroRecords, 6);
    EXPECT_EQ(statistics.accelRecords, 6);
    // The tracker's own input buffer is not fed, and the replay switch is back.
    EXPECT_EQ(tracker.imuInput().pendingGyroscopeCount(), 0u);
    // The replay turns this switch on for its own duration, so it has to be off again once the
    // call returns.
    EXPECT_FALSE(tracker.config().option140);
}

// The saved frames belong to session 0. Loading keeps them there and opens session 1, so that new
// frames do not continue a chain whose IMU samples ended with the saved run.
TEST(SparseTrackerQueries, LoadOpensASessionAfterTheLoadedFramesAndPublishesGravity)
{
    SparseConfig config;
    SparseTracker saved(config, nullptr);
    World& world = *saved.world();
    addChainedKeyframes(world, {{1.0, 0.0}, {2.0, 0.0}});
    world.sessionId = 0;
    world.clearBiasesPerFrame(0);
    world.sessionStates.at(0).biases.gravity = {0.0, 9.81, 0.0};

    ByteBuffer block;
    bv::MemoryBlockBuffer buffer(block);
    ASSERT_GT(saved.serialize(buffer), 0u);
    SparseTracker loaded(config, nullptr);
    // The whole block must be consumed; a refused load returns 0 and would fail here, before the
    // World is examined.
    ASSERT_EQ(loaded.deserialize(block, 0), block.size());
    World& after = *loaded.world();
    EXPECT_EQ(after.sessionId, 1u);
    ASSERT_EQ(after.imuChains.count(1), 1u);
    // The new session has its chain at once, but no interval until keyframes are added to it.
    EXPECT_TRUE(after.imuChains.at(1)->intervals().empty());
    // The loaded keyframes use indices 0 and 1, so numbering goes on from 2 at the earliest.
    EXPECT_GE(after.nextFrameIndex, 2u);
    double time = 0, values[12], gravity[3];
    // No frame is tracked between the load and this query, so the gravity can only come from the
    // loaded session's state.
    loaded.inertialEstimate(time, values, gravity);
    EXPECT_DOUBLE_EQ(gravity[1], 9.81);
}

using worldtest::Gate;

// One thread's frame is held inside its first step while this thread destroys the tracker. The
// destructor has to wait until the frame has gone through its last step, which sets frameDone.
TEST(SparseTrackerThreads, DestructionReturnsAfterAnotherThreadsFrameRan)
{
    SparseConfig config;
    auto tracker = std::make_unique<SparseTracker>(config, nullptr);
    tracker->configure(true, true, 0, true, true);
    Gate entered, release;
    std::atomic<bool> frameDone{false};
    bv::SparseFrameSteps steps;
    steps.processFrameWithWindowRefinement = [&](const SparseConfig&, World*) {
        // Opening this gate tells the main thread that the frame is under way; the wait that
        // follows holds the frame there until the opener runs.
        entered.open();
        EXPECT_TRUE(release.wait());
    };
    steps.finishFrame = [&](const SparseConfig&, double, World*) { frameDone = true; };
    tracker->setFrameSteps(steps);
    std::thread frames([&] {
        Pose3f pose;
        tracker->trackFrames(nullptr, nullptr, pose);
    });
    ASSERT_TRUE(entered.wait());
    // The gate is opened from a third thread because the delete below blocks this one; opening it
    // after the delete on this thread would come too late for the frame it waits for.
    std::thread opener([&] { release.open(); });
    // The frames thread reads the unique_ptr for its call before the entered gate opens, so the
    // pointer is emptied here only after that read.
    SparseTracker* raw = tracker.release();
    delete raw; // waits for the frame still on the World's queue
    // A destructor that returned early could leave this false, as finishFrame is the step that
    // sets it.
    EXPECT_TRUE(frameDone.load());
    opener.join();
    frames.join();
}

// One thread runs 40 frames while this one switches an option 20 times. Each frame must see a
// complete setting, whichever side gets ahead; how many changes fall between frames is up to the
// scheduler, so the test does not count them.
TEST(SparseTrackerThreads, OptionsLandBetweenFramesOfAnotherThread)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);
    std::vector<double> limits; // the maximum alignment error each frame's step saw
    bv::SparseFrameSteps steps;
    steps.processFrameWithWindowRefinement = [&](const SparseConfig& c, World*) {
        // The list needs no lock: one thread submits the frames one after another, and the list is
        // read only after that thread has been joined.
        limits.push_back(c.option936);
    };
    tracker.setFrameSteps(steps);
    constexpr int kFrames = 40;
    std::thread frames([&] {
        Pose3f pose;
        for (int i = 0; i < kFrames; ++i)
            tracker.trackFrames(nullptr, nullptr, pose);
    });
    const std::string option = bv::sparseDynamicOptionName(939);
    // Even values of i turn the option on and odd ones turn it off, so the last call leaves it
    // off.
    for (int i = 0; i < 20; ++i)
        tracker.applyDynamicOptions(kvjson::Json(kvjson::Json::object{{option, kvjson::Json(i % 2 == 0)}}));
    frames.join();
    // One entry for each trackFrames call shows that option changes neither dropped a frame's step
    // nor ran it twice.
    ASSERT_EQ(limits.size(), size_t(kFrames));
    // 0.05 and 100.0 are the values the option switches between; the configured value is allowed
    // for frames that ran before the first change.
    for (double limit : limits)
        EXPECT_TRUE(limit == 0.05 || limit == 100.0 || limit == config.option936) << limit;
}

} // namespace sparse_tracker_queries_test
