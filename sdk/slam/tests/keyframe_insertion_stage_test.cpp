// The keyframe insertion stage with its keyframe job and the fourteen tasks: when a job starts
// (state, map, busy slot and loop hints, the stop frame), the keypoint budget, the task list and
// its holds, the hand-back of an asynchronous insertion, and the road of 60 RGB-D frames with a
// keyframe every 10th through decision, stage and drain.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeDecision.h"
#include "slam/backend/KeyframeInsertionStage.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/KeyframeTasks.h"
#include "slam/world/TaskList.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyframe_stage_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using keyframe_road_fixture::KeypointSample;
using keyframe_road_fixture::gridKeypoints;
using keyframe_road_fixture::kFocal;
using keyframe_road_fixture::kHeight;
using keyframe_road_fixture::kWidth;
using keyframe_road_fixture::makeFrame;
using keyframe_road_fixture::matchOf;
using keyframe_road_fixture::offsetPose;
using keyframe_road_fixture::slotOf;
using bv::SparseConfig;
using bv::slam::World;

std::vector<std::string> taskNames(const World& world)
{
    std::vector<std::string> names;
    for (const std::string& name : world.lowPriorityTasks.names())
        names.push_back(name);
    return names;
}

std::vector<std::string> keyframeTaskTable()
{
    return std::vector<std::string>(bv::slam::kKeyframeTaskNames.begin(),
                                    bv::slam::kKeyframeTaskNames.end());
}

class KeyframeStage : public ::testing::Test
{
protected:
    // A live frame in keyframe state `state` with 30 keypoints at 2 m, taken at `time`.
    std::shared_ptr<Frame> live(uint64_t index, int32_t state, double time = 1.0)
    {
        auto frame = makeFrame(index, time, gridKeypoints(30, [](size_t) { return 2.0; }));
        frame->keyframeStatus = state;
        world.liveFrameSlot = slotOf(frame, 1);
        return frame;
    }
    bool inMap(const std::shared_ptr<Frame>& frame) const
    {
        return world.map.findFrameShared(frame->id) != nullptr;
    }

    // These tests choose their keyframes by keyframe state, so the candidate is the live slot
    // (the default maker would ask the keyframe criterion as well).
    SparseConfig config = liveSlotConfig();
    World world{config};

    static SparseConfig liveSlotConfig()
    {
        SparseConfig c;
        // The live slot is the candidate while mapping is enabled.
        c.keyframeCandidateMaker = [](const SparseConfig&, World* world) {
            return world && world->mappingEnabled ? world->liveFrameSlot
                                                  : std::shared_ptr<bv::slam::LiveFrameSlot>();
        };
        return c;
    }
};

TEST_F(KeyframeStage, WhenAJobStarts)
{
    world.forceKeyframe = true;
    auto none = live(1, 0);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_FALSE(inMap(none)) << "state 0 never starts a job, even when requested";
    EXPECT_FALSE(world.liveFrameSlot->takenAsKeyframe);

    auto requested = live(2, 1);
    bv::slam::keyframeInsertionStage(config, world);
    ASSERT_TRUE(inMap(requested));
    EXPECT_TRUE(requested->cullingProtected) << "a requested keyframe is protected";
    EXPECT_FALSE(world.forceKeyframe);
    EXPECT_TRUE(world.liveFrameSlot->takenAsKeyframe);
    EXPECT_EQ(taskNames(world), keyframeTaskTable());

    // The same frame again: no second insertion, no second task list.
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_EQ(world.lowPriorityTasks.size(), bv::slam::kKeyframeTaskCount);
    world.lowPriorityTasks.clear();

    // While the slot is busy only a frame taken at a loop hint's time starts a job.
    world.createTaskSlots(false);
    *world.taskSlot1->done = false;
    world.loopHints = {{7.0, 3.0}};
    auto waiting = live(3, 2, 2.0);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_FALSE(inMap(waiting));
    auto hinted = live(4, 2, 3.0);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_TRUE(inMap(hinted));
    EXPECT_TRUE(hinted->cullingProtected) << "a loop-hint keyframe is protected";
    *world.taskSlot1->done = true;

    // The stop frame clears mapping even when no job starts; then the default candidate maker
    // offers nothing.
    config.stopMappingFrameIndex = 5;
    auto stop = live(5, 0);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_FALSE(world.mappingEnabled);
    auto after = live(6, 2);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_FALSE(inMap(after));
    world.reset(false, false, false);
    EXPECT_TRUE(world.mappingEnabled) << "a reset turns mapping back on";

    // An unset pose is dropped; an empty candidate maker raises.
    auto unposed = live(7, 2);
    unposed->setPose(Pose3d());
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_FALSE(inMap(unposed));
    config.keyframeCandidateMaker = nullptr;
    live(8, 2);
    EXPECT_THROW(bv::slam::keyframeInsertionStage(config, world), std::bad_function_call);
}

