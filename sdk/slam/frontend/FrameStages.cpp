#include "slam/frontend/FrameStages.h"

#include "slam/backend/CameraByCameraTracking.h"
#include "slam/backend/KeyframeDecision.h"
#include "slam/backend/KeyframeInsertionStage.h"
#include "slam/backend/KeyframeSearch.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/SmallWindowRefiner.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include <utility>

namespace bv {
namespace slam {

namespace {

void nothing(const SparseConfig&, World&) {}

bool refuse(const SparseConfig&, World&) { return false; }

bool prepareLiveFeatures(const SparseConfig& config, World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return false;
    return prepareFrameFeatures(config, world, *world.liveFrameSlot->frame);
}

FrameStages makeDefaultStages()
{
    FrameStages stages;
    stages.rotateSlots = advanceFrameSlots;
    stages.solveLivePose = trackAndSolveLiveFrame;
    stages.matchLiveFrame = trackLiveFrameAgainstMap;
    stages.trackCameraByCamera = [](const SparseConfig& config, World& world) {
        trackCameraByCamera(config, world);
    };
    stages.refinementPoseStage = trackAndSolveLiveFrame;
    stages.refinementMapStage = trackLiveFrameAgainstMap;
    stages.refinementCameraStage = nothing;
    stages.needNewKeyframe = [](const SparseConfig& config, World& world) {
        return needNewKeyframe(config, world);
    };
    stages.prepareFeatures = prepareLiveFeatures;
    stages.updateKeyframeDecision = [](const SparseConfig& config, World& world, bool prepared) {
        updateKeyframeDecision(config, world, prepared);
    };
    stages.denseConsistencyCheck = [](const SparseConfig&, World&) { return true; };
    stages.nearestKeyframe = [](const SparseConfig& config, World& world, const Pose3d& pose) {
        return findNearestKeyframe(config, world, pose, 1);
    };
    stages.imuMotionBetween = [](const SparseConfig&, World&, double, double, Pose3d&) {
        return false;
    };
    stages.restartFromWindowAllowed = refuse;
    stages.relocaliseWithRotationGuess = [](const SparseConfig&, World&, const Pose3d&, Pose3d&,
                                            FrameStages::CandidateTable&) { return false; };
    stages.windowRefinement = [](const SparseConfig& config, World& world) {
        return smallWindowRefinerOf(world).refine(config, world);
    };
    stages.loopClosureTrigger = nothing;
    stages.lineMatchOptimisation = nothing;
    stages.lineMatchBackEndStage = nothing;
    stages.keyframeInsertion = keyframeInsertionStage;
    stages.pointFeatureStage = nothing;
    stages.lineFeatureStage = nothing;
    stages.judgeLiveFrame = [](const SparseConfig&, World&,
                               const std::shared_ptr<LiveFrameSlot>&) { return 0; };
    stages.retireFrame = [](const SparseConfig& c, World& w, std::shared_ptr<Frame>& frame,
                            RetiredFrames& retired) {
        retireFrame(c, frame, w, retired);
        return !frame; // a refused retirement leaves the handle
    };
    stages.releaseRetiredFrames = dispatchRetiredFrames;
    return stages;
}

} // namespace

const FrameStages& defaultFrameStages()
{
    static const FrameStages stages = makeDefaultStages();
    return stages;
}

const FrameStages& frameStagesOf(const World& world)
{
    return world.frameStages ? *world.frameStages : defaultFrameStages();
}

} // namespace slam
} // namespace bv
