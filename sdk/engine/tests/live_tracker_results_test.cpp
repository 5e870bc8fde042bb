// The live back end's hand-over of tracker results: the bad-frame count and its log lines, which
// results reach the loop closer, the posed keyframe of a batch, learned depth, the relocaliser
// feed's gate, and relocaliser training images that keep their own poses through a correction
// of their keyframe.

#include "LiveBackendRig.h"

#include "inference/depth/LearnedDepthSource.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"

#include "kvtest/RoomFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace liveresults {

using liverig::LiveRig;
using liverig::trackedResult;

bv::TrackerFrameResult item(int32_t status, double t)
{
    const TrackedFrameResult tracked = trackedResult(status, Pose3f::identity(), t);
    bv::TrackerFrameResult result;
    result.status = status;
    result.depthPayload = tracked.depthFrame;
    result.colourFrame = tracked.colorFrame;
    result.pose = tracked.pose;
    result.tracked = true;
    std::copy(tracked.gravity, tracked.gravity + 3, result.gravity);
    return result;
}

// Each result in a batch of its own, as the tracker set of one tracker hands them over.
void processEach(LiveRig& rig, const std::vector<int32_t>& statuses, double t0 = 1.0)
{
    for (size_t i = 0; i < statuses.size(); ++i) {
        bv::TrackerResultSet batch;
        batch.addResult(item(statuses[i], t0 + 0.1 * double(i)));
        rig.backEnd->processResultList(batch);
        // What the loop closer did with it is settled before the next result.
        rig.closer().waitForTasks(2);
    }
}

TEST(LiveTrackerResults, EverySecondDoubtfulFrameOfARunIsUsedAndTheRunIsLogged)
{
    LiveRig rig{bv::LiveBackendOptions()};
    processEach(rig, {4, 3, 3, 3, 3, 4, 4, 2, 1, 3});
    // The good ones, the second and fourth doubtful ones, then the third bad frame of the last
    // run (a doubtful one at an odd count) is left out too.
    EXPECT_EQ(rig.closer().integratedFrameCount(), 5);
    EXPECT_EQ(rig.state().resultCount, 10);
    EXPECT_EQ(rig.state().badFrameCount, 3);
    const std::vector<std::string> expected{"#BadFrames: 1", "#BadFrames: 2", "#BadFrames: 3", "#BadFrames: 4",
                                            "#BadFrames: 0", "#BadFrames: 1", "#BadFrames: 2", "#BadFrames: 3"};
    EXPECT_EQ(rig.sink.takeValues(), expected);

    // Below verbosity 2 nothing is logged.
    bv::VisualLogger::instance().setVerbosity(1);
    processEach(rig, {3, 4});
    EXPECT_TRUE(rig.sink.takeValues().empty());
}

TEST(LiveTrackerResults, WarmUpHoldsBackResultsOnlyOnceTheLoopCloserFused)
{
    bv::LiveBackendOptions options;
    options.warmUpResults = 10;
    {
        LiveRig rig(options);
        processEach(rig, std::vector<int32_t>(3, 4));
        // Nothing was fused yet: the first result goes in, then the loop closer has fused.
        EXPECT_EQ(rig.closer().integratedFrameCount(), 1);
    }
    LiveRig rig(options);
    rig.integrateOnce();
    processEach(rig, std::vector<int32_t>(12, 4));
    EXPECT_EQ(rig.closer().integratedFrameCount(), 1 + 2);
}

TEST(LiveTrackerResults, ResultsWithoutDepthAreCountedButNotAdded)
{
    LiveRig rig{bv::LiveBackendOptions()};
    bv::TrackerResultSet batch;
    bv::TrackerFrameResult noDepth = item(4, 1.0);
    noDepth.depthPayload = nullptr;
    batch.addResult(noDepth);
    batch.addResult(item(4, 1.1));
    rig.backEnd->processResultList(batch);
    rig.closer().waitForTasks(2);
    EXPECT_EQ(rig.state().resultCount, 2);
    EXPECT_EQ(rig.closer().integratedFrameCount(), 1);
}

