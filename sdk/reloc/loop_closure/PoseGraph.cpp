/*
 * Builds up the graph as flat lists whose elements refer to each other by position, so a
 * keyframe's index is also its node's position. A keyframe needs its node, added in the same
 * order, before an edge or observation can name it, because those record themselves in the node's
 * lists. The ground goes in first and is therefore plane 0.
 */
#include "reloc/loop_closure/PoseGraph.h"

#include <utility>

namespace {

PoseGraph::Plane groundPlane()
{
    PoseGraph::Plane ground;
    ground.index = 0;
    ground.name = "Ground";
    ground.normalFixed = true;
    ground.normal = {{0.0f, -1.0f, 0.0f}};
    ground.distanceFixed = true;
    ground.distance = 0.0f;
    ground.isGround = true;
    return ground;
}

} // namespace

PoseGraph::PoseGraph()
{
    _planes.push_back(groundPlane());
}

PoseGraph::~PoseGraph()
{
    clearKeyframes();
}

LoopClosureKeyframe* PoseGraph::addKeyframe()
{
    // Held by unique_ptr, so the returned pointer stays valid when the list grows.
    auto keyframe = std::make_unique<LoopClosureKeyframe>();
    keyframe->index = int32_t(_keyframes.size());
    _keyframes.push_back(std::move(keyframe));
    return _keyframes.back().get();
}

void PoseGraph::addNode(int32_t id)
{
    Node node;
    node.id = id;
    node.fixed = id == 0;
    _nodes.push_back(node);
    if (id == 0)
        _fixedNode = 0;
}

void PoseGraph::addEdge(int32_t type, const LoopClosureKeyframe& first,
                        const LoopClosureKeyframe& second, const Pose3f& relativePose,
                        int32_t weightClass)
{
    Edge edge;
    edge.index = int32_t(_edges.size());
    edge.type = type;
    edge.from = first.index;
    edge.to = second.index;
    edge.relativePose = relativePose;
    // Class 0, 1 or 2 gives a weight of 1, 2 or 4.
    edge.weight = _weightClasses[size_t(weightClass)];
    _edges.push_back(edge);
    // Both ends list the edge, so it can be found from either keyframe.
    _nodes[size_t(edge.from)].edges.push_back(edge.index);
    _nodes[size_t(edge.to)].edges.push_back(edge.index);
}

void PoseGraph::addPlaneObservation(int32_t keyframe, int32_t detection, int32_t plane,
                                    int32_t weightClass)
{
    PlaneObservation observation;
    observation.index = int32_t(_observations.size());
    observation.keyframe = keyframe;
    observation.detection = detection;
    observation.plane = plane;
    observation.weight = _weightClasses[size_t(weightClass)];
    _observations.push_back(observation);
    _nodes[size_t(keyframe)].planeObservations.push_back(observation.index);
    _planes[size_t(plane)].observations.push_back(observation.index);
}

void PoseGraph::setFixedKeyframe(const LoopClosureKeyframe& keyframe)
{
    // The old node is released first, so naming the node that is already fixed leaves it fixed.
    if (_fixedNode >= 0)
        _nodes[size_t(_fixedNode)].fixed = false;
    _nodes[size_t(keyframe.index)].fixed = true;
    _fixedNode = keyframe.index;
}

void PoseGraph::clearKeyframes()
{
    _keyframes.clear();
}
