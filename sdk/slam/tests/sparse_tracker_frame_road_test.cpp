// The road of a frame through the sparse tracker on scripted World steps: inputs and camera
// set-up, the motion prior, the IMU intake and trimming, the frame timing line and the outcome.

#include "slam/records/ImuChainMotion.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/records/SparseMetricNames.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "base/profiling/MonitorLevel.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/CaptureSessionSample.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace sparse_tracker_frame_road_test {

using bv::SparseConfig;
using bv::SparseTracker;
using bv::slam::World;

std::shared_ptr<ColorFrameData> colourFrame(uint8_t cameraKind, double time, int32_t size = 8)
{
    auto frame = ColorFrameData::create();
    frame->allocatePlanes(size, size);
    ImageMetadata metadata = frame->metadata;
    metadata.cameraKind = cameraKind;
    metadata.timestamp = time;
    frame->setMetadata(metadata);
    return frame;
}

std::unique_ptr<DepthFrameData> depthFrame(int32_t width, int32_t height)
{
    auto depth = std::make_unique<DepthFrameData>();
    depth->metadata.recordedIntrinsics.width = width;
    depth->metadata.recordedIntrinsics.height = height;
    return depth;
}

// A frame for the map or the live slot: its id, its mid-exposure time and its pose.
std::shared_ptr<bv::slam::Frame> mapFrameAt(const bv::slam::FrameId& id, double time, const Pose3f& pose)
{
    auto frame = std::make_shared<bv::slam::Frame>();
    frame->id = id;
    frame->primaryMetadata.cameraKind = 0;
    frame->primaryMetadata.instantExposure = 1;
    frame->primaryMetadata.timestamp = time;
    frame->setPose(pose.toPose3d());
    return frame;
}

// A tracker whose motion model is ready (no IMU) and whose World steps record what they saw.
struct RoadTracker {
    explicit RoadTracker(const SparseConfig& c = SparseConfig()) : config(c), tracker(config, nullptr)
    {
        tracker.configure(true, true, 0, true, true);
        bv::SparseFrameSteps steps;
        steps.processFrame = [this](const SparseConfig&, World* world) { record(*world, true); };
        steps.processFrameWithWindowRefinement = [this](const SparseConfig&, World* world) {
            record(*world, false);
        };
        tracker.setFrameSteps(steps);
    }
    void record(World& world, bool knownPose)
    {
        ++steps;
        lastKnownPoseStep = knownPose;
        seen = world.frameInput;
        if (onStep)
            onStep(world);
    }

    SparseConfig config;
    SparseTracker tracker;
    int steps = 0;
    bool lastKnownPoseStep = false;
    bv::slam::FrameInput seen;
    std::function<void(World&)> onStep;
};

TEST(SparseFrameRoad, InputsReachTheWorldByCameraSetup)
{
    RoadTracker road;
    Pose3f pose;
    // A depth frame of width 0 counts as none: camera kind 0 alone, still processed.
    const auto flat = depthFrame(0, 480);
    EXPECT_TRUE(road.tracker.trackFrames(flat.get(), colourFrame(0, 1.0), pose));
    EXPECT_EQ(road.steps, 1);
    EXPECT_FALSE(road.lastKnownPoseStep);
    EXPECT_EQ(road.tracker.poseFrameId(), 1);
    ASSERT_TRUE(road.seen.colorFrame);
    EXPECT_FALSE(road.seen.multiCameraColorFrame);

    // With a depth frame of positive size: code 0.
    const auto depth = depthFrame(640, 480);
    road.tracker.trackFrames(depth.get(), colourFrame(0, 1.1), pose);
    EXPECT_EQ(road.tracker.poseFrameId(), 0);
    ASSERT_TRUE(road.seen.primaryFrame);

    // One camera is not a multi-camera set-up: its image takes the image path, with its kind.
    bv::MultiCameraColorFrame single;
    single.addCamera(colourFrame(1, 1.2));
    road.tracker.trackMultiCamera(single, pose);
    EXPECT_FALSE(road.seen.multiCameraColorFrame);
    EXPECT_EQ(road.seen.colorFrame, single.cameraAt(0));
    EXPECT_EQ(road.tracker.poseFrameId(), 2);
    EXPECT_EQ(road.tracker.world()->poseCameraKind, 1);

    // Two cameras with images: code 4 whatever their kind, the multi-camera frame goes on.
    bv::MultiCameraColorFrame pair;
    pair.addCamera(colourFrame(3, 1.3));
    pair.addCamera(colourFrame(3, 1.3));
    road.tracker.trackMultiCamera(pair, pose);
    EXPECT_TRUE(road.seen.multiCameraColorFrame);
    EXPECT_FALSE(road.seen.colorFrame);
    EXPECT_EQ(road.tracker.poseFrameId(), 4);

    struct KindRow {
        uint8_t kind;
        int32_t code;
        uint8_t storedKind;
    };
    for (const KindRow& row : {KindRow{6, 4, 6}, KindRow{3, -1, 255}, KindRow{2, 2, 2}}) {
        road.tracker.trackFrames(nullptr, colourFrame(row.kind, 1.4), pose);
        EXPECT_EQ(road.tracker.poseFrameId(), row.code) << int(row.kind);
        EXPECT_EQ(road.tracker.world()->poseCameraKind, row.storedKind) << int(row.kind);
    }
    EXPECT_EQ(road.steps, 7);
}

