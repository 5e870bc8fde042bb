// The point landmark component on the solver side: residuals with level-scaled thresholds and
// losses, the two rounds, the covariance blocks and the write-back into the World.

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/PosePointCosts.h"

#include "slam/backend/MapPointHelpers.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include <ceres/problem.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// Turns the gathered observations into reprojection residuals, feeds them to the solver in two
// kinds of round and carries the outcome back into the map. Preparation counts the views of each
// landmark and creates the costs; each round then adds the active residuals, and the check after
// it decides which of them stay active. The write-back relies on the flags and counts left by the
// last round, so it must come after that check. Residuals borrow their losses from the shared loss
// block, which has to live as long as they do.
constexpr int32_t kAwaitsConfirmation = 1;
constexpr int32_t kConfirmed = 0;
constexpr int32_t kPointCovarianceBlockKind = 5;
constexpr int kRobustHuber = 0;
// Few enough observations or weighted views that a point losing one goes altogether.
constexpr int32_t kMinRemainingObservations = 2;
constexpr int32_t kMinRemainingWeightedViews = 2;

bool isUsableRef(const FeatureRef& ref)
{
    return ref.frame.isValid() && ref.camera != FeatureRef::kUnsetIndex &&
           ref.detection != FeatureRef::kUnsetIndex && ref.slot != FeatureRef::kUnsetSlot;
}

Se3Pose<double> poseOf(const LocalBaPoseNode& node)
{
    return Se3Pose<double>::fromValues(node.se3);
}

} // namespace

// The position in the array is the index by which a loss is picked later: kRobustHuber is 0, so
// point residuals use the delta from chiSquareGate2b.
std::unique_ptr<PointBaLossBlock> makeLocalBaLossBlock(const SparseConfig& config)
{
    // The back end's Huber deltas.
    const std::array<double, PointBaLossBlock::kHuberCount> thresholds = {
        config.chiSquareGate2b, config.chiSquareGate3b, config.backEndValue8,
        config.backEndValue9};
    auto block = std::make_unique<PointBaLossBlock>();
    for (int i = 0; i < PointBaLossBlock::kHuberCount; ++i)
        block->huber[i] = std::make_unique<ceres::HuberLoss>(thresholds[i]);
    block->trivial = std::make_unique<ceres::TrivialLoss>();
    return block;
}