TEST(LiveTrackerResults, IntegratedResultsRecordEveryPoseAndCalibrationOverridesTheExtrinsics)
{
    bv::LiveBackendOptions options;
    options.loopCloser.integrateResults = true;
    options.useCalibrationExtrinsics = true;
    LiveRig rig(options);
    rig.state().storedDepthFromColor = Pose3f::fromTranslation(0.025f, 0.0f, 0.0f);
    processEach(rig, {4, 2, 4});
    const std::vector<ReprocessedPose>& poses = rig.state().poses;
    ASSERT_EQ(poses.size(), 3u); // the bad one as well
    for (const ReprocessedPose& pose : poses) {
        EXPECT_FLOAT_EQ(pose.pose.frameTransform1.m[9], 0.025f);
        EXPECT_TRUE(pose.pose.frameTransform2.hasNaN());
    }
    EXPECT_DOUBLE_EQ(poses[1].time, 1.1);
}

// Without integrated results the trajectory files still get every frame the set posed, whatever
// its status, relative to the keyframe of its time; a result without a pose leaves no line.
TEST(LiveTrackerResults, PosedResultsAreKeptForTheTrajectoryFilesWithoutIntegratedResults)
{
    LiveRig rig{bv::LiveBackendOptions()};
    ASSERT_FALSE(rig.state().options.loopCloser.integrateResults);
    bv::TrackerResultSet batch;
    batch.addResult(item(4, 1.0));
    bv::TrackerFrameResult unposed = item(4, 1.1);
    unposed.pose.pose = Pose3f();
    batch.addResult(unposed);
    bv::TrackerFrameResult moved = item(2, 1.2);
    moved.pose.pose = Pose3f::fromTranslation(0.5f, 0.0f, 0.0f);
    batch.addResult(moved);
    rig.backEnd->processResultList(batch);
    rig.closer().waitForTasks(2);
    const std::vector<ReprocessedPose>& poses = rig.state().poses;
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_DOUBLE_EQ(poses[0].time, 1.0);
    EXPECT_DOUBLE_EQ(poses[1].time, 1.2);
    // Each pose, put back through its reference (a keyframe of the graph, or the anchor before the
    // first one), is the pose the set gave.
    const float expectedX[2] = {0.0f, 0.5f};
    for (size_t i = 0; i < poses.size(); ++i) {
        Pose3f reference;
        if (poses[i].keyframeIndex < 0) {
            ASSERT_NE(rig.state().anchor, nullptr);
            reference = rig.state().anchor->pose;
        } else {
            ASSERT_NE(rig.closer().poseGraph(), nullptr);
            reference = rig.closer().poseGraph()->keyframes().at(size_t(poses[i].keyframeIndex))->pose;
        }
        const Pose3f world = reference * poses[i].pose.pose;
        EXPECT_NEAR(world.m[9], expectedX[i], 1e-5f) << i;
        EXPECT_NEAR(world.m[10], 0.0f, 1e-5f) << i;
    }
}

TEST(LiveTrackerResults, APosedKeyframeGoesInWithTheResultThatSawItInColour)
{
    for (const double colourTime : {2.0, 2.5}) {
        SCOPED_TRACE(colourTime);
        LiveRig rig{bv::LiveBackendOptions()};
        bv::TrackerResultSet batch;
        batch.addResult(item(4, 1.0));
        bv::TrackerFrameResult matching = item(4, colourTime);
        batch.addResult(matching);
        auto posed = std::make_unique<bv::PosedDepthFrame>();
        posed->depth = liverig::depthFrame(2.0);
        posed->value = 7; // the keyframe's frame count
        posed->pose = liverig::yawPose(30.0f);
        posed->isSet = true;
        batch.setPosedFrame(std::move(posed));
        rig.backEnd->processSparseKeyframe(batch, std::make_shared<int>(3));
        rig.closer().waitForTasks(2);
        // The keyframe counts for its frames; without a result at its time nothing goes in.
        EXPECT_EQ(rig.closer().integratedFrameCount(), colourTime == 2.0 ? 7 : 0);
    }
}