TEST(SparseFrameRoad, KnownPosesTakeTheKnownPoseStepAndBecomeThePrior)
{
    RoadTracker road;
    const Pose3f known = Pose3f::fromTranslation(0.5f, -1.0f, 2.0f);
    // Camera kind 0 without depth: the rig is the identity, the pose is used unchanged.
    road.tracker.feedFramesWithPose(nullptr, colourFrame(0, 2.0), known);
    EXPECT_TRUE(road.lastKnownPoseStep);
    for (int i = 0; i < 12; ++i) {
        EXPECT_FLOAT_EQ(road.seen.posePrior.m[i], known.m[i]) << i;
        EXPECT_NEAR(road.tracker.world()->initialPose.m[i], known.m[i], 1e-6) << i;
    }
    EXPECT_EQ(road.seen.poseSelector, 1);
}

TEST(SparseFrameRoad, TheWorldsImageFlagChoosesTheStep)
{
    // The known pose sets the World's input flag, and the flag alone picks the step: a frame fed
    // with a pose takes the image path, a tracked frame the step with window refinement.
    RoadTracker road;
    bool flagInStep = false;
    road.onStep = [&](World& world) { flagInStep = world.frameInput.hasImages; };
    Pose3f pose;
    road.tracker.feedFramesWithPose(nullptr, colourFrame(0, 1.0), Pose3f::identity());
    EXPECT_TRUE(road.lastKnownPoseStep);
    EXPECT_TRUE(flagInStep);
    road.tracker.trackFrames(nullptr, colourFrame(0, 1.1), pose);
    EXPECT_FALSE(road.lastKnownPoseStep);
    EXPECT_FALSE(flagInStep);
    bv::TrackerInputSample sample;
    sample.colourFrame = colourFrame(0, 1.2);
    sample.givenPose = Pose3f::fromTranslation(0.0f, 0.0f, 1.0f);
    road.tracker.processSample(sample);
    EXPECT_TRUE(road.lastKnownPoseStep);
    EXPECT_TRUE(flagInStep);
    EXPECT_EQ(road.steps, 3);
    // Every frame handed to a step is counted.
    EXPECT_EQ(road.tracker.world()->processedFrameCount, 3);
}

TEST(SparseFrameRoad, LostRequestWithoutProcessedFramesIsMarked)
{
    struct Row {
        bool baseOption;
        bool pending;
        int64_t processed;
        bool marked;
    };
    for (const Row& row : {Row{false, true, 0, true}, Row{true, true, 0, false},
                           Row{false, false, 0, false}, Row{false, true, 3, false}}) {
        RoadTracker road;
        road.tracker.setOptionFlagA(row.baseOption);
        World& world = *road.tracker.world();
        world.lostStatePending = row.pending;
        world.lostWithoutFrames = !row.marked; // the motion step sets or clears it
        world.processedFrameCount = row.processed;
        bool markedInStep = !row.marked;
        road.onStep = [&](World& w) { markedInStep = w.lostWithoutFrames; };
        Pose3f pose;
        road.tracker.trackFrames(nullptr, colourFrame(0, 1.0), pose);
        EXPECT_EQ(markedInStep, row.marked)
            << row.baseOption << " " << row.pending << " " << row.processed;
    }
}

TEST(SparseFrameRoad, MotionPriorCarriesTheFrameTime)
{
    RoadTracker road;
    World& world = *road.tracker.world();
    double priorTime = NAN;
    road.onStep = [&](World& w) { priorTime = w.externalPoseTime; };
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 1.25), pose);
    EXPECT_DOUBLE_EQ(priorTime, 1.25);
    EXPECT_FALSE(world.externalPoseF.hasNaN());
    road.tracker.trackFrames(nullptr, colourFrame(0, 1.5), pose);
    EXPECT_DOUBLE_EQ(priorTime, 1.5);

    // In pose-history mode without the status-pose switch nothing predicts: no prior, no time.
    SparseConfig config;
    SparseTracker history(config, nullptr);
    history.configure(true, true, 1, true, true);
    bv::SparseFrameSteps steps;
    steps.processFrameWithWindowRefinement = [&](const SparseConfig&, World* w) {
        priorTime = w->externalPoseTime;
    };
    history.setFrameSteps(steps);
    priorTime = 0.0;
    history.trackFrames(nullptr, colourFrame(0, 2.0), pose);
    EXPECT_TRUE(std::isnan(priorTime));
    EXPECT_TRUE(history.world()->externalPoseF.hasNaN());
}

