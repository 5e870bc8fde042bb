// Breadth-first walks over the pose graph's edges (active flags are not looked at).
#include "reloc/loop_closure/PoseGraph.h"

#include "base/geometry/PoseHelpers.h"

#include <cmath>
#include <deque>
#include <utility>

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

using Visit = std::pair<int32_t, int32_t>; // keyframe index, depth

// Pushes the unvisited far ends of every edge of node i.
void expand(const std::vector<PoseGraph::Node>& nodes, const std::vector<PoseGraph::Edge>& edges,
            const std::vector<bool>& visited, int32_t i, int32_t depth, std::deque<Visit>& queue)
{
    // An index past the end of the node list has no edges to follow, so the walk does not go on
    // from it.
    if (i < 0 || size_t(i) >= nodes.size())
        return;
    for (const int32_t e : nodes[size_t(i)].edges) {
        // The edge numbers a node holds are used unchecked, so they must be valid indices into
        // edges.
        const PoseGraph::Edge& edge = edges[size_t(e)];
        // Both ends are tried, so an edge is followed whichever way it points, and the test
        // against i drops the near end. Nodes are marked as visited when popped, not here, so one
        // node can be queued several times.
        for (const int32_t end : {edge.from, edge.to})
            if (end != i && end >= 0 && size_t(end) < visited.size() && !visited[size_t(end)])
                queue.emplace_back(end, depth + 1);
    }
}

// Rotation angle of R · Sᵀ (radians, single precision) from its quaternion by the trace method.
float relativeAngle(const BVMatrix3<float>& r, const BVMatrix3<float>& s)
{
    BVMatrix3<float> p;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            // Summing over the columns of both matrices gives R · Sᵀ without building the
            // transpose.
            float sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += r(row, k) * s(col, k);
            p(row, col) = sum;
        }
    const float trace = p(0, 0) + p(1, 1) + p(2, 2);
    float x, y, z, w;
    // The branch is picked so that t, the divisor, stays well away from zero. For a half turn
    // about x the diagonal is (1, -1, -1) and the trace -1, so the second branch runs: t = 4, x =
    // 1, w = 0, and the angle is 2 · atan2(1, 0) = π.
    if (trace > 0) {
        const float t = std::sqrt(trace + 1.0f) * 2.0f; // 4w
        w = 0.25f * t;
        x = (p(2, 1) - p(1, 2)) / t;
        y = (p(0, 2) - p(2, 0)) / t;
        z = (p(1, 0) - p(0, 1)) / t;
    } else if (p(0, 0) > p(1, 1) && p(0, 0) > p(2, 2)) {
        const float t = std::sqrt(1.0f + p(0, 0) - p(1, 1) - p(2, 2)) * 2.0f; // 4x
        w = (p(2, 1) - p(1, 2)) / t;
        x = 0.25f * t;
        y = (p(0, 1) + p(1, 0)) / t;
        z = (p(0, 2) + p(2, 0)) / t;
    } else if (p(1, 1) > p(2, 2)) {
        const float t = std::sqrt(1.0f + p(1, 1) - p(0, 0) - p(2, 2)) * 2.0f; // 4y
        w = (p(0, 2) - p(2, 0)) / t;
        x = (p(0, 1) + p(1, 0)) / t;
        y = 0.25f * t;
        z = (p(1, 2) + p(2, 1)) / t;
    } else {
        const float t = std::sqrt(1.0f + p(2, 2) - p(0, 0) - p(1, 1)) * 2.0f; // 4z
        w = (p(1, 0) - p(0, 1)) / t;
        x = (p(0, 2) + p(2, 0)) / t;
        y = (p(1, 2) + p(2, 1)) / t;
        z = 0.25f * t;
    }
    // atan2 of the vector part's length and w stays accurate near zero angle, where an arccosine
    // of w would lose digits.
    return 2.0f * std::atan2(std::sqrt(x * x + y * y + z * z), w);
}

BVMatrix3<float> orthonormalRotation(const Pose3f& pose)
{
    // Orthonormalising works in place on this local matrix, so the keyframe's stored pose keeps
    // its values.
    BVMatrix3<float> rotation = pose.rotation();
    orthonormalizeRotation3f(rotation);
    return rotation;
}

} // namespace

// The start keyframe comes first, at depth 0, and the rest follow in order of hops. A negative
// maxHops or a start index outside the graph gives an empty list. The pointers are borrowed from
// _keyframes.
std::vector<LoopClosureKeyframe*> PoseGraph::keyframesWithinHops(const LoopClosureKeyframe& start,
                                                                 int32_t maxHops) const
{
    std::vector<LoopClosureKeyframe*> result;
    std::vector<bool> visited(_keyframes.size(), false);
    std::deque<Visit> queue{{start.index, 0}};
    while (!queue.empty()) {
        const auto [i, depth] = queue.front();
        queue.pop_front();
        // The queue is first in, first out, so a node's first pop carries its smallest hop count
        // and later duplicates are dropped here. A node that is too deep is not expanded either,
        // which ends the walk.
        if (depth > maxHops || i < 0 || size_t(i) >= visited.size() || visited[size_t(i)])
            continue;
        visited[size_t(i)] = true;
        result.push_back(_keyframes[size_t(i)].get());
        expand(_nodes, _edges, visited, i, depth, queue);
    }
    return result;
}

// Walks everything connected to start, with no cut at maxHops, because the closing loop needs to
// know which keyframes no path reaches. Reached keyframes must pass the distance, angle and hop
// tests; unreached ones are added without them.
std::vector<LoopClosureKeyframe*> PoseGraph::loopClosureCandidates(
    const LoopClosureKeyframe& start, float maxDistance, float maxAngle, int32_t minHops,
    int32_t maxHops) const
{
    std::vector<LoopClosureKeyframe*> result;
    std::vector<bool> visited(_keyframes.size(), false);
    const BVVector3<float> origin = start.pose.translation();
    const BVMatrix3<float> reference = orthonormalRotation(start.pose);
    // maxAngle is in degrees while relativeAngle returns radians.
    const double angleLimit = double(maxAngle) * kRadiansPerDegree;
    std::deque<Visit> queue{{start.index, 0}};
    while (!queue.empty()) {
        const auto [i, depth] = queue.front();
        queue.pop_front();
        if (i < 0 || size_t(i) >= visited.size() || visited[size_t(i)])
            continue;
        visited[size_t(i)] = true;
        const LoopClosureKeyframe& keyframe = *_keyframes[size_t(i)];
        const float angle = relativeAngle(orthonormalRotation(keyframe.pose), reference);
        const BVVector3<float> t = keyframe.pose.translation();
        const float dx = t.x - origin.x, dy = t.y - origin.y, dz = t.z - origin.z;
        const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        // The lower hop bound is exclusive and the upper inclusive: with minHops 2 and maxHops 5,
        // depths 3, 4 and 5 qualify. A NaN distance or angle fails its comparison, so such a
        // keyframe is left out.
        if (i != start.index && maxDistance > distance && depth > minHops && depth <= maxHops &&
            angleLimit > double(angle))
            result.push_back(_keyframes[size_t(i)].get());
        // Expansion does not depend on the tests above, so a rejected keyframe still leads on to
        // its neighbours.
        expand(_nodes, _edges, visited, i, depth, queue);
    }
    for (size_t i = 0; i < _keyframes.size(); ++i)
        if (!visited[i] && int32_t(i) != start.index)
            result.push_back(_keyframes[i].get());
    return result;
}
