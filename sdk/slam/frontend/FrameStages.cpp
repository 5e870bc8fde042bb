#include "slam/frontend/FrameStages.h"

#include "slam/backend/CameraByCameraTracking.h"
#include "slam/backend/KeyframeDecision.h"
#include "slam/backend/KeyframeInsertionStage.h"
#include "slam/backend/KeyframeSearch.h"
#include "slam/backend/LiveCloseLandmarks.h"
#include "slam/backend/LiveMatchGate.h"
#include "slam/backend/LiveReferenceTracking.h"
#include "slam/backend/LiveRelocalisation.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/backend/LoopClosure.h"
#include "slam/frontend/PerFrameSteps.h"
#include "slam/matching/LineRefinement.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/SmallWindowRefiner.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include <cmath>
#include <utility>

namespace bv {
namespace slam {

namespace {

void nothing(const SparseConfig&, World&) {}

// The window pipeline's camera-by-camera stage: the pose-solving family.
void solveCamerasStage(const SparseConfig& config, World& world)
{
    trackAndSolveLiveCameras(config, world);
}

bool prepareLiveFeatures(const SparseConfig& config, World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return false;
    return prepareFrameFeatures(config, world, *world.liveFrameSlot->frame);
}

// The camera's rotation between the two times from the gyroscope samples, as a pose without
// translation (the samples tell nothing of the distance travelled).
bool gyroMotionBetween(World& world, double t0, double t1, Pose3d& motion)
{
    const std::shared_ptr<LiveFrameSlot>& slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return false;
    const auto chain = world.imuChains.find(slot->frame->id.w0);
    if (chain == world.imuChains.end() || !chain->second)
        return false;
    double rotation[4];
    if (!world.integrateGyroRotation(t0, t1, rotation, false) ||
        std::isnan(rotation[0] + rotation[1] + rotation[2] + rotation[3]))
        return false;
    motion = rotationPose(rotation);
    return true;
}

// The optimisation over the live slot's line matches: of the frame itself, or of each of its
// camera records. Then, with lineRefinementEnabled and lineViewpointRecording, the live camera
// centre joins the viewpoints of every line landmark the slot matched.
void optimiseLiveLineMatches(const SparseConfig& config, World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return;
    const size_t cameras = world.liveFrameSlot->frame->cameras.size();
    if (cameras == 0)
        refineLiveLineMatches(config, world);
    for (size_t camera = 0; camera < cameras; ++camera)
        refineLiveLineMatches(config, world, static_cast<int32_t>(camera));
    recordLineViewpoints(config, world);
}

FrameStages makeDefaultStages()
{
    FrameStages stages;
    stages.rotateSlots = advanceFrameSlots;
    stages.solveLivePose = trackAndSolveLiveFrame;
    stages.matchLiveFrame = trackLiveFrameAgainstReference;
    stages.trackCameraByCamera = trackLiveCamerasAgainstMap;
    stages.refinementPoseStage = trackAndSolveLiveFrame;
    stages.refinementMapStage = trackAndSolveAgainstReference;
    stages.refinementCameraStage = solveCamerasStage;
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
    stages.imuMotionBetween = [](const SparseConfig&, World& world, double t0, double t1,
                                 Pose3d& motion) { return gyroMotionBetween(world, t0, t1, motion); };
    stages.restartFromWindowAllowed = [](const SparseConfig& config, World& world) {
        return relocalisationAllowed(config, world);
    };
    stages.relocaliseWithRotationGuess = relocaliseWithRotationGuess;
    stages.windowRefinement = [](const SparseConfig& config, World& world) {
        return smallWindowRefinerOf(world).refine(config, world);
    };
    stages.loopClosureTrigger = loopClosureStage;
    stages.lineMatchOptimisation = optimiseLiveLineMatches;
    stages.lineMatchBackEndStage = nothing;
    stages.keyframeInsertion = keyframeInsertionStage;
    // Landmarks of the live frame's own from its close free features (lines too with
    // trackLines); the line-feature stage has no work of its own.
    stages.pointFeatureStage = runCloseLandmarkStage;
    stages.lineFeatureStage = nothing;
    stages.judgeLiveFrame = [](const SparseConfig& config, World& world,
                               const std::shared_ptr<LiveFrameSlot>& slot) {
        std::shared_ptr<LiveFrameSlot> candidate = slot; // the gate may release its handle
        return processInitCandidate(config, world, candidate);
    };
    stages.retireFrame = [](const SparseConfig& c, World& w, std::shared_ptr<Frame>& frame,
                            RetiredFrames& retired) {
        retireFrame(c, frame, w, retired);
        return !frame; // a refused retirement leaves the handle
    };
    stages.releaseRetiredFrames = dispatchRetiredFrames;
    return stages;
}

} // namespace

FrameStages::FrameStages() = default;
FrameStages::FrameStages(const FrameStages&) = default;
FrameStages::FrameStages(FrameStages&&) noexcept = default;
FrameStages& FrameStages::operator=(const FrameStages&) = default;
FrameStages& FrameStages::operator=(FrameStages&&) noexcept = default;
FrameStages::~FrameStages() = default;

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