TEST(SparseFrameRoad, UnreadyMotionModelEndsTheFrameUnsuccessfully)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr); // the motion model waits for device motion
    int steps = 0;
    bv::SparseFrameSteps scripted;
    scripted.processFrameWithWindowRefinement = [&](const SparseConfig&, World*) { ++steps; };
    tracker.setFrameSteps(scripted);

    bv::TrackerInputSample sample;
    sample.colourFrame = colourFrame(0, 3.0);
    std::vector<bool> done;
    sample.completion = [&](bool ok) { done.push_back(ok); };
    EXPECT_TRUE(tracker.processSample(sample));
    EXPECT_EQ(done, std::vector<bool>{true});
    EXPECT_FALSE(tracker.lastStatusDetails().flag4);
    EXPECT_EQ(tracker.lastStatus(), -1);
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(tracker.world()->initialPose.hasNaN());
}

TEST(SparseFrameRoad, GravityAlignmentTurnsWorldUpOntoGravity)
{
    // The motion model's (0, −1, 0) is (1, 0, 0) in camera axes: +90° about z.
    const float model[3] = {0.0f, -1.0f, 0.0f};
    const float camera[3] = {-model[1], -model[0], -model[2]};
    Pose3f pose = Pose3f::fromTranslation(1.0f, 2.0f, 3.0f);
    SparseTracker::alignWithGravity(pose, camera);
    const float expected[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1}; // columns of Rz(+90°)
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(pose.m[i], expected[i], 1e-6) << i;
    EXPECT_EQ(pose.m[9], 1.0f);
    EXPECT_EQ(pose.m[11], 3.0f);

    // Gravity already along +Y changes nothing; straight against it, a half turn about z.
    Pose3f upright = Pose3f::identity();
    const float down[3] = {0.0f, 9.81f, 0.0f};
    SparseTracker::alignWithGravity(upright, down);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(upright.m[i], Pose3f::identity().m[i], 1e-6) << i;
    Pose3f upsideDown = Pose3f::identity();
    const float up[3] = {0.0f, -9.81f, 0.0f};
    SparseTracker::alignWithGravity(upsideDown, up);
    const BVVector3<float> g = upsideDown * BVVector3<float>{0.0f, -1.0f, 0.0f};
    EXPECT_NEAR(g.y, 1.0f, 1e-6);
}

TEST(SparseFrameRoad, SaturatedEventsAreDroppedWhileBiasesAreEstimated)
{
    using kvtest::ImuFixture;
    struct Row {
        int32_t estimated;
        bool keepSaturated;
        size_t kept;
    };
    for (const Row& row : {Row{1, false, 0}, Row{1, true, 1}, Row{0, false, 1}}) {
        SparseConfig config;
        config.estimatedImuBiases = row.estimated;
        config.inertialValue11 = row.keepSaturated;
        SparseTracker tracker(config, nullptr);
        ImuEventValues rate = ImuFixture::imuValues(1.0, 0.1, -4.0, 0.2);
        rate.saturationThreshold = 4.0;
        tracker.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(rate));
        EXPECT_EQ(tracker.imuInput().pendingGyroscopeCount(), row.kept) << row.estimated;
    }
}

TEST(SparseFrameRoad, BufferedImuReachesTheWorldAndTrimmingKeepsLaterSamples)
{
    using kvtest::ImuFixture;
    SparseConfig config;
    config.option913 = 4;
    RoadTracker road(config);
    World& world = *road.tracker.world();
    // A live frame whose chain opens at a keyframe of time 1.0.
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->id = {0, 0};
    keyframe->primaryMetadata.cameraKind = 0;
    keyframe->primaryMetadata.timestamp = 1.0;
    world.map.insert(keyframe);
    world.sessionId = 0;
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    chain->start(keyframe->id);
    world.imuChains[0] = chain;
    world.clearBiasesPerFrame(0);
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
    world.liveFrameSlot->frame->id = {0, 1};
    for (double t = 0.90; t < 1.5; t += 0.05) {
        road.tracker.handleAccelerometerEvent(
            ImuFixture::accelerometerEvent(ImuFixture::imuValues(t, 0.0, 0.0, 9.81)));
        road.tracker.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(t, 0.0, 0.1, 0.0)));
    }
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 1.5), pose);
    ASSERT_FALSE(world.imuSamples.empty());
    for (const ImuEventValues& sample : world.imuSamples)
        EXPECT_GT(sample.correctedTimestamp, 1.1);
    EXPECT_NEAR(world.imuSamples.back().correctedTimestamp, 1.45, 1e-9);
    EXPECT_EQ(world.imuSamples.size(), world.imuSamplesAux.size());
    EXPECT_GE(world.imuSamples.capacity(), 30000u);
    EXPECT_EQ(road.tracker.imuInput().pendingGyroscopeCount(), 0u);
}

