#pragma once

// Small pose graphs for the pose-graph tests: keyframes at given poses with their nodes, and
// edges whose relative pose is taken from the keyframes' current or given poses.

#include "reloc/loop_closure/PoseGraph.h"

#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace posegraphtest {

inline Pose3f poseOf(const Eigen::Isometry3d& p)
{
    Pose3f pose;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = float(p.linear()(r, c));
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = float(p.translation()[i]);
    return pose;
}

inline Eigen::Isometry3d isometryOf(const Pose3f& pose)
{
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            p.linear()(r, c) = pose.r(r, c);
    p.translation() = Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
    return p;
}

inline Eigen::Isometry3d rigid(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    p.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    p.translation() = t;
    return p;
}

// A graph of keyframes at the given poses, one node each.
inline std::unique_ptr<PoseGraph> graphAt(const std::vector<Eigen::Isometry3d>& poses)
{
    auto graph = std::make_unique<PoseGraph>();
    for (const Eigen::Isometry3d& p : poses) {
        LoopClosureKeyframe* keyframe = graph->addKeyframe();
        keyframe->pose = poseOf(p);
        graph->addNode(keyframe->index);
    }
    return graph;
}

inline void connect(PoseGraph& graph, int a, int b, const Eigen::Isometry3d& relative,
                    int32_t type = PoseGraph::kConsecutiveEdge)
{
    graph.addEdge(type, *graph.keyframes()[size_t(a)], *graph.keyframes()[size_t(b)],
                  poseOf(relative), 0);
}

// An edge saying the keyframes are where they are now.
inline void connectAsIs(PoseGraph& graph, int a, int b)
{
    const Pose3f& pa = graph.keyframes()[size_t(a)]->pose;
    const Pose3f& pb = graph.keyframes()[size_t(b)]->pose;
    graph.addEdge(PoseGraph::kConsecutiveEdge, *graph.keyframes()[size_t(a)],
                  *graph.keyframes()[size_t(b)], pa.inversed() * pb, 0);
}

} // namespace posegraphtest
