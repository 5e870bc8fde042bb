#include "slam/records/covisibility/CovisibilityTable.h"

#include "base/ByteBuffer.h"
#include "base/serialization/SerializationBuffer.h"
#include "slam/records/covisibility/CovisibilityRecordIo.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr size_t kInitialBuckets = 8;
constexpr uint32_t kFrameIdBytes = sizeof(FrameId);

template <typename Map>
void resetMap(Map& map)
{
    // The map keeps its own maximum load factor (the point table's edges use a lower one).
    Map fresh;
    fresh.max_load_factor(map.max_load_factor());
    fresh.rehash(kInitialBuckets);
    map.swap(fresh);
}

void removeAll(std::vector<FrameId>& list, const FrameId& id)
{
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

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
        return m_frames.count(step.to) == 0 && m_edges.count(FramePair(step.from, step.to)) == 0;
    }
    void visitFrame(const FrameId& id) override { m_component.push_back(id); }

private:
    std::vector<FrameId>& m_component;
    const CovisibilityTable::ExcludedFrames& m_frames;
    const CovisibilityTable::ExcludedEdges& m_edges;
};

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

void CovisibilityTable::addEdge(const FrameId& a, const FrameId& b)
{
    if (a == b || !a.isValid() || !b.isValid())
        return;
    neighbours[a].insert(b);
    neighbours[b].insert(a);
    ++edgeWeights[CovisibilityEdgeKey::of(a, b)];
}

void CovisibilityTable::removeEdge(const FrameId& a, const FrameId& b)
{
    const auto found = edgeWeights.find(CovisibilityEdgeKey::of(a, b));
    if (found == edgeWeights.end())
        return;
    if (found->second > 1) {
        --found->second;
        return;
    }
    edgeWeights.erase(found);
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
    SpanningTreeNode node;
    if (lastFrame.isValid() && spanningTree.count(lastFrame) != 0) {
        node.parent = lastFrame;
        spanningTree[lastFrame].children.push_back(id);
    }
    spanningTree.emplace(id, node);
    if (!rootFrame.isValid())
        rootFrame = id;
    lastFrame = id;
}

void CovisibilityTable::setParent(const FrameId& child, const FrameId& parent)
{
    SpanningTreeNode& node = spanningTree[child];
    if (node.parent.isValid()) {
        const auto old = spanningTree.find(node.parent);
        if (old != spanningTree.end())
            removeAll(old->second.children, child);
    }
    spanningTree[child].parent = parent;
    if (parent.isValid())
        spanningTree[parent].children.push_back(child);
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
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    for (size_t i = 0; i < ranked.size() && i < count; ++i)
        out.push_back(ranked[i].second);
}

