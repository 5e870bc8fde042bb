// The covisibility table as the back end uses it: one edge per pair whatever the order, the
// strongest neighbours with their ties and limits, bounded breadth-first walks, the connected
// components from a given start, the spanning tree as keyframes arrive and leave, and weights
// that stay equal to the shared-landmark counts under random observation changes.

#include "slam/records/SparseConfig.h"
#include "slam/records/covisibility/CovisibilityTable.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace covisibility_neighbourhood_test {

using bv::slam::CovisibilityTable;
using bv::slam::CovisibilityVisitor;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::TraversalStep;

FrameId kf(uint64_t index) { return FrameId{3, index}; }
using Ids = std::vector<FrameId>;

void link(CovisibilityTable& table, const FrameId& a, const FrameId& b, int shared)
{
    for (int i = 0; i < shared; ++i)
        table.addEdge(a, b);
}

TEST(CovisibilityNeighbourhood, EitherOrderCountsOneEdgeAndRemovalKeepsTheEntries)
{
    CovisibilityTable table;
    table.addEdge(kf(1), kf(2));
    table.addEdge(kf(2), kf(1));
    EXPECT_EQ(table.weight(kf(1), kf(2)), 2u);
    EXPECT_EQ(table.edgeWeights.size(), 1u);
    EXPECT_EQ(table.neighbours.at(kf(1)), CovisibilityTable::FrameSet{kf(2)});
    EXPECT_EQ(table.neighbours.at(kf(2)), CovisibilityTable::FrameSet{kf(1)});

    table.addEdge(kf(1), kf(3));
    table.removeEdge(kf(3), kf(1)); // weight 1: the edge and both memberships go
    EXPECT_EQ(table.weight(kf(1), kf(3)), 0u);
    EXPECT_EQ(table.edgeWeights.size(), 1u);
    EXPECT_EQ(table.neighbours.at(kf(1)), CovisibilityTable::FrameSet{kf(2)});
    ASSERT_EQ(table.neighbours.count(kf(3)), 1u); // the entry stays, empty
    EXPECT_TRUE(table.neighbours.at(kf(3)).empty());
    table.removeEdge(kf(3), kf(4)); // absent: nothing
    EXPECT_EQ(table.edgeWeights.size(), 1u);
}

TEST(CovisibilityNeighbourhood, BestNeighboursOrderLimitsAndTies)
{
    CovisibilityTable table;
    link(table, kf(1), kf(5), 3);
    link(table, kf(1), kf(2), 7);
    link(table, kf(1), kf(4), 3);
    link(table, kf(1), kf(3), 1);
    const FrameId alone = kf(9);

    struct Case {
        const char* name;
        FrameId id;
        size_t count;
        uint32_t minimum;
        Ids expected;
    };
    const Case cases[] = {
        {"strongest first, equal weights by id", kf(1), 4, 0, {kf(2), kf(4), kf(5), kf(3)}},
        {"count beyond the neighbours appends all", kf(1), 100, 0, {kf(2), kf(4), kf(5), kf(3)}},
        {"count 0 asks for all", kf(1), 0, 0, {kf(2), kf(4), kf(5), kf(3)}},
        {"count cuts the list", kf(1), 2, 0, {kf(2), kf(4)}},
        {"minimum weight is inclusive", kf(1), 10, 3, {kf(2), kf(4), kf(5)}},
        {"minimum above every weight appends nothing", kf(1), 10, 8, {}},
        {"a frame without entry appends nothing", alone, 10, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ids out{kf(77)}; // appended to, never cleared
        table.bestCovisibleFrames(c.id, c.count, c.minimum, out);
        Ids expected{kf(77)};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected);
    }
}

// Records what a walk visits and at which depth frames are expanded.
class WalkRecorder : public CovisibilityVisitor
{
public:
    void examineEdge(const TraversalStep& step) override
    {
        ++edges;
        deepestExpanded = std::max(deepestExpanded, step.depth - 1);
    }
    void visitFrame(const FrameId& id) override { visited.push_back(id); }
    Ids visited;
    int edges = 0;
    int deepestExpanded = -1;
};

