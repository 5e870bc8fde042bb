/*
 * Maintains three linked maps: symmetric neighbour sets, one weight per unordered pair, and tree
 * nodes that name both their parent and their children. Edge changes touch the first two; frame
 * changes touch the tree, which consults the weights to choose parents but is not revised when
 * they change later. Exploring queries share one breadth-first walk, steered by small visitors
 * that filter edges or collect results. For the weights to guide the tree, a frame's edges have to
 * be added before the frame and still exist when it is removed.
 */
#include "slam/records/covisibility/CovisibilityTable.h"

#include "base/serialization/SerializationBuffer.h"
#include "slam/records/covisibility/CovisibilityRecordIo.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// A minimum passed to rehash; the library may pick a larger bucket count.
constexpr size_t kInitialBuckets = 8;

template <typename Map>
void resetMap(Map& map)
{
    // The map keeps its own maximum load factor (the point table's edges use a lower one).
    Map fresh;
    // swap exchanges the load factors as well, so without this copy the map would fall back to the
    // default one.
    fresh.max_load_factor(map.max_load_factor());
    fresh.rehash(kInitialBuckets);
    map.swap(fresh);
}

// Keeps the order of the remaining ids, which matters for children lists.
void removeAll(std::vector<FrameId>& list, const FrameId& id)
{
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// Collects one component. The walk does not ask acceptEdge about its start, so a start frame is
// collected even if it is among the excluded ones.
class ComponentVisitor : public CovisibilityVisitor
{
public:
    ComponentVisitor(std::vector<FrameId>& component,
                     const CovisibilityTable::ExcludedFrames& frames,
                     const CovisibilityTable::ExcludedEdges& edges)
        : m_component(component), m_frames(frames), m_edges(edges)
    {
    }
    bool acceptEdge(const TraversalStep& step) override
    {
        // Excluded pairs are directed: to cut the link between a and b in both directions, the set
        // has to hold (a, b) and (b, a).
        return m_frames.count(step.to) == 0 && m_edges.count(FramePair(step.from, step.to)) == 0;
    }
    void visitFrame(const FrameId& id) override { m_component.push_back(id); }

private:
    std::vector<FrameId>& m_component;
    const CovisibilityTable::ExcludedFrames& m_frames;
    const CovisibilityTable::ExcludedEdges& m_edges;
};

// Records edges when they are examined; in a tree each child hangs under one parent, so each pair
// comes out once.
class TreeEdgeVisitor : public CovisibilityVisitor
{
public:
    explicit TreeEdgeVisitor(std::vector<FramePair>& out) : m_out(out) {}
    void examineEdge(const TraversalStep& step) override { m_out.emplace_back(step.from, step.to); }

private:
    std::vector<FramePair>& m_out;
};

} // namespace

CovisibilityTable::CovisibilityTable()
{
    clear();
}

// Each call counts one shared landmark: three calls for the same pair leave weight 3 and a single
// entry in each neighbour set.
void CovisibilityTable::addEdge(const FrameId& a, const FrameId& b)
{
    if (a == b || !a.isValid() || !b.isValid())
        return;
    neighbours[a].insert(b);
    neighbours[b].insert(a);
    // A new key starts at 0, so the first call yields weight 1; stored weights made here are never
    // 0.
    ++edgeWeights[CovisibilityEdgeKey::of(a, b)];
}

void CovisibilityTable::removeEdge(const FrameId& a, const FrameId& b)
{
    const auto found = edgeWeights.find(CovisibilityEdgeKey::of(a, b));
    if (found == edgeWeights.end())
        return;
    // While other shared landmarks remain, only the count drops and the neighbour sets stay as
    // they are.
    if (found->second > 1) {
        --found->second;
        return;
    }
    edgeWeights.erase(found);
    // Looked up with find because eraseNeighbourEntry may have dropped the set, and operator[]
    // would bring it back empty. A set that becomes empty here keeps its entry.
    const auto na = neighbours.find(a);
    if (na != neighbours.end())
        na->second.erase(b);
    const auto nb = neighbours.find(b);
    if (nb != neighbours.end())
        nb->second.erase(a);
}

