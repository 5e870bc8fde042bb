#pragma once

// The working state of one quadric decimation (internal to marv_mesh).

#include <marv/mesh/quadric.h>

#include <ntk/mesh/mesh.h>

#include <cstdint>
#include <queue>
#include <vector>

namespace marv {

class MeshQuadricDecimator;

// The best collapse of one edge. `stamp` tells the current candidate from superseded queue
// entries.
struct CollapseCandidate
{
    float position[3] = {0, 0, 0};
    double error = 0;
    std::uint32_t stamp = 0;
};

struct CollapseQueueEntry
{
    int edge;
    double key; // the negated error: the heap's top is the cheapest collapse
    std::uint32_t stamp;
    bool operator<(const CollapseQueueEntry& other) const { return key < other.key; }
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

    MeshQuadricDecimator* decimator;
    ntk::Mesh* mesh;
    ntk::Mesh inputCopy;
    std::vector<std::vector<int>> merged;
    std::vector<Quadric> quadrics;
    std::vector<CollapseCandidate> candidates;
    std::priority_queue<CollapseQueueEntry> queue;
    int liveFaces = 0;
    int target = 0;
    std::uint32_t stampCounter = 0;

private:
    void removeFace(int face);
    void removeEdge(int edge);
    void recomputeEdgeFaces(int edge);
};

} // namespace marv
