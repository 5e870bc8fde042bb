// The keyframe's triangulation task and the refresh of the live matches from the keyframe, the
// point landmark of a frame keypoint and the cross-linking of matched keypoints.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeFollowUp.h"
#include "slam/backend/NewPointTriangulation.h"
#include "slam/backend/TriangulationInsertion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace keyframe_follow_up_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using keyframe_road_fixture::gridKeypoints;
using keyframe_road_fixture::kFocal;
using keyframe_road_fixture::makeFrame;
using keyframe_road_fixture::matchOf;
using keyframe_road_fixture::offsetPose;
using keyframe_road_fixture::slotOf;
using bv::SparseConfig;
using bv::slam::World;

// Runs the follow-up work on a keyframe against a real World: the triangulation task, the refresh
// of the live slot's matches, the landmark of a single keypoint and the links between two
// keyframes' matched keypoints. The fixture puts its frames straight into the map, so they carry
// no landmarks or observations until a test adds them. The tests then call the follow-up functions
// with the shared config and World and read the outcome from the frame, the live slot, the metrics
// or an output list.
class KeyframeFollowUp : public ::testing::Test
{
protected:
    // Gives eight keypoints, indices 0 to 7, each with a measured depth of 2 m, and a pose away
    // from the origin, so a result that depends on depth or pose differs visibly from one that
    // does not.
    std::shared_ptr<Frame> keyframe(uint64_t index)
    {
        auto frame = makeFrame(index, 0.1 * double(index),
                               gridKeypoints(8, [](size_t) { return 2.0; }),
                               offsetPose(double(index), 0.5, -1.0));
        world.map.insert(frame);
        return frame;
    }
    // The landmark belongs to frame 77, which is not put in the map, and its detection equals the
    // keypoint index, so a test can recognise an observation by keypointIndex alone.
    FeatureMatch observation(const FrameId& frame, int32_t keypoint, int32_t rejected,
                             int32_t origin)
    {
        FeatureMatch match = matchOf(frame, keypoint,
                                     FeatureRef{FrameId{0, 77}, FeatureRef::kFrameCamera, keypoint,
                                                keypoint});
        match.outlier = rejected;
        match.matchTag = origin;
        return match;
    }

    // Must stay above the World: members are built in declaration order and the World is
    // constructed from this config.
    SparseConfig config;
    World world{config};
};

TEST_F(KeyframeFollowUp, TriangulationTaskWaitsForLoopClosureAndItsSwitches)
{
    world.createTaskSlots(false);
    config.enabledFlags = {bv::slam::kTriangulationTimeMetric};
    keyframe(1);
    const FrameId id = keyframe(2)->id;
    // Counts the samples of the time metric, which stand for completed runs. The series is read
    // only if it exists, so a task that has not run yet counts as 0.
    const auto runs = [&] {
        return world.metrics.hasDoubleSeries(bv::slam::kTriangulationTimeMetric)
                   ? world.metrics.doubleSeries(bv::slam::kTriangulationTimeMetric).size()
                   : size_t(0);
    };
    bv::slam::triangulateKeyframePoints(config, world, id);
    EXPECT_EQ(runs(), 0u) << "both triangulation switches are off";
    config.triangulatePoints = true;
    // One switch is on now, so only the loop-closure state can hold the task back.
    for (uint32_t state : {1u, 2u, 7u}) {
        world.loopClosureState.state = state;
        bv::slam::triangulateKeyframePoints(config, world, id);
        EXPECT_EQ(runs(), 0u) << "loop-closure state " << state;
    }
    // Back to 0, so that the unknown keyframe is the only reason left for the next call to do
    // nothing.
    world.loopClosureState.state = 0;
    bv::slam::triangulateKeyframePoints(config, world, FrameId{0, 9});
    EXPECT_EQ(runs(), 0u) << "a keyframe not in the map";
    bv::slam::triangulateKeyframePoints(config, world, id);
    EXPECT_EQ(runs(), 1u);
}

TEST_F(KeyframeFollowUp, RefreshTakesTheKeyframesTrackedObservations)
{
    config.linesEnabled() = true;
    auto frame = keyframe(3);
    // The refresh acts only when the keyframe it is given is the live frame, so the slot holds
    // that same frame.
    world.liveFrameSlot = slotOf(frame, 1);
    struct Entry {
        int32_t rejected, origin;
        bool kept, keptWithAllOrigins;
    };
    // A rejected observation is dropped whatever its origin. Origins 0 and 3 are kept in both
    // modes, origins 1 and 2 only when all origins are kept.
    const std::vector<Entry> entries = {{0, 0, true, true},  {1, 0, false, false},
                                        {0, 1, false, true}, {0, 2, false, true},
                                        {1, 2, false, false}, {0, 3, true, true}};
    for (size_t i = 0; i < entries.size(); ++i) {
        const FeatureMatch o =
            observation(frame->id, int32_t(i), entries[i].rejected, entries[i].origin);
        // The same observation goes into the point and the line index, so one expected set serves
        // for both match lists.
        world.observationIndex.addPointObservation(o);
        world.observationIndex.addLineObservation(o);
    }
    const auto keptKeypoints = [](const std::vector<FeatureMatch>& list) {
        // A multiset, so an observation taken twice would fail the comparison.
        std::multiset<int32_t> out;
        for (const FeatureMatch& m : list)
            out.insert(m.keypointIndex);
        return out;
    };
    for (bool allOrigins : {false, true}) {
        config.refreshKeepsAllOrigins = allOrigins;
        // Keypoint 7 is not among the entries 0 to 5; if it is still there afterwards, the old
        // list was extended instead of replaced.
        world.liveFrameSlot->matchesA = {observation(frame->id, 7, 0, 0)};
        world.liveFrameSlot->matchesC = {observation(frame->id, 7, 0, 0)};
        bv::slam::updatePointObservations(config, world, frame->id);
        std::multiset<int32_t> expected;
        // Gives {0, 5} in the first pass and {0, 2, 3, 5} in the second.
        for (size_t i = 0; i < entries.size(); ++i)
            if (allOrigins ? entries[i].keptWithAllOrigins : entries[i].kept)
                expected.insert(int32_t(i));
        EXPECT_EQ(keptKeypoints(world.liveFrameSlot->matchesA), expected);
        EXPECT_EQ(keptKeypoints(world.liveFrameSlot->matchesC), expected);
    }
    // Another keyframe than the live frame changes nothing.
    const std::vector<FeatureMatch> before = world.liveFrameSlot->matchesA;
    bv::slam::updatePointObservations(config, world, FrameId{0, 4});
    EXPECT_EQ(world.liveFrameSlot->matchesA.size(), before.size());
}

