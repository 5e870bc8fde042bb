#include "slam/backend/KnownPoseInitialisation.h"

#include "slam/backend/InitialMapPoints.h"
#include "slam/backend/MotionRecovery.h"
#include "slam/world/World.h"

#include <cmath>

namespace bv {
namespace slam {

bool initializeMapFromKnownPoses(const SparseConfig& config, World& world,
                                 const MapInitServices& services)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return false;
    Frame& live = *slot->frame;
    MapInitState& state = world.mapInit;
    const LoadedMapInitFrames& loaded = state.loadedFrames;
    const double time = frameMidExposure(live);
    if (std::fabs(time - loaded.refFrameTimestamp) < kKnownPoseTimeTolerance) {
        insertStartKeyframe(config, world, services, slot);
        state.recordedReferenceId = live.frameId();
        return false;
    }
    // Frames before the recorded live frame take no part.
    if (time - loaded.liveFrameTimestamp < -kKnownPoseTimeTolerance)
        return false;

    // The replay's reference is the keyframe made at the recorded reference time, whichever frame
    // the World took as its last keyframe since. Without one there is nothing to replay.
    if (!state.recordedReferenceId.isValid())
        return false;
    world.lastKeyframeId = state.recordedReferenceId;
    // Its failures are counted and its reset requests kept, but an attempt goes on regardless.
    collectInitCorrespondences(config, world);
    const std::shared_ptr<Frame> reference = world.map.findFrameShared(state.recordedReferenceId);
    if (!reference || reference.get() == &live)
        return false;
    reference->setPose(loaded.refWorldFromColor);
    live.setPose(loaded.liveWorldFromColor);
    Pose3d liveFromReference = live.worldFromBody().inversed() * reference->worldFromBody();
    liveFromReference.orthonormalize();

    const TwoViewFrames frames = twoViewFramesOf(*reference, live, false);
    Eigen::Matrix3d rotation;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            rotation(k, c) = liveFromReference.r(k, c);
    const Eigen::Vector3d translation(liveFromReference.m[9], liveFromReference.m[10],
                                      liveFromReference.m[11]);
    std::vector<Eigen::Vector3d> points;
    float parallaxDeg = 0.0f;
    int32_t parallaxGood = 0;
    triangulateTwoViews(config, frames, rotation, translation, state.correspondences,
                        kKnownPoseReprojection2, points, parallaxDeg, parallaxGood);

    std::vector<FeatureRef> created;
    std::vector<InitialObservation> seenInReference, seenInLive;
    createInitialPoints(config, *reference, *reference, live, state.correspondences,
                        liveFromReference, points, created, seenInReference, seenInLive);
    const std::vector<FeatureMatch> referenceObservations = observationRecordsOf(seenInReference);
    const std::vector<FeatureMatch> liveObservations = observationRecordsOf(seenInLive);

    slot->matchesA = liveObservations;
    insertStartKeyframe(config, world, services, slot);
    for (const FeatureRef& ref : created)
        finishInitialPoint(world, *reference, ref);
    registerInitObservations(config, world, referenceObservations);

    const Pose3d referenceBefore = reference->worldFromBody();
    const Pose3d liveBefore = live.worldFromBody();
    runStartBundleAdjustment(config, world, services);
    // The recorded poses' scale gives way to median depth 1. With nothing triangulated there is
    // no median depth: the attempt fails instead of scaling the map and the live pose by NaN.
    if (!scaleStartToMedianDepth(world, *reference, live,
                                 1.0 / world.medianDepthInFrame(*reference))) {
        failMapInitAttempt(world);
        return false;
    }
    if (config.hasFlag(kMapInitPointsCounter))
        world.metrics.integerValue(kMapInitPointsCounter) += created.size();

    reference->keyframeStatus = 1;
    live.keyframeStatus = 1;
    slot->matchesA = liveObservations;
    state.frameId = live.frameId();
    recordMapInitFrames(world, *reference, live, referenceBefore, liveBefore);
    return true;
}

} // namespace slam
} // namespace bv