TEST(SparseFrameRoad, SideInputsMoveIntoTheWorldBeforeTheStep)
{
    RoadTracker road;
    size_t poses = 0, inputs = 0;
    road.onStep = [&](World& world) {
        poses = world.pendingLoopConstraints.size();
        inputs = world.pendingInputs.size();
    };
    road.tracker.addExternalPoseSample(1.0, 2.0, Pose3f::identity(), 1, Pose3f::identity());
    road.tracker.enqueueInput(5, bv::slam::TrackerInputEvent());
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.5), pose);
    EXPECT_EQ(poses, 1u);
    EXPECT_EQ(inputs, 1u);
    EXPECT_TRUE(road.tracker.takeExternalPoses().empty());

    // Each frame sees only the events that arrived since the frame before: what no stage took
    // does not pile up over a session.
    std::vector<int32_t> seenIds;
    road.onStep = [&](World& world) {
        seenIds.clear();
        for (const std::shared_ptr<bv::slam::TrackerInputEvent>& event : world.pendingInputs)
            seenIds.push_back(event->identifier);
    };
    const double times[] = {2.6, 2.7, 2.8};
    for (int32_t frame = 0; frame < 3; ++frame) {
        bv::slam::TrackerInputEvent event;
        for (int32_t i = 0; i < 2; ++i) {
            event.identifier = 10 * frame + i;
            road.tracker.enqueueInput(0, event);
        }
        road.tracker.trackFrames(nullptr, colourFrame(0, times[frame]), pose);
        EXPECT_EQ(seenIds, (std::vector<int32_t>{10 * frame, 10 * frame + 1})) << "frame " << frame;
    }
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.9), pose);
    EXPECT_TRUE(seenIds.empty());
}

// What the World held of the loop inputs when the last step ran.
struct LoopInputs {
    std::vector<std::shared_ptr<bv::slam::LoopConstraint>> pending;
    bool requested = false;
};

void watchLoopInputs(RoadTracker& road, LoopInputs& seen)
{
    road.onStep = [&seen](World& world) {
        seen.pending = world.pendingLoopConstraints;
        seen.requested = world.optimizationRequested;
    };
}

TEST(SparseFrameRoad, LoopInputsMoveIntoTheWorldBeforeTheStep)
{
    RoadTracker road;
    LoopInputs seen;
    watchLoopInputs(road, seen);
    // One the World found itself stays ahead of those handed in.
    auto found = std::make_shared<bv::slam::LoopConstraint>();
    road.tracker.world()->pendingLoopConstraints.push_back(found);
    auto first = std::make_shared<bv::slam::LoopConstraint>();
    auto second = std::make_shared<bv::slam::LoopConstraint>();
    first->inlierCount = 1;
    second->inlierCount = 2;
    road.tracker.addLoopConstraints({first, nullptr});
    road.tracker.addLoopConstraints({second});
    road.tracker.requestWindowOptimization();
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.5), pose);
    ASSERT_EQ(seen.pending.size(), 3u);
    EXPECT_EQ(seen.pending[0], found);
    EXPECT_EQ(seen.pending[1], first);
    EXPECT_EQ(seen.pending[2], second);
    EXPECT_TRUE(seen.requested);

    // Taken once: the next frame brings nothing new, and a consumed request is not raised again.
    World& world = *road.tracker.world();
    world.pendingLoopConstraints.clear();
    world.optimizationRequested = false;
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.6), pose);
    EXPECT_TRUE(seen.pending.empty());
    EXPECT_FALSE(seen.requested);
}

// A reset's map has none of the keyframes queued loop inputs name: the reset drops them (and a
// pending optimisation request), while those handed in after it arrive as usual.
TEST(SparseFrameRoad, AResetDropsTheQueuedLoopInputs)
{
    RoadTracker road;
    LoopInputs seen;
    watchLoopInputs(road, seen);
    road.tracker.addLoopConstraints({std::make_shared<bv::slam::LoopConstraint>()});
    road.tracker.addExternalPoseSample(1.0, 2.0, Pose3f::identity(), 1, Pose3f::identity());
    road.tracker.requestWindowOptimization();
    road.tracker.reset();
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.5), pose);
    ASSERT_EQ(road.steps, 1);
    EXPECT_TRUE(seen.pending.empty());
    EXPECT_FALSE(seen.requested);

    const auto after = std::make_shared<bv::slam::LoopConstraint>();
    road.tracker.addLoopConstraints({after});
    road.tracker.requestWindowOptimization();
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.6), pose);
    ASSERT_EQ(seen.pending.size(), 1u);
    EXPECT_EQ(seen.pending[0], after);
    EXPECT_TRUE(seen.requested);
}