void LocalBaPointComponent::prepareProblemData(const SparseConfig& config,
                                               const LocalBaComponentList& previous)
{
    // Residuals of an earlier preparation wrap the old losses and name old landmarks: drop them.
    m_residuals.clear();
    m_losses = makeLocalBaLossBlock(config);

    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;

    size_t total = 0;
    for (auto& entry : m_frames) {
        total += entry.second.observations.size();
        // Counts start at zero again, because a second preparation on the same gathered frames
        // would otherwise double them.
        for (PointBaLandmark& landmark : entry.second.landmarks)
            landmark.freeViews = landmark.fixedViews = 0;
    }
    m_residuals.reserve(total);

    // A separate pass over all frames, because the views of one landmark come from several
    // observers and qualifies needs the complete counts before any residual is made.
    for (auto& entry : m_frames) {
        const auto node = poses->nodes().find(entry.first);
        if (node == poses->nodes().end())
            continue;
        // With localBaFixAllPoses at 1 each view counts as free. Otherwise a point seen by two
        // fixed frames would have no free view and would not qualify.
        const bool freeView = config.localBaFixAllPoses == 1 || node->second.free != 0;
        for (const PointObservation& observation : entry.second.observations)
            if (PointBaLandmark* landmark = landmarkOf(observation))
                ++(freeView ? landmark->freeViews : landmark->fixedViews);
    }

    const ExtractorSettings& extractor = config.primaryExtractor;
    const int32_t levels = std::max(extractor.pyramidLevels, 0);
    const double baseThreshold = config.chiSquareGate2c;
    for (auto& entry : m_frames) {
        PointBaFrame& frame = entry.second;
        // Hosts gathered without a pose node have no observations and are passed over here, before
        // their node is asked for.
        if (frame.observations.empty())
            continue;
        poses->node(entry.first); // the run's own frames have nodes
        std::vector<double> levelThreshold(static_cast<size_t>(levels));
        std::vector<std::shared_ptr<ceres::LossFunction>> robust(levelThreshold.size());
        std::vector<std::shared_ptr<ceres::LossFunction>> plain(levelThreshold.size());
        for (int32_t i = 0; i < levels; ++i) {
            const double weight = extractor.levelInformation(i);
            // The threshold grows as the weight of a level falls. A weight of 0.25 has the root
            // 0.5, so a base threshold of 2 becomes 4 on that level.
            levelThreshold[i] = baseThreshold / std::sqrt(weight);
            // The residuals of a level share one scaled loss, and the levels wrap the same Huber
            // loss. Not taking ownership keeps that loss from being deleted once per wrapper.
            robust[i] = std::make_shared<ceres::ScaledLoss>(m_losses->huber[kRobustHuber].get(),
                                                            weight, ceres::DO_NOT_TAKE_OWNERSHIP);
            plain[i] = std::make_shared<ceres::ScaledLoss>(m_losses->trivial.get(), weight,
                                                           ceres::DO_NOT_TAKE_OWNERSHIP);
        }
        for (const PointObservation& observation : frame.observations) {
            const PointBaLandmark* landmark = landmarkOf(observation);
            // Besides observations whose landmark is not found, this leaves out empty slots, whose
            // position is NaN, and points with too few views.
            if (!landmark || !isUsableRef(landmark->ref) || !qualifies(*landmark))
                continue;
            // Camera, keypoint index and level come from tracking or from a saved map: one that
            // does not fit the frame's cameras and keypoints is passed over.
            const int32_t cameraIndex =
                observation.cameraIndex == FeatureRef::kFrameCamera ? 0 : observation.cameraIndex;
            if (cameraIndex < 0 || static_cast<size_t>(cameraIndex) >= frame.cameras.size())
                continue;
            const PointBaCamera& camera = frame.cameras[static_cast<size_t>(cameraIndex)];
            if (!camera.keypoints || observation.keypointIndex < 0 ||
                static_cast<size_t>(observation.keypointIndex) >= camera.keypoints->size())
                continue;
            const KeypointPosition& keypoint =
                (*camera.keypoints)[static_cast<size_t>(observation.keypointIndex)];
            // The level indexes the threshold and loss arrays below, which have exactly this many
            // entries.
            if (keypoint.level < 0 || keypoint.level >= levels)
                continue;

            const Eigen::Vector2d pixel(keypoint.x, keypoint.y);
            const PinholeFloats pinhole{camera.intrinsics[0], camera.intrinsics[1],
                                        camera.intrinsics[2], camera.intrinsics[3]};
            const double threshold = levelThreshold[static_cast<size_t>(keypoint.level)];
            PointBaResidual residual;
            if (camera.hasExtrinsic()) {
                const float extrinsic[7] = {camera.rotation[0],    camera.rotation[1],
                                            camera.rotation[2],    camera.rotation[3],
                                            camera.translation[0], camera.translation[1],
                                            camera.translation[2]};
                auto cost = std::make_unique<MonoPointExtrinsicCost>(pixel, extrinsic, pinhole,
                                                                     threshold);
                // The raw pointer is taken before the move. Moving the unique_ptr keeps the object
                // at its address, so check stays valid as long as cost is owned by this residual.
                residual.check = cost.get();
                residual.cost = std::move(cost);
            } else {
                auto cost = std::make_unique<MonoPointCost>(pixel, pinhole, threshold);
                residual.check = cost.get();
                residual.cost = std::move(cost);
            }
            residual.robustLoss = robust[static_cast<size_t>(keypoint.level)];
            residual.plainLoss = plain[static_cast<size_t>(keypoint.level)];
            residual.observation = observation;
            residual.level = keypoint.level;
            // The state at preparation is kept, so the write-back can tell which observations
            // still await confirmation.
            residual.observationState = observation.outlier;
            m_residuals.push_back(std::move(residual));
        }
    }
}