TEST_F(KeyframeStage, KeypointBudget)
{
    const std::vector<int32_t> referenced = {7, 3, 7};
    for (int32_t budget : {-1, 0, 5}) {
        SCOPED_TRACE(budget);
        config.keypointBudget = budget;
        auto frame = makeFrame(1, 1.0, gridKeypoints(10, [](size_t i) { return 1.0 + double(i); }));
        auto slot = slotOf(frame, 1);
        const FeatureRef landmark{FrameId{0, 99}, FeatureRef::kFrameCamera, 0, 0};
        for (int32_t k : referenced)
            slot->matchesA.push_back(matchOf(frame->id, k, landmark));
        slot->matchesB.push_back(matchOf(frame->id, 9, landmark));
        const std::vector<bv::KeyPoint> before = frame->detectedKeypoints.keypoints;
        bv::slam::trimKeyframeKeypoints(config, world, *slot);
        const std::vector<bv::KeyPoint>& after = frame->detectedKeypoints.keypoints;
        if (budget <= 0) {
            ASSERT_EQ(after.size(), before.size());
            EXPECT_EQ(slot->matchesA[0].keypointIndex, 7);
            continue;
        }
        // The four referring matches keep theirs first (7 twice), then one unreferenced keypoint.
        const std::vector<size_t> order = {7, 3, 7, 9, 0};
        ASSERT_EQ(after.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(after[i].x, before[order[i]].x);
            EXPECT_EQ(frame->detectedKeypoints.depths[i], 1.0 + double(order[i]));
        }
        EXPECT_EQ(slot->matchesA[0].keypointIndex, 0);
        EXPECT_EQ(slot->matchesA[1].keypointIndex, 1);
        EXPECT_EQ(slot->matchesA[2].keypointIndex, 2);
        EXPECT_EQ(slot->matchesB[0].keypointIndex, 3);
    }
    auto frame = makeFrame(2, 1.0, gridKeypoints(4, [](size_t) { return 1.0; }));
    auto slot = slotOf(frame, 1);
    slot->matchesA.push_back(matchOf(frame->id, 4, FeatureRef{}));
    EXPECT_THROW(bv::slam::trimKeyframeKeypoints(config, world, *slot), std::out_of_range);

    // Camera records are compacted one by one with their own lists; the slot's lists become the
    // records' lists one after the other.
    config.keypointBudget = 2;
    auto rig = makeFrame(3, 1.0, {});
    for (int32_t camera = 0; camera < 2; ++camera) {
        Frame::ImageData record;
        for (int32_t k = 0; k < 6; ++k) {
            bv::KeyPoint keypoint;
            keypoint.x = float(10 * camera + k);
            record.detectedKeypoints.keypoints.push_back(keypoint);
        }
        FeatureMatch match = matchOf(rig->id, 5 - camera, FeatureRef{});
        match.cameraIndex = camera;
        record.matchListA.push_back(match);
        rig->cameras.push_back(record);
    }
    auto rigSlot = slotOf(rig, 1);
    rigSlot->matchesA.resize(7); // replaced by the records' lists
    bv::slam::trimKeyframeKeypoints(config, world, *rigSlot);
    for (int32_t camera = 0; camera < 2; ++camera) {
        const std::vector<bv::KeyPoint>& kept = rig->cameras[size_t(camera)].detectedKeypoints.keypoints;
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].x, float(10 * camera + 5 - camera)) << "the referenced keypoint first";
        EXPECT_EQ(kept[1].x, float(10 * camera)) << "then the first unreferenced one";
    }
    ASSERT_EQ(rigSlot->matchesA.size(), 2u);
    EXPECT_EQ(rigSlot->matchesA[0].cameraIndex, 0);
    EXPECT_EQ(rigSlot->matchesA[1].cameraIndex, 1);
    EXPECT_EQ(rigSlot->matchesA[1].keypointIndex, 0);
}

// With line landmarks on, a keyframe's insertion makes the World's line detector (once).
TEST_F(KeyframeStage, LinesMakeTheLineDetector)
{
    live(1, 1);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_FALSE(world.lineDetector) << "no lines, no detector";
    config.linesEnabled() = true;
    live(2, 1);
    bv::slam::keyframeInsertionStage(config, world);
    ASSERT_TRUE(world.lineDetector);
    const auto made = world.lineDetector;
    live(3, 1);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_EQ(world.lineDetector, made);
}

