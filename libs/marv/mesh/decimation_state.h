#pragma once

// The working state of one quadric decimation (internal to marv_mesh).

#include <marv/mesh/quadric.h>

#include <ntk/mesh/mesh.h>

#include <cstdint>
#include <vector>

namespace marv {

class MeshQuadricDecimator;

// The best collapse of one edge. `stamp` tells the current candidate from superseded queue
// entries.
struct CollapseCandidate
{
    double error = 0;
    float position[3] = {0, 0, 0};
    std::uint32_t stamp = 0;
};

// The edges waiting to collapse, cheapest first: a heap of edges that knows where each edge sits,
// so that a recomputed candidate moves its one entry and a removed edge takes its entry out
// (instead of leaving superseded entries behind for the top to skip). Each entry carries its
// edge's error and stamp, so that comparisons stay within the heap's memory; four children per
// node keep it shallow. Ties in error go to the older candidate (smaller stamp).
class CollapseQueue
{
public:
    explicit CollapseQueue(const std::vector<CollapseCandidate>& candidates) : m_candidates(candidates) {}

    // Fills the queue with every edge in [0, edgeCount) at once (their candidates computed).
    void assign(int edgeCount);
    // Puts the edge in the queue, or moves it there after its candidate changed.
    void update(int edge);
    // Takes the edge out when it is in the queue.
    void remove(int edge);
    // Takes out and returns the cheapest edge; the queue must not be empty.
    int pop();
    // The cheapest edge; the queue must not be empty.
    int front() const { return m_heap.front().edge; }
    bool empty() const { return m_heap.empty(); }
    size_t size() const { return m_heap.size(); }
    bool contains(int edge) const
    {
        return edge >= 0 && size_t(edge) < m_position.size() && m_position[size_t(edge)] >= 0;
    }

private:
    static constexpr size_t kChildren = 4;

    struct Entry
    {
        double error;
        std::uint32_t stamp;
        int edge;
        bool before(const Entry& other) const
        {
            return error < other.error || (error == other.error && stamp < other.stamp);
        }
    };

    Entry entryOf(int edge) const
    {
        const CollapseCandidate& c = m_candidates[size_t(edge)];
        return Entry{c.error, c.stamp, edge};
    }
    void place(size_t slot, const Entry& entry)
    {
        m_heap[slot] = entry;
        m_position[size_t(entry.edge)] = int(slot);
    }
    // Moves the entry to its place from `slot` up or down and stores it there (taken by value:
    // it may be the one in `slot`, which the moves overwrite).
    void settle(size_t slot, Entry entry);
    // The same, downwards only.
    void sink(size_t slot, Entry entry);

    const std::vector<CollapseCandidate>& m_candidates;
    std::vector<Entry> m_heap;
    std::vector<int> m_position; // per edge: its slot in m_heap, -1 when not queued
};

struct DecimationState
{
    DecimationState(MeshQuadricDecimator* owner, ntk::Mesh* target) : decimator(owner), mesh(target) {}

    // Quadric weights: face planes count by area times kAreaScale (areas below kMinArea count as
    // kMinArea), boundary constraint planes by kAreaScale.
    static constexpr double kAreaScale = 1e5;
    static constexpr double kMinArea = 1e-5;
    static constexpr double kMinError = 1e-10;
    // The error is divided by the worst resulting triangle quality, at most this value.
    static constexpr float kMaxQualityPenalty = 0.3f;
    // A moved corner must stay at least this far (as a cosine) on its side of the opposite edge.
    static constexpr float kFoldOverMargin = 1e-5f;

    // The whole decimation: precondition, set-up, collapses down to `targetFaces`, finish.
    void run(int targetFaces);

    // The steps of run, public for the module's tests.
    void setUp();
    void computeCandidate(int edge);
    void pushCandidate(int edge);
    // Whether moving the edge's endpoints a and b to p keeps every other face around them on the
    // same side of its opposite edge.
    bool passesFoldOverTest(int a, int b, int f, int g, const cv::Point3f& p) const;
    // Whether a and b share exactly the neighbours c and d (those of them that exist, >= 0).
    bool passesLinkCondition(int a, int b, int c, int d) const;
    // Tries to collapse the edge at its candidate; false when a test refuses it.
    bool collapse(int edge);
    int thirdVertex(int face, int a, int b) const;
    void finish();

    // The faces of the input around a vertex v: inputFaces[inputFaceStart[v], inputFaceStart[v + 1]).
    const int* inputFacesBegin(int v) const { return inputFaces.data() + inputFaceStart[size_t(v)]; }
    const int* inputFacesEnd(int v) const { return inputFaces.data() + inputFaceStart[size_t(v) + 1]; }
    int inputVertexCount() const { return inputFaceStart.empty() ? 0 : int(inputFaceStart.size()) - 1; }

    MeshQuadricDecimator* decimator;
    ntk::Mesh* mesh;
    std::vector<int> inputFaceStart;
    std::vector<int> inputFaces;
    // Per vertex, the input vertices merged into it, the survivor first (after finish: per kept
    // vertex). While mergedChained the lists are chains instead: a vertex heads its own,
    // nextMerged links the members, lastMerged[head] is the final one and absorbed marks the
    // vertices merged into another.
    std::vector<std::vector<int>> merged;
    bool mergedChained = true;
    std::vector<int> nextMerged;
    std::vector<int> lastMerged;
    std::vector<char> absorbed;
    std::vector<Quadric> quadrics;
    std::vector<CollapseCandidate> candidates;
    CollapseQueue queue{candidates};
    int liveFaces = 0;
    int target = 0;
    std::uint32_t stampCounter = 0;
    // Scratch of passesLinkCondition: vertexMark[v] == markCounter when v is marked.
    mutable std::vector<std::uint32_t> vertexMark;
    mutable std::uint32_t markCounter = 0;
    // Scratch of collapse: the edges of one endpoint, which the collapse edits as it goes.
    std::vector<int> edgeScratch;
    // The edge on top of the queue when the current collapse began (-1: none), for prefetching.
    int upcoming = -1;
    // Scratch of collapse: the far ends of the edges it recomputes, in order (-1: removed edge).
    std::vector<int> farEnds;

private:
    // The worst triangle quality around the edge's endpoints a and b once both sit at p (its own
    // faces left out), at most kMaxQualityPenalty.
    float qualityPenaltyAround(int a, int b, int f, int g, const cv::Point3f& p) const;
    // Appends b's merged vertices to a's.
    void mergeLists(int a, int b);
    // Turns the chained lists into vectors.
    void unchainMerged();
    void removeFace(int face);
    void removeEdge(int edge);
    void recomputeEdgeFaces(int edge);
};

} // namespace marv