void CovisibilityTable::walk(const FrameId& start, int maximumDepth, CovisibilityVisitor& visitor,
                             bool overTree) const
{
    std::deque<TraversalStep> queue;
    FrameSet visited;
    queue.push_back(TraversalStep{FrameId(), start, 0});
    visited.insert(start);
    std::vector<FrameId> successors;
    while (!queue.empty()) {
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
            if (!visitor.acceptEdge(next))
                continue;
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

void CovisibilityTable::connectedComponents(const ExcludedFrames& excludedFrames,
                                            const ExcludedEdges& excludedEdges,
                                            const std::vector<FrameId>& keyframes,
                                            std::vector<std::vector<FrameId>>& out) const
{
    out.clear();
    FrameSet placed;
    for (const FrameId& start : keyframes) {
        if (excludedFrames.count(start) != 0 || placed.count(start) != 0)
            continue;
        std::vector<FrameId> component;
        ComponentVisitor visitor(component, excludedFrames, excludedEdges);
        traverse(start, -1, visitor);
        placed.insert(component.begin(), component.end());
        out.push_back(std::move(component));
    }
}

void CovisibilityTable::children(const FrameId& id, std::vector<FrameId>& out) const
{
    const auto found = spanningTree.find(id);
    out = found == spanningTree.end() ? std::vector<FrameId>() : found->second.children;
}

void CovisibilityTable::neighbourList(const FrameId& id, std::vector<FrameId>& out) const
{
    out.clear();
    const auto found = neighbours.find(id);
    if (found != neighbours.end())
        out.assign(found->second.begin(), found->second.end());
}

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

bool CovisibilityTable::parentOf(const FrameId& id, FrameId& parent) const
{
    const auto found = spanningTree.find(id);
    parent = found == spanningTree.end() ? FrameId() : found->second.parent;
    return found != spanningTree.end() && parent.isValid();
}

void CovisibilityTable::eraseNeighbourEntry(const FrameId& id)
{
    neighbours.erase(id);
}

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
    const FrameId parent = spanningTree.at(x).parent;
    FrameSet candidates{parent};
    std::vector<FrameId> orphans = spanningTree.at(x).children;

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
    const auto parentNode = spanningTree.find(parent);
    if (parentNode != spanningTree.end())
        removeAll(parentNode->second.children, x);
    spanningTree.erase(x);
    if (lastFrame == x)
        lastFrame = parent;
    if (rootFrame == x)
        rootFrame = parent;
}

void CovisibilityTable::treeEdges(std::vector<FramePair>& out) const
{
    if (!rootFrame.isValid() || spanningTree.count(rootFrame) == 0)
        return;
    TreeEdgeVisitor visitor(out);
    walk(rootFrame, -1, visitor, true);
}

// Records -------------------------------------------------------------------------------------

namespace records {

void writeCovisibilityTable(const CovisibilityTable& table, RecordWriter& w)
{
    const size_t neighbourRecord = w.open(0);
    w.podRecord(0, static_cast<uint64_t>(table.neighbours.size()));
    for (const auto& entry : table.neighbours) {
        w.header(1, kFrameIdBytes + kHeaderBytes);
        w.podRecord(0, entry.first);
        const size_t set = w.open(2);
        w.podRecord(0, static_cast<uint64_t>(entry.second.size()));
        for (const FrameId& id : entry.second) {
            w.header(1, kFrameIdBytes + kHeaderBytes);
            w.podRecord(0, id);
        }
        w.close(set);
    }
    w.close(neighbourRecord);

    const size_t edgeRecord = w.open(1);
    w.header(0, static_cast<uint32_t>(sizeof(CovisibilityEdge) * table.edgeWeights.size()));
    for (const auto& entry : table.edgeWeights) {
        CovisibilityEdge edge;
        edge.first = entry.first.first;
        edge.second = entry.first.second;
        edge.weight = entry.second;
        w.pod(edge);
    }
    w.close(edgeRecord);

    const size_t treeRecord = w.open(2);
    w.podRecord(0, static_cast<uint64_t>(table.spanningTree.size()));
    for (const auto& entry : table.spanningTree) {
        w.header(1, kFrameIdBytes + kHeaderBytes);
        w.podRecord(0, entry.first);
        const size_t node = w.open(2);
        w.header(0, kFrameIdBytes + kHeaderBytes);
        w.podRecord(0, entry.second.parent);
        w.header(1, static_cast<uint32_t>(kFrameIdBytes * entry.second.children.size()));
        for (const FrameId& child : entry.second.children)
            w.pod(child);
        w.close(node);
    }
    w.close(treeRecord);

    const size_t root = w.open(3);
    w.podRecord(0, table.rootFrame);
    w.close(root);
    const size_t last = w.open(4);
    w.podRecord(0, table.lastFrame);
    w.close(last);
}

uint64_t flushRecords(SerializationBuffer& buffer, const RecordWriter& writer)
{
    if (buffer.failed() || !buffer.reserve(buffer.position() + writer.bytes.size()))
        return 0;
    if (writer.bytes.empty())
        return 0;
    return buffer.writeBack(writer.bytes.data(), writer.bytes.size(), 0) ? writer.bytes.size()
                                                                          : 0;
}

const uint8_t* sourceData(const ByteBuffer& source)
{
    return source.data();
}

uint64_t sourceSize(const ByteBuffer& source)
{
    return source.size();
}

// A plain element wrapped as {0, sizeof(T)}: the value when the record fits, else the default.
template <typename T>
T readElement(const uint8_t* data, uint64_t begin, uint64_t end)
{
    T value{};
    RecordCursor in(data, end, begin);
    in.podRecord(0, value);
    return value;
}

} // namespace records

namespace {

using records::RecordCursor;

bool readWrapped(RecordCursor& in, uint32_t tag, uint64_t& begin, uint64_t& end)
{
    return in.enter(tag, begin, end);
}

// A set payload of FrameId records in [begin, end).
void readFrameSet(const uint8_t* data, uint64_t begin, uint64_t end, CovisibilityTable::FrameSet& set)
{
    RecordCursor in(data, end, begin);
    uint64_t n = 0;
    if (!in.count(n))
        return;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t b = 0;
        uint64_t e = 0;
        if (!readWrapped(in, 1, b, e))
            return;
        set.insert(records::readElement<FrameId>(data, b, e));
    }
}

SpanningTreeNode readTreeNode(const uint8_t* data, uint64_t begin, uint64_t end)
{
    SpanningTreeNode node;
    RecordCursor in(data, end, begin);
    uint64_t b = 0;
    uint64_t e = 0;
    if (!in.enter(0, b, e))
        return node;
    node.parent = records::readElement<FrameId>(data, b, e);
    if (!in.enter(1, b, e))
        return node;
    node.children.resize((e - b) / kFrameIdBytes);
    if (!node.children.empty())
        std::memcpy(node.children.data(), data + b, node.children.size() * kFrameIdBytes);
    return node;
}

} // namespace