TEST_F(KeyframeStage, TaskLevelsAndHolds)
{
    struct Case {
        int32_t holdMode;
        int32_t cameraKind;
        int32_t triangulationLevel;
        bool held;
    };
    for (const Case& c : std::vector<Case>{{3, 1, 2, true}, {2, 3, 1, true}, {1, 1, 2, false}}) {
        World w{config};
        config.triangulationHoldMode() = c.holdMode;
        auto frame = makeFrame(1, 1.0, gridKeypoints(20, [](size_t) { return 2.0; }));
        frame->cameraKind = c.cameraKind;
        bv::slam::insertKeyframeAndQueueStages(config, w, slotOf(frame, 1));
        std::deque<bv::slam::Task> tasks = w.lowPriorityTasks.takeAll();
        ASSERT_EQ(tasks.size(), bv::slam::kKeyframeTaskCount);
        for (size_t i = 0; i < tasks.size(); ++i)
            EXPECT_EQ(tasks[i].level, i == 4 ? c.triangulationLevel : 2) << "task " << i + 1;
        EXPECT_EQ(w.frameReferenceCounts.count(frame->id), c.held ? 1u : 0u);
        // Task 14 releases the hold in modes 2 and 3 only.
        w.frameReferenceCounts[frame->id] = {0, 0, 1};
        tasks.back().run(config, &w);
        EXPECT_EQ(w.frameReferenceCounts.at(frame->id)[2], c.held ? 0 : 1);
    }
}

TEST_F(KeyframeStage, AnUninitialisedKeyframeWithLandmarksStartsTheMapOfADepthWorld)
{
    struct Case {
        int32_t worldMode;
        double depth; // of every keypoint; NaN gives no landmark
        int32_t status;
        int32_t expected;
    };
    const double none = std::nan("");
    for (const Case& c : std::vector<Case>{{0, 2.0, 0, 2},   // first keyframe of an RGB-D map
                                           {1, 2.0, 0, 0},   // a World without depth waits
                                           {0, none, 0, 0},  // no landmark, no map
                                           {0, 2.0, 3, 3}}) { // a lost frame stays lost
        SparseConfig cfg = config;
        cfg.worldMode = c.worldMode;
        World w{cfg};
        auto frame = makeFrame(1, 1.0, gridKeypoints(20, [&](size_t) { return c.depth; }));
        frame->trackingStatus = c.status;
        w.liveFrameSlot = slotOf(frame, 1);
        bv::slam::insertKeyframeAndQueueStages(cfg, w, w.liveFrameSlot);
        ASSERT_TRUE(w.map.findFrameShared(frame->id)) << c.worldMode << " " << c.depth;
        EXPECT_EQ(frame->pointFeatureCount > 0, !std::isnan(c.depth));
        EXPECT_EQ(frame->trackingStatus, c.expected) << c.worldMode << " " << c.depth;
    }
}

TEST(KeyframeStageLevel, TriangulationIsHeavyForAReferenceCameraThatIsNotMonocular)
{
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> records; // role, kind
        int32_t frameKind;
        bool heavy;
    };
    const std::vector<Case> cases = {
        {{}, 1, true},
        {{}, 3, false},
        {{{0, 3}, {1, 1}}, 1, false}, // only the reference role counts
        {{{1, 2}, {0, 2}}, 3, true},
        {{{2, 1}, {1, 1}}, 1, false}, // no reference record
    };
    for (const Case& c : cases) {
        auto frame = makeFrame(1, 1.0, {});
        frame->cameraKind = c.frameKind;
        for (const auto& record : c.records) {
            frame->cameras.emplace_back();
            frame->cameras.back().cameraRole = record.first;
            frame->cameras.back().cameraKind = record.second;
        }
        EXPECT_EQ(bv::slam::isHeavyTriangulationKeyframe(*frame), c.heavy)
            << c.records.size() << " records, frame kind " << c.frameKind;
    }
}

TEST_F(KeyframeStage, AsynchronousInsertionIsHandedBackAndQueuedResultsRunAtOnce)
{
    world.createTaskSlots(false);
    config.asyncKeyframeInsertion = true;
    auto frame = live(1, 1);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_FALSE(inMap(frame)) << "held in the slot until the World applies it";
    EXPECT_TRUE(world.taskSlot1->isBusy());
    world.taskSlot1->waitAndApply(config, &world);
    EXPECT_TRUE(inMap(frame));
    EXPECT_EQ(world.lowPriorityTasks.size(), bv::slam::kKeyframeTaskCount);
    EXPECT_FALSE(world.taskSlot1->isBusy());

    world.lowPriorityTasks.clear();
    config.asyncKeyframeInsertion = false;
    config.postResultsToWorldQueue() = true;
    auto posted = live(2, 1);
    bv::slam::keyframeInsertionStage(config, world);
    EXPECT_TRUE(inMap(posted));
    EXPECT_EQ(world.lowPriorityTasks.size(), 0u) << "the tasks ran with the insertion";
    EXPECT_EQ(world.frameReferenceCounts.at(posted->id)[2], 0) << "task 14 released the hold";
}