class TwoDepthResults : public bv::inference::LearnedDepthSource
{
public:
    void processFrame(const std::shared_ptr<ColorFrameData>& colour, const bv::ReferencedPose& pose,
                      std::vector<bv::inference::LearnedDepthResult>& results) override
    {
        for (const bool valid : {true, false}) {
            bv::inference::LearnedDepthResult result;
            result.valid = valid;
            result.depth = liverig::depthFrame(1.0);
            result.colour = colour;
            result.pose = pose;
            results.push_back(result);
        }
    }
};

TEST(LiveTrackerResults, OnlyValidLearnedDepthIsAdded)
{
    LiveRig rig{bv::LiveBackendOptions()};
    rig.state().learnedDepthSource = std::make_unique<TwoDepthResults>();
    bv::ReferencedPose pose;
    pose.pose = Pose3f::identity();
    pose.frameId = 0;
    rig.backEnd->runLearnedDepth(liverig::colorFrame(1.0), pose);
    rig.closer().waitForTasks(2);
    EXPECT_EQ(rig.closer().integratedFrameCount(), 1);
}

// The feed with the relocaliser ready: each case's pose is offered after a fed frame at `from`.
struct FeedCase {
    const char* name;
    Pose3f from;
    Pose3f to;
    bool fed;
};

class LiveFeedGate : public ::testing::TestWithParam<FeedCase>
{
};

