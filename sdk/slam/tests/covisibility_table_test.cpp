// The covisibility table: edge weights, the spanning tree and how it re-attaches the children of
// a removed keyframe, both traversals, and its record (sizes, round trip, truncation).

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/covisibility/CovisibilityTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using bv::slam::CovisibilityTable;
using bv::slam::CovisibilityVisitor;
using bv::slam::FrameId;
using bv::slam::FramePair;
using bv::slam::TraversalStep;

const FrameId A{1, 1}, B{1, 2}, C{1, 3}, D{1, 4}, X{1, 5}, P{1, 6};

void addEdges(CovisibilityTable& table, const FrameId& a, const FrameId& b, int count)
{
    for (int i = 0; i < count; ++i)
        table.addEdge(a, b);
}

std::vector<uint8_t> bytesOf(const bv::Serializable& object)
{
    bv::MemoryBlockBuffer buffer;
    const uint64_t written = object.serialize(buffer);
    EXPECT_EQ(written, object.serializedSize());
    return std::vector<uint8_t>(buffer.data(), buffer.data() + written);
}

// Returns a block that owns its bytes. The empty case skips memcpy, which must not be given a null
// pointer even for zero bytes; the truncation loop below starts with such a block.
ByteBuffer blockOf(const std::vector<uint8_t>& bytes)
{
    ByteBuffer block;
    block.resize(bytes.size(), ByteBuffer::kDiscardContents);
    if (!bytes.empty())
        std::memcpy(block.data(), bytes.data(), bytes.size());
    return block;
}

TEST(CovisibilityTable, WeightsCountSharedLandmarksAndVanishAtZero)
{
    CovisibilityTable table;
    addEdges(table, B, A, 3);
    EXPECT_EQ(table.weight(A, B), 3u);
    EXPECT_EQ(table.weight(B, A), 3u);
    EXPECT_EQ(table.neighbours.at(A).count(B), 1u);
    EXPECT_EQ(table.neighbours.at(B).count(A), 1u);
    table.removeEdge(A, B);
    table.removeEdge(B, A);
    EXPECT_EQ(table.weight(A, B), 1u);
    // The weight falls from 3 to 1 with the two removals above, in either order of ids, and this
    // one takes it to 0. The edge goes, but A's emptied neighbour set stays until
    // eraseNeighbourEntry.
    table.removeEdge(A, B);
    EXPECT_EQ(table.weight(A, B), 0u);
    EXPECT_TRUE(table.neighbours.at(A).empty());
    EXPECT_TRUE(table.edgeWeights.empty());
    table.removeEdge(A, B); // absent: nothing
    table.eraseNeighbourEntry(A);
    EXPECT_EQ(table.neighbours.count(A), 0u);
}

TEST(CovisibilityTable, BestCovisibleFramesStrongestFirst)
{
    CovisibilityTable table;
    addEdges(table, A, B, 2);
    addEdges(table, A, C, 5);
    addEdges(table, A, D, 1);
    std::vector<FrameId> best;
    // C with 5 and B with 2 fill the count of 2; D reaches the minimum of 1 but is cut off.
    table.bestCovisibleFrames(A, 2, 1, best);
    EXPECT_EQ(best, (std::vector<FrameId>{C, B}));
    std::vector<FrameId> strong;
    // B weighs exactly 2, so a size of 2 shows that the limit itself is included. The order is not
    // checked.
    table.neighboursAboveWeight(A, 2, strong);
    EXPECT_EQ(strong.size(), 2u);
}

TEST(CovisibilityTable, TreeGrowsFromTheRootAndParentOfARootIsFalse)
{
    CovisibilityTable table;
    table.addFrame(A);
    table.addFrame(B);
    FrameId parent;
    EXPECT_FALSE(table.parentOf(A, parent));
    EXPECT_FALSE(parent.isValid());
    EXPECT_TRUE(table.parentOf(B, parent));
    EXPECT_EQ(parent, A);
    EXPECT_FALSE(table.parentOf(C, parent));
    std::vector<FramePair> edges;
    table.treeEdges(edges);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0], FramePair(A, B));
}

// X under P with children C1 = A and C2 = B.
struct RemovalCase {
    const char* name;
    // Shared-landmark counts, each named by its two frames: xp is the weight between X and P, ab
    // the one between A and B. A 0 adds no edge at all.
    int xp, ap, bp, ab, xa, xb;
    bool xIsRoot;
    FrameId parentOfA, parentOfB;
};

