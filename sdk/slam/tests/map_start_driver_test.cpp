// The map start driver and the two-view start's bookkeeping: which mode does what with the first
// and later frames, the thresholds that request a new reference, the statistics window and the
// pool of candidate references.

#include "map_start_fixture.h"

#include "slam/backend/MapInitialisation.h"
#include "slam/backend/TwoViewInitialisation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace map_start_test {

using bv::KeyPoint;
using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::MapInitRecord;
using bv::slam::MapInitServices;
using bv::slam::World;
using bv::slam::initializeMap;
using bv::slam::isLoadedMapInitUsable;
using bv::slam::kMapInitCandidates;
using bv::slam::kMapInitLoadedRecord;
using bv::slam::kMapInitMatched;
using bv::slam::kMapInitPosedReference;
using bv::slam::kMapInitTracked;
using bv::slam::updateMapInitStatsWindow;

using bv::slam::kNaN;

// A frame with `keypoints` keypoints of random descriptors, at `time` seconds.
std::shared_ptr<Frame> plainFrame(uint64_t index, double time, size_t keypoints,
                                  const Pose3d& pose = Pose3d::identity())
{
    auto f = makeFrame(index, time, pose);
    std::mt19937 random(uint32_t(index + 1));
    addLoneKeypoints(*f, keypoints, random);
    return f;
}

void offer(const SparseConfig& config, World& world, std::shared_ptr<Frame> frame,
           const MapInitServices& services = {})
{
    world.liveFrameSlot = slotOf(std::move(frame));
    EXPECT_FALSE(initializeMap(config, world, services));
}

TEST(MapStartDriver, TheFirstFrameBecomesTheReferenceInEveryStartingMode)
{
    for (int32_t mode : {2, 3, 4, 5, 7, 8}) {
        SCOPED_TRACE(mode);
        const SparseConfig config = monocularConfig(mode);
        World world(config);
        auto first = plainFrame(0, 1.0, 10);
        offer(config, world, first);
        EXPECT_EQ(world.lastKeyframeId, first->frameId());
        EXPECT_EQ(world.map.findFrameShared(first->frameId()), first);
        EXPECT_TRUE(world.liveFrameSlot->takenAsKeyframe);
    }
}

TEST(MapStartDriver, ModesThatStartNothingLeaveTheWorldAlone)
{
    struct Case {
        int32_t worldMode;
        int32_t mapInitMode;
        bool firstFrameTaken;
    };
    const Case cases[] = {{0, 4, false}, {2, 4, false}, {1, 8, true}, {1, 100, true}, {1, -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.worldMode) + "/" + std::to_string(c.mapInitMode));
        SparseConfig config = monocularConfig(c.mapInitMode);
        config.worldMode = c.worldMode;
        World world(config);
        offer(config, world, plainFrame(0, 1.0, 200));
        EXPECT_EQ(world.lastKeyframeId.isValid(), c.firstFrameTaken);
        const size_t frames = world.map.frameCount();
        auto later = plainFrame(1, 2.0, 200);
        offer(config, world, later);
        EXPECT_EQ(world.map.frameCount(), frames);
        EXPECT_EQ(later->keyframeStatus, 0);
        EXPECT_EQ(world.mapInit.record.counts.failureCount, 0);
        EXPECT_FALSE(world.mapInit.resetRequested);
    }
}

TEST(MapStartDriver, PosedReferenceWaitsForTheBaselineThenNeedsKeypoints)
{
    struct Case {
        double baseline;
        bool reset;
    };
    // A reference of 49 keypoints: the start asks for a new one once the baseline is reached.
    for (const Case& c : {Case{0.064, false}, Case{0.066, true}}) {
        SCOPED_TRACE(c.baseline);
        const SparseConfig config = monocularConfig(kMapInitPosedReference);
        World world(config);
        offer(config, world, plainFrame(0, 1.0, 49));
        Pose3d moved = Pose3d::identity();
        moved.m[9] = c.baseline * 0.6;
        moved.m[11] = c.baseline * 0.8;
        auto live = plainFrame(1, 1.5, 200, moved);
        offer(config, world, live);
        EXPECT_EQ(world.mapInit.resetRequested, c.reset);
        EXPECT_EQ(live->keyframeStatus, 0);
    }
}