// A loop constraint handed to the tracker (the newer keyframe's time first, the older camera in
// the newer one's frame) reaches the World's pending loop constraints with the next frame, between
// the map's keyframes at its two times, and a pose-graph run of the window uses it up.
TEST(SparseFrameRoad, LoopClosureReachesThePendingLoopConstraintsAndAPoseGraphRun)
{
    RoadTracker road;
    const bv::slam::FrameId older{1, 10}, newer{1, 20};
    const Pose3f olderPose = Pose3f::identity();
    const Pose3f newerPose = Pose3f::fromTranslationAndQuaternion({0.4f, 0.0f, 0.1f}, {0.0f, 0.2588f, 0.0f, 0.9659f});
    road.onStep = [&](World& world) {
        for (const auto& [id, time, pose] :
             {std::make_tuple(older, 1.0, olderPose), std::make_tuple(newer, 2.0, newerPose)}) {
            auto frame = std::make_shared<bv::slam::Frame>();
            frame->id = id;
            frame->keyframeStatus = 2;
            frame->primaryMetadata.cameraKind = 0;
            frame->primaryMetadata.instantExposure = 1;
            frame->primaryMetadata.timestamp = time;
            frame->setPose(pose.toPose3d());
            world.map.insert(frame);
        }
    };
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.5), pose);

    bv::ReferencedPose measured;
    measured.pose = newerPose.inversed() * olderPose;
    measured.frameId = road.tracker.poseFrameId();
    road.tracker.applyLoopClosure(2.0, 1.0, measured);
    // A constraint in a sensor frame the tracker cannot relate to its own is dropped.
    bv::ReferencedPose unrelated = measured;
    unrelated.frameId = 3;
    road.tracker.applyLoopClosure(2.0, 1.0, unrelated);

    std::vector<std::shared_ptr<bv::slam::LoopConstraint>> pending;
    bool ran = false;
    size_t left = 1;
    std::vector<bv::slam::LocalBaRelativePoseComponent::Edge> loopEdges;
    road.onStep = [&](World& world) {
        pending = world.pendingLoopConstraints;
        auto poses = std::make_shared<bv::slam::LocalBaPoseComponent>();
        ASSERT_TRUE(poses->addNode(older, false, road.config, world, false));
        ASSERT_TRUE(poses->addNode(newer, true, road.config, world, false));
        bv::slam::LocalBaRelativePoseComponent edges;
        bv::slam::LocalBaRequest request;
        request.requestMode = bv::slam::kLocalBaPoseGraph;
        ran = edges.gatherFromWorld({poses}, request, road.config, world);
        left = world.pendingLoopConstraints.size();
        for (const auto& entry : edges.edges())
            loopEdges.push_back(entry.second);
    };
    road.tracker.trackFrames(nullptr, colourFrame(0, 3.0), pose);

    ASSERT_EQ(pending.size(), 1u);
    const bv::slam::LoopConstraint& loop = *pending[0];
    EXPECT_EQ(loop.timeA, 1.0);
    EXPECT_EQ(loop.timeB, 2.0);
    EXPECT_EQ(loop.frameA, older);
    EXPECT_EQ(loop.frameB, newer);
    // Newer points into older coordinates: the newer camera in the older one's frame.
    const Pose3f relative = olderPose.inversed() * newerPose;
    float expected[7];
    relative.toTranslationAndQuaternion(expected);
    const double sign = loop.relative.values[3] * expected[6] < 0 ? -1.0 : 1.0;
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(loop.relative.values[i], sign * expected[3 + i], 1e-5);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(loop.relative.values[4 + i], expected[i], 1e-5);
    EXPECT_TRUE(ran);
    EXPECT_EQ(left, 0u);
    ASSERT_EQ(loopEdges.size(), 1u);
    EXPECT_EQ(loopEdges[0].first, older);
    EXPECT_EQ(loopEdges[0].second, newer);
}

