// The pose graph's edge component: loop edges from the World's pending loop constraints, edges
// measured from the current poses of linked frames, and their residuals on the pose nodes.

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/RelativePoseCosts.h"
#include "slam/window/WindowFrameSelection.h"

#include "slam/records/Frame.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/geometry/PoseHelpers.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <utility>

namespace bv {
namespace slam {

namespace {

using Edge = LocalBaRelativePoseComponent::Edge;
using SimilarityEdgeCost = ceres::AutoDiffCostFunction<RelativeSim3Cost, 7, 7, 7>;

// Only a starting size: the map grows past it as edges are added.
constexpr size_t kInitialEdgeBuckets = 8;

// Every axis gets the same sigma. Without similarity poses the scale sigma is NaN, and
// prepareProblemData divides by it only for an edge that is not rigid.
void setSigmas(Edge& edge, double rotation, double translation, double scale, bool similarity)
{
    std::fill(edge.rotationSigmas, edge.rotationSigmas + 3, rotation);
    std::fill(edge.translationSigmas, edge.translationSigmas + 3, translation);
    edge.scaleSigma = similarity ? scale : kPointBaNaN;
}

// The relative pose P_B⁻¹·P_A of two frames as seven values, its quaternion of unit length.
void measureFromPoses(const Frame& a, const Frame& b, double* seven)
{
    // Takes the stored inverse of B as it is, so Frame::inversePose must be in step with
    // Frame::pose when the edges are gathered.
    const Pose3d relative = b.inversePose * a.pose;
    Eigen::Matrix3d rotation;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation(r, c) = relative.r(r, c);
    Sim3<double> similarity = Sim3<double>::identity();
    similarity.setFromScaledRotation(rotation);
    // The seven values have no separate slot for scale; the quaternion's length carries it. Unit
    // length therefore makes the measured pair one of relative scale 1.
    normalizeAndScale4(similarity.values, 1.0);
    std::copy(similarity.values, similarity.values + 4, seven);
    for (int i = 0; i < 3; ++i)
        seven[4 + i] = relative.m[9 + i];
}

// The rigid reading of seven values: the rotation block of the quaternion's quadratic form made
// orthonormal, and the translation.
Pose3d rigidPoseOf(const double* seven)
{
    // A loop's quaternion may carry a scale, so this block need not be a rotation until it is made
    // orthonormal below. The translation is taken over unchanged.
    const Eigen::Matrix4d matrix = Se3Pose<double>::fromValues(seven).toMatrix();
    Pose3d pose = Pose3d::identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            pose.r(r, c) = matrix(r, c);
        pose.m[9 + r] = matrix(r, 3);
    }
    orthonormalizeRotation3dInPlace(pose.m);
    return pose;
}

} // namespace

// Direction does not matter: edges are keyed by their first frame only, so both (a, b) and (b, a)
// are looked up. Without the second lookup a pair listed in reverse would get a second edge.
bool LocalBaRelativePoseComponent::hasEdge(const FrameId& a, const FrameId& b) const
{
    const auto joins = [this](const FrameId& from, const FrameId& to) {
        const auto range = m_edges.equal_range(from);
        return std::any_of(range.first, range.second,
                           [&to](const EdgeMap::value_type& e) { return e.second.second == to; });
    };
    return joins(a, b) || joins(b, a);
}

bool LocalBaRelativePoseComponent::gatherFromWorld(const LocalBaComponentList& previous,
                                                   LocalBaRequest& request,
                                                   const SparseConfig& config, World& world)
{
    // Both early exits come before any change, so a false return leaves the earlier edges and the
    // World's lists as they were.
    if (world.pendingLoopConstraints.empty())
        return false;
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return false; // no nodes to join: the constraints wait for a run that has them

    m_requestMode = request.requestMode;
    m_allFixed = request.allFixed;
    m_poseKind = request.poseKind;
    const bool similarity = m_poseKind == kLocalBaSimilarityPoses;
    // A new map drops the previous run's edges; the residuals built from them are cleared with it.
    m_edges = EdgeMap(kInitialEdgeBuckets);
    m_edges.max_load_factor(1.0f);
    m_residuals.clear();

    // Only frames with a pose node can carry an edge (a chain's first frame ends no interval and
    // has none); a pair with another frame is left out here rather than failing the solve.
    const auto hasNode = [&poses](const FrameId& id) { return poses->nodes().count(id) != 0; };

    // Loop edges go in first. The pairs further down are tested with hasEdge, so a loop's own
    // measurement is never joined by one taken from the current poses of the same two frames.
    for (const std::shared_ptr<LoopConstraint>& loop : world.pendingLoopConstraints) {
        if (!loop || !hasNode(loop->frameA) || !hasNode(loop->frameB))
            continue;
        Edge edge;
        edge.first = loop->frameA;
        edge.second = loop->frameB;
        // Edges hold P_B⁻¹·P_A, the sense measureFromPoses produces. The constraint's relative
        // pose is read as the opposite sense, hence the inverse.
        const Sim3<double> measured = loop->relative.inverse();
        std::copy(measured.values, measured.values + 7, edge.measured);
        setSigmas(edge, kLoopRotationSigma, kLoopTranslationSigma, kLoopScaleSigma, similarity);
        m_edges.emplace(edge.first, edge);
    }

    // Candidate pairs may repeat. The first listing of a pair fixes the direction of its edge, and
    // later ones are dropped by hasEdge.
    std::vector<std::pair<FrameId, FrameId>> pairs;
    const int32_t tableKind = windowCovisibilityTable(config.cameraSetup());
    const CovisibilityTable& table = world.observationIndex.table(tableKind);
    // The covisibility table's spanning tree (parent, child), then the loops, then the strong
    // covisibility links.
    table.treeEdges(pairs);
    const auto addLoopPairs = [&pairs](const std::vector<std::shared_ptr<LoopConstraint>>& list) {
        for (const std::shared_ptr<LoopConstraint>& loop : list)
            if (loop)
                pairs.emplace_back(loop->frameA, loop->frameB);
    };
    // Loops accepted in earlier runs count only as links here: their edge is measured from the
    // frames' current poses, not from the constraint's stored relative pose.
    addLoopPairs(world.acceptedLoopConstraints);
    if (config.keepLoopConstraints)
        addLoopPairs(world.pendingLoopConstraints);
    // A negative setting switches the covisibility links off. A setting of 0 passes 1 to the table
    // and 99 passes 100; the addition is done unsigned, so even 2147483647 does not overflow.
    if (config.poseGraphMinCovisibility >= 0) {
        const uint32_t above = static_cast<uint32_t>(config.poseGraphMinCovisibility) + 1;
        std::vector<FrameId> neighbours;
        // A link can be listed from both of its frames; keeping only neighbours with the larger id
        // enters it once.
        for (const auto& entry : world.map.frames()) {
            table.neighboursAboveWeight(entry.first, above, neighbours);
            for (const FrameId& n : neighbours)
                if (entry.first < n)
                    pairs.emplace_back(entry.first, n);
        }
    }

    for (const auto& pair : pairs) {
        const FrameId& a = pair.first;
        const FrameId& b = pair.second;
        // hasEdge reads the map while this loop fills it, so loop edges and pairs handled earlier
        // in the loop both count.
        if (!hasNode(a) || !hasNode(b) || hasEdge(a, b))
            continue;
        // A pose node does not prove that the map still holds the frame, and both poses are needed
        // for the measurement, so such a pair is skipped.
        const std::shared_ptr<Frame> frameA = world.map.findFrameShared(a);
        const std::shared_ptr<Frame> frameB = world.map.findFrameShared(b);
        if (!frameA || !frameB)
            continue;
        Edge edge;
        edge.first = a;
        edge.second = b;
        // Measured from the poses as they stand, this edge asks the solve to keep the pair's
        // present relation, while loop edges bring in the disagreement to be spread.
        measureFromPoses(*frameA, *frameB, edge.measured);
        setSigmas(edge, kPoseRotationSigma, kPoseTranslationSigma, kPoseScaleSigma, similarity);
        m_edges.emplace(a, edge);
    }

    // The run goes ahead: only now are the pending constraints used up.
    if (config.keepLoopConstraints)
        world.acceptedLoopConstraints.insert(world.acceptedLoopConstraints.end(),
                                             world.pendingLoopConstraints.begin(),
                                             world.pendingLoopConstraints.end());
    // The whole list goes, including entries passed over above because a frame had no node.
    world.pendingLoopConstraints.clear();
    return true;
}

void LocalBaRelativePoseComponent::prepareProblemData(const SparseConfig&,
                                                      const LocalBaComponentList&)
{
    // Rebuilt from the edges on each call, so calling it again does not pile up residuals.
    m_residuals.clear();
    m_residuals.reserve(m_edges.size());
    for (const auto& entry : m_edges) {
        const Edge& edge = entry.second;
        Residual residual;
        residual.first = edge.first;
        residual.second = edge.second;
        residual.rigid = edge.isRigid();
        if (residual.rigid) {
            const Pose3d pose = rigidPoseOf(edge.measured);
            Eigen::Matrix3d rotation;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    rotation(r, c) = pose.r(r, c);
            const Eigen::Quaterniond q(rotation);
            const double n2 = q.squaredNorm();
            RelativePoseCost functor;
            // The inverse of a quaternion is its conjugate over its squared length, stored x, y,
            // z, w. A quarter turn about z, (0, 0, 0.707, 0.707), becomes (0, 0, -0.707, 0.707).
            const double conjugate[4] = {-q.x(), -q.y(), -q.z(), q.w()};
            for (int i = 0; i < 4; ++i)
                functor.inverseRotation[i] = n2 > 0.0 ? conjugate[i] / n2 : 0.0;
            for (int i = 0; i < 3; ++i) {
                functor.translation[i] = pose.m[9 + i];
                // Weights are reciprocal sigmas: a sigma of 0.1 gives a weight of 10.
                functor.rotationWeights[i] = 1.0 / edge.rotationSigmas[i];
                functor.translationWeights[i] = 1.0 / edge.translationSigmas[i];
            }
            residual.cost = std::make_shared<RelativePoseEdgeCost>(functor);
            residual.rigidMeasurement = pose;
        } else {
            // The similarity functor takes the whole inverse, whereas the rigid one takes an
            // inverted rotation beside the uninverted translation. The residual itself keeps the
            // uninverted measurement in both cases.
            const Sim3<double> m = Sim3<double>::fromValuesOf(edge.measured).inverse();
            // Not freed here: ceres::AutoDiffCostFunction takes ownership of its functor by
            // default.
            auto* functor = new RelativeSim3Cost();
            std::copy(m.values, m.values + 7, functor->measured);
            functor->scaleWeight = 1.0 / edge.scaleSigma;
            for (int i = 0; i < 3; ++i) {
                functor->rotationWeights[i] = 1.0 / edge.rotationSigmas[i];
                functor->translationWeights[i] = 1.0 / edge.translationSigmas[i];
            }
            residual.cost = std::make_shared<SimilarityEdgeCost>(functor);
            std::copy(edge.measured, edge.measured + 7, residual.similarityMeasurement);
        }
        m_residuals.push_back(std::move(residual));
    }
}

void LocalBaRelativePoseComponent::addToProblem(int32_t, const LocalBaComponentList& previous,
                                                ceres::Problem& problem)
{
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    // The shared pointers in m_residuals own the costs, so the problem must be built without cost
    // function ownership and must not outlive them. The null loss means plain squared error.
    for (Residual& residual : m_residuals) {
        // The blocks are the nodes' own arrays, so the solver writes its result straight into the
        // pose component. The order first, second must match the sense of the measurement.
        LocalBaPoseNode& first = poses->node(residual.first);
        LocalBaPoseNode& second = poses->node(residual.second);
        if (residual.rigid)
            problem.AddResidualBlock(residual.cost.get(), nullptr, first.se3, second.se3);
        else
            problem.AddResidualBlock(residual.cost.get(), nullptr, first.sim3, second.sim3);
    }
}

} // namespace slam
} // namespace bv