uint64_t CovisibilityTable::serializedSize() const
{
    uint64_t neighbourBytes = 16;
    for (const auto& entry : neighbours)
        neighbourBytes += 56 + 32 * entry.second.size();
    uint64_t treeBytes = 16;
    for (const auto& entry : spanningTree)
        treeBytes += 80 + 16 * entry.second.children.size();
    return neighbourBytes + treeBytes + 40 * edgeWeights.size() + 96;
}

uint64_t CovisibilityTable::serialize(SerializationBuffer& buffer) const
{
    records::RecordWriter writer;
    writer.bytes.reserve(serializedSize());
    records::writeCovisibilityTable(*this, writer);
    return records::flushRecords(buffer, writer);
}

uint64_t CovisibilityTable::deserialize(const ByteBuffer& source, uint64_t offset)
{
    return deserializeBytes(records::sourceData(source), records::sourceSize(source), offset);
}

uint64_t CovisibilityTable::deserializeBytes(const uint8_t* data, uint64_t size, uint64_t offset)
{
    clear();
    RecordCursor in(data, size, offset);
    uint64_t b = 0;
    uint64_t e = 0;
    if (!in.enter(0, b, e))
        return 0;
    {
        RecordCursor map(data, e, b);
        uint64_t n = 0;
        if (map.count(n)) {
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t kb = 0, ke = 0, vb = 0, ve = 0;
                if (!map.enter(1, kb, ke) || !map.enter(2, vb, ve))
                    break;
                FrameSet set;
                readFrameSet(data, vb, ve, set);
                neighbours.emplace(records::readElement<FrameId>(data, kb, ke), std::move(set));
            }
        }
    }
    if (!in.enter(1, b, e))
        return 0;
    {
        RecordCursor list(data, e, b);
        uint64_t lb = 0;
        uint64_t le = 0;
        if (list.enter(0, lb, le)) {
            for (uint64_t at = lb; at + sizeof(CovisibilityEdge) <= le;
                 at += sizeof(CovisibilityEdge)) {
                CovisibilityEdge edge;
                std::memcpy(&edge, data + at, sizeof(edge));
                edgeWeights.emplace(CovisibilityEdgeKey::of(edge.first, edge.second), edge.weight);
            }
        }
    }
    if (!in.enter(2, b, e))
        return 0;
    {
        RecordCursor map(data, e, b);
        uint64_t n = 0;
        if (map.count(n)) {
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t kb = 0, ke = 0, vb = 0, ve = 0;
                if (!map.enter(1, kb, ke) || !map.enter(2, vb, ve))
                    break;
                spanningTree.emplace(records::readElement<FrameId>(data, kb, ke),
                                     readTreeNode(data, vb, ve));
            }
        }
    }
    if (!in.enter(3, b, e))
        return 0;
    rootFrame = records::readElement<FrameId>(data, b, e);
    if (!in.enter(4, b, e))
        return 0;
    lastFrame = records::readElement<FrameId>(data, b, e);
    return in.position() - offset;
}

} // namespace slam
} // namespace bv