// A loop handed in at the times of two frames that did not become keyframes names the keyframes
// they were tracked against, its pose carried through where each frame lay in its keyframe when
// it was tracked; a time at which no frame was tracked names nothing and the loop is left out.
TEST(SparseFrameRoad, ALoopAtTrackedFramesReachesTheirKeyframes)
{
    RoadTracker road;
    const bv::slam::FrameId older{1, 10}, newer{1, 20}, firstLive{1, 11}, secondLive{1, 21};
    const Pose3f olderPose = Pose3f::identity();
    const Pose3f newerPose = Pose3f::fromTranslationAndQuaternion({0.4f, 0.0f, 0.1f}, {0.0f, 0.2588f, 0.0f, 0.9659f});
    // The two tracked frames, each a little way from its keyframe.
    const Pose3f firstPose = olderPose * Pose3f::fromTranslationAndQuaternion({0.05f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0871f, 0.9962f});
    const Pose3f secondPose = newerPose * Pose3f::fromTranslationAndQuaternion({0.0f, -0.03f, 0.02f}, {0.1305f, 0.0f, 0.0f, 0.9914f});
    const auto frameAt = [](const bv::slam::FrameId& id, double time, const Pose3f& pose, int32_t status) {
        std::shared_ptr<bv::slam::Frame> frame = mapFrameAt(id, time, pose);
        frame->keyframeStatus = status;
        return frame;
    };
    const auto trackAt = [&](const bv::slam::FrameId& id, double time, const Pose3f& framePose,
                             const bv::slam::FrameId& keyframe) {
        road.onStep = [&, id, time, framePose, keyframe](World& world) {
            if (!world.map.findFrameShared(older)) {
                world.map.insert(frameAt(older, 1.0, olderPose, 2));
                world.map.insert(frameAt(newer, 2.0, newerPose, 2));
            }
            world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
            world.liveFrameSlot->frame = frameAt(id, time, framePose, 0);
            world.referenceKeyframeId = keyframe;
        };
        Pose3f pose;
        road.tracker.trackFrames(nullptr, colourFrame(0, time), pose);
    };
    trackAt(firstLive, 1.3, firstPose, older);
    trackAt(secondLive, 2.4, secondPose, newer);

    bv::ReferencedPose measured;
    measured.pose = secondPose.inversed() * firstPose;
    measured.frameId = road.tracker.poseFrameId();
    road.tracker.applyLoopClosure(2.4, 1.3, measured);
    road.tracker.applyLoopClosure(2.7, 1.3, measured); // no frame was tracked at 2.7

    std::vector<std::shared_ptr<bv::slam::LoopConstraint>> pending;
    road.onStep = [&](World& world) { pending = world.pendingLoopConstraints; };
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 3.0), pose);

    ASSERT_EQ(pending.size(), 2u);
    const bv::slam::LoopConstraint& loop = *pending[0];
    EXPECT_EQ(loop.frameA, older);
    EXPECT_EQ(loop.frameB, newer);
    EXPECT_EQ(loop.timeA, 1.0) << "the constraint takes its keyframes' times";
    EXPECT_EQ(loop.timeB, 2.0);
    // The newer keyframe in the older one's coordinates, as the two keyframes stand.
    float expected[7];
    (olderPose.inversed() * newerPose).toTranslationAndQuaternion(expected);
    const double sign = loop.relative.values[3] * expected[6] < 0 ? -1.0 : 1.0;
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(loop.relative.values[i], sign * expected[3 + i], 1e-5);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(loop.relative.values[4 + i], expected[i], 1e-5);
    EXPECT_FALSE(pending[1]->frameA.isValid() && pending[1]->frameB.isValid())
        << "a time no frame was tracked at names no keyframe";
}

