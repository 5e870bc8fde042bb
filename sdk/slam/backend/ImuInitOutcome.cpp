/*
 * Decides whether a new keyframe may start a visual-inertial initialisation, runs it and settles
 * which estimate stays in the World. An attempt whose conditions were not met can be repeated
 * without the accelerometer bias, and a successful repeat is kept as a snapshot. This call and
 * later ones can copy that snapshot back into the initialisation result, the session's biases and
 * the live frame. At the end the live biases may be spread to the keyframes.
 */
#include "slam/backend/ImuInitOutcome.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kNoDepthWorld = 1;
constexpr int32_t kFirstWaitingMapInit = 3;
constexpr int32_t kLastWaitingMapInit = 7;
constexpr int32_t kCoupledPoses = 2;
constexpr int32_t kWaitingInertialLevel = 1;

// One NaN component is enough to mark the whole vector as unset.
bool hasNaN(const std::array<double, 3>& v)
{
    return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]);
}

// The snapshot holds an estimate once its gravity is set.
bool snapshotSet(const World& world) { return !hasNaN(world.inertialSnapshot.gravity); }

// The state stored for the live session: the saved biases, the uncertainty blocks unset.
void storeWithoutUncertainty(World& world, const SessionState& state)
{
    world.storeSessionImuState(world.sessionId, state.biases, ImuUncertainty());
}

// The live frame takes the session's biases (the committed estimate).
void applyToLiveFrame(World& world)
{
    // Reads the biases back from the session, so the new state has to be stored before this is
    // called.
    if (world.liveFrameSlot && world.liveFrameSlot->frame)
        world.liveFrameSlot->frame->imuBiases = world.sessionStates.at(world.sessionId).biases;
}

bool liveFrameIsKeyframe(const World& world)
{
    return world.liveFrameSlot && world.liveFrameSlot->frame &&
           world.map.findFrameShared(world.liveFrameSlot->frame->id);
}

} // namespace

ImuInitOutcome tryInertialInitialisation(const SparseConfig& config, World& world,
                                    std::shared_ptr<Frame> keyframe, bool force,
                                    const ImuInitAttempt& attempt)
{
    const ImuInitAttempt run =
        attempt ? attempt
                : ImuInitAttempt([](const SparseConfig& c, World& w, std::shared_ptr<Frame> frame,
                                    bool scale, bool accelBias, bool persist, const double* accel,
                                    const double* gyro, double spacing, bool store, bool defer,
                                    bool commit) {
                      return initializeImu(c, w, std::move(frame), scale, accelBias, persist,
                                           accel, gyro, spacing, store, defer, commit);
                  });
    const bool coupled = config.inertialPoseCoupling == kCoupledPoses;
    // A forced call also counts as an init case, so it too is skipped while the task slot is busy.
    const bool initCase =
        (config.worldMode == kNoDepthWorld && config.mapInitMode >= kFirstWaitingMapInit &&
         config.mapInitMode <= kLastWaitingMapInit && coupled &&
         world.inertialLevel == kWaitingInertialLevel) ||
        force;
    // Read once before the attempt; the bias propagation at the end goes by this same value.
    const bool busy = world.taskSlot3 && world.taskSlot3->isBusy();
    ImuInitOutcome outcome = ImuInitOutcome::NotRelevant;

    if (config.inertialPoseCoupling == 0)
        return outcome; // nothing to estimate: the attempt would not be relevant
    if (config.inertialRefinementEnabled() && !world.liveTimeOffset().converged)
        return outcome;
    if (!(config.forceInertialRefinement() || (initCase && busy))) {
        InertialState& inertial = world.inertialState;
        outcome = run(config, world, keyframe, initCase, coupled, true,
                      inertial.accelBiasPrior.data(), inertial.gyroBiasPrior.data(),
                      kImuInitAttemptSpacing, true, force, true);
        // An accelerometer prior that is already set rules the retry out. The retry's result stays
        // internal: the caller still gets ConditionsNotMet.
        if (outcome == ImuInitOutcome::ConditionsNotMet && config.retryInertialInitUncoupled &&
            coupled && hasNaN(inertial.accelBiasPrior)) {
            if (!snapshotSet(world)) {
                // Copies rather than references, because the retry may overwrite both and the
                // roll-back needs the former values.
                const SessionState savedState = world.sessionStates.at(world.sessionId);
                const InertialInitResult savedEstimate = inertial.initResult;
                const ImuInitOutcome retry =
                    run(config, world, keyframe, initCase, false, true,
                        inertial.accelBiasPrior.data(), inertial.gyroBiasPrior.data(),
                        kImuInitAttemptSpacing, true, force, false);
                // Taken before the span test, so the snapshot outlives a roll-back. With a minimum
                // of 5 and a span of 3, the snapshot stays while the result and the session's
                // biases return to their former values.
                if (retry == ImuInitOutcome::Success) {
                    world.inertialSnapshot = inertial.initResult;
                    world.inertialSnapshotFrameState = world.sessionStates.at(world.sessionId);
                }
                if (config.minInertialEstimateValue > inertial.initResult.timeSpan) {
                    inertial.initResult = savedEstimate;
                    storeWithoutUncertainty(world, savedState);
                }
            }
            // After a roll-back this reads the span of the restored result, not the retry's. With
            // a snapshot from an earlier call the retry is skipped and control comes straight
            // here; a NaN span fails the comparison and leaves everything as it is.
            if (inertial.initResult.timeSpan >= config.minInertialEstimateValue &&
                snapshotSet(world) && !force) {
                inertial.initResult = world.inertialSnapshot;
                storeWithoutUncertainty(world, world.inertialSnapshotFrameState);
                applyToLiveFrame(world);
            }
        }
        // Reached whatever the attempt's outcome was, but not when the attempt was skipped.
        if (config.propagateBiasesAfterInit && !liveFrameIsKeyframe(world) && !busy &&
            !world.liveImuBiasUnset(config))
            world.propagateLiveBiasesToKeyframes(config);
    }
    keyframe.reset();
    return outcome;
}

} // namespace slam
} // namespace bv
