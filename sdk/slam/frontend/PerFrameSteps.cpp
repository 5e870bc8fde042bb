#include "slam/frontend/PerFrameSteps.h"

#include "slam/backend/KeyframeCandidates.h"
#include "slam/backend/KeyframeSearch.h"
#include "slam/backend/LiveRelocalisation.h"
#include "slam/frontend/FrameStages.h"
#include "slam/frontend/FrameStatistics.h"
#include "slam/frontend/FrameSummaryPublishing.h"
#include "slam/frontend/LiveFrameState.h"
#include "slam/frontend/PerFrameTasks.h"
#include "slam/geometry/PoseDistance.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/TaskScheduling.h"
#include "slam/world/World.h"

#include "base/Log.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/profiling/SteadyClock.h"
#include "base/visual/VisualLogger.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace bv {
namespace slam {

const char* const kRefinementStepDurationStatistic = "windowRefinementStepMs";
const char* const kRecoveryTimeStatistic = "lossRecoveryTime";
const char* const kTotalRecoveryTimeStatistic = "totalLossRecoveryTime";

namespace {

constexpr double kUnknownStart = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kMillisecondsPerSecond = 1000.0;
// A frame that waits longer than this for a due window solve says so.
constexpr double kSolveWaitNoticeSeconds = 0.05;
const Vector3 kZeroVelocity = {0.0, 0.0, 0.0};
// A frame predicted across a gap (more than kPredictionGapSeconds after the last tracked frame)
// that only the local map held (no inlier of the reference keyframe) stands on the map with this
// many times the inliers tracking needs: after a second withheld during a turn the prediction
// found 19 and 20 chance inliers 17 degrees off, while frames tracked through the same turn keep
// 34 or more.
constexpr uint64_t kLocalMapOnlyInlierFactor = 2;
constexpr double kPredictionGapSeconds = 0.2;
// A lost frame is searched for from the turned guess too when the turn across the gap moved the
// viewing direction by more than this (degrees): less, and the keyframes and projection windows
// are those the last tracked pose already tried.
constexpr double kTurnedGuessMinDegrees = 5.0;

bool holdsFrame(const std::shared_ptr<LiveFrameSlot>& slot)
{
    return slot && slot->frame;
}

// The frames refused after the debugging stop.
bool refusedAfterDebugStop(const World& world)
{
    if (!world.debugStopReached)
        return false;
    BV_LOG_WARNING("frame refused: the debugging stop was reached (stopAtFirstValidPose); reset "
                   "the tracker to go on");
    return true;
}

// The step's own copy of the configuration: window mode 1 when forced, no output smoothing.
SparseConfig workingConfiguration(const SparseConfig& config)
{
    SparseConfig working = config;
    if (working.forceWindowModeOne)
        working.windowMode = 1;
    working.smoothOutputPose = false;
    return working;
}

bool skipsTrackingStages(const SparseConfig& config, const World& world, const Frame& live)
{
    return config.cameraSetup() == 1 && config.autoSetupOverride >= 3 &&
           config.autoSetupOverride <= 7 && world.maintenanceFrameId == live.frameId();
}

bool sessionKeepsBiasesPerFrame(const World& world)
{
    return world.sessionStates.count(world.sessionId) != 0 && world.liveBiasesPerFrame();
}

void settlePreviousFrameWork(const SparseConfig& config, World* world)
{
    if (!holdsFrame(world->liveFrameSlot) || !world->taskSlot1)
        return;
    if (config.synchronousProcessing())
        world->taskSlot1->waitAndApply(config, world);
    else
        world->taskSlot1->waitForJobs();
}

void finishKeyframeSlotIfDue(const SparseConfig& config, World* world)
{
    if (!config.synchronousProcessing() || !holdsFrame(world->liveFrameSlot))
        return;
    if (world->taskSlot1)
        world->taskSlot1->applyIfDue(config, world);
    runLowPriorityTasks(config, kUnknownStart, world);
}

void createLiveFrameThroughCallback(const SparseConfig& config, World* world)
{
    world->frameCallback(config, world); // an empty callback raises std::bad_function_call
}

void restartFrameTracking(const SparseConfig& config, World& world, const FrameStages& stages,
                          const FrameStages::Step& poseStage, const Pose3d* keptPose,
                          const Vector3* keptVelocity)
{
    LiveFrameSlot& slot = *world.liveFrameSlot;
    slot.trackingRestarted = true;
    if (!stages.prepareFeatures(config, world))
        return; // the slot keeps matching against the map, with its matches
    slot.matchesA.clear();
    slot.matchesB.clear();
    slot.frameState = LiveFrameSlot::kTrackPreviousFrame;
    if (keptPose) {
        slot.frame->setPose(*keptPose);
        slot.frame->setLinearVelocity(*keptVelocity, world.inertialState.imuFromColor);
    }
    poseStage(config, world);
}

bool mayReturnToFrameTracking(const SparseConfig& config, World& world, const FrameStages& stages)
{
    return config.returnToFrameTracking && !stages.needNewKeyframe(config, world) &&
           world.matchingEnabled;
}

void runTrackingStages(const SparseConfig& config, World& world, const FrameStages& stages)
{
    if (config.cameraSetup() == 3) {
        stages.trackCameraByCamera(config, world);
        return;
    }
    LiveFrameSlot& slot = *world.liveFrameSlot;
    if (slot.frameState == LiveFrameSlot::kTrackPreviousFrame) {
        stages.solveLivePose(config, world);
    } else if (slot.frameState == LiveFrameSlot::kMatchAgainstMap) {
        stages.matchLiveFrame(config, world);
        if (mayReturnToFrameTracking(config, world, stages))
            restartFrameTracking(config, world, stages, stages.solveLivePose, nullptr, nullptr);
    }
}

// After a full reset a Lost frame finds no map to be tracked against: it is initialised like a
// first frame instead, so that the World starts a new map rather than stay Lost for good.
bool restartsAfterFullReset(const World& world)
{
    return world.awaitingReinitialisation && world.map.frameCount() == 0;
}

// The keyframe decision's request: the frame was prepared as a keyframe candidate when its state
// was initialised, or, tracked, is offered to the keyframe road as one.
bool keyframeRequest(const SparseConfig& config, World& world, bool prepared)
{
    return prepared || offerTrackedFrameAsKeyframeCandidate(config, world);
}

// A frame the tracking stages left without a pose has lost tracking: it is reported Lost, and
// the next frame's loss handling takes over.
void markLostWithoutPose(World& world)
{
    Frame& live = *world.liveFrameSlot->frame;
    if ((live.trackingStatus == 1 || live.trackingStatus == 2) && live.worldFromBody().hasNaN())
        live.trackingStatus = 3;
}

void recordFrameVelocity(const Pose3f* motionPrior, World* world)
{
    Vector3 velocity = kZeroVelocity;
    Frame& live = *world->liveFrameSlot->frame;
    const bool priorValid = motionPrior && !motionPrior->hasNaN();
    if (priorValid && holdsFrame(world->previousFrameSlot) &&
        !world->previousFrameSlot->frame->worldFromBody().hasNaN()) {
        const Frame& previous = *world->previousFrameSlot->frame;
        const double dt = frameTimestamp(live) - frameTimestamp(previous);
        const BVVector3<double> a = live.worldFromBody().translation();
        const BVVector3<double> b = previous.worldFromBody().translation();
        velocity = {(a.x - b.x) / dt, (a.y - b.y) / dt, (a.z - b.z) / dt};
    }
    live.setLinearVelocity(velocity, world->inertialState.imuFromColor);
}

bool withinRefinementBounds(const SparseConfig& config, const Pose3d& a, const Pose3d& b)
{
    double angle = 0.0;
    double distance = 0.0;
    angleAndDistanceTo(a, b, angle, distance);
    return distance < config.windowRefinementMaxTranslation() &&
           angle < config.windowRefinementMaxRotationDeg();
}

bool usableCameraRecord(const Frame::ImageData& record)
{
    return record.frameId.isValid() && record.primaryIntrinsics.isValid() &&
           record.cameraKind != 1 && !record.cameraPose.hasNaN();
}

// Whether the candidate pose of the live body lies close enough to the keyframe to refine from.
bool acceptsCandidate(const SparseConfig& config, const Frame& keyframe, const Frame& live,
                      const Pose3d& candidate)
{
    if (keyframe.imageData().empty())
        return withinRefinementBounds(config, candidate, keyframe.worldFromBody());
    for (const Frame::ImageData& record : keyframe.imageData()) {
        if (!usableCameraRecord(record))
            continue;
        for (const Frame::ImageData& liveRecord : live.imageData()) {
            if (liveRecord.bodyFromCamera.hasNaN())
                continue;
            if (withinRefinementBounds(config, record.cameraPose,
                                       candidate * liveRecord.bodyFromCamera))
                return true;
        }
    }
    return false;
}

std::vector<int32_t> liveCameraKeys(const Frame& live)
{
    if (live.imageData().empty())
        return {Frame::kFrameCamera};
    std::vector<int32_t> keys;
    for (size_t i = 0; i < live.imageData().size(); ++i)
        keys.push_back(static_cast<int32_t>(i));
    return keys;
}

void enterReferenceAndCovisible(World& world, const Frame& live, const FrameId& keyframe)
{
    std::vector<FrameId> frames{keyframe};
    std::vector<FrameId> covisible;
    world.observationIndex.bestCovisibleFrames(0, keyframe, kRecoveryCovisibleCount,
                                               kRecoveryCovisibleMinShared, covisible);
    frames.insert(frames.end(), covisible.begin(), covisible.end());
    for (int32_t camera : liveCameraKeys(live)) {
        std::vector<SearchHint>& hints = world.perCameraMatchSets[camera];
        for (const FrameId& id : frames)
            hints.push_back({id, SearchHint::kAllCameras});
    }
}

// Recovery of the external prior: the candidate pose, checked against the nearest keyframe.
void recoverFromExternalPrior(const SparseConfig& config, World& world, SparseConfig& working,
                              const FrameStages& stages)
{
    LiveFrameSlot& slot = *world.liveFrameSlot;
    Frame& live = *slot.frame;
    world.posePrior.consumed = true;
    slot.priorSource = 2;
    Pose3f sensor;
    switch (world.poseCameraKind) {
    case 0:
        sensor = priorPoseOfSensorA(world.posePrior);
        break;
    case 1:
    case 2:
    case 3:
    case 6:
        sensor = priorPoseOfSensorB(world.posePrior);
        break;
    default:
        break;
    }
    Pose3d candidate = sensor.toPose3d();
    Pose3d motion;
    if (stages.imuMotionBetween(config, world, world.posePrior.timestamp, frameTimestamp(live),
                                motion)) {
        slot.imuPoseApplied = 1;
        candidate = candidate * motion;
    }
    const FrameId nearest = stages.nearestKeyframe(config, world, candidate);
    const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(nearest);
    const bool accepted = keyframe && !candidate.hasNaN() &&
                          acceptsCandidate(config, *keyframe, live, candidate);
    slot.priorRejected = accepted ? 0 : 1;
    if (!accepted)
        return;
    world.referenceKeyframeId = nearest;
    live.setPose(candidate);
    live.setLinearVelocity(kZeroVelocity, world.inertialState.imuFromColor);
    switch (config.windowRefinementResetPolicy) {
    case 0:
        working.trackingReferenceForced = 1;
        working.trackingReferenceMode = 0;
        break;
    case 1:
        working.trackingReferenceForced = 1;
        working.trackingReferenceMode = 2;
        enterReferenceAndCovisible(world, live, nearest);
        break;
    case 2:
        working.trackingReferenceMode = 0;
        working.trackingReferenceForced = 0;
        break;
    default:
        break;
    }
}

std::shared_ptr<Frame> newestWindowKeyframe(const World& world)
{
    if (world.windowFrameIds.empty())
        return nullptr;
    return world.map.findFrameShared(world.windowFrameIds.front());
}

// A relocalised live frame with camera records: per live camera, the keyframes whose cameras look
// most nearly along it (the view-direction search from the relocalised pose), closest first and
// each keyframe once, replace the relocaliser's list. A frame without camera records gets no
// such lists and keeps the relocaliser's. The search's own choice of reference keyframe is not
// taken: the recovery names the reference itself.
void takeViewDirectionCandidates(const SparseConfig& working, World& world,
                                 FrameStages::CandidateTable& candidates)
{
    const FrameId reference = world.referenceKeyframeId;
    CameraCandidateTable byView;
    Pose3d relative;
    findReferenceKeyframeByViewDirection(working, world, world.liveFrameSlot->frame->worldFromBody(),
                                         relative, &byView);
    world.referenceKeyframeId = reference;
    if (byView.empty())
        return;
    candidates.clear();
    for (const auto& entry : byView) {
        std::vector<FrameId>& ids = candidates[static_cast<int32_t>(entry.first)];
        for (const CameraCandidate& candidate : entry.second)
            if (std::find(ids.begin(), ids.end(), candidate.keyframe) == ids.end())
                ids.push_back(candidate.keyframe);
    }
}

// Recovery of a lost frame without an external prior, by windowRefinementResetMode.
void recoverFromWindowOrImu(const SparseConfig& config, World& world, SparseConfig& working,
                            const FrameStages& stages)
{
    LiveFrameSlot& slot = *world.liveFrameSlot;
    Frame& live = *slot.frame;
    const int32_t mode = config.windowRefinementResetMode;
    if (mode == 1) {
        slot.priorSource = 3;
        working.trackingReferenceMode = 0;
        working.trackingReferenceForced = 1;
        const std::shared_ptr<Frame> newest = newestWindowKeyframe(world);
        if (newest && stages.restartFromWindowAllowed(config, world)) {
            live.setPose(newest->worldFromBody());
            live.setLinearVelocity(kZeroVelocity, world.inertialState.imuFromColor);
        }
        return;
    }
    if (mode != 2 && mode != 3)
        return;
    slot.priorSource = mode == 2 ? 4 : 5;
    working.trackingReferenceMode = mode == 2 ? 0 : 2;
    working.trackingReferenceForced = 1;
    const auto chain = world.imuChains.find(world.sessionId);
    if (chain == world.imuChains.end() || !chain->second)
        return;
    const std::shared_ptr<Frame> reference = world.findFrame(chain->second->firstFrameId());
    if (!reference)
        return;
    const double referenceTime = frameTimestamp(*reference);
    const double liveTime = frameTimestamp(live);
    const bool anchorCurrent = world.windowScaleA == referenceTime && world.windowScaleB > referenceTime;
    double rotation[4] = {0.0, 0.0, 0.0, 1.0};
    if (!world.integrateGyroRotation(anchorCurrent ? world.windowScaleB : referenceTime, liveTime,
                                     rotation, false))
        return;
    double total[4];
    if (anchorCurrent)
        quaternionProduct3d(world.windowDrift.data(), rotation, total);
    else
        std::copy(rotation, rotation + 4, total);
    quaternionNormalize3d(total);
    std::copy(total, total + 4, world.windowDrift.begin());
    world.windowScaleA = referenceTime;
    world.windowScaleB = liveTime;
    const Pose3d guess = reference->worldFromBody() * rotationPose(total);
    Pose3d result;
    FrameStages::CandidateTable candidates;
    if (!stages.relocaliseWithRotationGuess(working, world, guess, result, candidates))
        return;
    slot.relocalised = 1;
    live.setPose(result);
    live.setLinearVelocity(kZeroVelocity, world.inertialState.imuFromColor);
    if (mode != 3)
        return;
    const std::shared_ptr<Frame> newest = newestWindowKeyframe(world);
    takeViewDirectionCandidates(working, world, candidates);
    for (const auto& entry : candidates) {
        std::vector<SearchHint>& hints = world.perCameraMatchSets[entry.first];
        const size_t count = std::min(entry.second.size(), kRecoveryCandidatesPerCamera);
        for (size_t i = 0; i < count; ++i)
            hints.push_back({entry.second[i], SearchHint::kAllCameras});
        if (newest)
            hints.push_back({newest->frameId(), SearchHint::kAllCameras});
    }
    if (newest)
        world.referenceKeyframeId = newest->frameId();
}

bool priorIsValid(const PosePrior& prior)
{
    return prior.isUsable() && !prior.pose.hasNaN();
}

// After a full reset: a fresh prior re-anchors the frame to gravity while the device turns slowly.
void reanchorAfterFullReset(World& world)
{
    if (!world.awaitingReinitialisation)
        return;
    Frame& live = *world.liveFrameSlot->frame;
    if (live.trackingStatus == 2) {
        world.awaitingReinitialisation = false;
        return;
    }
    if (live.trackingStatus != 0 && live.trackingStatus != 3)
        return;
    if (!priorIsValid(world.posePrior))
        return;
    const Vector3& w = live.angularVelocity;
    const double speed = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * kDegreesPerRadian;
    const double age = std::fabs(frameTimestamp(live) - world.posePrior.timestamp);
    if (!(std::isnan(speed) || speed < kReanchorMaxTurnRate) || !(age < kReanchorMaxPriorAge))
        return;
    live.setPose(priorPoseOfSensorA(world.posePrior).toPose3d());
    live.trackingStatus = 0;
}

// The frame the IMU is pre-integrated from in the window-refinement block, when any.
std::shared_ptr<Frame> refinementReferenceFrame(const SparseConfig& config, World& world)
{
    if (config.relocalisationMode <= 0)
        return nullptr;
    LiveFrameSlot& slot = *world.liveFrameSlot;
    if (slot.frameState == 2) {
        BV_LOG_WARNING("live slot frame state 2 is not a state of the refinement step; taken as 1");
        slot.frameState = LiveFrameSlot::kTrackPreviousFrame;
    }
    std::shared_ptr<Frame> reference = newestWindowKeyframe(world);
    if (config.preferPreviousFrameReference && holdsFrame(world.previousFrameSlot)) {
        const std::shared_ptr<Frame>& previous = world.previousFrameSlot->frame;
        const bool windowOld =
            reference &&
            frameTimestamp(*slot.frame) - frameTimestamp(*reference) >= kWindowKeyframeMaxAge;
        if (previous->trackingStatus == 2 || windowOld)
            reference = previous;
    }
    return reference;
}

void preintegrateFromReference(const SparseConfig& config, World& world,
                               const std::shared_ptr<Frame>& reference)
{
    LiveFrameSlot& slot = *world.liveFrameSlot;
    slot.imuReferenceIntegrated = false;
    if (config.relocalisationMode == 0 || world.imuSamples.empty() || !reference ||
        reference->trackingStatus != 2 || world.sessionStates.count(world.sessionId) == 0)
        return;
    const ImuBiases biases = world.liveImuBiases();
    if (std::isnan(biases.gyroBias[0]))
        return;
    if (!slot.preintegration)
        slot.preintegration = std::make_unique<ImuPreintegration>();
    if (!preintegrateImuBetween(config, world, slot.frame->frameId(), frameTimestamp(*reference),
                                frameTimestamp(*slot.frame), false, biases, *slot.preintegration))
        return;
    slot.imuReferenceId = reference->frameId();
    slot.imuReferencePose = reference->worldFromBody();
    slot.imuReferenceIntegrated = true;
}

// How far (metres) the tracking stages moved the live frame from the pose it was predicted at;
// NaN without a prediction.
double shiftFromPrediction(const Frame& live)
{
    const Pose3d& predicted = live.poseBeforeRefinement;
    const Pose3d& solved = live.worldFromBody();
    double angleDegrees = 0.0, distance = 0.0;
    return angleAndDistanceTo(predicted, solved, angleDegrees, distance);
}

// Whether the tracking stages placed the live frame on the map: it has a pose and keeps as many
// point inliers as tracking needs (the point list holds the inliers of the last pose solve). A
// frame predicted across a gap whose solve against the reference keyframe found no inlier (the
// count the quality classifier reads) was held by the local map alone, where a prediction that
// old finds a few chance matches around a wrong pose: it must keep kLocalMapOnlyInlierFactor
// times as many. With checkLocalMapInlierShare every frame whose solve against the reference
// keyframe failed (fewer inliers than tracking needs) is held by the local map alone, and must
// also keep kLocalMapMinInlierShare of its local-map matches as inliers: on a fast turn the
// motion model carries a frame solved on a few chance matches into the next prediction, and the
// frames after it drift off by tens of centimetres on "tracked" poses. With
// searchFarShiftOnSmallShare a frame the reference keyframe held whose local-map solve keeps
// under that share is not held either when the solve moved it more than
// kLocalMapMaxShiftOnSmallShare from its prediction: the solves then lean on landmarks that
// disagree with each other, and the frame is searched for in the map instead. A frame the
// external prior placed is judged by its own rule (resumeAfterAcceptedPrior).
bool placedOnMap(const SparseConfig& config, const World& world, const LiveFrameSlot& slot)
{
    const Frame& live = *slot.frame;
    if (live.worldFromBody().hasNaN() || slot.matchesA.size() < config.minTrackedPoints)
        return false;
    const bool priorPlaced = slot.priorSource == 2 && slot.priorRejected == 0;
    const bool predictedAcrossGap =
        frameTimestamp(live) - world.lastTrackedTimestamp > kPredictionGapSeconds;
    const bool shareChecked = config.checkLocalMapInlierShare;
    if (priorPlaced || (!predictedAcrossGap && !shareChecked))
        return true;
    const bool referenceHeld = shareChecked
                                   ? uint64_t(std::max(slot.countA, 0)) >= config.minTrackedPoints
                                   : slot.countA > 0;
    if (referenceHeld)
        return !(shareChecked && config.searchFarShiftOnSmallShare) ||
               keepsLocalMapInlierShare(slot) ||
               !(shiftFromPrediction(live) > kLocalMapMaxShiftOnSmallShare);
    const uint64_t needed =
        (predictedAcrossGap ? kLocalMapOnlyInlierFactor : 1) * config.minTrackedPoints;
    return slot.matchesA.size() >= needed && (!shareChecked || keepsLocalMapInlierShare(slot));
}

// The angle (degrees) of the rotation that takes a's orientation to b's.
double rotationAngleDegrees(const Pose3d& a, const Pose3d& b)
{
    const Pose3d between = a.inversed() * b;
    const double c = (between.r(0, 0) + between.r(1, 1) + between.r(2, 2) - 1.0) / 2.0;
    return std::acos(std::min(1.0, std::max(-1.0, c))) * kDegreesPerRadian;
}

// A live frame that tracking could not place (placedOnMap) is searched for in the existing map
// while the back end allows it, from the last tracked pose turned by the motion model's turn
// rate across the gap; true when that placed it (the frame is then Tracking).
bool relocaliseIntoMap(const SparseConfig& config, World& world, const FrameStages& stages)
{
    LiveFrameSlot& slot = *world.liveFrameSlot;
    Frame& live = *slot.frame;
    if (placedOnMap(config, world, slot) || !stages.restartFromWindowAllowed(config, world))
        return false;
    Pose3d result;
    FrameStages::CandidateTable candidates;
    // The last tracked pose first; then, when the camera was turning, that pose turned on across
    // the gap by the motion model.
    bool found = stages.relocaliseWithRotationGuess(config, world, world.lastTrackedPose, result,
                                                    candidates);
    if (!found) {
        const Pose3d turned = turnedRelocalisationGuess(world, frameTimestamp(live));
        if (!turned.hasNaN() &&
            rotationAngleDegrees(world.lastTrackedPose, turned) > kTurnedGuessMinDegrees)
            found = stages.relocaliseWithRotationGuess(config, world, turned, result, candidates);
    }
    if (!found)
        return false;
    slot.relocalised = 1;
    live.setPose(result);
    live.setLinearVelocity(kZeroVelocity, world.inertialState.imuFromColor);
    live.trackingStatus = 2;
    return true;
}

// A lost frame that the external prior placed is Tracking again once the tracking stages held it
// there: it keeps a pose and as many point matches as tracking needs. Without this the frame
// stays Lost, its pose is dropped, and every frame after it inherits the loss.
void resumeAfterAcceptedPrior(const SparseConfig& config, World& world)
{
    const LiveFrameSlot& slot = *world.liveFrameSlot;
    Frame& live = *slot.frame;
    if (live.trackingStatus == 3 && slot.priorSource == 2 && slot.priorRejected == 0 &&
        !live.worldFromBody().hasNaN() && slot.matchesA.size() >= config.minTrackedPoints)
        live.trackingStatus = 2;
}

void runWindowRefinementBlock(const SparseConfig& config, World& world, bool usePrior,
                              const FrameStages& stages)
{
    SparseConfig working = config;
    if (usePrior)
        relocaliseFromPrior(config, &world, working);
    else
        world.posePredictor(config, &world, false); // an empty predictor raises
    LiveFrameSlot& slot = *world.liveFrameSlot;
    Frame& live = *slot.frame;
    if (live.worldFromBody().hasNaN()) {
        // No prediction (nothing was tracked yet, or no recovery placed the frame): only the
        // map can give it a pose.
        relocaliseIntoMap(config, world, stages);
        return;
    }
    if (slot.frameState == LiveFrameSlot::kMatchAgainstMap &&
        working.refinementReturnToFrameTracking && stages.denseConsistencyCheck(working, world) &&
        world.matchingEnabled) {
        slot.frameState = LiveFrameSlot::kTrackPreviousFrame;
        if (working.cameraSetup() != 3)
            stages.prepareFeatures(working, world);
    }
    preintegrateFromReference(working, world, refinementReferenceFrame(working, world));
    live.poseBeforeRefinement = live.worldFromBody();
    runRefinementTrackingStages(working, &world);
    resumeAfterAcceptedPrior(config, world);
    // A Tracking frame whose point matches do not hold its pose is searched for in the map; when
    // the search is not allowed or finds nothing, it has lost tracking: without this it is
    // reported Tracking on a pose no match holds (after a failed search not one match is left),
    // and the next frame is predicted from it. A frame tracked without point matches (on lines)
    // is not judged here.
    const bool heldByPoints = !slot.matchesA.empty() && placedOnMap(config, world, slot);
    const bool trackedOnPoints = !slot.matchesA.empty();
    if (!relocaliseIntoMap(config, world, stages) && live.trackingStatus == 2 && trackedOnPoints &&
        !heldByPoints)
        live.setPose(Pose3d());
    if (working.slidingWindowRefinement || working.smallWindowRefinement) {
        working.smallWindowRefinement = true;
        const bool refined = stages.windowRefinement(working, world);
        if (VisualLogger::instance().verbosity() > 0)
            VisualLogger::instance().logValue(formatString("SW Refinement: %d", refined ? 1 : 0),
                                              "SW Success", "Sparse State");
    }
    live.poseAfterRefinement = live.worldFromBody();
}

void recordRecoveryTiming(const SparseConfig& config, World& world, bool usePrior)
{
    const bool series = config.hasFlag(kRecoveryTimeStatistic);
    const bool total = config.hasFlag(kTotalRecoveryTimeStatistic);
    if (!(series || total) || !usePrior)
        return;
    const int32_t status = world.liveFrameSlot->frame->trackingStatus;
    const bool lossOpen = world.lossStart > 0 && world.lossStart > world.recoveryTime;
    if (lossOpen && status != 3) {
        world.recoveryTime = budgetNow(&world);
        const double duration = world.recoveryTime - world.lossStart;
        if (series)
            world.metrics.doubleSeries(kRecoveryTimeStatistic).push_back(duration);
        if (total)
            world.metrics.doubleValue(kTotalRecoveryTimeStatistic) += duration;
    } else if (!lossOpen && status == 3) {
        world.lossStart = budgetNow(&world);
    }
}

} // namespace

Pose3d rotationPose(const double q[4])
{
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Pose3d pose = Pose3d::identity();
    pose.r(0, 0) = 1 - 2 * (y * y + z * z);
    pose.r(0, 1) = 2 * (x * y - z * w);
    pose.r(0, 2) = 2 * (x * z + y * w);
    pose.r(1, 0) = 2 * (x * y + z * w);
    pose.r(1, 1) = 1 - 2 * (x * x + z * z);
    pose.r(1, 2) = 2 * (y * z - x * w);
    pose.r(2, 0) = 2 * (x * z - y * w);
    pose.r(2, 1) = 2 * (y * z + x * w);
    pose.r(2, 2) = 1 - 2 * (x * x + y * y);
    return pose;
}

Pose3f priorPoseOfSensorA(const PosePrior& prior)
{
    switch (prior.kind) {
    case 0:
        return prior.pose * prior.transformA;
    case 1:
    case 4:
        return prior.pose;
    case 2:
        return prior.pose * prior.transformB.inversed() * prior.transformA;
    default:
        return Pose3f();
    }
}

Pose3f priorPoseOfSensorB(const PosePrior& prior)
{
    switch (prior.kind) {
    case 0:
        return prior.pose * prior.transformB;
    case 1:
        return prior.pose * prior.transformA.inversed() * prior.transformB;
    case 2:
    case 4:
        return prior.pose;
    default:
        return Pose3f();
    }
}

void resetIfTrackingLost(const SparseConfig& config, World* world)
{
    if (!holdsFrame(world->previousFrameSlot))
        return;
    const Frame& previous = *world->previousFrameSlot->frame;
    const int32_t status = previous.trackingStatus;
    const bool keptWithRelocalisation = config.keepPoseOnLoss && config.relocaliseOnLoss &&
                                        status == 3 && !sessionKeepsBiasesPerFrame(*world);
    const bool fullReset = config.fullResetOnLoss && status == 3 && !world->awaitingReinitialisation;
    bool singleDepthCamera = false;
    if (previous.imageData().size() == 1)
        singleDepthCamera = previous.imageData().front().cameraKind == 3;
    else if (previous.imageData().empty())
        singleDepthCamera = previous.cameraKind == 3;
    if (status == 0 && singleDepthCamera && !world->maintenanceDone &&
        config.autoSetupOverride >= 2 && config.autoSetupOverride <= 7)
        return;
    if (fullReset) {
        world->reset(false, false, false);
        world->markNextFrameLost = true;
        world->awaitingReinitialisation = true;
    } else if (keptWithRelocalisation &&
               frameStagesOf(*world).restartFromWindowAllowed(config, *world)) {
        // The loss is young: the coming frames are first searched for in the existing map. Each
        // lost frame counts towards the restart, whichever step it took.
        ++world->failedRelocalisationFrames;
    } else if (keptWithRelocalisation || status == 0) {
        // A map restarted after a loss goes on from the last tracked pose (kept by the reset),
        // which the coming frame is predicted from, so the trajectory keeps its world frame.
        world->reset(true, true, true);
    }
}

void checkLoadedState(const SparseConfig& config, World* world)
{
    const bool gravityFixed = config.useFixedGravity && !std::isnan(config.fixedGravity[0]) &&
                              !std::isnan(config.fixedGravity[1]) &&
                              !std::isnan(config.fixedGravity[2]);
    if (world->loadedFromFile && gravityFixed) {
        if (holdsFrame(world->liveFrameSlot) &&
            frameTimestamp(*world->liveFrameSlot->frame) == world->extrinsicsTimestamp)
            world->loadedFromFile = false;
        return;
    }
    if (world->markNextFrameLost && holdsFrame(world->liveFrameSlot)) {
        world->liveFrameSlot->frame->trackingStatus = 3;
        world->markNextFrameLost = false;
    }
}

void finishDueTaskSlots(const SparseConfig& config, World* world)
{
    if (!config.synchronousProcessing() || !holdsFrame(world->liveFrameSlot))
        return;
    // Every background result lands at the first frame at or after its due time, a time of the
    // recording: a job still running then is waited for, so what later frames see does not depend
    // on how fast the machine ran. The window solve is due a whole budget after its keyframe and
    // runs a bounded number of iterations; a frame that had to wait long for one says so.
    for (BackgroundTaskSlot* slot :
         {world->taskSlot0.get(), world->taskSlot5.get(), world->taskSlot6.get(),
          world->taskSlot3.get(), world->taskSlot2.get(), world->taskSlot4.get()}) {
        if (!slot)
            continue;
        const bool waitsForSolve = slot == world->taskSlot3.get() && slot->isDue(*world) &&
                                   slot->hasRunningJobs();
        const double waitStart = waitsForSolve ? nowInSeconds() : 0.0;
        slot->applyIfDue(config, world);
        const double waited = waitsForSolve ? nowInSeconds() - waitStart : 0.0;
        if (waited > kSolveWaitNoticeSeconds)
            BV_LOG_WARNING("the window solve had not ended by the frame it is due at: that frame "
                           "waited %.0f ms for it",
                           waited * kMillisecondsPerSecond);
    }
    runLowPriorityTasks(config, kUnknownStart, world);
}

void selectTrackedFeatureKinds(const SparseConfig& config, World* world)
{
    if (!config.liveLineExtraction) {
        world->trackedFeatureKinds = 1;
        return;
    }
    const bool pointPhaseOver =
        config.pointTrackingFrames > 0 && holdsFrame(world->previousFrameSlot) &&
        world->previousFrameSlot->frame->frameId().w1 >=
            static_cast<uint64_t>(config.pointTrackingFrames);
    world->trackedFeatureKinds = pointPhaseOver ? 2 : 3;
}

void processFrame(const SparseConfig& config, World* world, const Pose3f* motionPrior)
{
    if (refusedAfterDebugStop(*world))
        return;
    const FrameStages& stages = frameStagesOf(*world);
    world->perCameraMatchSets.clear();
    world->refreshExtrinsicsFromCalibration(config);
    world->refinementCounter = 1;
    const SparseConfig working = workingConfiguration(config);

    settlePreviousFrameWork(working, world);
    finishKeyframeSlotIfDue(working, world);
    stages.rotateSlots(working, *world);
    resetIfTrackingLost(working, world);
    selectTrackedFeatureKinds(working, world);
    createLiveFrameThroughCallback(working, world);
    finishDueTaskSlots(working, world);
    checkLoadedState(working, world);
    if (!holdsFrame(world->liveFrameSlot))
        throw std::logic_error("processFrame: the frame callback left no live frame");

    recordFrameVelocity(motionPrior, world);
    Frame& live = *world->liveFrameSlot->frame;
    bool prepared = false;
    if (live.trackingStatus == 3)
        live.trackingStatus = restartsAfterFullReset(*world) ? 0 : 2;
    if (live.trackingStatus == 0)
        initialiseLiveFrameState(working, world, prepared);

    if (!skipsTrackingStages(working, *world, live) &&
        (live.trackingStatus == 1 || live.trackingStatus == 2)) {
        runTrackingStages(working, *world, stages);
        markLostWithoutPose(*world);
    }

    stages.updateKeyframeDecision(working, *world, keyframeRequest(working, *world, prepared));
    if (live.trackingStatus == 2)
        world->awaitingReinitialisation = false; // tracking came back after a full reset
    publishFrameSummary(working, world);
}

bool canUseExternalPose(const SparseConfig& config, World* world)
{
    if (!config.relocaliseFromPosePrior || !holdsFrame(world->liveFrameSlot))
        return false;
    const Frame& live = *world->liveFrameSlot->frame;
    const PosePrior& prior = world->posePrior;
    if (live.trackingStatus != 3 || !priorIsValid(prior))
        return false;
    return !prior.consumed ||
           frameTimestamp(live) - prior.timestamp < config.posePriorMaxAgeSeconds();
}

void relocaliseFromPrior(const SparseConfig& config, World* world, SparseConfig& working)
{
    const FrameStages& stages = frameStagesOf(*world);
    LiveFrameSlot& slot = *world->liveFrameSlot;
    if (priorIsValid(world->posePrior))
        slot.priorTimestamp = world->posePrior.timestamp;
    if (canUseExternalPose(config, world))
        recoverFromExternalPrior(config, *world, working, stages);
    const Frame& live = *slot.frame;
    if (live.worldFromBody().hasNaN() && live.trackingStatus == 3 && !world->loadedFromFile &&
        config.windowRefinementResetMode != 0)
        recoverFromWindowOrImu(config, *world, working, stages);
}

void runRefinementTrackingStages(const SparseConfig& working, World* world)
{
    const FrameStages& stages = frameStagesOf(*world);
    if (working.cameraSetup() == 3) {
        stages.refinementCameraStage(working, *world);
        return;
    }
    LiveFrameSlot& slot = *world->liveFrameSlot;
    if (slot.frameState == LiveFrameSlot::kMatchAgainstMap) {
        const Pose3d keptPose = slot.frame->worldFromBody();
        const Vector3 keptVelocity = slot.frame->linearVelocity;
        stages.refinementMapStage(working, *world);
        if (mayReturnToFrameTracking(working, *world, stages))
            restartFrameTracking(working, *world, stages, stages.refinementPoseStage, &keptPose,
                                 &keptVelocity);
    } else if (slot.frameState == LiveFrameSlot::kTrackPreviousFrame) {
        stages.refinementPoseStage(working, *world);
    }
}

void processFrameWithWindowRefinement(const SparseConfig& config, World* world)
{
    if (refusedAfterDebugStop(*world))
        return;
    const FrameStages& stages = frameStagesOf(*world);
    const double startMs = budgetNow(world) * kMillisecondsPerSecond;
    world->perCameraMatchSets.clear();
    world->refreshExtrinsicsFromCalibration(config);
    finishKeyframeSlotIfDue(config, world);
    stages.rotateSlots(config, *world);
    resetIfTrackingLost(config, world);
    selectTrackedFeatureKinds(config, world);
    createLiveFrameThroughCallback(config, world);
    finishDueTaskSlots(config, world);
    checkLoadedState(config, world);
    if (!holdsFrame(world->liveFrameSlot))
        throw std::logic_error("processFrameWithWindowRefinement: the frame callback left no "
                               "live frame");

    reanchorAfterFullReset(*world);
    Frame& live = *world->liveFrameSlot->frame;
    if (live.trackingStatus == 3 && restartsAfterFullReset(*world))
        live.trackingStatus = 0;
    bool prepared = false;
    if (live.trackingStatus == 0)
        initialiseLiveFrameState(config, world, prepared);
    const bool usePrior =
        !world->awaitingReinitialisation &&
        (canUseExternalPose(config, world) ||
         (live.trackingStatus == 3 && config.windowRefinementResetMode != 0));
    const bool tracked = live.trackingStatus == 1 || live.trackingStatus == 2;
    const bool runBlock = skipsTrackingStages(config, *world, live) ? usePrior : tracked || usePrior;
    if (runBlock) {
        runWindowRefinementBlock(config, *world, usePrior, stages);
        markLostWithoutPose(*world);
    } else if (live.trackingStatus == 3) {
        // A frame that follows a lost one: the existing map is searched before the loss handling
        // of the next frame restarts it.
        live.setPose(Pose3d());
        relocaliseIntoMap(config, *world, stages);
    }

    stages.updateKeyframeDecision(config, *world, keyframeRequest(config, *world, prepared));
    publishFrameSummary(config, world);
    if (config.hasFlag(kRefinementStepDurationStatistic))
        world->metrics.doubleSeries(kRefinementStepDurationStatistic)
            .push_back(budgetNow(world) * kMillisecondsPerSecond - startMs);
    recordRecoveryTiming(config, *world, usePrior);
}

void finishFrame(const SparseConfig& config, double frameStartTime, World* world)
{
    runFrameTasks(config, world);
    runLowPriorityTasks(config, frameStartTime, world);
    retireFramesWithinBudget(config, frameStartTime, world);
    recordFrameStatistics(config, world);
}

void finishFrameWithMotionPrior(const SparseConfig& config, double frameStartTime, World* world)
{
    finishFrame(workingConfiguration(config), frameStartTime, world);
}

} // namespace slam
} // namespace bv
