#pragma once

// The covisibility graph of one kind of landmark (points or lines): which keyframes see
// landmarks in common and how many, with a spanning tree over those keyframes that survives the
// removal of any of them. The observation index keeps the edges in step with its observations;
// the back end asks it for a keyframe's strongest neighbours, bounded breadth-first walks and the
// connected components of the keyframe graph.
// Saved as five records: neighbours, edge weights, tree, root frame and last frame
// (CovisibilitySerializers.h has the layout). No lock: the World's queue owns it.

#include "base/serialization/Serializable.h"
#include "slam/records/FrameId.h"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

// The key of an undirected edge: the smaller FrameId first.
struct CovisibilityEdgeKey {
    FrameId first;
    FrameId second;

    static CovisibilityEdgeKey of(const FrameId& a, const FrameId& b)
    {
        return b < a ? CovisibilityEdgeKey{b, a} : CovisibilityEdgeKey{a, b};
    }
    bool operator==(const CovisibilityEdgeKey& other) const
    {
        return first == other.first && second == other.second;
    }
};

struct CovisibilityEdgeKeyHash {
    size_t operator()(const CovisibilityEdgeKey& key) const
    {
        return static_cast<size_t>(cantorPairing(cantorPairing(key.first.w0, key.first.w1),
                                                 cantorPairing(key.second.w0, key.second.w1)));
    }
};

// One saved edge: 40 bytes, the four trailing bytes written as zeros.
#pragma pack(push, 1)
struct CovisibilityEdge {
    FrameId first;
    FrameId second;
    uint32_t weight = 0;
    uint32_t reserved = 0;
};
#pragma pack(pop)
static_assert(sizeof(CovisibilityEdge) == 40, "a saved edge is 40 bytes");

struct SpanningTreeNode {
    FrameId parent;               // invalid for a root
    std::vector<FrameId> children; // in the order they were attached

    bool operator==(const SpanningTreeNode& other) const
    {
        return parent == other.parent && children == other.children;
    }
};

struct TraversalStep {
    FrameId from;
    FrameId to;
    int depth = 0;
};

// Drives a breadth-first walk over the neighbours or over the tree.
class CovisibilityVisitor
{
public:
    virtual ~CovisibilityVisitor() = default;
    virtual bool acceptEdge(const TraversalStep&) { return true; }
    virtual void examineEdge(const TraversalStep&) {}
    virtual void visitFrame(const FrameId&) {}
};

using FramePair = std::pair<FrameId, FrameId>;

struct FramePairLess {
    bool operator()(const FramePair& a, const FramePair& b) const
    {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second < b.second;
    }
};

class CovisibilityTable : public Serializable
{
public:
    using FrameSet = std::unordered_set<FrameId, FrameIdHash>;
    using NeighbourMap = std::unordered_map<FrameId, FrameSet, FrameIdHash>;
    using WeightMap = std::unordered_map<CovisibilityEdgeKey, uint32_t, CovisibilityEdgeKeyHash>;
    using TreeMap = std::unordered_map<FrameId, SpanningTreeNode, FrameIdHash>;
    using ExcludedFrames = std::set<FrameId>;
    using ExcludedEdges = std::set<FramePair, FramePairLess>;

    CovisibilityTable();

    // One more landmark shared by a and b (a == b or an invalid id is ignored).
    void addEdge(const FrameId& a, const FrameId& b);
    // One landmark fewer; the edge goes at weight 0. Nothing for an absent edge.
    void removeEdge(const FrameId& a, const FrameId& b);
    // Enters the frame into the tree: the first frame becomes the root; a later one hangs under
    // its strongest neighbour already in the tree, or, without one, under the frame added before
    // it. An invalid id, or a frame already in the tree, changes nothing.
    void addFrame(const FrameId& id);
    // Moves child under parent (out of its old parent's children, appended to the new one's).
    // A child outside the tree changes nothing; a parent outside the tree (or invalid) leaves the
    // child a root.
    void setParent(const FrameId& child, const FrameId& parent);
    // Appends up to count neighbours of id with weight >= minimumWeight, strongest first (equal
    // weights by FrameId); count 0 appends all of them. out is not cleared; nothing is appended
    // for a frame without a neighbour entry.
    void bestCovisibleFrames(const FrameId& id, size_t count, uint32_t minimumWeight,
                             std::vector<FrameId>& out) const;
    // Breadth-first walk over the neighbour sets; maximumDepth -1 is unlimited.
    void traverse(const FrameId& start, int maximumDepth, CovisibilityVisitor& visitor) const;
    // The components of the given keyframes, leaving out excludedFrames and the directed pairs of
    // excludedEdges; out is cleared first. The first component is the one walked from start
    // (whatever it is: an id outside the keyframes, the unset id included, is a component of its
    // own), each later one is walked from the smallest keyframe not yet placed; every component
    // is sorted. std::out_of_range when a walk reaches frames outside the keyframes so that the
    // counts no longer add up.
    void connectedComponents(const ExcludedFrames& excludedFrames,
                             const ExcludedEdges& excludedEdges,
                             const std::vector<FrameId>& keyframes, const FrameId& start,
                             std::vector<std::vector<FrameId>>& out) const;
    void children(const FrameId& id, std::vector<FrameId>& out) const;
    void neighbourList(const FrameId& id, std::vector<FrameId>& out) const;
    void neighboursAboveWeight(const FrameId& id, uint32_t minimumWeight,
                               std::vector<FrameId>& out) const;
    void clear();

    bool parentOf(const FrameId& id, FrameId& parent) const;
    void eraseNeighbourEntry(const FrameId& id);
    // Takes the frame out of the tree; its children are re-attached through their strongest
    // edges. The frame must be in the tree (std::out_of_range otherwise).
    void removeFrame(const FrameId& id);
    bool strongestCovisibleAmong(const FrameId& id, const std::vector<FrameId>& candidates,
                                 FrameId& best) const;
    // Appends the (parent, child) pairs reachable from the root, breadth first.
    void treeEdges(std::vector<FramePair>& out) const;

    // Weight of the edge {a, b}, 0 without one.
    uint32_t weight(const FrameId& a, const FrameId& b) const;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Replaces the whole table by the one saved at offset. A missing, mis-tagged, truncated or
    // mis-sized record anywhere inside it, or an entry keyed by an unset FrameId, refuses the
    // read: the result is 0 and the table is left empty.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
    // The same record over a raw byte range [0, size), reading from offset.
    uint64_t deserializeBytes(const uint8_t* data, uint64_t size, uint64_t offset);

    NeighbourMap neighbours;
    WeightMap edgeWeights;
    TreeMap spanningTree;
    FrameId rootFrame;
    FrameId lastFrame;

private:
    void walk(const FrameId& start, int maximumDepth, CovisibilityVisitor& visitor,
              bool overTree) const;
};

namespace records {
class RecordWriter;
// The table's five records appended to writer.
void writeCovisibilityTable(const CovisibilityTable& table, RecordWriter& writer);
} // namespace records

} // namespace slam
} // namespace bv
