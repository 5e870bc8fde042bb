#pragma once

// The loop closer's pose graph: its keyframes (owned; position in the list = keyframe index = node
// id), one node per keyframe, relative-pose edges between consecutive keyframes and loop closures,
// and plane observations tying keyframes to planes of the scene (the first, "Ground", is y = 0
// with the normal (0, −1, 0): the world's y axis points along gravity).
//
// optimize corrects every keyframe pose against the edges, the plane observations and the gravity
// priors in one Levenberg-Marquardt solve; keyframesWithinHops and loopClosureCandidates walk the
// graph breadth first. The graph takes no lock: its owner serialises every use. Indices handed to
// the add operations are the caller's to keep valid.

#include "base/geometry/Pose3.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bv {
class VisualLogger;
}
namespace g2o {
class SparseOptimizer;
}

class PoseGraph
{
public:
    enum EdgeType : int32_t { kConsecutiveEdge = 0, kLoopClosureEdge = 2 };

    struct Node {
        int32_t id = -1;
        // Only active nodes enter the optimisation.
        bool active = true;
        bool fixed = false;
        // The keyframe's gravity direction then constrains its orientation.
        bool hasGravityPrior = false;
        float gravityWeight = 1.0f;
        std::vector<int32_t> edges;
        std::vector<int32_t> planeObservations;
    };

    // normal · x + distance = 0 in world coordinates.
    struct Plane {
        int32_t index = 0;
        std::string name;
        bool enabled = true;
        bool normalFixed = false;
        std::array<float, 3> normal{{NAN, NAN, NAN}};
        bool distanceFixed = false;
        float distance = NAN;
        std::vector<int32_t> observations;
        bool isGround = false;
    };

    struct Edge {
        int32_t index = -1;
        int32_t type = kConsecutiveEdge;
        int32_t from = -1;
        int32_t to = -1;
        // The pose of `to` in the frame of `from`.
        Pose3f relativePose;
        float weight = 1.0f;
        // Only active edges between active nodes enter the optimisation.
        bool active = true;
    };

    struct PlaneObservation {
        int32_t index = -1;
        int32_t keyframe = -1;
        // Index into the keyframe's detectedPlanes.
        int32_t detection = -1;
        int32_t plane = -1;
        float weight = 1.0f;
        bool active = true;
    };

    // Iterations of one optimisation.
    static constexpr int kOptimizationIterations = 100;

    PoseGraph();
    ~PoseGraph();
    PoseGraph(const PoseGraph&) = delete;
    PoseGraph& operator=(const PoseGraph&) = delete;

    // A new keyframe at the end of the list, its index set; the graph owns it.
    LoopClosureKeyframe* addKeyframe();
    // Node of keyframe `id` (added right after the keyframe); node 0 is fixed and becomes
    // fixedNode.
    void addNode(int32_t id);
    // weightClass 0, 1 or 2 picks the weight from weightClasses().
    void addEdge(int32_t type, const LoopClosureKeyframe& first, const LoopClosureKeyframe& second,
                 const Pose3f& relativePose, int32_t weightClass);
    void addPlaneObservation(int32_t keyframe, int32_t detection, int32_t plane,
                             int32_t weightClass);
    // Holds this keyframe's node fixed instead of the previous one.
    void setFixedKeyframe(const LoopClosureKeyframe& keyframe);
    void clearKeyframes();

    // Corrects the poses of the active keyframes and writes them back (setting poseUpdated), the
    // fixed keyframe's excepted. Keyframes whose pose is unset stay out, with their edges and
    // observations. Nothing is written when the solve fails or gives a non-finite pose. Returns
    // whether poses were written.
    bool optimize();

    // The keyframes at most maxHops edges from start, nearest first, start first.
    std::vector<LoopClosureKeyframe*> keyframesWithinHops(const LoopClosureKeyframe& start,
                                                          int32_t maxHops) const;
    // Keyframes nearer to start than maxDistance (world units) and turned less than maxAngle
    // (degrees) from it, with a graph distance d in minHops < d <= maxHops; then every keyframe
    // the graph does not connect to start, in index order.
    std::vector<LoopClosureKeyframe*> loopClosureCandidates(const LoopClosureKeyframe& start,
                                                            float maxDistance, float maxAngle,
                                                            int32_t minHops,
                                                            int32_t maxHops) const;

    const std::vector<std::unique_ptr<LoopClosureKeyframe>>& keyframes() const
    {
        return _keyframes;
    }
    bool optimised() const { return _optimised; }
    int32_t fixedNode() const { return _fixedNode; }
    std::vector<Node>& nodes() { return _nodes; }
    std::vector<Plane>& planes() { return _planes; }
    const std::vector<Plane>& planes() const { return _planes; }
    std::vector<Edge>& edges() { return _edges; }
    const std::vector<Edge>& edges() const { return _edges; }
    std::vector<PlaneObservation>& observations() { return _observations; }
    const std::vector<PlaneObservation>& observations() const { return _observations; }
    const std::array<float, 3>& weightClasses() const { return _weightClasses; }

private:
    // Fills an optimiser that has its algorithm. Returns false when it cannot be built.
    bool buildOptimizationProblem(g2o::SparseOptimizer& optimizer) const;
    bool nodeUsable(int32_t id) const;

    std::vector<std::unique_ptr<LoopClosureKeyframe>> _keyframes;
    bool _optimised = false;
    int32_t _fixedNode = -1;
    std::vector<Node> _nodes;
    std::vector<Plane> _planes;
    std::vector<Edge> _edges;
    std::vector<PlaneObservation> _observations;
    std::array<float, 3> _weightClasses{{1.0f, 2.0f, 4.0f}};
};