// With the baseline reached, the number of matches between the posed reference and the live
// frame decides: too few (below 32) ask for a new reference; enough become map points, and
// with at least minTrackedPoints of them seen by the live frame the reference becomes a
// keyframe candidate and the live frame a keyframe holding those observations.
TEST(MapStartDriver, PosedReferenceNeedsEnoughMatches)
{
    struct Case {
        size_t shared;
        bool reset;
    };
    for (const Case& c : {Case{20, true}, Case{80, false}}) {
        SCOPED_TRACE(c.shared);
        const SparseConfig config = monocularConfig(kMapInitPosedReference);
        World world(config);
        std::vector<Eigen::Vector3d> points = boxPoints(c.shared);
        for (Eigen::Vector3d& x : points)
            x.head<2>() *= 0.45;
        // Both poses are known: the live camera 0.3 m to the side of the reference.
        StartScene scene =
            makeScene(points, scenePose(Eigen::Matrix3d::Identity(), {-0.3, 0.0, 0.0}));
        ASSERT_EQ(scene.truth.size(), c.shared);
        std::mt19937 random(4);
        addLoneKeypoints(*scene.reference, 40, random); // 50 keypoints or more
        // Monocular views whose keypoints lie on the base level, as the epipolar search reads.
        for (Frame* f : {scene.reference.get(), scene.live.get()}) {
            f->cameraKind = 3;
            for (KeyPoint& k : f->detectedKeypoints.keypoints)
                k.levelScale = 1.0f;
        }
        offer(config, world, scene.reference);
        offer(config, world, scene.live);
        EXPECT_EQ(world.mapInit.resetRequested, c.reset);
        const bool started = !c.reset;
        EXPECT_EQ(scene.reference->keyframeStatus, started ? 1 : 0);
        EXPECT_EQ(scene.live->keyframeStatus, started ? 2 : 0);
        EXPECT_EQ(world.mapInit.frameId == scene.live->frameId(), started);
        const std::vector<FeatureMatch>& held = world.liveFrameSlot->matchesA;
        if (started) {
            EXPECT_GE(held.size(), size_t(config.minTrackedPoints));
            EXPECT_EQ(held.size(), world.recentPointFeatures.size());
            for (const FeatureMatch& m : held) {
                EXPECT_EQ(m.frameId, scene.live->frameId());
                EXPECT_NE(scene.reference->pointFeature(m.feature), nullptr);
            }
        } else {
            EXPECT_TRUE(held.empty());
        }
    }
}

TEST(MapStartDriver, TrackedStartNeedsMoreThanAHundredReferenceKeypoints)
{
    struct Case {
        size_t keypoints;
        bool tracking;
    };
    for (const Case& c : {Case{100, false}, Case{101, true}}) {
        SCOPED_TRACE(c.keypoints);
        const SparseConfig config = monocularConfig(kMapInitTracked);
        World world(config);
        offer(config, world, plainFrame(0, 1.0, c.keypoints));
        offer(config, world, plainFrame(1, 1.5, 300));
        EXPECT_EQ(world.mapInit.trackedKeypoints.size(), c.tracking ? c.keypoints : size_t(0));
        // The buffer's first frame gives no correspondences (one failure); a refused reference
        // counts twice (refused, and no correspondences).
        EXPECT_EQ(world.mapInit.record.counts.failureCount, c.tracking ? 1 : 3);
        EXPECT_FALSE(world.mapInit.resetRequested);
    }
}

TEST(MapStartDriver, MatchedStartNeedsTheConfiguredCorrespondences)
{
    struct Case {
        size_t shared;
        bool reset;
    };
    for (const Case& c : {Case{99, true}, Case{100, false}}) {
        SCOPED_TRACE(c.shared);
        const SparseConfig config = monocularConfig(kMapInitMatched);
        World world(config);
        // The live view only turns: the motion estimation runs, finds no parallax and only
        // counts that. The points are kept near the optical axis so that both views see all.
        std::vector<Eigen::Vector3d> points = boxPoints(c.shared);
        for (Eigen::Vector3d& x : points)
            x.head<2>() *= 0.45;
        StartScene scene = makeScene(points, scenePose(turn(1.0, {0, 1, 0}), Eigen::Vector3d::Zero()));
        ASSERT_EQ(scene.truth.size(), c.shared);
        std::mt19937 random(3);
        addLoneKeypoints(*scene.reference, 20, random);
        addLoneKeypoints(*scene.live, 20, random);
        offer(config, world, scene.reference);
        offer(config, world, scene.live);
        EXPECT_EQ(world.mapInit.correspondences.size(), c.shared);
        EXPECT_EQ(world.mapInit.resetRequested, c.reset);
        // Only an attempt with enough correspondences reaches the motion estimation.
        EXPECT_EQ(world.mapInit.record.counts.secondCount > 0, !c.reset);
    }
}

