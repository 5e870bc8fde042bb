// The line landmark component after each round (inlier tests and, from the second round on, the
// single-line refinement of untrusted lines with the poses held) and its write-back.

#include "slam/window/LocalBaLineComponent.h"

#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/LocalParameterisations.h"
#include "slam/window/WindowSolverOptions.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <memory>
#include <vector>

namespace bv {
namespace slam {

namespace {

// State words of an observation in the line graph. The write-back turns the first into the second
// for accepted observations.
constexpr int32_t kLineAwaitsConfirmation = 1;
constexpr int32_t kLineConfirmed = 0;
// Has the same value as kLineAwaitsConfirmation but another meaning: it is the test result that
// refineSingleLines writes into its own observation copies, over the state word they were gathered
// with.
constexpr int32_t kRejectedMark = 1;
// The single-line refinement's solver limits.
constexpr int kRefinementIterations = 5;
constexpr double kRefinementFunctionTolerance = 1e-6;
constexpr double kRefinementGradientCheckPrecision = 1e-4;
// A line keeps going after losing an observation of another frame only with at least two
// observations left and a weighted view count of three or more.
constexpr int32_t kLineMinRemainingObservations = 2;
constexpr int32_t kLineMinRemainingWeightedViews = 3;

using SingleLineCost =
    ceres::AutoDiffCostFunction<LineEndpointsCost, kLineSegmentResiduals, 3, 3>;

Se3Pose<double> lineObserverPose(const LocalBaPoseNode& node)
{
    return Se3Pose<double>::fromValues(node.se3);
}

// The camera-from-world pose of a camera of a frame: the frame's block, behind the camera's
// extrinsic when it has one.
Pose3d lineCameraFromWorld(const LineBaCamera& camera, const LocalBaPoseNode& node)
{
    // Without an extrinsic the camera sits at the body, so the frame's pose is already the
    // camera's. The NaN-filled extrinsic must not reach the product below.
    if (!camera.hasExtrinsic())
        return poseFromRotation(lineObserverPose(node));
    const float seven[7] = {camera.rotation[0],    camera.rotation[1],    camera.rotation[2],
                            camera.rotation[3],    camera.translation[0], camera.translation[1],
                            camera.translation[2]};
    // The right-hand pose acts first: world to body by the frame's block, then body to camera by
    // the extrinsic. Swapping the factors would give a different pose.
    return poseFromRotation(Se3Pose<double>::fromExtrinsics(seven) * lineObserverPose(node));
}

// Follows the moves made so far in this write-back. With A to B and B to C recorded, A needs two
// steps, and the third lookup finds nothing and returns C. A line that was not moved comes back
// unchanged.
FeatureRef resolveLine(const LocalBaLineComponent::Redirects& redirects, FeatureRef line)
{
    // A chain of moves ends at a line that moved no further; each move frees its source, so the
    // chain is no longer than the number of moves.
    for (size_t step = 0; step <= redirects.size(); ++step) {
        const auto next = redirects.find(line);
        if (next == redirects.end())
            break;
        line = next->second;
    }
    return line;
}

} // namespace

// Tests every window observation against the poses and end points just solved, and so chooses the
// residuals that addToProblem uses next. From the second call on it also refines the untrusted
// lines with these poses.
void LocalBaLineComponent::afterRound(const LocalBaComponentList& previous, ceres::Problem&,
                                      LocalBaRoundStats& stats, const WindowCovariance*)
{
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    int32_t rejected = 0;
    for (LineBaResidual& residual : m_residuals) {
        const LocalBaPoseNode& observer = poses->node(residual.observation.frameId);
        const LineBaLandmark* landmark = landmarkOf(residual.observation.feature);
        // Inactive residuals are tested too, so an observation rejected after one round can return
        // in the next if the solution has moved towards it. An observation whose landmark is not
        // in the run counts as rejected.
        residual.inlier = landmark && residual.functor->isInlier(observer.se3, landmark->a,
                                                                 landmark->b, false);
        residual.active = residual.inlier;
        rejected += residual.inlier ? 0 : 1;
    }
    // Total, accepted and rejected: 10 residuals with 3 failures give 10, 7 and 3.
    stats.counts[3] = static_cast<int32_t>(m_residuals.size());
    stats.counts[4] = stats.counts[3] - rejected;
    stats.counts[5] = rejected;

    ++m_afterRoundCount;
    if (m_afterRoundCount > 1 && m_refineLines)
        refineSingleLines(*poses, stats);
}

// Solves one small problem per active line, in two passes: a robust one over all its observations,
// then a plain one without those the first rejected. The poses are built into the cost functors as
// constants, so nothing but the two end points can move. Results stay in the landmark and in the
// marks of the observation copies until applyToWorld reads them.
void LocalBaLineComponent::refineSingleLines(const LocalBaPoseComponent& poses,
                                             LocalBaRoundStats& stats)
{
    ceres::Solver::Options options;
    options.max_num_iterations = kRefinementIterations;
    options.function_tolerance = kRefinementFunctionTolerance;
    options.check_gradients = false;
    options.gradient_check_relative_precision = kRefinementGradientCheckPrecision;
    options.update_state_every_iteration = true;
    useSparseSchur(options);
    ceres::Problem::Options problemOptions;
    // The costs are built once per line and used by both passes, and the losses belong to
    // m_losses. A problem that owned them would delete them at the end of the first pass.
    problemOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    // The manifolds are locals declared after the problem, so they are destroyed before it and
    // must not be deleted by it.
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;

    int32_t total = 0;
    int32_t leftOut = 0;
    for (auto& entry : m_refinements) {
        LineBaRefinement& refinement = entry.second;
        if (!refinement.active)
            continue;
        LineBaLandmark* landmark = landmarkOf(entry.first);
        if (!landmark)
            continue;
        // The preparation kept the observations of the run's frames only.
        std::vector<std::unique_ptr<ceres::CostFunction>> costs(refinement.observations.size());
        // Runs parallel to the observations and to costs; a null entry marks an observation that
        // could not be measured. The cost owns the functor, and this pointer serves the inlier
        // test after the solve.
        std::vector<LineEndpointsCost*> functors(refinement.observations.size(), nullptr);
        for (size_t i = 0; i < refinement.observations.size(); ++i) {
            const Observation& observation = refinement.observations[i];
            const auto node = poses.nodes().find(observation.frameId);
            const LineBaCamera* camera = cameraOf(observation);
            if (node == poses.nodes().end() || !camera)
                continue;
            const auto& segment = camera->segments[static_cast<size_t>(observation.keypointIndex)];
            functors[i] = new LineEndpointsCost(
                ObservedEndpoint(segment[0], segment[1]), ObservedEndpoint(segment[2], segment[3]),
                lineCameraFromWorld(*camera, node->second), camera->intrinsics,
                m_singleLineThreshold, m_clipBehindCamera);
            costs[i] = std::make_unique<SingleLineCost>(functors[i]);
        }
        total += static_cast<int32_t>(refinement.observations.size());

        for (int pass = 0; pass < 2; ++pass) {
            ceres::Problem problem(problemOptions);
            // Built crosswise, as in attachEndManifolds: the manifold of A from the block of B,
            // and the other way round.
            LocalParamInfiniteLineEndAnalytic endA(landmark->b);
            LocalParamInfiniteLineEndAnalytic endB(landmark->a);
            bool any = false;
            for (size_t i = 0; i < costs.size(); ++i) {
                if (!costs[i])
                    continue;
                // Applies to the second pass only. In the first, the mark may still be the state
                // word from the graph or the verdict of an earlier round, and every observation
                // gets a new chance.
                if (pass == 1 && refinement.observations[i].outlier == kRejectedMark) {
                    ++leftOut;
                    continue;
                }
                ceres::LossFunction* loss = pass == 0 ? m_losses->huber[kLineRobustHuber].get()
                                                      : m_losses->trivial.get();
                problem.AddResidualBlock(costs[i].get(), loss, landmark->a, landmark->b);
                any = true;
            }
            // If the first pass rejected everything, the second has nothing to solve. The line
            // keeps the first pass's end points and marks, and SetManifold is not called on blocks
            // the problem does not have.
            if (!any)
                continue;
            if (m_lineEndParameterisation) {
                problem.SetManifold(landmark->a, &endA);
                problem.SetManifold(landmark->b, &endB);
            }
            ceres::Solver::Summary summary;
            ceres::Solve(options, &problem, &summary);
            // Observations left out of the second pass are tested as well, so one can be accepted
            // again once the line has moved. Only the rejected mark is lowered to confirmed;
            // another state word stays as it is.
            for (size_t i = 0; i < costs.size(); ++i) {
                if (!functors[i])
                    continue;
                int32_t& mark = refinement.observations[i].outlier;
                if (!functors[i]->isInlier(landmark->a, landmark->b))
                    mark = kRejectedMark;
                else if (mark == kRejectedMark)
                    mark = kLineConfirmed;
            }
        }
    }
    // These count what the second passes left out, not the final marks. With 5 observations of
    // which 2 were left out, the counts are 5, 3 and 2; if one of the two then passes the last
    // test, applyToWorld replaces them with 5, 4 and 1.
    stats.counts[6] = total;
    stats.counts[7] = total - leftOut;
    stats.counts[8] = leftOut;
}

// Expects a line reference already resolved through the redirects, because the comparison with
// line.frame decides between the two cases. The call may remove the line or move it, so callers
// must look it up again afterwards.
void LocalBaLineComponent::rejectObservation(const SparseConfig& config, World& world,
                                             const FeatureRef& line,
                                             const Observation& observation, Redirects& redirects)
{
    ObservationIndex& index = world.observationIndex;
    // The anchor keyframe holds the line's feature, so losing its own observation calls for a new
    // anchor or for removal of the line.
    if (observation.frameId == line.frame) {
        if (config.lineReanchorRejectedAnchor) {
            std::vector<Observation> observations;
            index.lineGraph->observationsOfLandmark(line, observations);
            // The failed anchor observation is still in this count. With fewer than two there is
            // no other keyframe to move the line to.
            if (observations.size() < static_cast<size_t>(kLineMinRemainingObservations))
                removeLine(world, line);
            else
                reanchorLine(world, line, observation.frameId, redirects);
        } else {
            removeLine(world, line);
        }
        return;
    }
    const int32_t left = index.lineGraph->removeObservation(line, observation.frameId);
    if (!world.map.findFrameShared(line.frame))
        return;
    // One observation left removes the line, and so do two with a weighted count of 2; two with a
    // weighted count of 3 keep it.
    if (left < kLineMinRemainingObservations ||
        world.lineLandmarkObservationCount(line) < kLineMinRemainingWeightedViews)
        removeLine(world, line);
}

// Works in a fixed order: window verdicts, refinement verdicts, then the moved end points.
// Rejections can remove or re-anchor lines, so geometry is written last, to whatever reference
// each line has by then.
void LocalBaLineComponent::applyToWorld(const LocalBaComponentList&, LocalBaRoundStats& stats,
                                        const SparseConfig& config, World& world)
{
    // Shared by all three steps, since a line moved in one of them is still known by its old
    // reference in the residuals, the refinements and m_frames.
    Redirects redirects;
    ObservationIndex& index = world.observationIndex;
    if (m_windowLines) {
        int32_t rejected = 0;
        for (const LineBaResidual& residual : m_residuals) {
            const FrameId& observer = residual.observation.frameId;
            // The observing frame may have left the map since the gathering. Its observation stays
            // in the total but is neither rejected nor confirmed.
            if (!world.map.findFrameShared(observer))
                continue;
            const FeatureRef line = resolveLine(redirects, residual.observation.feature);
            if (!residual.inlier) {
                ++rejected;
                rejectObservation(config, world, line, residual.observation, redirects);
            } else if (residual.state == kLineAwaitsConfirmation) {
                index.lineGraph->setObservationStatus(observer, line, kLineConfirmed);
            }
        }
        // Replaces the counts of the last round with those of the verdicts carried out here.
        stats.counts[3] = static_cast<int32_t>(m_residuals.size());
        stats.counts[4] = stats.counts[3] - rejected;
        stats.counts[5] = rejected;
    }
    if (m_refineLines) {
        int32_t total = 0;
        int32_t rejected = 0;
        for (const auto& entry : m_refinements) {
            if (!entry.second.active)
                continue;
            for (const Observation& observation : entry.second.observations) {
                ++total;
                if (!world.map.findFrameShared(observation.frameId))
                    continue;
                const FeatureRef line = resolveLine(redirects, observation.feature);
                if (observation.outlier == kRejectedMark) {
                    ++rejected;
                    rejectObservation(config, world, line, observation, redirects);
                } else {
                    // Set without looking at the earlier state, unlike the window case, because
                    // the refinement has used that word of the copy for its own mark.
                    index.lineGraph->setObservationStatus(observation.frameId, line,
                                                          kLineConfirmed);
                }
            }
        }
        stats.counts[6] = total;
        stats.counts[7] = total - rejected;
        stats.counts[8] = rejected;
    }
    for (const auto& entry : m_frames)
        for (const auto& line : entry.second.lines) {
            const LineBaLandmark& landmark = line.second;
            if (!landmark.inProblem)
                continue;
            // The landmark still has the reference it was gathered with. For a re-anchored line
            // this gives the new keyframe and slot, and the world end points apply there
            // unchanged.
            const FeatureRef ref = resolveLine(redirects, landmark.line);
            const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(ref.frame);
            if (!keyframe)
                continue;
            LineFeature* feature = keyframe->lineFeature(ref);
            if (!feature)
                continue; // removed meanwhile
            // Do not use feature after this call: a failed refit removes the line and the feature
            // with it.
            updateLineFeatureFromWindow(config, world, *feature, *keyframe, landmark.a,
                                        landmark.b, landmark.segmentParameters[0],
                                        landmark.segmentParameters[1]);
        }
    // Requested on every write-back, even when no line was solved or changed.
    scheduleLineRefinement(config, world);
}

} // namespace slam
} // namespace bv
