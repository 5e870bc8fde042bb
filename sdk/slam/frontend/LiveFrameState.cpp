#include "slam/frontend/LiveFrameState.h"

#include "slam/backend/KeyframeCandidates.h"
#include "slam/backend/MapInitialisation.h"
#include "slam/backend/TwoViewInitialisation.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePoseFromHistory.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"

#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace live_frame_state {

constexpr int32_t kSetupWithMapKeyframes = 1;
constexpr int32_t kLastSetupWithState = 3;
constexpr int32_t kOverrideProbesMapStart = 2;
constexpr int32_t kStereoKind = 2;
// A start is kept only when its live frame is this much newer than the one kept (seconds).
constexpr double kMaintenanceRecordGap = 0.001;
constexpr int32_t kStatusInitial = 1;
constexpr int32_t kStatusTracking = 2;

bool anyNaN(const Vector3& v) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

Frame& liveFrameOf(World* world, const char* what)
{
    if (!world || !world->liveFrameSlot || !world->liveFrameSlot->frame)
        throw std::logic_error(std::string(what) + ": no live frame");
    return *world->liveFrameSlot->frame;
}


// Keeps the reference keyframe's and the live frame's time and pose of a successful start.
void recordMapStart(World& world, const Frame& reference, const Frame& live)
{
    if (!world.mapMaintenanceStatus)
        world.mapMaintenanceStatus = std::make_unique<MapMaintenanceStatus>();
    MapMaintenanceStatus& status = *world.mapMaintenanceStatus;
    const double liveTime = frameTimestamp(live);
    if (!std::isnan(status.liveTimestamp) &&
        !(liveTime - status.liveTimestamp > kMaintenanceRecordGap))
        return;
    status.referenceTimestamp = frameTimestamp(reference);
    status.referencePose = reference.pose;
    status.liveTimestamp = liveTime;
    status.livePose = live.pose;
}

// The map-initialisation probe: one attempt of the map start with the live frame. A start
// makes its reference keyframe Initial and the live frame Tracking, so the next frames are
// tracked in the new map instead of starting it again, and names the live frame as the one the
// map started with. An attempt that failed for want of a fresh reference marks the probe done,
// so the World's reset logic discards the reference; one that is still waiting (a replayed
// start before its recorded live frame) does not.
bool tryInitialiseMap(const SparseConfig& config, World& world, Frame& live)
{
    // The start's reference: the keyframe a replayed start recorded, else the newest keyframe.
    const FrameId referenceId =
        config.mapInitMode == kMapInitLoadedRecord && world.mapInit.recordedReferenceId.isValid()
            ? world.mapInit.recordedReferenceId
            : world.lastKeyframeId;
    if (!initializeMap(config, world)) {
        if (world.mapInit.resetRequested)
            world.maintenanceDone = true;
        return false;
    }
    live.trackingStatus = kStatusTracking;
    world.maintenanceFrameId = live.frameId();
    const std::shared_ptr<Frame> reference = world.map.findFrameShared(referenceId);
    if (reference && reference.get() != &live) {
        reference->trackingStatus = kStatusInitial;
        recordMapStart(world, *reference, live);
    }
    return true;
}

void advanceStatePeriod(const SparseConfig& config, World& world)
{
    if (!world.mapMaintenanceStatus)
        world.mapMaintenanceStatus = std::make_unique<MapMaintenanceStatus>();
    MapMaintenanceStatus& status = *world.mapMaintenanceStatus;
    const double now = nowInSeconds();
    if (std::isnan(status.periodStart))
        status.periodStart = now;
    if (now - status.periodStart > config.statePeriodSeconds()) {
        status.periodElapsed = 1;
        status.periodStart = now;
    }
}

// The stereo cameras of the live frame (its records, or the frame itself without records) whose
// ids and intrinsics are set take their poses from the pose history.
void predictStereoPosesFromHistory(const SparseConfig& config, World& world, Frame& live)
{
    if (live.cameras.empty()) {
        if (live.id.isValid() && live.primaryIntrinsics.isValid() &&
            live.cameraKind == kStereoKind)
            predictFramePoseFromHistory(config, world, live);
        return;
    }
    for (FrameImageData& record : live.cameras)
        if (record.frameId.isValid() && record.cameraIndex != -1 &&
            record.primaryIntrinsics.isValid() && record.cameraKind == kStereoKind)
            predictFramePoseFromHistory(config, world, record);
}

} // namespace live_frame_state