TEST(MapStartDriver, StatisticsWindowOutcome)
{
    struct Case {
        int32_t failures;
        int32_t seconds;
        double elapsed;
        int32_t outcome;
    };
    const Case cases[] = {{3, 5, 2.5, 2}, {5, 3, 2.5, 1}, {4, 4, 2.5, 2}, {5, 3, 2.0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + "/" + std::to_string(c.seconds));
        MapInitRecord record;
        updateMapInitStatsWindow(record, 10.0, 2.0);
        EXPECT_EQ(record.windowStart, 10.0);
        record.counts = {c.failures, c.seconds};
        updateMapInitStatsWindow(record, 10.0 + c.elapsed, 2.0);
        EXPECT_EQ(record.windowOutcome, c.outcome);
        const bool closed = c.outcome != 0;
        EXPECT_EQ(record.windowStart, closed ? 10.0 + c.elapsed : 10.0);
        EXPECT_EQ(record.counts.failureCount, closed ? 0 : c.failures);
    }
}

TEST(MapStartDriver, CandidatePoolGrowsWithSpacedFramesAndRetiresTheOldest)
{
    const SparseConfig config = monocularConfig(kMapInitCandidates);
    World world(config);
    std::vector<FrameId> retired;
    MapInitServices services;
    services.retireFrame = [&retired](const SparseConfig& c, World& w, const FrameId& id) {
        retired.push_back(id);
        retireMapInitFrame(c, w, id);
    };
    // Frames without keypoints: every two-view attempt against a candidate fails.
    offer(config, world, plainFrame(0, 0.0, 0), services); // the first reference
    offer(config, world, plainFrame(1, 0.1, 0), services); // the first candidate
    ASSERT_EQ(world.mapInit.candidates.size(), 1u);
    offer(config, world, plainFrame(2, 0.3, 0), services); // exactly 0.2 s later: not added
    EXPECT_EQ(world.mapInit.candidates.size(), 1u);
    for (uint64_t i = 3; i < 3 + 28; ++i)
        offer(config, world, plainFrame(i, 0.1 + 0.25 * double(i - 2), 0), services);
    EXPECT_EQ(world.mapInit.candidates.size(), 29u);
    EXPECT_TRUE(retired.empty());
    offer(config, world, plainFrame(40, 20.0, 0), services); // the 30th pushes the first out
    EXPECT_EQ(world.mapInit.candidates.size(), 29u);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0], (FrameId{kSession, 1}));
    EXPECT_FALSE(world.map.findFrameShared(retired[0]));
    EXPECT_EQ(world.mapInit.candidates.front()->frame->frameId(), (FrameId{kSession, 3}));
}

TEST(MapStartDriver, CandidatePoolEmptiesOnceACandidateStartsTheMap)
{
    const SparseConfig config = monocularConfig(kMapInitCandidates);
    World world(config);
    const StartScene scene = makeScene(boxPoints(400), scenePose(turn(3.0, {0.0, 1.0, 0.0}),
                                                           Eigen::Vector3d(-0.5, 0.0, 0.1)));
    offer(config, world, plainFrame(7, 0.0, 0)); // the first reference
    offer(config, world, scene.reference);      // a candidate
    ASSERT_EQ(world.mapInit.candidates.size(), 1u);
    offer(config, world, scene.live);
    EXPECT_EQ(scene.live->keyframeStatus, 1);
    EXPECT_TRUE(world.mapInit.candidates.empty());
    EXPECT_EQ(world.mapInit.frameId, scene.live->frameId());
}

TEST(MapStartDriver, LoadedRecordStartsFromKnownPosesOnlyWhenUsable)
{
    struct Case {
        const char* name;
        double ref;
        double live;
        bool nanPose;
        bool usable;
    };
    const Case cases[] = {{"usable", 1.0, 2.0, false, true},
                          {"equal times", 1.0, 1.0, false, false},
                          {"NaN time", kNaN, 2.0, false, false},
                          {"NaN pose", 1.0, 2.0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SparseConfig config = monocularConfig(kMapInitLoadedRecord);
        World world(config);
        world.mapInit.loadedFrames.refFrameTimestamp = c.ref;
        world.mapInit.loadedFrames.liveFrameTimestamp = c.live;
        if (c.nanPose)
            world.mapInit.loadedFrames.liveWorldFromColor.m[4] = kNaN;
        EXPECT_EQ(isLoadedMapInitUsable(world.mapInit.loadedFrames), c.usable);
        int knownPoseCalls = 0;
        MapInitServices services;
        services.knownPoseStart = [&knownPoseCalls](const SparseConfig&, World&) {
            ++knownPoseCalls;
            return true;
        };
        world.liveFrameSlot = slotOf(plainFrame(0, 1.0, 10));
        EXPECT_EQ(initializeMap(config, world, services), c.usable);
        EXPECT_EQ(knownPoseCalls, c.usable ? 1 : 0);
        // Otherwise the frame is taken as the reference of a matched start.
        EXPECT_EQ(world.lastKeyframeId.isValid(), !c.usable);
    }
}

} // namespace map_start_test
