// The pose graph's tables and its two breadth-first walks.
#include "pose_graph_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace posegraphtest;

namespace {

// Keeps the order of the walk's result, so the comparisons below check the visiting order as well
// as the members.
std::vector<int> indices(const std::vector<LoopClosureKeyframe*>& keyframes)
{
    std::vector<int> out;
    for (const LoopClosureKeyframe* k : keyframes)
        out.push_back(k->index);
    return out;
}

TEST(PoseGraphTables, NewGraphNodesEdgesAndTheFixedKeyframe)
{
    PoseGraph graph;
    EXPECT_TRUE(graph.keyframes().empty());
    EXPECT_TRUE(graph.nodes().empty());
    EXPECT_EQ(graph.fixedNode(), -1);
    EXPECT_FALSE(graph.optimised());
    EXPECT_EQ(graph.weightClasses(), (std::array<float, 3>{{1, 2, 4}}));
    // A new graph already holds the ground as plane 0. Its normal is -y because y points down.
    ASSERT_EQ(graph.planes().size(), 1u);
    const PoseGraph::Plane& ground = graph.planes()[0];
    EXPECT_EQ(ground.name, "Ground");
    EXPECT_EQ(ground.index, 0);
    EXPECT_EQ(ground.normal, (std::array<float, 3>{{0, -1, 0}}));
    EXPECT_EQ(ground.distance, 0.0f);
    EXPECT_TRUE(ground.normalFixed && ground.distanceFixed && ground.isGround && ground.enabled);

    // A keyframe's pose is NaN until someone sets it. The node is added by keyframe index, so the
    // keyframe has to come first; the first node becomes the fixed one without being asked.
    for (int i = 0; i < 6; ++i) {
        LoopClosureKeyframe* keyframe = graph.addKeyframe();
        EXPECT_EQ(keyframe->index, i);
        EXPECT_TRUE(keyframe->pose.hasNaN());
        EXPECT_FALSE(keyframe->poseUpdated);
        graph.addNode(i);
    }
    EXPECT_TRUE(graph.nodes()[0].fixed);
    EXPECT_EQ(graph.fixedNode(), 0);
    EXPECT_FALSE(graph.nodes()[3].fixed);
    EXPECT_TRUE(graph.nodes()[3].active);
    EXPECT_EQ(graph.nodes()[3].gravityWeight, 1.0f);

    const auto& k = graph.keyframes();
    // The last argument picks a weight class, not a weight: class 2 of {1, 2, 4} gives the loop
    // edge 4.
    graph.addEdge(PoseGraph::kConsecutiveEdge, *k[0], *k[1], Pose3f::identity(), 0);
    graph.addEdge(PoseGraph::kLoopClosureEdge, *k[4], *k[1], Pose3f::fromTranslation(1, 2, 3), 2);
    const PoseGraph::Edge& loop = graph.edges()[1];
    EXPECT_EQ(loop.index, 1);
    EXPECT_EQ(loop.type, PoseGraph::kLoopClosureEdge);
    EXPECT_EQ(loop.from, 4);
    EXPECT_EQ(loop.to, 1);
    EXPECT_EQ(loop.weight, 4.0f);
    EXPECT_EQ(loop.relativePose.m[10], 2.0f);
    // An edge is listed at both of its ends whatever its direction: node 1 is the target of edges
    // 0 and 1, node 4 the source of edge 1.
    EXPECT_EQ(graph.nodes()[1].edges, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(graph.nodes()[4].edges, (std::vector<int32_t>{1}));

    // Keyframe 2, its detection 0, plane 0, weight class 1. The keyframe has no detections here,
    // so recording an observation does not depend on one being present. Node and plane both keep
    // the observation's index.
    graph.addPlaneObservation(2, 0, 0, 1);
    ASSERT_EQ(graph.observations().size(), 1u);
    EXPECT_EQ(graph.observations()[0].weight, 2.0f);
    EXPECT_EQ(graph.nodes()[2].planeObservations, (std::vector<int32_t>{0}));
    EXPECT_EQ(graph.planes()[0].observations, (std::vector<int32_t>{0}));

    // Fixing another keyframe moves the mark, so node 0 must lose it; the loop checks that exactly
    // one node stays fixed.
    graph.setFixedKeyframe(*k[5]);
    for (const PoseGraph::Node& node : graph.nodes())
        EXPECT_EQ(node.fixed, node.id == 5) << node.id;
    EXPECT_EQ(graph.fixedNode(), 5);
}

// A chain 0-1-...-(n-1), every keyframe at the identity.
std::unique_ptr<PoseGraph> chain(int n)
{
    // With all poses equal, the distance and angle limits used on the chains pass, and the hop
    // count alone decides. For n = 1 the loop adds no edge.
    auto graph = graphAt(std::vector<Eigen::Isometry3d>(size_t(n), Eigen::Isometry3d::Identity()));
    for (int i = 0; i + 1 < n; ++i)
        connectAsIs(*graph, i, i + 1);
    return graph;
}

TEST(PoseGraphWalks, HopsAndCandidateWindows)
{
    // The hop walk returns its start as the first entry, while the candidate search leaves the
    // start out.
    auto single = chain(1);
    const LoopClosureKeyframe& only = *single->keyframes()[0];
    EXPECT_EQ(indices(single->keyframesWithinHops(only, 3)), (std::vector<int>{0}));
    EXPECT_TRUE(single->loopClosureCandidates(only, 2.0f, 60.0f, 0, 10).empty());

    auto four = chain(4);
    EXPECT_EQ(indices(four->keyframesWithinHops(*four->keyframes()[0], 1)),
              (std::vector<int>{0, 1}));
    // Neighbours come in the order of the node's edge list: edge 1-2 was added before 2-3, so 1
    // precedes 3.
    EXPECT_EQ(indices(four->keyframesWithinHops(*four->keyframes()[2], 1)),
              (std::vector<int>{2, 1, 3}));

    // The lower hop bound is exclusive and the upper one inclusive: 1 and 4 admit hops 2, 3 and 4.
    // The chain runs on to hop 6, so the upper bound really cuts.
    auto seven = chain(7);
    const LoopClosureKeyframe& start = *seven->keyframes()[0];
    EXPECT_EQ(indices(seven->loopClosureCandidates(start, 2.0f, 60.0f, 1, 4)),
              (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(indices(seven->loopClosureCandidates(start, 2.0f, 60.0f, 0, 1)),
              (std::vector<int>{1}));
}

TEST(PoseGraphWalks, CandidateLimitsAreStrict)
{
    // Start at the origin; the others two hops or more away at the limits of space and angle.
    const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
    const Eigen::Vector3d y = Eigen::Vector3d::UnitY();
    const double degree = M_PI / 180;
    struct Case {
        const char* name;
        Eigen::Isometry3d pose;
        bool candidate;
    };
    // 2 m is exact in float, so the limit itself can be tested. A rotation matrix in float does
    // not hold 60 degrees exactly, so those cases stay 0.05 degrees to either side. The last case
    // moves about 0.87 m and turns 30 degrees, within both limits.
    const Case cases[] = {
        {"exactly 2 m", rigid(0, y, 2 * x), false},
        {"just inside 2 m", rigid(0, y, 1.999 * x), true},
        {"past 60 degrees", rigid(60.05 * degree, y, {0, 0, 0}), false},
        {"inside 60 degrees", rigid(59.95 * degree, y, {0, 0, 0}), true},
        {"turned and moved", rigid(30 * degree, {1, 1, 0}, {0.5, 0.5, 0.5}), true},
    };
    for (const Case& c : cases) {
        auto graph = graphAt({Eigen::Isometry3d::Identity(), Eigen::Isometry3d::Identity(),
                              Eigen::Isometry3d::Identity(), c.pose});
        connectAsIs(*graph, 0, 1);
        connectAsIs(*graph, 1, 2);
        connectAsIs(*graph, 2, 3);
        // More than two hops are required, which rules out keyframes 1 and 2 and leaves keyframe
        // 3, three hops away, to be judged by its pose.
        const std::vector<int> found =
            indices(graph->loopClosureCandidates(*graph->keyframes()[0], 2.0f, 60.0f, 2, 10));
        EXPECT_EQ(found == std::vector<int>{3}, c.candidate) << c.name;
        EXPECT_TRUE(found.empty() || found == std::vector<int>{3}) << c.name;
    }
    // At the limits exactly: a keyframe in the start's place and orientation is no candidate
    // with a zero distance or angle limit.
    auto graph = chain(3);
    const LoopClosureKeyframe& start = *graph->keyframes()[0];
    // Shows first that keyframe 2 passes the hop window, so the empty results below come from the
    // limits: 0 < 0 does not hold.
    EXPECT_EQ(indices(graph->loopClosureCandidates(start, 2.0f, 60.0f, 1, 10)),
              (std::vector<int>{2}));
    EXPECT_TRUE(graph->loopClosureCandidates(start, 0.0f, 60.0f, 1, 10).empty());
    EXPECT_TRUE(graph->loopClosureCandidates(start, 2.0f, 0.0f, 1, 10).empty());
}

TEST(PoseGraphWalks, UnconnectedKeyframesComeLastOnceAndNeverTheStart)
{
    // 0-1-2-0 is a loop (so 2 is reached twice) and 3, 4 are kilometres away on their own.
    auto graph = graphAt({Eigen::Isometry3d::Identity(), Eigen::Isometry3d::Identity(),
                          Eigen::Isometry3d::Identity(),
                          rigid(0, Eigen::Vector3d::UnitY(), {3000, 0, 0}),
                          rigid(1, Eigen::Vector3d::UnitY(), {0, 0, -5000})});
    connectAsIs(*graph, 0, 1);
    connectAsIs(*graph, 1, 2);
    connectAsIs(*graph, 2, 0);
    connectAsIs(*graph, 3, 4);
    // No edge path leads from 0 to 3 or 4, so neither the hop window nor the distance limit is
    // applied to them; they follow the reached keyframes in index order.
    EXPECT_EQ(indices(graph->loopClosureCandidates(*graph->keyframes()[0], 2.0f, 60.0f, 0, 10)),
              (std::vector<int>{1, 2, 3, 4}));
    // Keyframe 4 is one hop from 3, below the window. Having been reached, it does not count as
    // unconnected and is dropped, while 0, 1 and 2 come back although the window starts beyond
    // five hops.
    EXPECT_EQ(indices(graph->loopClosureCandidates(*graph->keyframes()[3], 2.0f, 60.0f, 5, 10)),
              (std::vector<int>{0, 1, 2}));
    // The hop walk adds no unconnected keyframes, and the closing edge 2-0 does not make it list
    // one twice.
    EXPECT_EQ(indices(graph->keyframesWithinHops(*graph->keyframes()[1], 10)),
              (std::vector<int>{1, 0, 2}));
}

} // namespace