void LocalBaPointComponent::addToProblem(int32_t round, const LocalBaComponentList& previous,
                                         ceres::Problem& problem)
{
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    // Counted anew for each round, since the check after the previous one may have switched
    // residuals off or on.
    for (auto& entry : m_frames)
        for (PointBaLandmark& landmark : entry.second.landmarks)
            landmark.residualCount = 0;
    // All counts must be complete before the first block is added, because the next loop uses them
    // to leave out points with a single residual.
    for (PointBaResidual& residual : m_residuals)
        if (residual.active)
            if (PointBaLandmark* landmark = landmarkOf(residual.observation))
                landmark->residualCount += residual.extraWeight != 0 ? 2 : 1;

    for (PointBaResidual& residual : m_residuals) {
        if (!residual.active)
            continue;
        LocalBaPoseNode& observer = poses->node(residual.observation.frameId);
        PointBaLandmark* landmark = landmarkOf(residual.observation);
        if (!landmark)
            continue;
        const bool held = isHeld(*landmark);
        // One image point gives two equations for three coordinates, so a free point with a single
        // residual is undetermined and stays out of the problem. Its count remains 1, which the
        // write-back reads as a rejected point. A held point has nothing to solve and may enter
        // with one residual, which then acts on the observer's pose.
        if (landmark->residualCount == 1 && !held)
            continue;
        // Round 0 damps large errors with the Huber loss. Later rounds use the plain weighted
        // loss, as outliers have been switched off by then.
        ceres::LossFunction* loss =
            round == 0 ? residual.robustLoss.get() : residual.plainLoss.get();
        // The residual objects keep ownership of cost and loss, so the problem must be set up not
        // to delete them. The block has to be added before it can be made constant, which is why
        // the call for held points follows.
        problem.AddResidualBlock(residual.cost.get(), loss, observer.se3, landmark->position);
        if (held)
            problem.SetParameterBlockConstant(landmark->position);
    }
}

bool LocalBaPointComponent::passesDistanceTest(const LocalBaPoseComponent& poses,
                                               const PointBaLandmark& landmark)
{
    const double* block = nullptr;
    // A host in the run is tested with its current solver pose. A host gathered only for its
    // landmarks is tested with the pose stored at gathering.
    const auto node = poses.nodes().find(landmark.ref.frame);
    if (node != poses.nodes().end()) {
        block = node->second.se3;
    } else {
        const auto host = m_frames.find(landmark.ref.frame);
        if (host == m_frames.end())
            return false;
        block = host->second.cameraFromWorld;
    }
    double inCamera[3];
    Se3Pose<double>::fromValues(block).transformPoint(landmark.position, inCamera);
    const double squared =
        inCamera[0] * inCamera[0] + inCamera[1] * inCamera[1] + inCamera[2] * inCamera[2];
    // Squares are compared, which saves the root. A point exactly at the limit fails, and so does
    // one with a NaN coordinate, since the comparison is then false.
    return squared < kLocalBaMaxPointDistance * kLocalBaMaxPointDistance;
}

void LocalBaPointComponent::afterRound(const LocalBaComponentList& previous,
                                       ceres::Problem& problem, LocalBaRoundStats& stats,
                                       const WindowCovariance*)
{
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    // Only points that were in the problem are tested again. The others, held ones included, keep
    // their earlier valid flag.
    for (auto& entry : m_frames)
        for (PointBaLandmark& landmark : entry.second.landmarks)
            if (!isHeld(landmark) && problem.HasParameterBlock(landmark.position))
                landmark.valid = passesDistanceTest(*poses, landmark);

    int32_t accepted = 0;
    for (PointBaResidual& residual : m_residuals) {
        const LocalBaPoseNode& observer = poses->node(residual.observation.frameId);
        const PointBaLandmark* landmark = landmarkOf(residual.observation);
        // The tests run from left to right, so a missing or too distant landmark never reaches the
        // reprojection check.
        residual.inlier = landmark && landmark->valid &&
                          residual.check->isInlier(poseOf(observer), landmark->position);
        // The loop covers inactive residuals too, so one rejected after round 0 can come back if
        // it fits the poses and points of the next round.
        residual.active = residual.inlier;
        accepted += residual.inlier ? 1 : 0;
    }
    stats.counts[0] = static_cast<int32_t>(m_residuals.size());
    stats.counts[1] = accepted;
    // With 100 residuals of which 93 are accepted, the counts become 100, 93 and 7.
    stats.counts[2] = stats.counts[0] - accepted;
}

void LocalBaPointComponent::listCovarianceBlocks(const LocalBaComponentList& previous,
                                                 ceres::Problem& problem, CovariancePairList&,
                                                 std::vector<CovarianceBlockEntry>& blocks)
{
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    for (auto& entry : m_frames)
        for (PointBaLandmark& landmark : entry.second.landmarks) {
            // Asking only for blocks the problem knows matters, because points with a single
            // residual were never added to it.
            if (isHeld(landmark) || !problem.HasParameterBlock(landmark.position))
                continue;
            // A point beyond the distance limit is made constant instead of being listed, so the
            // covariance treats it as known and not as an unknown.
            if (passesDistanceTest(*poses, landmark))
                blocks.push_back({landmark.position, 0, kPointCovarianceBlockKind});
            else
                problem.SetParameterBlockConstant(landmark.position);
        }
}