TEST(CovisibilityNeighbourhood, WalksVisitTheDepthLimitWithoutExpandingIt)
{
    CovisibilityTable table; // a chain 0 - 1 - ... - 11
    for (uint64_t i = 0; i < 11; ++i)
        table.addEdge(kf(i), kf(i + 1));

    WalkRecorder none;
    table.traverse(kf(0), 0, none);
    EXPECT_EQ(none.visited, Ids{kf(0)});
    EXPECT_EQ(none.edges, 0);

    WalkRecorder eight;
    table.traverse(kf(0), 8, eight);
    ASSERT_EQ(eight.visited.size(), 9u); // depths 0 to 8 visited
    EXPECT_EQ(eight.visited.back(), kf(8));
    EXPECT_EQ(eight.deepestExpanded, 7);
    // Each expansion also sees the edge back to the frame it came from.
    EXPECT_EQ(eight.edges, 1 + 2 * 7);

    WalkRecorder unknown;
    table.traverse(kf(50), 8, unknown); // a start without entry is still visited
    EXPECT_EQ(unknown.visited, Ids{kf(50)});
}

TEST(CovisibilityNeighbourhood, ComponentsStartWhereAskedAndFollowInIdOrder)
{
    CovisibilityTable table; // {1, 2, 3} and {4, 5}
    table.addEdge(kf(2), kf(3));
    table.addEdge(kf(3), kf(1));
    table.addEdge(kf(5), kf(4));
    const Ids keyframes{kf(5), kf(3), kf(1), kf(4), kf(2)};
    std::vector<Ids> out{{kf(99)}};

    table.connectedComponents({}, {}, keyframes, kf(4), out);
    EXPECT_EQ(out, (std::vector<Ids>{{kf(4), kf(5)}, {kf(1), kf(2), kf(3)}}));

    // Without an IMU chain the start is the unset id: a component of its own comes first.
    table.connectedComponents({}, {}, keyframes, FrameId(), out);
    EXPECT_EQ(out, (std::vector<Ids>{{FrameId()}, {kf(1), kf(2), kf(3)}, {kf(4), kf(5)}}));
    table.connectedComponents({}, {}, {kf(1)}, FrameId(), out);
    EXPECT_EQ(out, (std::vector<Ids>{{FrameId()}}));

    // Cutting frame 3 (or the edges through it) splits the first group.
    table.connectedComponents({kf(3)}, {}, keyframes, kf(1), out);
    EXPECT_EQ(out, (std::vector<Ids>{{kf(1)}, {kf(2)}, {kf(4), kf(5)}}));
    table.connectedComponents({}, {{kf(3), kf(2)}, {kf(2), kf(3)}}, keyframes, kf(1), out);
    EXPECT_EQ(out, (std::vector<Ids>{{kf(1), kf(3)}, {kf(2)}, {kf(4), kf(5)}}));

    table.connectedComponents({kf(1), kf(2), kf(3), kf(4), kf(5)}, {}, keyframes, kf(1), out);
    EXPECT_TRUE(out.empty());

    // A walk that leaves the keyframes until none is left unplaced is refused, not looped on.
    table.addEdge(kf(5), kf(8));
    EXPECT_THROW(table.connectedComponents({}, {}, {kf(4), kf(5)}, kf(8), out),
                 std::out_of_range);
}