// The anchors of long runs against a keyframe the map keeps: of the frames older than the newest
// few hundred only those a loop may still name keep theirs, so that a loop at such a frame
// reaches its keyframe while a loop at any other old frame names nothing; frames after the newest
// time named all keep theirs. Told nothing, the tracker keeps the newest anchors only. A keyframe
// the map drops takes its frames' anchors with it, named or not.
TEST(SparseFrameRoad, FrameAnchorsAreKeptForTheLoopsThatMayNameThem)
{
    constexpr int kFrames = 3000;
    constexpr double kStart = 10.0, kStep = 1.0 / 30;
    const auto timeOf = [](int i) { return kStart + kStep * i; };
    struct Case {
        const char* name;
        bool named;              // the caller says it names loop frames
        std::vector<int> naming; // the frames it names, in order, each five frames after it
        int dropAt;              // from this frame on the map holds only a second keyframe (-1: never)
        bool loopAtNamedReaches; // a loop at frame 40 reaches its keyframe
        bool loopAtUnnamedReaches; // a loop at frame 41
        size_t atLeast, atMost;  // anchors held at the end
    };
    // A loop closer's keyframes, every hundred frames after the first two.
    std::vector<int> keyframes = {0, 40};
    for (int i = 100; i < kFrames; i += 100)
        keyframes.push_back(i);
    const Case cases[] = {
        {"told nothing", false, {}, -1, false, false, 300, 1024},
        {"frames named all along", true, keyframes, -1, true, false, 300, 1024},
        {"frames named up to the start only", true, {0, 40}, -1, true, true, kFrames - 40, kFrames},
        {"the keyframe dropped", true, {0, 40}, 1900, false, false, kFrames - 1900 - 50, kFrames - 1900 + 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadTracker road;
        if (c.named)
            road.tracker.expectNamedLoopFrames();
        const bv::slam::FrameId keyframeId{1, 1}, otherId{1, 2};
        const Pose3f keyframePose = Pose3f::fromTranslationAndQuaternion({0.1f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f});
        size_t nextName = 0;
        for (int i = 0; i < kFrames; ++i) {
            const double time = timeOf(i);
            const bool dropped = c.dropAt >= 0 && i >= c.dropAt;
            road.onStep = [&, i, time, dropped](World& world) {
                if (!world.map.findFrameShared(otherId)) {
                    world.map.insert(mapFrameAt(keyframeId, 1.0, keyframePose));
                    world.map.insert(mapFrameAt(otherId, 2.0, keyframePose));
                }
                if (dropped)
                    world.map.eraseFrame(keyframeId);
                const Pose3f inKeyframe = Pose3f::fromTranslationAndQuaternion({0.001f * float(i % 50), 0.0f, 0.0f},
                                                                               {0.0f, 0.0f, 0.0f, 1.0f});
                world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
                world.liveFrameSlot->frame = mapFrameAt({1, uint64_t(100 + i)}, time, keyframePose * inKeyframe);
                world.referenceKeyframeId = dropped ? otherId : keyframeId;
            };
            Pose3f pose;
            road.tracker.trackFrames(nullptr, colourFrame(0, time), pose);
            // A frame is named some frames after it was tracked, as a loop closer names its
            // keyframes once it has finished them.
            if (nextName < c.naming.size() && i == c.naming[nextName] + 5)
                road.tracker.nameLoopFrame(timeOf(c.naming[nextName++]));
        }
        const size_t held = road.tracker.frameAnchorCount();
        EXPECT_GE(held, c.atLeast);
        EXPECT_LE(held, c.atMost);

        // Loops from the newest frame back to two old ones, each old frame the loop's frame A.
        bv::ReferencedPose measured;
        measured.pose = Pose3f::identity();
        measured.frameId = road.tracker.poseFrameId();
        road.tracker.applyLoopClosure(timeOf(kFrames - 1), timeOf(40), measured);
        road.tracker.applyLoopClosure(timeOf(kFrames - 1), timeOf(41), measured);
        std::vector<std::shared_ptr<bv::slam::LoopConstraint>> pending;
        road.onStep = [&](World& world) { pending = world.pendingLoopConstraints; };
        Pose3f pose;
        road.tracker.trackFrames(nullptr, colourFrame(0, timeOf(kFrames)), pose);
        ASSERT_EQ(pending.size(), 2u);
        EXPECT_EQ(pending[0]->frameA.isValid(), c.loopAtNamedReaches) << "a loop at frame 40";
        EXPECT_EQ(pending[1]->frameA.isValid(), c.loopAtUnnamedReaches) << "a loop at frame 41";
        for (const auto& loop : pending) {
            if (loop->frameA.isValid()) {
                EXPECT_EQ(loop->frameA, keyframeId);
            }
        }
    }
}

// Asked for the pose of a frame tracked before the newest, the tracker answers where the keyframe
// it was tracked against stands now (the map moved since), not from its motion model.
TEST(SparseFrameRoad, AnEarlierFramesPoseFollowsItsKeyframe)
{
    RoadTracker road;
    const bv::slam::FrameId keyframeId{1, 10};
    const Pose3f keyframePose = Pose3f::fromTranslationAndQuaternion({0.1f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f});
    const Pose3f inKeyframe = Pose3f::fromTranslationAndQuaternion({0.05f, 0.0f, 0.02f}, {0.0f, 0.0f, 0.0871f, 0.9962f});
    for (const auto& [id, time] : {std::make_pair(bv::slam::FrameId{1, 11}, 1.3), std::make_pair(bv::slam::FrameId{1, 12}, 1.6)}) {
        road.onStep = [&, id = id, time = time](World& world) {
            if (!world.map.findFrameShared(keyframeId))
                world.map.insert(mapFrameAt(keyframeId, 1.0, keyframePose));
            world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
            world.liveFrameSlot->frame = mapFrameAt(id, time, keyframePose * inKeyframe);
            world.referenceKeyframeId = keyframeId;
        };
        Pose3f pose;
        road.tracker.trackFrames(nullptr, colourFrame(0, time), pose);
    }
    // A loop moves the keyframe.
    const Pose3f moved = Pose3f::fromTranslationAndQuaternion({0.3f, -0.1f, 0.0f}, {0.0f, 0.2588f, 0.0f, 0.9659f});
    road.onStep = [&](World& world) { world.map.findFrameShared(keyframeId)->setPose(moved.toPose3d()); };
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 1.9), pose);

    bv::ReferencedPose state;
    ASSERT_TRUE(road.tracker.stateAtTime(state, 1.3, false, nullptr));
    float got[7], expected[7];
    state.resolved().toTranslationAndQuaternion(got);
    (moved * inKeyframe).toTranslationAndQuaternion(expected);
    const float sign = got[6] * expected[6] < 0 ? -1.0f : 1.0f;
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(got[i], (i < 3 ? 1.0f : sign) * expected[i], 1e-4f) << i;
}