const FeedCase kFeedCases[] = {
    {"ExactlyAtBothLimits", liverig::yawPose(10.0f), liverig::yawPose(25.0f, 0.6f, 0.0f, 0.8f), false},
    {"PastTheAngle", liverig::yawPose(10.0f), liverig::yawPose(25.5f), true},
    {"PastTheDistance", Pose3f::identity(), Pose3f::fromTranslation(0.0f, 0.0f, 1.01f), true},
    // A turn about the optical axis leaves the heading; the full angle counts only without one.
    {"RollKeepsTheHeading", Pose3f::identity(),
     Pose3f::fromTranslationAndQuaternion({0, 0, 0}, {0.0f, 0.0f, std::sin(0.5f), std::cos(0.5f)}), false},
    {"LookingDownSmallTurn", liverig::pitchPose(90.0f), liverig::yawPose(10.0f) * liverig::pitchPose(90.0f), false},
    {"LookingDownTurnPastTheAngle", liverig::pitchPose(90.0f), liverig::yawPose(20.0f) * liverig::pitchPose(90.0f),
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LiveFeedGate, ::testing::ValuesIn(kFeedCases),
                         [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

TEST_P(LiveFeedGate, FramesNearTheLastFedOneAreNotFed)
{
    const FeedCase& c = GetParam();
    LiveRig rig{bv::LiveBackendOptions()};
    LoopCloser& closer = rig.closer();
    rig.backEnd->feedLoopCloser(trackedResult(4, c.from, 1.0));
    // Before the relocaliser holds an image every frame is fed.
    rig.backEnd->feedLoopCloser(trackedResult(4, c.to, 1.1));
    EXPECT_EQ(closer.lastFedPose().m[9], c.to.m[9]);

    closer.setRelocalizerReady(true);
    closer.setLastFedPose(c.from);
    rig.backEnd->feedLoopCloser(trackedResult(4, c.to, 1.3));
    const Pose3f expected = c.fed ? c.to : c.from;
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(closer.lastFedPose().m[i], expected.m[i]) << i;
    closer.waitForTasks(2);
}

TEST(LiveFeedGateInputs, BadOrDepthlessFramesAndADisabledFeedFeedNothing)
{
    bv::LiveBackendOptions disabled;
    disabled.feedLoopCloserDisabled = true;
    LiveRig off(disabled);
    off.backEnd->feedLoopCloser(trackedResult(4, Pose3f::identity(), 1.0));
    EXPECT_TRUE(off.closer().lastFedPose().hasNaN());

    LiveRig rig{bv::LiveBackendOptions()};
    rig.backEnd->feedLoopCloser(trackedResult(2, Pose3f::identity(), 1.0));
    TrackedFrameResult noDepth = trackedResult(4, Pose3f::identity(), 1.0);
    noDepth.depthFrame.reset();
    rig.backEnd->feedLoopCloser(noDepth);
    EXPECT_TRUE(rig.closer().lastFedPose().hasNaN());
    rig.backEnd->feedLoopCloser(trackedResult(3, Pose3f::identity(), 1.0));
    EXPECT_FALSE(rig.closer().lastFedPose().hasNaN());
    rig.closer().waitForTasks(2);
}

// Two training images of one submap, then a correction of the submap as loop closing applies it:
// each image keeps its own pose relative to the submap.
TEST(LiveRelocalizerTraining, ASubmapsTwoTrainingImagesKeepTheirPosesThroughACorrection)
{
    LiveRig rig(bv::LiveBackendOptions(), liverig::TrackerScript(), true);
    if (!rig.glReady)
        GTEST_SKIP() << "no OpenGL on this machine";
    rig.integrateOnce();
    LoopCloser& closer = rig.closer();
    LoopClosureKeyframe* keyframe = closer.currentKeyframe();
    ASSERT_NE(keyframe, nullptr);
    bv::KeyframeIndex* index = closer.keyframeIndex();
    ASSERT_NE(index, nullptr);

    const int64_t keys[2] = {1577836800123LL, 1577836800456LL}; // epoch milliseconds need 64 bits
    Pose3f poses[2];
    for (int i = 0; i < 2; ++i) {
        kvtest::RoomRgbdFrame frame;
        kvtest::RoomFrameOptions o;
        o.headlight = false;
        kvtest::renderRoomFrame(frame, kvtest::roomOrbitPose(40.0 * i), o);
        poses[i] = frame.cameraToWorld;
        auto grey = std::make_shared<CameraImage>();
        grey->allocate(frame.intensity.width, frame.intensity.height, 1);
        for (int32_t y = 0; y < grey->height; ++y)
            std::copy_n(frame.intensity.pixels.data() + y * frame.intensity.stride, grey->width,
                        grey->pixels.data() + y * grey->stride);
        grey->metadata.intrinsics = kvtest::roomCameraIntrinsics();
        ASSERT_TRUE(index->insertKeyframe(keys[i], frame.depth, grey, {0.0f, 1.0f, 0.0f}, poses[i], nullptr, true));
        ASSERT_TRUE(closer.addRelocalizerTrainingImage(keys[i], poses[i]));
    }
    EXPECT_EQ(closer.keyframeOfRelocalizerKey(keys[0]), keyframe->index);
    EXPECT_EQ(closer.keyframeOfRelocalizerKey(keys[1]), keyframe->index);

    const Pose3f correction = liverig::yawPose(5.0f, 0.1f, 0.0f, -0.05f);
    cxx_dispatch_sync(closer.workQueue(), kDispatchPriorityOrdinary, [&] {
        keyframe->pose = correction * keyframe->pose;
        closer.updateIndexedFramePoses();
    });
    for (int i = 0; i < 2; ++i) {
        bv::KeyframeIndex::KeyframeRecord record;
        ASSERT_TRUE(index->keyframe(keys[i], record));
        const Pose3f expected = correction * poses[i];
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(record.pose.m[k], expected.m[k], 1e-4f) << "image " << i << " element " << k;
    }
}

} // namespace liveresults
} // namespace