TEST(CovisibilityNeighbourhood, SpanningTreeAsKeyframesArriveAndLeave)
{
    CovisibilityTable table;
    table.addFrame(kf(1));
    table.addFrame(kf(2)); // nothing shared yet: under the frame added before
    FrameId parent;
    EXPECT_EQ(table.rootFrame, kf(1));
    EXPECT_FALSE(table.parentOf(kf(1), parent));
    ASSERT_TRUE(table.parentOf(kf(2), parent));
    EXPECT_EQ(parent, kf(1));

    // A new keyframe hangs under its strongest neighbour already in the tree; a stronger
    // neighbour outside the tree cannot be a parent.
    link(table, kf(3), kf(1), 5);
    link(table, kf(3), kf(2), 2);
    link(table, kf(3), kf(40), 9);
    table.addFrame(kf(3));
    ASSERT_TRUE(table.parentOf(kf(3), parent));
    EXPECT_EQ(parent, kf(1));
    EXPECT_EQ(table.lastFrame, kf(3));

    // A second addFrame changes nothing.
    table.addFrame(kf(3));
    table.addFrame(FrameId());
    EXPECT_EQ(table.spanningTree.size(), 3u);
    Ids children;
    table.children(kf(1), children);
    EXPECT_EQ(children, (Ids{kf(2), kf(3)}));

    // setParent moves a child; a parent outside the tree leaves it a root; a child outside the
    // tree is not entered.
    table.setParent(kf(3), kf(2));
    table.children(kf(1), children);
    EXPECT_EQ(children, Ids{kf(2)});
    table.children(kf(2), children);
    EXPECT_EQ(children, Ids{kf(3)});
    table.setParent(kf(3), kf(40));
    EXPECT_FALSE(table.parentOf(kf(3), parent));
    table.children(kf(2), children);
    EXPECT_TRUE(children.empty());
    table.setParent(kf(41), kf(1));
    EXPECT_EQ(table.spanningTree.count(kf(41)), 0u);
    table.setParent(kf(3), kf(2));

    // The last frame leaves: its parent becomes the last frame and the tree stays whole.
    table.removeFrame(kf(3));
    EXPECT_EQ(table.lastFrame, kf(2));
    std::vector<bv::slam::FramePair> edges;
    table.treeEdges(edges);
    EXPECT_EQ(edges, (std::vector<bv::slam::FramePair>{{kf(1), kf(2)}}));

    // After the root left, the next keyframe becomes the root.
    table.removeFrame(kf(1));
    EXPECT_FALSE(table.rootFrame.isValid());
    table.addFrame(kf(6));
    EXPECT_EQ(table.rootFrame, kf(6));

    table.clear();
    EXPECT_TRUE(table.spanningTree.empty());
    EXPECT_FALSE(table.lastFrame.isValid());
}

FeatureRef landmarkRef(int64_t slot)
{
    FeatureRef ref;
    ref.frame = kf(1000);
    ref.camera = 0;
    ref.detection = static_cast<int32_t>(slot);
    ref.slot = slot;
    return ref;
}

TEST(CovisibilityNeighbourhood, WeightsFollowRandomObservationChanges)
{
    bv::SparseConfig config;
    bv::slam::World world{config};
    bv::slam::ObservationIndex& index = world.observationIndex;
    constexpr uint64_t kKeyframes = 12;
    constexpr int64_t kLandmarks = 40;
    std::mt19937 random(1234);
    std::uniform_int_distribution<uint64_t> pickFrame(0, kKeyframes - 1);
    std::uniform_int_distribution<int64_t> pickLandmark(0, kLandmarks - 1);
    std::uniform_int_distribution<int> pickAction(0, 9);
    std::map<int64_t, std::set<uint64_t>> seen; // landmark -> observing keyframes

    for (int step = 0; step < 3000; ++step) {
        const int64_t l = pickLandmark(random);
        const uint64_t f = pickFrame(random);
        const int action = pickAction(random);
        if (action < 6) {
            FeatureMatch o;
            o.frameId = kf(f);
            o.feature = landmarkRef(l);
            o.cameraIndex = 0;
            o.keypointIndex = static_cast<int32_t>(l);
            index.addPointObservation(o);
            seen[l].insert(f);
        } else if (action < 9) {
            index.removePointObservation(landmarkRef(l), kf(f));
            seen[l].erase(f);
        } else {
            index.removePointLandmark(landmarkRef(l));
            seen.erase(l);
        }
    }

    std::map<std::pair<uint64_t, uint64_t>, uint32_t> shared;
    for (const auto& entry : seen)
        for (uint64_t a : entry.second)
            for (uint64_t b : entry.second)
                if (a < b)
                    ++shared[{a, b}];
    const CovisibilityTable& table = index.table(bv::slam::ObservationIndex::kPointKind);
    size_t edges = 0;
    for (uint64_t a = 0; a < kKeyframes; ++a)
        for (uint64_t b = a + 1; b < kKeyframes; ++b) {
            const auto found = shared.find({a, b});
            const uint32_t expected = found == shared.end() ? 0 : found->second;
            ASSERT_EQ(table.weight(kf(a), kf(b)), expected) << a << " " << b;
            const auto set = table.neighbours.find(kf(a));
            const bool listed = set != table.neighbours.end() && set->second.count(kf(b)) != 0;
            ASSERT_EQ(listed, expected > 0) << a << " " << b;
            edges += expected > 0 ? 1 : 0;
        }
    EXPECT_EQ(table.edgeWeights.size(), edges);
    EXPECT_GT(edges, 0u);
}

} // namespace covisibility_neighbourhood_test
