// The keyframe decision and the rotation of the live slot: the qualification test as a table over
// tracking method, landmark mode and match counts, the state machine's transitions, and the
// previous slot's self-observations with the drop of matches whose keyframe left the map.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeDecision.h"
#include "slam/frontend/PerFrameTasks.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace keyframe_decision_test {

using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;
using keyframe_road_fixture::gridKeypoints;
using keyframe_road_fixture::makeFrame;
using keyframe_road_fixture::matchOf;
using keyframe_road_fixture::slotOf;
using bv::SparseConfig;
using bv::slam::World;

// gtest constructs a new fixture for each test, but within one test every row of a table shares
// the same world, so whatever a row changes must be set again or cleared by the next one.
class KeyframeDecision : public ::testing::Test
{
protected:
    // A live frame tracked by `method` with `points` point and `lines` line matches.
    void live(int32_t method, size_t points, size_t lines, int32_t state = 0, int32_t kind = 1)
    {
        // A new frame per call keeps the status written by an earlier case from leaking into this
        // one. The resized lists hold default-constructed matches, so cases differ in counts, not
        // in content.
        auto frame = makeFrame(50, 5.0, {});
        frame->keyframeStatus = state;
        frame->cameraKind = kind;
        world.liveFrameSlot = slotOf(frame, method);
        world.liveFrameSlot->matchesA.resize(points);
        world.liveFrameSlot->matchesC.resize(lines);
    }
    int32_t state() const { return world.liveFrameSlot->frame->keyframeStatus; }

    // Must stay declared before world: members are initialised in declaration order, and world's
    // initialiser reads config.
    SparseConfig config;
    World world{config};
};

TEST_F(KeyframeDecision, QualificationTable)
{
    struct Case {
        int32_t method, mode;
        size_t points, lines;
        int32_t state, kind;
        bool qualifies;
    };
    // With the default config the rows sit on both sides of each limit: 15 points fail and 16 pass
    // in mode 3, 4 lines fail and 5 pass in mode 2. An abundance of the other kind does not help:
    // 100 lines beside 15 points, or 100 points beside 4 lines, still fail.
    const std::vector<Case> cases = {
        {1, 3, 15, 100, 0, 1, false}, // mode 3: lines are ignored
        {1, 3, 16, 0, 0, 1, true},
        {1, 2, 0, 5, 0, 1, true},     // mode 2: points play no part
        {1, 2, 100, 4, 0, 1, false},
        {1, 1, 15, 100, 0, 1, false},
        {2, 1, 100, 100, 1, 1, false}, // direct tracking never qualifies
        {3, 1, 0, 0, 0, 1, true},      // reference tracking, state 0: camera kind 1
        {3, 1, 0, 0, 0, 2, false},
        {3, 1, 0, 0, 1, 2, true},      // requested
        {3, 2, 100, 0, 2, 1, false},   // states 2 and 3 by points only
        {3, 3, 16, 0, 3, 1, true},
        {7, 1, 100, 100, 1, 1, false},
    };
    for (const Case& c : cases) {
        world.trackedFeatureKinds = c.mode;
        live(c.method, c.points, c.lines, c.state, c.kind);
        EXPECT_EQ(bv::slam::needNewKeyframe(config, world), c.qualifies)
            << "method " << c.method << " mode " << c.mode << " points " << c.points << " lines "
            << c.lines << " state " << c.state << " kind " << c.kind;
    }
    // Having no live slot counts as not qualifying.
    world.liveFrameSlot.reset();
    EXPECT_FALSE(bv::slam::needNewKeyframe(config, world));
}

TEST_F(KeyframeDecision, StateMachine)
{
    // In this mode the point count settles it for method 1: 16 points without a single line
    // qualify, so every case can leave the line list empty.
    world.trackedFeatureKinds = 1;
    struct Case {
        int32_t from;
        bool request, qualifies, frontEndPose, inMap;
        int32_t to;
    };
    // State 0 moves to 1 when a request meets a qualifying frame. State 1 is left at once, to 2 if
    // the frame qualifies, otherwise to 0 even under a request. In state 2 a frame that no longer
    // qualifies goes to 3, unless it is in the map without a front-end pose. State 3 returns to 2
    // when the frame qualifies, and 5 is left alone.
    const std::vector<Case> cases = {
        {0, true, true, false, false, 1},   {0, false, true, false, false, 0},
        {1, false, true, false, false, 2},  {1, true, false, false, false, 0},
        {2, false, true, false, false, 2},  {2, false, false, true, true, 3},
        {2, false, false, false, false, 3}, {2, false, false, false, true, 2},
        {3, false, true, false, false, 2},  {3, false, false, false, false, 3},
        {5, true, true, false, false, 5},
    };
    for (const Case& c : cases) {
        live(1, c.qualifies ? 16 : 15, 0, c.from);
        world.liveFrameSlot->frame->frontEndPoseSet = c.frontEndPose;
        // All cases build their frame from the same arguments, so an entry left by an earlier case
        // could pass for the current frame and turn the expected 3 into 2.
        world.map.clear();
        if (c.inMap)
            world.map.insert(world.liveFrameSlot->frame);
        bv::slam::updateKeyframeDecision(config, world, c.request, 0.0);
        EXPECT_EQ(state(), c.to) << "from " << c.from << " request " << c.request << " qualifies "
                                 << c.qualifies << " in map " << c.inMap;
    }
}