void CovisibilityTable::addFrame(const FrameId& id)
{
    if (!id.isValid() || spanningTree.count(id) != 0)
        return;
    if (!rootFrame.isValid())
        rootFrame = id;
    // Saved before lastFrame is overwritten, as it is the fallback parent.
    const FrameId previous = lastFrame;
    lastFrame = id;
    spanningTree.emplace(id, SpanningTreeNode());
    if (spanningTree.size() < 2)
        return;
    // The strongest neighbour that can be a parent: one already in the tree.
    std::vector<FrameId> ranked;
    // Count 0 and minimum weight 0 ask for every neighbour, since the strongest may not be in the
    // tree yet: with weights 12 (outside) and 9 (inside), the frame goes under the second.
    bestCovisibleFrames(id, 0, 0, ranked);
    FrameId parent = previous;
    for (const FrameId& candidate : ranked)
        if (spanningTree.count(candidate) != 0) {
            parent = candidate;
            break;
        }
    setParent(id, parent);
}

// Keeps both directions of the link in step by leaving the old parent's list before joining the
// new one. Naming the current parent again moves the child to the end of that list. The new parent
// must not be a descendant of child, as only child itself is tested for.
void CovisibilityTable::setParent(const FrameId& child, const FrameId& parent)
{
    const auto node = spanningTree.find(child);
    if (node == spanningTree.end())
        return;
    if (node->second.parent.isValid()) {
        const auto old = spanningTree.find(node->second.parent);
        if (old != spanningTree.end())
            removeAll(old->second.children, child);
    }
    // A frame named as its own parent is handled like a parent outside the tree and becomes a
    // root.
    const auto parentNode = parent == child ? spanningTree.end() : spanningTree.find(parent);
    if (parentNode == spanningTree.end()) {
        node->second.parent = FrameId();
        return;
    }
    node->second.parent = parent;
    parentNode->second.children.push_back(child);
}

uint32_t CovisibilityTable::weight(const FrameId& a, const FrameId& b) const
{
    const auto found = edgeWeights.find(CovisibilityEdgeKey::of(a, b));
    return found == edgeWeights.end() ? 0 : found->second;
}

void CovisibilityTable::bestCovisibleFrames(const FrameId& id, size_t count,
                                            uint32_t minimumWeight, std::vector<FrameId>& out) const
{
    const auto found = neighbours.find(id);
    if (found == neighbours.end())
        return;
    std::vector<std::pair<uint32_t, FrameId>> ranked;
    for (const FrameId& n : found->second) {
        const uint32_t w = weight(id, n);
        if (w >= minimumWeight)
            ranked.emplace_back(w, n);
    }
    // Set iteration order is unspecified, so ties are settled by id to make the result, and the
    // parent chosen in addFrame, repeatable. Weights 3, 7 and 7 with count 2 give the two sevens,
    // smaller id first.
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    const size_t taken = count == 0 ? ranked.size() : std::min(count, ranked.size());
    out.reserve(out.size() + taken);
    for (size_t i = 0; i < taken; ++i)
        out.push_back(ranked[i].second);
}

// Visits each reached frame once, nearest first. The start has depth 0 and an unset from, and is
// visited even when no map knows it. A maximumDepth of 0 visits the start alone; 1 adds its direct
// successors.
void CovisibilityTable::walk(const FrameId& start, int maximumDepth, CovisibilityVisitor& visitor,
                             bool overTree) const
{
    std::deque<TraversalStep> queue;
    FrameSet visited;
    queue.push_back(TraversalStep{FrameId(), start, 0});
    visited.insert(start);
    std::vector<FrameId> successors;
    while (!queue.empty()) {
        // Copied, because pop_front destroys the queued element.
        const TraversalStep step = queue.front();
        queue.pop_front();
        visitor.visitFrame(step.to);
        if (maximumDepth >= 0 && step.depth >= maximumDepth)
            continue;
        successors.clear();
        if (overTree) {
            const auto node = spanningTree.find(step.to);
            if (node != spanningTree.end())
                successors = node->second.children;
        } else {
            const auto set = neighbours.find(step.to);
            if (set != neighbours.end())
                successors.assign(set->second.begin(), set->second.end());
        }
        for (const FrameId& s : successors) {
            const TraversalStep next{step.to, s, step.depth + 1};
            // A refused edge does not mark its target as visited, so the frame can still be
            // reached along another edge.
            if (!visitor.acceptEdge(next))
                continue;
            // Runs for each accepted edge, also when it leads to a frame already visited; over
            // neighbours, a link is therefore normally seen from both ends.
            visitor.examineEdge(next);
            if (visited.insert(s).second)
                queue.push_back(next);
        }
    }
}