TEST(CovisibilityTable, RemovedFrameReattachesItsChildren)
{
    const FrameId none;
    // In the first case A shares 5 with P while B shares 7 with A and only 2 with P, so A goes to
    // P and B to A. In the third X shares nothing with P, so B, which shares 4 with X against A's
    // 1, takes X's place under P and A goes under B. In the fourth A wins with 2 against 1 and is
    // left without a parent.
    const RemovalCase cases[] = {
        {"children covisible with the parent and each other", 1, 5, 2, 7, 1, 1, false, P, A},
        {"children sharing nothing: all take the parent", 3, 0, 0, 0, 1, 1, false, P, P},
        {"frame not covisible with parent: strongest child under it", 0, 0, 0, 0, 1, 4, false, B, P},
        {"root removed: strongest child becomes a root", 0, 0, 0, 0, 2, 1, true, none, A},
        {"root without covisible children: every child a root", 0, 0, 0, 0, 0, 0, true, none, none},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        CovisibilityTable table;
        if (!c.xIsRoot)
            table.addFrame(P);
        // No edge exists yet, so X hangs under P merely because P was added just before, even in
        // the case where xp is 0. Without P, X becomes the root.
        table.addFrame(X);
        // The children enter the tree directly so that X stays the last frame added.
        table.spanningTree.emplace(A, bv::slam::SpanningTreeNode());
        table.spanningTree.emplace(B, bv::slam::SpanningTreeNode());
        table.setParent(A, X);
        table.setParent(B, X);
        addEdges(table, X, P, c.xp);
        addEdges(table, A, P, c.ap);
        addEdges(table, B, P, c.bp);
        addEdges(table, A, B, c.ab);
        addEdges(table, X, A, c.xa);
        addEdges(table, X, B, c.xb);
        table.removeFrame(X);
        EXPECT_EQ(table.spanningTree.count(X), 0u);
        EXPECT_EQ(table.spanningTree.at(A).parent, c.parentOfA);
        EXPECT_EQ(table.spanningTree.at(B).parent, c.parentOfB);
        // Every node's parent lists it among its children.
        for (const auto& node : table.spanningTree) {
            // A root has no parent to look up. For the others, at() also throws if the parent has
            // left the tree, and the count of 1 rules out a child listed twice.
            if (!node.second.parent.isValid())
                continue;
            const auto& siblings = table.spanningTree.at(node.second.parent).children;
            EXPECT_EQ(std::count(siblings.begin(), siblings.end(), node.first), 1);
        }
        EXPECT_EQ(table.lastFrame, c.xIsRoot ? none : P);
        if (c.xIsRoot) {
            // Stays unset even in the fourth case, where A now heads the tree.
            EXPECT_FALSE(table.rootFrame.isValid());
        }
    }
}

class Recorder : public CovisibilityVisitor
{
public:
    // Refuses edges by their far end. With refused left unset, no edge of the chain matches and
    // the whole chain is walked; with C refused, D is not reached either, since C is the only way
    // to it.
    bool acceptEdge(const TraversalStep& step) override { return step.to != refused; }
    void visitFrame(const FrameId& id) override { visited.push_back(id); }
    FrameId refused;
    std::vector<FrameId> visited;
};

TEST(CovisibilityTable, TraversalIsBreadthFirstWithDepthLimitAndRefusals)
{
    CovisibilityTable table; // A - B - C - D chain
    table.addEdge(A, B);
    table.addEdge(B, C);
    table.addEdge(C, D);
    Recorder all;
    table.traverse(A, -1, all);
    EXPECT_EQ(all.visited, (std::vector<FrameId>{A, B, C, D}));
    Recorder shallow;
    table.traverse(A, 1, shallow);
    EXPECT_EQ(shallow.visited, (std::vector<FrameId>{A, B}));
    Recorder blocked;
    blocked.refused = C;
    table.traverse(A, -1, blocked);
    EXPECT_EQ(blocked.visited, (std::vector<FrameId>{A, B}));

    std::vector<std::vector<FrameId>> components;
    // Cutting B leaves {A} and {C, D}.
    table.connectedComponents({B}, {}, {A, B, C, D}, A, components);
    EXPECT_EQ(components.size(), 2u);
    // Cutting the edge between C and D leaves {A, B, C} and {D}. The vector is reused, so a size
    // of 2 also shows that the former result was replaced.
    table.connectedComponents({}, {{C, D}, {D, C}}, {A, B, C, D}, A, components);
    EXPECT_EQ(components.size(), 2u);
    table.connectedComponents({}, {}, {A, B, C, D}, A, components);
    EXPECT_EQ(components.size(), 1u);
}

TEST(CovisibilityTable, RecordSizesRoundTripAndTruncation)
{
    CovisibilityTable empty;
    EXPECT_EQ(bytesOf(empty).size(), 128u);

    CovisibilityTable table;
    table.addFrame(A);
    table.addFrame(B);
    addEdges(table, B, A, 3);
    const std::vector<uint8_t> bytes = bytesOf(table);
    // Neighbours 16 + 2·56 + 2·32 = 192, one edge 40, tree 16 + 2·80 + 16 = 192, and 96 for the
    // remaining headers, the root and the last frame.
    ASSERT_EQ(bytes.size(), 520u);
    const ByteBuffer block = blockOf(bytes);
    CovisibilityTable read;
    EXPECT_EQ(read.deserialize(block, 0), 520u);
    EXPECT_EQ(read.neighbours, table.neighbours);
    EXPECT_EQ(read.edgeWeights, table.edgeWeights);
    EXPECT_EQ(read.spanningTree, table.spanningTree);
    EXPECT_EQ(read.rootFrame, A);
    EXPECT_EQ(read.lastFrame, B);
    EXPECT_EQ(bytesOf(table), bytes); // the reserved bytes are zeros: saves repeat exactly
    for (size_t size = 0; size < bytes.size(); ++size) {
        const ByteBuffer cut = blockOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size));
        CovisibilityTable partial;
        EXPECT_EQ(partial.deserialize(cut, 0), 0u) << size;
    }
}

} // namespace
