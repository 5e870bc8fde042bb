// The pose component of the local bundle adjustment: which frames a run frees and fixes in each
// request mode, the blocks it adds to a problem, and the frames it pins.

#include "local_ba_fixture.h"

#include "slam/window/LocalBaPoseComponent.h"

#include "slam/geometry/PoseConversions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using bv::SparseConfig;
using localba::frameId;
using localba::WindowWorld;
using bv::slam::FrameId;
using bv::slam::LocalBaBlockVisitor;
using bv::slam::LocalBaPoseComponent;
using bv::slam::LocalBaPoseNode;
using bv::slam::LocalBaRequest;
using bv::slam::LocalBaRoundStats;
using bv::slam::World;
using bv::slam::kDisconnectedWindowCounter;
using bv::slam::kDroppedPoseGraphFrameCounter;
using bv::slam::kLocalBaFollowUp;
using bv::slam::kLocalBaGlobal;
using bv::slam::kLocalBaLocalWindow;
using bv::slam::kLocalBaPoseGraph;
using bv::slam::kLocalBaRigidPoses;
using bv::slam::kLocalBaSimilarityPoses;

// Runs the pose component against a small synthetic world: a test fills a request, lets
// gatherFromWorld choose the nodes, then reads the counts, nodes, ceres problem or pin counts.
// GoogleTest builds the fixture anew for each test, so edits to config and world stay inside one
// test. Tests that loop over cases reset the component themselves.
class PoseComponentTest : public ::testing::Test
{
protected:
    SparseConfig config;
    WindowWorld window{6};
    World& world = window.world;
    LocalBaPoseComponent pose;

    // gatherFromWorld writes freeCount and fixedCount back into the request, so a new one is made
    // for each run instead of reusing the last.
    LocalBaRequest request(int32_t mode, const FrameId& reference = FrameId())
    {
        LocalBaRequest r;
        r.requestMode = mode;
        r.reference = reference;
        return r;
    }

