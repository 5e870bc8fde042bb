// Building the pose graph's optimisation problem, solving it and writing the poses back.
#include "reloc/loop_closure/PoseGraph.h"

#include "base/Log.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "reloc/loop_closure/EdgeSE3GravityPrior.h"
#include "reloc/loop_closure/EdgeSE3Plane.h"
#include "reloc/loop_closure/PoseConversions.h"
#include "reloc/loop_closure/VertexPlane.h"

#include "g2o/EdgeSE3.h"
#include "g2o/SparseOptimizer.h"
#include "g2o/VertexSE3.h"

#include <cmath>
#include <memory>
#include <type_traits>

namespace {

// The rigid transform of a float pose: rotation made orthonormal, through a unit quaternion with
// w >= 0.
Eigen::Isometry3d isometryOf(const Pose3f& pose)
{
    BVMatrix3<float> rotation = pose.rotation();
    // The quaternion conversion needs a true rotation, and a float pose may have drifted from one.
    orthonormalizeRotation3f(rotation);
    BVMatrix3<double> wide;
    for (int i = 0; i < 9; ++i)
        wide.m[i] = double(rotation.m[i]);
    const QuaternionPose q = poseFromRotationAndTranslation(
        wide, {double(pose.m[9]), double(pose.m[10]), double(pose.m[11])});
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    // Eigen's constructor takes w first, while the stored quaternion is ordered x, y, z, w.
    out.linear() =
        Eigen::Quaterniond(q.rotation.w, q.rotation.x, q.rotation.y, q.rotation.z).toRotationMatrix();
    out.translation() = Eigen::Vector3d(q.translation.x, q.translation.y, q.translation.z);
    return out;
}

// Hands an element to the optimiser, which owns it once the add succeeds. release comes only after
// that, so a refused element is still deleted here and an accepted one isn't deleted twice.
template <typename Element>
bool addOwned(g2o::SparseOptimizer& optimizer, std::unique_ptr<Element> element)
{
    bool added;
    if constexpr (std::is_base_of_v<g2o::OptimizableVertex, Element>)
        added = optimizer.addVertex(element.get());
    else
        added = optimizer.addEdge(element.get());
    if (added)
        element.release();
    return added;
}

} // namespace

bool PoseGraph::nodeUsable(int32_t id) const
{
    // Both lists are checked because clearKeyframes empties the keyframes but leaves the nodes.
    if (id < 0 || size_t(id) >= _nodes.size() || size_t(id) >= _keyframes.size())
        return false;
    // A keyframe with an unknown pose cannot take part: one NaN would spoil every estimate.
    return _nodes[size_t(id)].active && !_keyframes[size_t(id)]->pose.hasNaN();
}

