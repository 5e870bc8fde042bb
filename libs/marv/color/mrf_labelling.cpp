/*
 * Turns per-face view scores into one keyframe label per face. The labels set by selectBestViews
 * are the input of refineLabelsWithMrf, which rewrites the scores, gathers alike faces into nodes,
 * lets a graph cut choose a label per node and copies it back to the node's faces. Labels index
 * the views vector, so they count keyframes in list order, and -1 marks a face that no keyframe
 * sees and that stays out of the graph.
 */
#include "mrf_labelling.h"

#include <graphcut/graph_cut.h>

#include <ntk/utils/debug.h>

#include <cmath>
#include <deque>
#include <limits>

namespace marv {

namespace {

constexpr float kFavoredOthersScore = 0.1f;
constexpr float kMaxNodeAngle = 0.5235988f; // radians (30 degrees)
constexpr int kCostScale = 10;
constexpr int kInvisibleCost = 1000000;
constexpr int kSeamCost = 100;
constexpr int kCycles = 2;

// Compares the visible flags and ignores the scores, so the faces of a node share one set of
// permitted labels.
bool sameVisibility(const FaceInfo& a, const FaceInfo& b)
{
    if (a.views.size() != b.views.size())
        return false;
    for (size_t k = 0; k < a.views.size(); ++k)
        if (a.views[k].visible != b.views[k].visible)
            return false;
    return true;
}

} // namespace

void selectBestViews(std::vector<FaceInfo>& faces)
{
    for (FaceInfo& face : faces) {
        // Starting below zero lets a visible view of score 0 still win. A face without a visible
        // view keeps the label it came with.
        float best = -1;
        for (size_t k = 0; k < face.views.size(); ++k)
            if (face.views[k].visible && face.views[k].score > best) {
                best = face.views[k].score;
                face.label = int(k);
            }
    }
}

void favorKeyframe(std::vector<FaceInfo>& faces, int keyframe)
{
    for (FaceInfo& face : faces) {
        if (face.label != keyframe || keyframe < 0 || size_t(keyframe) >= face.views.size()
            || !face.views[size_t(keyframe)].visible)
            continue;
        // With a favoured score of 50, the others end up at 0.1 / 50 = 0.002 once normalised, a
        // cost of almost 1 against 0.
        for (size_t k = 0; k < face.views.size(); ++k)
            if (int(k) != keyframe && face.views[k].visible)
                face.views[k].score = kFavoredOthersScore;
    }
}

void normalizeScores(std::vector<FaceInfo>& faces)
{
    for (FaceInfo& face : faces) {
        float largest = std::numeric_limits<float>::lowest();
        for (const ViewScore& view : face.views)
            if (view.visible)
                largest = std::max(largest, view.score);
        // Scores of 40 and 10 become 1 and 0.25, which makes faces of different size comparable
        // before their costs are summed.
        for (ViewScore& view : face.views)
            if (view.visible)
                view.score = std::abs(largest) > 1e-10f ? view.score / largest : 0.f;
    }
}

void computeMRFNodes(const std::vector<FaceInfo>& faces, std::vector<MrfNode>& nodes, std::vector<int>& faceToNode)
{
    nodes.clear();
    faceToNode.assign(faces.size(), -1);
    std::vector<bool> assigned(faces.size(), false);
    for (size_t i = 0; i < faces.size(); ++i) {
        if (assigned[i] || faces[i].label < 0)
            continue;
        const int node = int(nodes.size());
        nodes.emplace_back();
        MrfNode& n = nodes.back();
        const FaceInfo& seed = faces[i];
        n.faces.insert(int(i));
        n.cost = seed.views;
        for (ViewScore& c : n.cost)
            c.score = 1.f - c.score;
        assigned[i] = true;
        faceToNode[i] = node;
        std::deque<int> queue;
        const auto enqueue = [&](const FaceInfo& face) {
            for (int neighbour : face.neighbours)
                if (neighbour >= 0 && size_t(neighbour) < faces.size() && faces[size_t(neighbour)].label >= 0) {
                    queue.push_back(neighbour);
                    n.reached.insert(neighbour);
                }
        };
        enqueue(seed);
        while (!queue.empty()) {
            const int t = queue.front();
            queue.pop_front();
            const FaceInfo& face = faces[size_t(t)];
            if (assigned[size_t(t)] || face.label < 0 || !sameVisibility(face, seed))
                continue;
            // The angle is taken to the seed and not to the face that led here, so a node cannot
            // creep around a curved surface.
            const float dot = face.normal.dot(seed.normal);
            if (std::acos(dot) > kMaxNodeAngle) // NaN (dot slightly above 1) passes, as equal normals
                continue;
            n.faces.insert(t);
            for (size_t k = 0; k < n.cost.size() && k < face.views.size(); ++k)
                n.cost[k].score += 1.f - face.views[k].score;
            assigned[size_t(t)] = true;
            faceToNode[size_t(t)] = node;
            enqueue(face);
        }
    }
    // Neighbours are counted in a second pass because faceToNode is complete only after the last
    // node is built. The reached set also holds the node's own faces, which are skipped here.
    for (MrfNode& n : nodes) {
        for (int face : n.reached)
            if (!n.faces.count(face) && faceToNode[size_t(face)] >= 0)
                ++n.neighbours[faceToNode[size_t(face)]];
        float best = std::numeric_limits<float>::max();
        for (size_t k = 0; k < n.cost.size(); ++k)
            if (n.cost[k].visible && n.cost[k].score < best) {
                best = n.cost[k].score;
                n.label = int(k);
            }
    }
}

void refineLabelsWithMrf(std::vector<FaceInfo>& faces, int keyframeCount)
{
    if (keyframeCount < 2)
        return;
    // Favouring writes a raw score of 0.1, so it has to come before the normalisation, and it
    // reads labels that must already be set.
    favorKeyframe(faces, 0);
    normalizeScores(faces);
    std::vector<MrfNode> nodes;
    std::vector<int> faceToNode;
    computeMRFNodes(faces, nodes, faceToNode);
    if (nodes.empty())
        return;
    const int labels = keyframeCount;
    std::vector<int> data(nodes.size() * size_t(labels));
    for (size_t n = 0; n < nodes.size(); ++n)
        for (int k = 0; k < labels; ++k) {
            const bool seen = size_t(k) < nodes[n].cost.size() && nodes[n].cost[size_t(k)].visible;
            // The scaled cost is truncated to an integer: four faces of cost 0.75 sum to 3.0 and
            // give 30, less than one seam cost of 100.
            data[n * size_t(labels) + size_t(k)] = seen ? int(nodes[n].cost[size_t(k)].score * kCostScale) : kInvisibleCost;
        }
    std::vector<int> smooth(size_t(labels) * size_t(labels));
    for (int a = 0; a < labels; ++a)
        for (int b = 0; b < labels; ++b)
            smooth[size_t(a * labels + b)] = a == b ? 0 : kSeamCost;
    // The cut writes into its own vector, so an exception halfway leaves the node and face labels
    // as they were.
    std::vector<int> result(nodes.size());
    try {
        GCoptimizationGeneralGraph graph(int(nodes.size()), labels);
        graph.setDataCost(data.data());
        graph.setSmoothCost(smooth.data());
        for (size_t n = 0; n < nodes.size(); ++n)
            graph.setLabel(int(n), std::max(nodes[n].label, 0));
        // The count of touching faces is the edge weight, so a longer contact between two nodes
        // makes different labels dearer.
        for (size_t n = 0; n < nodes.size(); ++n)
            for (const auto& neighbour : nodes[n].neighbours)
                graph.setNeighbors(int(n), neighbour.first, neighbour.second);
        graph.expansion(kCycles);
        for (size_t n = 0; n < nodes.size(); ++n)
            result[n] = graph.whatLabel(int(n));
    } catch (const GCException& error) {
        // The best-view labels stay: a textured result with more seams beats none.
        ntk_log_error("%s", error.what());
        return;
    }
    for (size_t n = 0; n < nodes.size(); ++n)
        if (nodes[n].label >= 0)
            nodes[n].label = result[n];
    for (size_t f = 0; f < faces.size(); ++f)
        if (faceToNode[f] >= 0)
            faces[f].label = nodes[size_t(faceToNode[f])].label;
}

} // namespace marv