    std::vector<FrameId> idsWithFree(int32_t free) const
    {
        std::vector<FrameId> ids;
        for (const auto& entry : pose.nodes())
            if (entry.second.free == free)
                ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(PoseComponentTest, GlobalRunFreesEveryChainFrameAndFixesTheChainEnd)
{
    LocalBaRequest r = request(kLocalBaGlobal);
    ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
    // Intervals end at frames 1..5; the chains' smallest last frame (1, 5) is also fixed, but an
    // id in both lists keeps its free node.
    EXPECT_EQ(r.freeCount, 5);
    // The counts are of list entries, not of nodes: (1, 5) is in both lists, so 5 + 1 entries
    // stand for five nodes. Frame (1, 0) ends no interval and gets no node.
    EXPECT_EQ(r.fixedCount, 1);
    EXPECT_EQ(idsWithFree(1), (std::vector<FrameId>{frameId(1, 1), frameId(1, 2), frameId(1, 3),
                                                    frameId(1, 4), frameId(1, 5)}));
    EXPECT_TRUE(idsWithFree(0).empty());
    EXPECT_EQ(pose.anchor(), frameId(1, 5));
}

TEST_F(PoseComponentTest, AllFixedRunHasNoFreeFrameAndOnlyConstantBlocks)
{
    LocalBaRequest r = request(kLocalBaGlobal);
    r.allFixed = 1;
    ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
    EXPECT_EQ(r.freeCount, 0);
    // All five chain frames move to the fixed list, where the chain end is entered once more: 5 +
    // 1 = 6 entries, yet only five parameter blocks below.
    EXPECT_EQ(r.fixedCount, 6);
    EXPECT_TRUE(idsWithFree(1).empty());
    ceres::Problem::Options options;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP; // the component keeps its own
    // The problem stores pointers into the nodes' own arrays, so the component has to keep its
    // nodes in place for as long as the problem lives.
    ceres::Problem problem(options);
    pose.addToProblem(0, {}, problem);
    EXPECT_EQ(problem.NumParameterBlocks(), 5);
    for (auto& entry : pose.nodes()) {
        // ceres aborts when asked about a block it does not hold, so this line also shows that
        // every node's block was added.
        EXPECT_TRUE(problem.IsParameterBlockConstant(entry.second.se3));
        EXPECT_EQ(entry.second.variableInProblem, 0);
    }
    int visited = 0;
    pose.visitParameterBlocks({}, LocalBaBlockVisitor{[&visited](double*) { ++visited; }});
    EXPECT_EQ(visited, 0);
}

TEST_F(PoseComponentTest, DisconnectedGlobalWindowFailsAndIsCountedUnlessAllowed)
{
    // Neighbours are linked once, so this single cut splits the window into frames up to (1, 2)
    // and frames from (1, 3) on.
    world.observationIndex.table(0).removeEdge(frameId(1, 2), frameId(1, 3));
    LocalBaRequest r = request(kLocalBaGlobal);
    EXPECT_FALSE(pose.gatherFromWorld({}, r, config, world));
    EXPECT_EQ(world.metrics.integerValue(kDisconnectedWindowCounter), 1u);

    config.allowDisconnectedWindow = true;
    r = request(kLocalBaGlobal);
    EXPECT_TRUE(pose.gatherFromWorld({}, r, config, world));
    EXPECT_EQ(world.metrics.integerValue(kDisconnectedWindowCounter), 1u);
}

TEST_F(PoseComponentTest, FollowUpRunFreesTheFramesAfterItsReference)
{
    LocalBaRequest r = request(kLocalBaFollowUp, frameId(1, 3));
    ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
    EXPECT_EQ(idsWithFree(1), (std::vector<FrameId>{frameId(1, 4), frameId(1, 5)}));
    EXPECT_EQ(idsWithFree(0), (std::vector<FrameId>{frameId(1, 3)}));

    std::vector<FrameId> free;
    // Called without a namespace: argument-dependent lookup finds it through World and FrameId.
    // Its order is checked here because idsWithFree sorts and would hide it.
    buildRecentChainWindow(world, frameId(1, 3), free);
    EXPECT_EQ(free, (std::vector<FrameId>{frameId(1, 5), frameId(1, 4)})); // newest first
}

TEST_F(PoseComponentTest, FollowUpRunWithoutAFreeFrameFails)
{
    // Newer than every interval; the live slot's frame is no keyframe.
    world.frameCallback(config, &world);
    ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame);
    world.liveFrameSlot->frame->id = frameId(1, 9);
    world.liveFrameSlot->frame->setPose(localba::arcPose(9));
    world.liveFrameSlot->frame->keyframeStatus = 1;
    // No interval lies after (1, 5), so the live frame is the one candidate left, and status 1
    // keeps it out. With nothing to free the gather returns false.
    LocalBaRequest r = request(kLocalBaFollowUp, frameId(1, 5));
    EXPECT_FALSE(pose.gatherFromWorld({}, r, config, world));

    // As a keyframe with a pose, the live frame is taken, from its slot.
    world.liveFrameSlot->frame->keyframeStatus = 2;
    r = request(kLocalBaFollowUp, frameId(1, 5));
    ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
    EXPECT_EQ(idsWithFree(1), (std::vector<FrameId>{frameId(1, 9)}));
    // Frame (1, 9) was never added to the map and can come from the live slot alone, while (1, 5)
    // is found in the map.
    EXPECT_EQ(pose.node(frameId(1, 9)).fromFrameTable, 0);
    EXPECT_EQ(pose.node(frameId(1, 5)).fromFrameTable, 1);
}

TEST_F(PoseComponentTest, NodeLookupOfAnAbsentFrameThrows)
{
    try {
        pose.node(frameId(1, 1));
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid unordered_map<K, T> key");
    }
    // A frame the World does not hold gets no node.
    EXPECT_FALSE(pose.addNode(frameId(4, 4), true, config, world, true));
    EXPECT_TRUE(pose.nodes().empty());
}

TEST_F(PoseComponentTest, BlocksByPoseKindStartFromTheSameValues)
{
    // A rigid block is a unit quaternion and a translation, seven numbers for six degrees of
    // freedom, so it needs a manifold. A similarity stores its scale as the quaternion's squared
    // length, which uses up the seventh, so it has none.
    struct Case {
        int32_t poseKind;
        bool withManifold;
    };
    for (const Case c : {Case{kLocalBaRigidPoses, true}, Case{kLocalBaSimilarityPoses, false}}) {
        SCOPED_TRACE(c.poseKind);
        // The problem of the previous pass is gone by now, so the nodes it pointed into can be
        // dropped.
        pose.reset();
        LocalBaRequest r = request(kLocalBaGlobal);
        r.poseKind = c.poseKind;
        ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
        ceres::Problem::Options options;
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(options);
        pose.addToProblem(0, {}, problem);
        for (auto& entry : pose.nodes()) {
            LocalBaPoseNode& node = entry.second;
            double* block = pose.poseBlock(node);
            EXPECT_EQ(block, c.withManifold ? node.se3 : node.sim3);
            ASSERT_TRUE(problem.HasParameterBlock(block));
            const ceres::Manifold* manifold = problem.GetManifold(block);
            EXPECT_EQ(manifold != nullptr, c.withManifold);
            if (manifold) {
                EXPECT_NE(dynamic_cast<const bv::LocalParamSe3Analytic*>(manifold), nullptr);
            }
            EXPECT_FALSE(problem.IsParameterBlockConstant(block));
            EXPECT_EQ(node.variableInProblem, 1);
            // Both blocks hold the frame's camera-from-world pose.
            const bv::Se3Pose<double> expected =
                bv::toQuaternionTranslation(window.frame(entry.first.w1)->inversePose);
            for (int i = 0; i < 7; ++i) {
                EXPECT_NEAR(node.se3[i], expected.values[i], 1e-12);
                // Equal starting values are right for both kinds: a unit quaternion read as a
                // similarity has scale 1.
                EXPECT_DOUBLE_EQ(node.sim3[i], node.se3[i]);
            }
        }
    }
}

TEST_F(PoseComponentTest, PoseGraphDropsSmallerGroupsAndFixesMarkedFrames)
{
    // A separate pair of keyframes without a chain, linked to each other only.
    window.addKeyframe(frameId(2, 0), localba::arcPose(20));
    window.addKeyframe(frameId(2, 1), localba::arcPose(21));
    window.link(frameId(2, 0), frameId(2, 1));
    // frame(2) looks up an index in the fixture's own session, so this marks (1, 2) and not one of
    // the session 2 pair.
    window.frame(2)->poseGraphFixed = true;
    LocalBaRequest r = request(kLocalBaPoseGraph);
    // Dropping their observations does not join the groups: the window stays split.
    EXPECT_FALSE(pose.gatherFromWorld({}, r, config, world));
    EXPECT_EQ(world.metrics.integerValue(kDroppedPoseGraphFrameCounter), 2u);

    world.observationIndex.table(0).removeEdge(frameId(2, 0), frameId(2, 1));
    world.map.eraseFrame(frameId(2, 0));
    world.map.eraseFrame(frameId(2, 1));
    pose.reset();
    r = request(kLocalBaPoseGraph);
    ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
    // (1, 5) is the anchor, fixed, but also a free chain frame: it stays free.
    EXPECT_EQ(idsWithFree(0), (std::vector<FrameId>{frameId(1, 2)}));
    EXPECT_EQ(idsWithFree(1), (std::vector<FrameId>{frameId(1, 1), frameId(1, 3), frameId(1, 4),
                                                    frameId(1, 5)}));
    // The two entries are the marked (1, 2) and the anchor (1, 5). The mark turns a chain frame
    // into a fixed node, being the anchor does not, so only one fixed node results.
    EXPECT_EQ(r.fixedCount, 2);
}

TEST_F(PoseComponentTest, LocalWindowPinsByPolicyAndTheWriteBackReleases)
{
    struct Case {
        int32_t policy;
        bool pinAnchor;
        int32_t anchorAfterWriteBack;
        bool otherFreePinned;
    };
    // Policy 3 pins the anchor and policy 2 the other free frames as well, both until the
    // write-back. Policy 0 pins nothing unless localBaPinAnchor is set, and that pin outlasts the
    // write-back with a count of 1.
    const Case cases[] = {{3, false, 0, false}, {2, false, 0, true}, {0, true, 1, false},
                          {0, false, 0, false}};
    config.localBaWindowSize = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        // The third case leaves its anchor pinned; without clearing, the fourth would start with a
        // count of 1 where it expects 0.
        world.localBa.pinnedFrames.clear();
        config.localBaPinning = c.policy;
        config.localBaPinAnchor = c.pinAnchor;
        pose.reset();
        LocalBaRequest r = request(kLocalBaLocalWindow, frameId(1, 3));
        ASSERT_TRUE(pose.gatherFromWorld({}, r, config, world));
        ASSERT_TRUE(pose.anchor().isValid());
        const std::vector<FrameId> free = idsWithFree(1);
        // Guarantees at least one free frame besides the anchor, or the loops below would check
        // nothing.
        ASSERT_GE(free.size(), 2u);
        const bool pins = c.policy == 2 || c.policy == 3 || c.pinAnchor;
        EXPECT_EQ(world.localBa.pinCount(pose.anchor()), pins ? 1 : 0);
        for (const FrameId& id : free) {
            if (id != pose.anchor()) {
                EXPECT_EQ(world.localBa.pinCount(id), c.otherFreePinned ? 1 : 0);
            }
        }
        LocalBaRoundStats stats;
        pose.applyToWorld({}, stats, config, world);
        EXPECT_EQ(world.localBa.pinCount(pose.anchor()), c.anchorAfterWriteBack);
        for (const FrameId& id : free) {
            if (id != pose.anchor()) {
                EXPECT_EQ(world.localBa.pinCount(id), 0);
            }
        }
    }
}

} // namespace