// The SLAM scene of the road: points on a grid 1.5 to 9 m deep, seen by a camera that moves
// along +x at 1 m/s, 30 frames a second.
struct RoadScene {
    struct Point {
        double x, y, z;
    };
    std::vector<Point> points;

    RoadScene()
    {
        for (int i = 0; i < 21; ++i)
            for (int j = 0; j < 11; ++j)
                points.push_back({-4.0 + 0.4 * i, -1.5 + 0.3 * j,
                                  1.5 + std::fmod(0.37 * double(i * 11 + j), 7.5)});
    }
    // The keypoints of the frame taken at x, with the index of the point each shows.
    std::vector<KeypointSample> view(double x, std::vector<size_t>& pointOf) const
    {
        std::vector<KeypointSample> out;
        pointOf.clear();
        for (size_t p = 0; p < points.size(); ++p) {
            const double u = kFocal * (points[p].x - x) / points[p].z + kWidth / 2.0;
            const double v = kFocal * points[p].y / points[p].z + kHeight / 2.0;
            if (u < 0 || u >= kWidth || v < 0 || v >= kHeight)
                continue;
            out.push_back({float(u), float(v), points[p].z});
            pointOf.push_back(p);
        }
        return out;
    }
};

TEST_F(KeyframeStage, RoadOfSixtyFramesWithAKeyframeEveryTenth)
{
    config.fastMotionRetirement() = true;
    // Every keyframe here sees the same points: keep them all (no redundancy culling).
    config.redundancyRatio = 2.0f;
    const RoadScene scene;
    std::map<size_t, FeatureRef> landmarkOf; // scene point -> its landmark
    size_t keyframes = 0;
    for (uint64_t k = 0; k < 60; ++k) {
        SCOPED_TRACE(k);
        const double t = double(k) / 30.0;
        bv::slam::advanceFrameSlots(config, world);
        std::vector<size_t> pointOf;
        auto frame = makeFrame(k, t, scene.view(t, pointOf), offsetPose(t, 0, 0));
        frame->linearVelocity = {k == 40 ? 1.0001 : 1.0, 0.0, 0.0};
        world.liveFrameSlot = slotOf(frame, k == 0 ? 3 : 1);
        size_t expectedNew = 0;
        for (size_t i = 0; i < pointOf.size(); ++i) {
            const auto found = landmarkOf.find(pointOf[i]);
            if (found != landmarkOf.end())
                world.liveFrameSlot->matchesA.push_back(matchOf(frame->id, int32_t(i), found->second));
            else if (k == 0 || scene.points[pointOf[i]].z <= config.newPointDepthLimit)
                ++expectedNew;
        }

        bv::slam::updateKeyframeDecision(config, world, k % 10 == 0, t);
        bv::slam::keyframeInsertionStage(config, world);
        if (k % 10 != 0) {
            EXPECT_FALSE(inMap(frame));
            EXPECT_EQ(world.lowPriorityTasks.size(), 0u);
            continue;
        }
        ++keyframes;
        ASSERT_TRUE(inMap(frame));
        EXPECT_EQ(taskNames(world), keyframeTaskTable());
        EXPECT_EQ(world.frameReferenceCounts.at(frame->id)[2], 1);
        bv::slam::runAllTasks(config, &world, world.lowPriorityTasks);
        EXPECT_EQ(world.lowPriorityTasks.size(), 0u);
        EXPECT_EQ(world.frameReferenceCounts.at(frame->id)[2], 0);

        // The first keyframe takes every free depth point; later ones those within 5.0 m.
        EXPECT_EQ(size_t(frame->pointFeatureCount), expectedNew);
        for (const bv::slam::PointFeature& point : frame->pointFeatures) {
            const size_t p = pointOf.at(size_t(point.ref.detection));
            EXPECT_EQ(landmarkOf.count(p), 0u) << "a matched point got a second landmark";
            landmarkOf[p] = point.ref;
        }
        EXPECT_EQ(world.recentKeyframes.size(), std::min<size_t>(keyframes, 3));
        EXPECT_EQ(world.recentKeyframes.front(), frame->id);
        std::vector<bv::slam::FramePair> edges;
        world.observationIndex.table(0).treeEdges(edges);
        EXPECT_EQ(edges.size(), keyframes - 1) << "the trees start at the second keyframe";
    }
    EXPECT_EQ(keyframes, 6u);
    const auto& chain = *world.imuChains.at(0);
    EXPECT_EQ(chain.firstFrameId(), (FrameId{0, 0})) << "the IMU chain starts at the first";
    EXPECT_EQ(chain.newestFrameId(), (FrameId{0, 50}));
    EXPECT_EQ(chain.intervals().size(), 5u);
    EXPECT_EQ(world.fastMotionKeyframes, (std::list<FrameId>{FrameId{0, 40}}))
        << "1.0 m/s is not fast motion, 1.0001 m/s is";
}

} // namespace keyframe_stage_test