void CovisibilityTable::traverse(const FrameId& start, int maximumDepth,
                                 CovisibilityVisitor& visitor) const
{
    walk(start, maximumDepth, visitor, false);
}

// Peels off one component per round until the keyframes are used up. Each id must appear once in
// keyframes: for {1, 1, 2} with 1 and 2 linked, the first walk leaves a spare 1, whose own walk
// finds {1, 2} again and ends in the exception.
void CovisibilityTable::connectedComponents(const ExcludedFrames& excludedFrames,
                                            const ExcludedEdges& excludedEdges,
                                            const std::vector<FrameId>& keyframes,
                                            const FrameId& start,
                                            std::vector<std::vector<FrameId>>& out) const
{
    out.clear();
    std::vector<FrameId> remaining;
    remaining.reserve(keyframes.size());
    for (const FrameId& id : keyframes)
        if (excludedFrames.count(id) == 0)
            remaining.push_back(id);
    if (remaining.empty())
        return;
    // set_difference below needs both ranges sorted; sorting also makes front() the smallest id
    // left.
    std::sort(remaining.begin(), remaining.end());

    FrameId from = start;
    std::vector<FrameId> rest;
    for (;;) {
        out.emplace_back();
        // Taken anew in each round, since growing out may move its elements; the visitor is
        // rebuilt for the same reason.
        std::vector<FrameId>& component = out.back();
        component.reserve(remaining.size());
        ComponentVisitor visitor(component, excludedFrames, excludedEdges);
        traverse(from, -1, visitor);
        std::sort(component.begin(), component.end());
        if (component.size() == remaining.size())
            return;
        rest.clear();
        std::set_difference(remaining.begin(), remaining.end(), component.begin(),
                            component.end(), std::back_inserter(rest));
        // The sizes differ yet nothing is left over, so the walk found extra frames: for example
        // {1, 2, 3} when {1, 2} remained.
        if (rest.empty())
            throw std::out_of_range("connectedComponents: the walk left the given keyframes");
        remaining.swap(rest);
        // This frame is in its own component, so from the second round on the remainder shrinks
        // each time and the loop ends.
        from = remaining.front();
    }
}

void CovisibilityTable::children(const FrameId& id, std::vector<FrameId>& out) const
{
    const auto found = spanningTree.find(id);
    out = found == spanningTree.end() ? std::vector<FrameId>() : found->second.children;
}

// The ids come in the set's iteration order, which is unspecified.
void CovisibilityTable::neighbourList(const FrameId& id, std::vector<FrameId>& out) const
{
    out.clear();
    const auto found = neighbours.find(id);
    if (found != neighbours.end())
        out.assign(found->second.begin(), found->second.end());
}

// The bound is inclusive: a neighbour whose weight equals minimumWeight is kept. The result is not
// ranked, unlike that of bestCovisibleFrames.
void CovisibilityTable::neighboursAboveWeight(const FrameId& id, uint32_t minimumWeight,
                                              std::vector<FrameId>& out) const
{
    out.clear();
    const auto found = neighbours.find(id);
    if (found == neighbours.end())
        return;
    for (const FrameId& n : found->second)
        if (weight(id, n) >= minimumWeight)
            out.push_back(n);
}

void CovisibilityTable::clear()
{
    resetMap(neighbours);
    resetMap(edgeWeights);
    resetMap(spanningTree);
    rootFrame = FrameId();
    lastFrame = FrameId();
}

// False covers both a root and a frame outside the tree; parent is unset in either case.
bool CovisibilityTable::parentOf(const FrameId& id, FrameId& parent) const
{
    const auto found = spanningTree.find(id);
    parent = found == spanningTree.end() ? FrameId() : found->second.parent;
    return found != spanningTree.end() && parent.isValid();
}

// Drops id's own set and nothing else: the weights and the other frames' sets still name id until
// removeEdge is called for each edge.
void CovisibilityTable::eraseNeighbourEntry(const FrameId& id)
{
    neighbours.erase(id);
}

// Ties go to the earlier candidate, and candidates that are not neighbours of id are skipped.
bool CovisibilityTable::strongestCovisibleAmong(const FrameId& id,
                                                const std::vector<FrameId>& candidates,
                                                FrameId& best) const
{
    best = FrameId();
    const auto set = neighbours.find(id);
    if (set == neighbours.end())
        return false;
    uint32_t bestWeight = 0;
    for (const FrameId& p : candidates) {
        if (set->second.count(p) == 0)
            continue;
        // at() relies on each listed neighbour having a weight, which addEdge and removeEdge
        // maintain; a missing one throws std::out_of_range.
        const uint32_t w = edgeWeights.at(CovisibilityEdgeKey::of(id, p));
        if (w > bestWeight) {
            bestWeight = w;
            best = p;
        }
    }
    return best.isValid();
}