void applyLiveFrameState(const SparseConfig& config, World* world, const Pose3d& pose,
                         const Vector3& linearVelocity, const Vector3& angularVelocityInWorld,
                         const ImuBiases& biases, bool& prepared)
{
    prepared = false;
    Frame& live = live_frame_state::liveFrameOf(world, "applyLiveFrameState");
    live.setPose(pose);
    live.frontEndPoseSet = true; // the front end chose this pose, not tracking
    // The frame keeps its angular velocity in body axes: Rᵀ·ω.
    const BVMatrix3<double> r = pose.rotation();
    for (int i = 0; i < 3; ++i)
        live.angularVelocity[size_t(i)] = r(0, i) * angularVelocityInWorld[0] +
                                          r(1, i) * angularVelocityInWorld[1] +
                                          r(2, i) * angularVelocityInWorld[2];
    live.setLinearVelocity(linearVelocity, world->inertialState.imuFromColor);
    if (biases.isValid())
        live.imuBiases = biases;

    const int32_t setup = config.cameraSetup();
    if (setup == live_frame_state::kSetupWithMapKeyframes &&
        config.autoSetupOverride >= live_frame_state::kOverrideProbesMapStart) {
        prepared = live_frame_state::tryInitialiseMap(config, *world, live);
        return;
    }
    if (setup < 0 || setup > live_frame_state::kLastSetupWithState)
        return;
    live_frame_state::advanceStatePeriod(config, *world);
    if (config.predictPoseFromHistory)
        live_frame_state::predictStereoPosesFromHistory(config, *world, live);
    if (int64_t(candidateKeypointCount(live)) <= int64_t(config.minKeypointsForCandidate))
        return;
    prepareKeyframeCandidate(config, *world, world->liveFrameSlot);
    computeMissingDescriptors(config, *world, world->liveFrameSlot);
    registerKeyframeCandidate(config, *world, live.id);
    prepared = true;
}

void initialiseLiveFrameState(const SparseConfig& config, World* world, bool& prepared)
{
    Frame& live = live_frame_state::liveFrameOf(world, "initialiseLiveFrameState");
    Pose3d pose = live.pose;
    if (pose.hasNaN()) {
        if (world->initialPose.hasNaN())
            world->initialPose = Pose3d::identity();
        pose = world->initialPose;
    }
    const Vector3 zero = {0.0, 0.0, 0.0};
    const Vector3 velocity =
        live_frame_state::anyNaN(live.linearVelocity) ? zero : live.linearVelocity;
    const Vector3 worldRate = live.angularVelocityInWorld();
    const Vector3 angular = live_frame_state::anyNaN(worldRate) ? zero : worldRate;
    applyLiveFrameState(config, world, pose, velocity, angular, ImuBiases(), prepared);
}

void recoverLostFrameFromImu(const SparseConfig& config, World* world)
{
    if (!world || !world->liveFrameSlot || !world->liveFrameSlot->frame)
        return;
    Frame& live = *world->liveFrameSlot->frame;
    const auto chain = world->imuChains.find(live.id.w0);
    if (chain == world->imuChains.end() || !chain->second)
        return;
    const FrameId referenceId = chain->second->firstFrameId();
    const std::shared_ptr<Frame> reference = world->map.findFrameShared(referenceId);
    if (!reference)
        return;
    const ImuBiases biases = world->imuBiasesOf(referenceId);

    ImuPredictionState start;
    start.timestamp = frameTimestamp(*reference);
    start.pose = reference->pose;
    start.velocity = reference->sensorVelocityInWorld(world->inertialState.imuFromColor);
    const double liveTime = frameTimestamp(live);
    ImuPredictionState state;
    if (!integrateImuToTime(config, *world, biases, start, config.useGravityModel, live.id,
                            liveTime, state))
        return;
    if (state.timestamp != liveTime || live_frame_state::anyNaN(state.velocity))
        return;
    if (candidateKeypointCount(live) <= kMinKeypointsForRecoveredState) {
        live.setPose(state.pose);
        return;
    }
    bool prepared = false;
    applyLiveFrameState(config, world, state.pose, state.velocity, {0.0, 0.0, 0.0}, biases,
                        prepared);
}

} // namespace slam
} // namespace bv