TEST_F(KeyframeFollowUp, PointLandmarkOfAKeypointIsMadeOnceAtUnitDepth)
{
    auto frame = keyframe(1);
    const FeatureRef ref = bv::slam::pointLandmarkForKeypoint(world, frame, 3);
    const bv::slam::PointFeature* point = frame->pointFeature(ref);
    ASSERT_NE(point, nullptr);
    const bv::KeyPoint& k = frame->detectedKeypoints.keypoints[3];
    // At unit depth the pinhole model leaves just the pixel offset from the image centre over the
    // focal length. The keypoint's measured 2 m must not enter, nor the keyframe's pose, because
    // the position is in body coordinates.
    const double x = (k.x - keyframe_road_fixture::kWidth / 2.0) / kFocal;
    const double y = (k.y - keyframe_road_fixture::kHeight / 2.0) / kFocal;
    EXPECT_NEAR(point->position()[0], x, 1e-6) << "body coordinates of the unit-depth point";
    EXPECT_NEAR(point->position()[1], y, 1e-6);
    EXPECT_NEAR(point->position()[2], 1.0, 1e-12);
    EXPECT_NEAR(point->valueB, std::sqrt(x * x + y * y + 1.0), 1e-6) << "level 0: scale 1";
    // For a keypoint on the optical axis valueB would be 1.0 and valueA about 0.694.
    EXPECT_NEAR(point->valueA, point->valueB / 1.44, 1e-9) << "over the last level's scale";
    EXPECT_TRUE(world.observationIndex.pointGraph->hasObservation(frame->id, ref));

    EXPECT_EQ(bv::slam::pointLandmarkForKeypoint(world, frame, 3), ref) << "found, not made again";
    EXPECT_EQ(frame->pointFeatureCount, 1);
    // The keypoints end at index 7, so 8 is the first one outside.
    EXPECT_THROW(bv::slam::pointLandmarkForKeypoint(world, frame, 8), std::out_of_range);
}

TEST_F(KeyframeFollowUp, CrossLinkingAlternatesBetweenTheFrames)
{
    auto a = keyframe(1);
    auto b = keyframe(2);
    // In each pair the first index is a keypoint of a, the second one of b.
    bv::slam::KeyframeKeypointMatches matches{a->id, b->id, {{0, 5}, {1, 6}, {2, 7}}};
    std::vector<FeatureMatch> out;
    bv::slam::crossLinkMatchedKeypoints(config, world, matches, out);
    ASSERT_EQ(out.size(), 6u);
    // Each pair gives two neighbouring entries, a's first. For i = 1, out[2] is a's keypoint 1
    // observing b's landmark of detection 6, and out[3] is b's keypoint 6 observing a's landmark
    // of detection 1.
    for (size_t i = 0; i < 3; ++i) {
        const FeatureMatch& ofA = out[2 * i];
        const FeatureMatch& ofB = out[2 * i + 1];
        EXPECT_EQ(ofA.frameId, a->id);
        EXPECT_EQ(ofA.keypointIndex, int32_t(i));
        EXPECT_EQ(ofA.feature.frame, b->id) << "a's keypoint observes b's landmark";
        EXPECT_EQ(ofA.feature.detection, int32_t(5 + i));
        EXPECT_EQ(ofB.frameId, b->id);
        EXPECT_EQ(ofB.keypointIndex, int32_t(5 + i));
        EXPECT_EQ(ofB.feature.frame, a->id);
        EXPECT_EQ(ofB.feature.detection, int32_t(i));
        EXPECT_EQ(ofA.cameraIndex, FeatureRef::kFrameCamera);
    }
    out.clear();
    matches.pairs.clear();
    bv::slam::crossLinkMatchedKeypoints(config, world, matches, out);
    // The pair list is filled again, so the second keyframe, absent from the map, is the only
    // cause of an empty result.
    matches = {a->id, FrameId{0, 9}, {{0, 1}}};
    bv::slam::crossLinkMatchedKeypoints(config, world, matches, out);
    EXPECT_TRUE(out.empty());
}

} // namespace keyframe_follow_up_test
