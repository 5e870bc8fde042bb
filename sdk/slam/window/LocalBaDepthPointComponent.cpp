// The point component with measured depth: the depth cameras of the run's frames, one depth
// residual per observation with a measured depth, and the depth test after each round.

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/PosePointCosts.h"

#include "frames/depth/DepthFrameData.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <ceres/loss_function.h>
#include <ceres/problem.h>

#include <cmath>

namespace bv {
namespace slam {

namespace {

// Image records and frames of this camera kind deliver measured depth with their images.
constexpr int32_t kDepthCameraKind = 1;

// The depths are copied out of the frame, so prepareProblemData, which may run in a background
// solve, needs no access to the World's frames. The coefficients are not filled here:
// prepareProblemData derives them from the parameters and the focal length stored now.
void fillDepthCamera(LocalBaDepthPointComponent::DepthCamera& camera,
                     const DepthModelParameters& params, const std::vector<double>& depths,
                     double focalLength)
{
    camera.params = params;
    camera.depths = depths;
    camera.focalLength = focalLength;
}

// One non-finite coefficient is enough to refuse the camera. prepareProblemData writes NaN into
// all three when a camera has no model, so this test is what keeps such a camera from producing
// depth residuals.
bool hasUsableCoefficients(const LocalBaDepthPointComponent::DepthCamera& camera)
{
    return std::isfinite(camera.coefficients[0]) && std::isfinite(camera.coefficients[1]) &&
           std::isfinite(camera.coefficients[2]);
}

} // namespace

// The depth table is this class's own addition to the base state, so it is emptied separately;
// otherwise a reused component would start with the depths of an earlier run.
void LocalBaDepthPointComponent::reset()
{
    LocalBaPointComponent::reset();
    m_depthTable.emptyForReuse();
}

// Returns true on every path, so missing depth never ends the run's set-up: without poses, frames
// or depth cameras the table just stays empty or partly filled. The pose component must stand
// earlier in the list, because its nodes decide which frames are looked up.
bool LocalBaDepthPointComponent::gatherFromWorld(const LocalBaComponentList& previous,
                                                 LocalBaRequest& request,
                                                 const SparseConfig& config, World& world)
{
    LocalBaPointComponent::gatherFromWorld(previous, request, config, world);
    m_depthTable.emptyForReuse();
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return true;
    for (const auto& entry : poses->nodes()) {
        // The entry is made before the frame is looked up, so a node whose frame has left the map
        // keeps an empty camera table and its observations get no depth term.
        CameraTable& cameras = m_depthTable[entry.first];
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(entry.first);
        if (!frame)
            continue;
        // A frame without image records is itself the single camera and is stored under
        // kOwnCamera; otherwise each valid depth record is stored under its own cameraIndex.
        // Observations are matched by the same index later, so both sides must use the same key.
        if (frame->cameras.empty()) {
            if (frame->cameraKind == kDepthCameraKind)
                fillDepthCamera(cameras[kOwnCamera], depthModelParametersOf(frame->depthMetadata),
                                frame->detectedKeypoints.depths, frame->primaryIntrinsics.fx);
            continue;
        }
        for (const FrameImageData& image : frame->cameras) {
            if (!image.frameId.isValid() || !image.primaryIntrinsics.isValid() ||
                image.cameraKind != kDepthCameraKind)
                continue;
            // A record without a depth frame has no model: its entry stays unset (no residuals).
            DepthModelParameters params = DepthCamera().params;
            double focalLength = kPointBaNaN;
            if (image.depthFrame) {
                params = depthModelParametersOf(image.depthFrame->metadata);
                focalLength = image.primaryIntrinsics.fx;
            }
            fillDepthCamera(cameras[image.cameraIndex], params, image.detectedKeypoints.depths,
                            focalLength);
        }
    }
    return true;
}

void LocalBaDepthPointComponent::prepareProblemData(const SparseConfig& config,
                                                    const LocalBaComponentList& previous)
{
    LocalBaPointComponent::prepareProblemData(config, previous);
    // Models are derived at preparation, not while gathering, since they depend on the
    // configuration as well as on the stored camera. This must come before the residual loop
    // below, which reads the coefficients.
    for (auto& frame : m_depthTable)
        for (auto& camera : frame.second) {
            // Metric depth without a shift model (a registered millimetre image) constrains the
            // points too, when asked: without depth terms the window's only gauge is its fixed
            // keyframe, so its scale and its points' depths along their rays drift freely.
            const std::optional<DepthModelCoefficients> k =
                measuredDepthModel(camera.second.params, camera.second.focalLength,
                                   config.depthTermsWithoutShiftModel);
            camera.second.coefficients[0] = k ? k->k0 : kPointBaNaN;
            camera.second.coefficients[1] = k ? k->k1 : kPointBaNaN;
            camera.second.coefficients[2] = k ? k->k2 : kPointBaNaN;
        }

    const PointBaLossBlock* losses = lossBlock();
    if (!losses)
        return;
    ceres::LossFunction* huber = losses->huber[kDepthHuber].get();
    // Every residual is first stripped of its depth part, then gets a new one only if all lookups
    // succeed. A null extraCost is therefore the mark of "no depth term" that addToProblem and
    // afterRound test.
    for (PointBaResidual& residual : residuals()) {
        residual.extraCost.reset();
        residual.extraCheck = nullptr;
        residual.extraRobustLoss.reset();
        residual.extraPlainLoss.reset();
        residual.extraWeight = 0;

        const PointObservation& o = residual.observation;
        const auto frame = m_depthTable.find(o.frameId);
        if (frame == m_depthTable.end())
            continue;
        const auto camera = frame->second.find(o.cameraIndex);
        if (camera == frame->second.end() || !hasUsableCoefficients(camera->second))
            continue;
        // The depth list comes with the frame: a keypoint it does not cover has no depth.
        const std::vector<double>& depths = camera->second.depths;
        // The sign is tested before the cast, as a negative index would turn into a huge unsigned
        // one. With 500 depths, indices 0 to 499 pass and 500 is skipped.
        if (o.keypointIndex < 0 || static_cast<size_t>(o.keypointIndex) >= depths.size())
            continue;
        const double depth = depths[static_cast<size_t>(o.keypointIndex)];
        if (std::isnan(depth))
            continue;
        const double* c = camera->second.coefficients;
        auto cost = std::make_unique<DepthPointCost>(DepthModelCoefficients{c[0], c[1], c[2]},
                                                     depth);
        // extraCheck is a plain pointer to the object extraCost owns. It is taken before the move,
        // which hands over ownership but leaves the object at its address, so it stays valid
        // exactly as long as extraCost is kept.
        residual.extraCheck = cost.get();
        residual.extraCost = std::move(cost);
        // Both wrappers refer to the one Huber loss held by the loss block and must not delete it,
        // hence DO_NOT_TAKE_OWNERSHIP. The loss block has to outlive them.
        residual.extraRobustLoss = std::make_unique<ceres::ScaledLoss>(
            huber, kDepthLossScale, ceres::DO_NOT_TAKE_OWNERSHIP);
        residual.extraPlainLoss = std::make_unique<ceres::ScaledLoss>(
            huber, kDepthLossScale, ceres::DO_NOT_TAKE_OWNERSHIP);
        residual.extraWeight = 2;
    }
}

void LocalBaDepthPointComponent::addToProblem(int32_t round, const LocalBaComponentList& previous,
                                              ceres::Problem& problem)
{
    LocalBaPointComponent::addToProblem(round, previous, problem);
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    // Residuals made inactive by an earlier afterRound are left out here, which is how an outlier
    // of round 0 disappears from the problem of round 1.
    for (PointBaResidual& residual : residuals()) {
        if (!residual.active || !residual.extraCost)
            continue;
        LocalBaPoseNode& observer = poses->node(residual.observation.frameId);
        PointBaLandmark* landmark = landmarkOf(residual.observation);
        if (!landmark)
            continue;
        ceres::LossFunction* loss =
            round == 0 ? residual.extraRobustLoss.get() : residual.extraPlainLoss.get();
        // The solver works directly on the observer's se3 and the landmark's position, so its
        // estimates land in the component data without a copy step. The driver's problem owns
        // neither cost nor loss; the residual must keep both alive until the problem is gone.
        problem.AddResidualBlock(residual.extraCost.get(), loss, observer.se3, landmark->position);
        // Ceres accepts this call only for a block the problem already knows, so it has to follow
        // AddResidualBlock.
        if (isHeld(*landmark))
            problem.SetParameterBlockConstant(landmark->position);
    }
}

void LocalBaDepthPointComponent::afterRound(const LocalBaComponentList& previous,
                                            ceres::Problem& problem, LocalBaRoundStats& stats,
                                            const WindowCovariance* covariance)
{
    LocalBaPointComponent::afterRound(previous, problem, stats, covariance);
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    for (PointBaResidual& residual : residuals()) {
        if (!residual.extraCost)
            continue;
        const LocalBaPoseNode& observer = poses->node(residual.observation.frameId);
        PointBaLandmark* landmark = landmarkOf(residual.observation);
        if (!landmark)
            continue;
        const Se3Pose<double> pose = Se3Pose<double>::fromValues(observer.se3);
        // The depth test can only reject. A residual that is already an outlier is passed over
        // even if its depth fits, so it is neither restored nor counted twice.
        if (residual.extraCheck->isInlier(pose, landmark->position) || !residual.inlier)
            continue;
        residual.inlier = false;
        residual.active = false;
        // One observation moves from counts[1] to counts[2], leaving their sum unchanged: 100 and
        // 5 become 99 and 6. The base afterRound has to run first, since this corrects the shared
        // statistics and flags it works on.
        --stats.counts[1];
        ++stats.counts[2];
        landmark->residualCount -= 2;
    }
}

} // namespace slam
} // namespace bv