// The per-frame stage runs the state machine without a request: a qualifying frame in state 0
// stays there, one in state 1 qualifies.
TEST_F(KeyframeDecision, TheStageAdvancesWithoutARequest)
{
    world.trackedFeatureKinds = 1;
    // Both frames have 16 points, which leaves the starting state as the only difference between
    // the two outcomes.
    live(1, 16, 0, 0);
    bv::slam::updateKeyframeDecisionStage(config, &world);
    EXPECT_EQ(state(), 0);
    live(1, 16, 0, 1);
    bv::slam::updateKeyframeDecisionStage(config, &world);
    EXPECT_EQ(state(), 2);
}

TEST_F(KeyframeDecision, RotationMakesSelfObservationsAndDropsRemovedKeyframes)
{
    config.trackLines = true;
    auto keyframe = makeFrame(1, 0.1, gridKeypoints(4, [](size_t) { return 1.0; }));
    world.map.insert(keyframe);
    const FeatureRef kept = keyframe->addPointFeature(FeatureRef::kFrameCamera, 0, 0, {0, 0, 1},
                                                      {}, {0, 0, 1}, 0.1, 10);
    // Never inserted into the map, which is how it plays the removed keyframe. The local pointer
    // keeps the frame alive while its feature is referenced.
    auto gone = makeFrame(2, 0.2, gridKeypoints(4, [](size_t) { return 1.0; }));
    const FeatureRef lost = gone->addPointFeature(FeatureRef::kFrameCamera, 1, 0, {0, 0, 1}, {},
                                                  {0, 0, 1}, 0.1, 10);
    // A valid newest keyframe other than the live frame is the precondition for self-observations;
    // the loop at the end covers the two situations that lack it.
    world.lastKeyframeId = keyframe->id;
    world.recentKeyframes = {keyframe->id};

    auto frame = makeFrame(9, 0.9, gridKeypoints(4, [](size_t i) { return i == 2 ? 1.5 : NAN; }));
    const FeatureRef own = frame->addPointFeature(FeatureRef::kFrameCamera, 2, 0, {0, 0, 1}, {},
                                                  {0, 0, 1}, 0.1, 10);
    frame->addLineFeature(FeatureRef::kFrameCamera, 0, 0, {0, 0, 1}, {1, 0, 1}, nullptr);
    frame->lineSegments.resize(1);
    frame->lineSegmentDepths.resize(1);
    world.liveFrameSlot = slotOf(frame, 1);
    world.liveFrameSlot->matchesA = {matchOf(frame->id, 0, kept), matchOf(frame->id, 1, lost)};
    // Filled beforehand so that finding them empty later proves the rotation cleared them.
    world.liveFrameSlot->matchesB.resize(3);
    world.liveFrameSlot->matchesD.resize(2);

    config.keepMatchesOfRemovedKeyframes = false;
    bv::slam::advanceFrameSlots(config, world);
    ASSERT_FALSE(world.liveFrameSlot);
    // Valid only until the next rotation puts another slot in its place.
    const LiveFrameSlot& previous = *world.previousFrameSlot;
    EXPECT_EQ(previous.frame, frame);
    EXPECT_TRUE(previous.matchesB.empty());
    EXPECT_TRUE(previous.matchesD.empty());
    // Two matches go in, the one to the removed keyframe is dropped, and the frame's own point is
    // appended: 2 - 1 + 1 = 2.
    ASSERT_EQ(previous.matchesA.size(), 2u) << "the kept match, then the frame's own point";
    EXPECT_EQ(previous.matchesA[0].feature, kept);
    EXPECT_EQ(previous.matchesA[1].feature, own);
    EXPECT_EQ(previous.matchesA[1].frameId, frame->id);
    EXPECT_EQ(previous.matchesA[1].keypointIndex, 2);
    EXPECT_EQ(previous.matchesA[1].provisional, 1);
    EXPECT_EQ(previous.matchesA[1].depthState, frame->pointDepthState(2));
    // The live slot had no matches in this list, so the single entry comes from the frame's own
    // line.
    ASSERT_EQ(previous.matchesC.size(), 1u);

    // The newest keyframe itself, or no keyframe yet: only the second lists are emptied.
    for (bool newest : {true, false}) {
        // This keyframe owns a point, so an empty first list shows that no self-observation was
        // made of it.
        world.liveFrameSlot = slotOf(keyframe, 1);
        world.liveFrameSlot->matchesB.resize(1);
        world.lastKeyframeId = newest ? keyframe->id : FrameId();
        bv::slam::advanceFrameSlots(config, world);
        EXPECT_TRUE(world.previousFrameSlot->matchesA.empty());
        EXPECT_TRUE(world.previousFrameSlot->matchesB.empty());
    }
    // Without a live slot nothing changes.
    const auto before = world.previousFrameSlot;
    // The copied pointer keeps the old slot alive, so equality below means the very same object
    // and not a new one at a reused address.
    bv::slam::advanceFrameSlots(config, world);
    EXPECT_EQ(world.previousFrameSlot, before);
}

} // namespace keyframe_decision_test