void CovisibilityTable::removeFrame(const FrameId& x)
{
    // at() throws for a frame outside the tree before anything has changed.
    const FrameId parent = spanningTree.at(x).parent;
    FrameSet candidates{parent};
    // A copy, because setParent edits x's own children list while the orphans are being moved.
    std::vector<FrameId> orphans = spanningTree.at(x).children;

    // Each round takes the heaviest edge from an orphan to a frame already attached, then lets
    // that orphan adopt others. With weights c1-parent 5, c2-parent 2 and c1-c2 7, c1 goes under
    // the parent first and c2 then under c1. For a root, the only candidate is the unset id, which
    // matches no neighbour, so all orphans pass to the fallback below.
    while (!orphans.empty()) {
        uint32_t bestWeight = 0;
        FrameId bestChild;
        FrameId bestParent;
        for (const FrameId& c : orphans) {
            const auto set = neighbours.find(c);
            if (set == neighbours.end())
                continue;
            for (const FrameId& n : set->second) {
                if (candidates.count(n) == 0)
                    continue;
                const uint32_t w = edgeWeights.at(CovisibilityEdgeKey::of(c, n));
                if (w > bestWeight) {
                    bestWeight = w;
                    bestChild = c;
                    bestParent = n;
                }
            }
        }
        if (!bestChild.isValid())
            break;
        setParent(bestChild, bestParent);
        candidates.insert(bestChild);
        removeAll(orphans, bestChild);
    }

    const auto toParent = edgeWeights.find(CovisibilityEdgeKey::of(x, parent));
    // Decides where orphans without a usable edge go. If x shares landmarks with its parent, they
    // hang directly under that parent; otherwise the orphan closest to x gathers the others and
    // takes x's place. If x has no edge to any of them, chosen stays unset and the parent, if
    // there is one, takes them.
    const bool connected = spanningTree.count(parent) != 0 && toParent != edgeWeights.end() &&
                           toParent->second > 0;
    if (!orphans.empty()) {
        FrameId chosen;
        if (!connected)
            strongestCovisibleAmong(x, orphans, chosen);
        for (const FrameId& orphan : orphans) {
            if (orphan == chosen)
                continue;
            if (chosen.isValid())
                setParent(orphan, chosen);
            else if (parent.isValid())
                setParent(orphan, parent);
            else
                spanningTree[orphan].parent = FrameId();
        }
        if (chosen.isValid()) {
            if (parent.isValid())
                setParent(chosen, parent);
            else
                spanningTree[chosen].parent = FrameId();
        }
    }
    // Done before the erase so that no children list keeps naming a frame that has left the tree.
    const auto parentNode = spanningTree.find(parent);
    if (parentNode != spanningTree.end())
        removeAll(parentNode->second.children, x);
    spanningTree.erase(x);
    // The next addFrame may use lastFrame as its fallback parent, so it must not go on naming x.
    if (lastFrame == x)
        lastFrame = parent;
    if (rootFrame == x)
        rootFrame = parent;
}

// Pairs come out with parents first: each pair's first frame is the root or was the second frame
// of an earlier pair.
void CovisibilityTable::treeEdges(std::vector<FramePair>& out) const
{
    if (!rootFrame.isValid() || spanningTree.count(rootFrame) == 0)
        return;
    TreeEdgeVisitor visitor(out);
    walk(rootFrame, -1, visitor, true);
}

// Records -------------------------------------------------------------------------------------

namespace records {

// Writes all collected bytes in one piece. 0 is returned both for a failure and for an empty
// writer; buffer.failed() is tested before anything else.
uint64_t flushRecords(SerializationBuffer& buffer, const RecordWriter& writer)
{
    if (buffer.failed() || !buffer.reserve(buffer.position() + writer.bytes.size()))
        return 0;
    if (writer.bytes.empty())
        return 0;
    return buffer.writeBack(writer.bytes.data(), writer.bytes.size(), 0) ? writer.bytes.size()
                                                                          : 0;
}

} // namespace records

} // namespace slam
} // namespace bv