void LocalBaPointComponent::applyToWorld(const LocalBaComponentList& previous,
                                         LocalBaRoundStats& stats, const SparseConfig&,
                                         World& world)
{
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    ObservationIndex& index = world.observationIndex;
    int32_t removed = 0;
    // The rejected points leave the recent list together, when the loop (which does not read the
    // list) ends.
    LandmarkDrops drops(world);
    for (const PointBaResidual& residual : m_residuals) {
        const PointBaLandmark* landmark = landmarkOf(residual.observation);
        if (!landmark)
            continue;
        const FeatureRef ref = landmark->ref;
        // A count of 1 comes from the last call of addToProblem. Either condition rejects the
        // point as a whole, even where this residual itself is an inlier.
        const bool pointRejected = landmark->residualCount == 1 || !landmark->valid;
        const FrameId& observer = residual.observation.frameId;
        const LocalBaPoseNode& node = poses->node(observer);
        // Observations made by frames outside the map are left as they are. They are not added to
        // removed, so the statistics count them as kept.
        if (!node.fromFrameTable || !world.map.findFrameShared(observer))
            continue;
        // A kept observation that was waiting is confirmed here, and one already confirmed needs
        // no change in the index.
        if (residual.inlier && !pointRejected) {
            if (residual.observationState == kAwaitsConfirmation)
                index.pointGraph->setObservationStatus(observer, ref, kConfirmed);
            continue;
        }
        // This counts residuals, not points: a rejected point with three residuals from map frames
        // adds 3.
        ++removed;
        // The point's position is stored in its host frame, so losing the host's own observation
        // ends the point even when other frames still see it.
        if (observer == ref.frame || pointRejected) {
            drops.dropPoint(ref);
            continue;
        }
        const int32_t left = index.removePointObservation(ref, observer);
        // The point may no longer be in the map at this stage, and then there is nothing left to
        // thin out.
        if (!world.map.findPointFeature(ref))
            continue;
        // The two limits are tested differently. One remaining observation drops the point and two
        // may keep it, but the weighted count has to exceed 2: two observations with a weighted
        // count of 3 stay, three with a count of 2 do not.
        if (left < kMinRemainingObservations ||
            world.pointLandmarkObservationCount(ref) <= kMinRemainingWeightedViews) {
            index.removePointLandmark(ref);
            drops.dropPoint(ref);
        }
    }
    drops.flush();
    stats.counts[0] = static_cast<int32_t>(m_residuals.size());
    stats.counts[1] = stats.counts[0] - removed;
    stats.counts[2] = removed;

    for (auto& entry : m_frames) {
        // Hosts without a pose node were gathered for reading only, so their points are not
        // written back.
        const auto node = poses->nodes().find(entry.first);
        if (node == poses->nodes().end())
            continue;
        // Frames that do not come from the frame table are looked up more widely, so points hosted
        // by live frames get their new positions too.
        const std::shared_ptr<Frame> frame = node->second.fromFrameTable
                                                 ? world.map.findFrameShared(entry.first)
                                                 : findFrameAnywhere(world, entry.first);
        if (!frame)
            continue;
        // The stored position depends on the pose the frame holds now. The solved poses therefore
        // have to be in the frames before this step, or the points would be off by the pose
        // change.
        const Pose3d& bodyFromWorld = frame->inversePose;
        for (const PointBaLandmark& landmark : entry.second.landmarks) {
            // The view counts are those from preparation, so the same points qualify as when the
            // residuals were made. Held points were not solved and keep their stored position.
            if (!isUsableRef(landmark.ref) || !qualifies(landmark) || isHeld(landmark))
                continue;
            PointFeature* slot = frame->pointFeature(landmark.ref);
            if (!slot)
                continue; // removed or replaced meanwhile
            Vector3 inBody;
            for (int k = 0; k < 3; ++k)
                inBody[k] = bodyFromWorld.r(k, 0) * landmark.position[0] +
                            bodyFromWorld.r(k, 1) * landmark.position[1] +
                            bodyFromWorld.r(k, 2) * landmark.position[2] + bodyFromWorld.m[9 + k];
            // The position is set before the viewing statistics are updated, so that the update
            // works on the point's new place.
            slot->setPosition(inBody);
            ++slot->counterC;
            updateViewingStatistics(*slot, *frame, world);
        }
    }
}

} // namespace slam
} // namespace bv