TEST(SparseFrameRoad, KeyframeRequestAndReferenceAgeReachTheWorld)
{
    SparseConfig config;
    config.frontEndValue6 = 3;
    config.enabledFlags = {bv::slam::sparseMetricName(1184)};
    RoadTracker road(config);
    bool forced = false;
    int32_t mode = 0;
    road.onStep = [&](World& world) {
        forced = world.forceKeyframe;
        mode = road.tracker.config().frontEndValue6;
        // A live frame at 2.0 s whose reference keyframe is 1.5 s old.
        auto reference = std::make_shared<bv::slam::Frame>();
        reference->id = {0, 0};
        reference->primaryMetadata.cameraKind = 0;
        reference->primaryMetadata.timestamp = 1.5;
        world.map.insert(reference);
        world.referenceKeyframeId = reference->id;
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world.liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
        world.liveFrameSlot->frame->primaryMetadata.cameraKind = 0;
        world.liveFrameSlot->frame->primaryMetadata.timestamp = 2.0;
    };
    road.tracker.hookA(nullptr);
    Pose3f pose;
    road.tracker.trackFrames(nullptr, colourFrame(0, 2.0), pose);
    EXPECT_TRUE(forced);
    EXPECT_EQ(mode, 1); // a forced keyframe leaves pipeline mode 3
    const auto& ages = road.tracker.world()->metrics.pairSeries(bv::slam::sparseMetricName(1184));
    ASSERT_EQ(ages.size(), 1u);
    EXPECT_DOUBLE_EQ(ages[0].first, 2.0);
    EXPECT_DOUBLE_EQ(ages[0].second, 500.0);
}

class CapturingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        lines.push_back({value, key, window});
    }
    struct Line {
        std::string value, key, window;
    };
    std::vector<Line> lines;
};

double g_fakeNow = 0.0;
double fakeClock()
{
    g_fakeNow += 0.1;
    return g_fakeNow;
}

class SparseFrameTiming : public testing::Test
{
protected:
    void SetUp() override
    {
        bv::VisualLogger::instance().setSink(&sink);
        bv::VisualLogger::instance().setVerbosity(1);
        SparseTracker::setRoadClock(&fakeClock);
    }
    void TearDown() override
    {
        SparseTracker::setRoadClock(nullptr);
        bv::setPerformanceMonitorLevel(1);
        bv::VisualLogger::instance().setVerbosity(0);
        bv::VisualLogger::instance().setSink(nullptr);
    }
    std::vector<CapturingSink::Line> timingLines() const
    {
        std::vector<CapturingSink::Line> out;
        for (const CapturingSink::Line& line : sink.lines)
            if (line.key == "__TSProcessFrameOnceInQueue")
                out.push_back(line);
        return out;
    }
    CapturingSink sink;
};

TEST_F(SparseFrameTiming, TimingLineReachesTheHudOnceTheSamplesSpanMoreThanAThirdSecond)
{
    RoadTracker road;
    Pose3f pose;
    // One sample spans nothing: no report yet.
    road.tracker.trackFrames(nullptr, colourFrame(0, 4.0), pose);
    EXPECT_TRUE(timingLines().empty());
    for (int i = 1; i < 8; ++i)
        road.tracker.trackFrames(nullptr, colourFrame(0, 4.0 + i * 0.03), pose);
    const auto lines = timingLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().window, "PontraEngine HUD");
    EXPECT_EQ(lines.front().value.rfind("TSProcessFrameOnceInQueue: ", 0), 0u) << lines.front().value;
    EXPECT_NE(lines.front().value.find(" Avg / "), std::string::npos);
    // A report restarts the timing, so not every frame reports.
    EXPECT_LT(lines.size(), 7u);
}

TEST_F(SparseFrameTiming, NothingIsTimedBelowTheFrameMonitorLevel)
{
    bv::setPerformanceMonitorLevel(-3);
    RoadTracker road;
    Pose3f pose;
    for (int i = 0; i < 8; ++i)
        road.tracker.trackFrames(nullptr, colourFrame(0, 5.0 + i * 0.03), pose);
    EXPECT_TRUE(timingLines().empty());
}

} // namespace sparse_tracker_frame_road_test