// Adds vertices before the edges that look them up by id: keyframes use their index, planes the
// ids after the last node. Elements with unusable ends are skipped; only a refused add makes it
// return false.
bool PoseGraph::buildOptimizationProblem(g2o::SparseOptimizer& optimizer) const
{
    optimizer.clear();
    const int32_t nodeCount = int32_t(_nodes.size());

    // Gravity priors and plane observations fix the gauge themselves; otherwise the fixed node
    // does.
    bool anchoring = true;
    for (const Node& node : _nodes)
        if (nodeUsable(node.id) && (node.hasGravityPrior || !node.planeObservations.empty()))
            anchoring = false;

    for (const Node& node : _nodes) {
        if (!nodeUsable(node.id))
            continue;
        const LoopClosureKeyframe& keyframe = *_keyframes[size_t(node.id)];
        auto vertex = std::make_unique<g2o::VertexSE3>();
        // If one usable node has a gravity prior or a plane observation, no keyframe vertex is
        // held, and even the node marked fixed can move.
        vertex->setFixed(node.fixed && anchoring);
        vertex->setEstimate(isometryOf(keyframe.pose));
        vertex->setId(keyframe.index);
        // Taken before the move empties vertex; the optimiser then keeps the object alive for the
        // prior to use.
        g2o::VertexSE3* pose = vertex.get();
        if (!addOwned(optimizer, std::move(vertex)))
            return false;
        const Eigen::Vector3d gravity(keyframe.gravity[0], keyframe.gravity[1],
                                      keyframe.gravity[2]);
        // An unknown gravity direction gives no prior rather than a cost of NaN.
        if (node.hasGravityPrior && gravity.allFinite()) {
            auto prior = std::make_unique<g2o::EdgeSE3GravityPrior>();
            prior->setVertex(0, pose);
            prior->setMeasurement(gravity);
            prior->setInformation(g2o::EdgeSE3GravityPrior::InformationType::Identity() *
                                  double(node.gravityWeight));
            if (!addOwned(optimizer, std::move(prior)))
                return false;
        }
    }

    for (const Plane& plane : _planes) {
        // A plane nobody observes has nothing tying it to a keyframe, so it gets no vertex.
        if (!plane.enabled || plane.observations.empty())
            continue;
        auto vertex = std::make_unique<g2o::VertexPlane>();
        vertex->setNormal(Eigen::Vector3d(plane.normal[0], plane.normal[1], plane.normal[2]),
                          plane.normalFixed);
        vertex->setDistance(double(plane.distance), plane.distanceFixed);
        // Offsetting by the node count keeps plane and keyframe ids apart: with 5 nodes, keyframes
        // use 0 to 4 and the ground is 5.
        vertex->setId(nodeCount + plane.index);
        if (!addOwned(optimizer, std::move(vertex)))
            return false;
    }

    for (const Edge& edge : _edges) {
        // nodeUsable is the same test that decided which keyframe vertices exist, so both lookups
        // below find one.
        if (!edge.active || !nodeUsable(edge.from) || !nodeUsable(edge.to) ||
            edge.relativePose.hasNaN())
            continue;
        auto relative = std::make_unique<g2o::EdgeSE3>();
        relative->setVertex(0, optimizer.vertex(edge.from));
        relative->setVertex(1, optimizer.vertex(edge.to));
        relative->setMeasurement(isometryOf(edge.relativePose));
        // The weight scales the squared error, so an edge of weight 4 counts four times as much as
        // one of weight 1 with the same error.
        relative->setInformation(g2o::EdgeSE3::InformationType::Identity() * double(edge.weight));
        if (!addOwned(optimizer, std::move(relative)))
            return false;
    }

    for (const PlaneObservation& observation : _observations) {
        if (!observation.active || !nodeUsable(observation.keyframe))
            continue;
        // A plane that got no vertex (disabled) takes no observation.
        g2o::OptimizableVertex* plane = optimizer.vertex(nodeCount + observation.plane);
        const LoopClosureKeyframe& keyframe = *_keyframes[size_t(observation.keyframe)];
        // The explicit test for a negative plane matters: with 5 nodes, plane -1 would look up id
        // 4, which can be a keyframe's vertex and not null.
        if (plane == nullptr || observation.plane < 0 || observation.detection < 0 ||
            size_t(observation.detection) >= keyframe.detectedPlanes.size())
            continue;
        const KeyframePlaneDetection& detection =
            keyframe.detectedPlanes[size_t(observation.detection)];
        const float a = float(detection.plane[0]), b = float(detection.plane[1]),
                    c = float(detection.plane[2]);
        // Scales the normal to length 1: (0, -2, 0) has length 2 and is measured as (0, -1, 0).
        // The anchor point is passed on unscaled.
        const float length = std::sqrt(a * a + b * b + c * c);
        const double measurement[6] = {double(a / length),          double(b / length),
                                       double(c / length),          double(detection.anchor[0]),
                                       double(detection.anchor[1]), double(detection.anchor[2])};
        auto edge = std::make_unique<g2o::EdgeSE3Plane>();
        edge->setVertex(0, optimizer.vertex(observation.keyframe));
        edge->setVertex(1, plane);
        edge->setMeasurementData(measurement);
        edge->setInformation(g2o::EdgeSE3Plane::InformationType::Identity() *
                             double(observation.weight));
        if (!addOwned(optimizer, std::move(edge)))
            return false;
    }
    return true;
}

// Solves on copies of the poses inside a local optimiser, so the keyframes stay unchanged until
// the last loop copies the results back.
bool PoseGraph::optimize()
{
    g2o::SparseOptimizer optimizer;
    optimizer.setVerbose(true);
    auto linear = std::make_unique<g2o::LinearSolverDense<g2o::BlockSolverX::PoseMatrixType>>();
    // The optimiser takes ownership of the algorithm, hence the bare new; it must be set before
    // the solve.
    optimizer.setAlgorithm(new g2o::OptimizationAlgorithmLevenberg(
        std::make_unique<g2o::BlockSolverX>(std::move(linear))));

    _optimised = true;
    if (!buildOptimizationProblem(optimizer)) {
        BV_LOG_ERROR("PoseGraph: the optimisation problem could not be built");
        return false;
    }
    optimizer.initializeOptimization(0);
    optimizer.setVerbose(true);
    if (optimizer.optimize(kOptimizationIterations) < 0) {
        BV_LOG_ERROR("PoseGraph: optimisation failed; keyframe poses left as they were");
        return false;
    }

    for (const std::unique_ptr<LoopClosureKeyframe>& keyframe : _keyframes) {
        if (!nodeUsable(keyframe->index))
            continue;
        auto* vertex = dynamic_cast<g2o::VertexSE3*>(optimizer.vertex(keyframe->index));
        // Held vertices kept their estimate; skipping them spares the pose a round trip through
        // the quaternion and leaves poseUpdated alone.
        if (vertex == nullptr || vertex->fixed())
            continue;
        double data[7];
        vertex->getEstimateData(data);
        // The estimate comes as the translation in data[0] to data[2], then the quaternion x, y,
        // z, w in data[3] to data[6].
        const BVVector4<float> q{float(data[3]), float(data[4]), float(data[5]), float(data[6])};
        const BVMatrix3<float> rotation = rotationMatrixFromQuaternion3f(q);
        for (int i = 0; i < 9; ++i)
            keyframe->pose.m[i] = rotation.m[i];
        for (int i = 0; i < 3; ++i)
            keyframe->pose.m[9 + i] = float(data[i]);
        keyframe->poseUpdated = true;
    }
    return true;
}
