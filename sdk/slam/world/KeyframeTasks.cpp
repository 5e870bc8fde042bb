/*
 * A new keyframe's follow-up work is cut into numbered tasks that are queued together and run
 * later, one entry at a time. appendKeyframeTasks builds the list, keyframeTask wraps a number and
 * a keyframe id in a closure, and runKeyframeTask turns the number into a stage call. Number, name
 * and queue position must stay in step. Two further closures put the reference keyframe, and if
 * needed the local keyframe list, back to captured values.
 */
#include "slam/world/KeyframeTasks.h"

#include "slam/backend/ImuInitOutcome.h"
#include "slam/backend/KeyframeFeatureJob.h"
#include "slam/backend/KeyframeFollowUp.h"
#include "slam/backend/KeyframeMaintenanceTasks.h"
#include "slam/backend/LoopClosure.h"
#include "slam/inertial/TimeOffsetEstimation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cmath>
#include <deque>
#include <stdexcept>
#include <utility>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kHoldKeyframeAndNeighbours = 2;
constexpr int32_t kHoldKeyframe = 3;

// True for hold modes 2 and 3; under other modes task 14 does nothing.
bool holdsTasks(const SparseConfig& config)
{
    const int32_t mode = config.triangulationHoldMode();
    return mode == kHoldKeyframeAndNeighbours || mode == kHoldKeyframe;
}

// The visual-inertial initialisation attempt while a bias is unset and the keyframe's session
// has IMU samples.
void imuInitialisationTask(const SparseConfig& config, World& world, const FrameId& keyframe)
{
    if (config.skipImuInitOutcomeStage())
        return;
    // The task carries only an id, so the frame is looked up when it runs. A keyframe that has
    // left the map by then ends the attempt quietly.
    std::shared_ptr<Frame> frame = world.map.findFrameShared(keyframe);
    if (!frame)
        return;
    const auto chain = world.imuChains.find(keyframe.w0);
    // The tests stop at the first that holds: the chain's presence and its pointer are checked
    // before sampleCount() is read. A bias already set or a chain with no samples means there is
    // nothing to attempt.
    if (chain == world.imuChains.end() || !chain->second || !world.liveImuBiasUnset(config) ||
        chain->second->sampleCount() == 0)
        return;
    tryInertialInitialisation(config, world, std::move(frame), false);
}

// Each stage body tests its own configuration gate (culling, fusion, line association,
// fast-motion retirement); the gates tested here are those of the stages that do not.
void runKeyframeTask(size_t number, const SparseConfig& config, World& world,
                     const FrameId& keyframe)
{
    switch (number) {
    case 1:
        startKeyframeFeatureJob(config, &world, keyframe);
        return;
    case 2:
        if (config.loopDetectionStageEnabled())
            loopDetectionStage(config, world);
        return;
    case 3:
        cullKeyframePointFeatures(config, &world, keyframe);
        return;
    case 4:
        cullKeyframeLineFeatures(config, &world);
        return;
    case 5:
        triangulateKeyframePoints(config, world, keyframe);
        return;
    case 6:
        maintainPointTracks(config, &world, keyframe);
        return;
    case 7:
        maintainLineTracks(config, &world, keyframe);
        return;
    case 8:
        // Normally this runs only until the time offset has converged. The force setting runs it
        // regardless, even with the inertial refinement disabled.
        if ((config.inertialRefinementEnabled() && !world.liveTimeOffset().converged) ||
            config.forceInertialRefinement())
            updateImuTimeOffset(config, world);
        return;
    case 9:
        imuInitialisationTask(config, world, keyframe);
        return;
    case 10:
        keyframeOptimizationStage(config, world, keyframe);
        return;
    case 11:
        cullRedundantKeyframes(config, &world, keyframe);
        return;
    case 12:
        retireOldFrames(config, &world);
        return;
    case 13:
        updatePointObservations(config, world, keyframe);
        return;
    case 14:
        // Queued behind the other thirteen, so the keyframe's hold is not given up while they are
        // still ahead in the list.
        if (holdsTasks(config))
            world.releaseKeyframeTaskRef(keyframe);
        return;
    default:
        throw std::out_of_range("keyframe task " + std::to_string(number) + " does not exist");
    }
}

} // namespace

const std::array<const char*, kKeyframeTaskCount> kKeyframeTaskNames = {
    "kfRecordsJob",     "kfLoopDetection",   "kfCullRecentPoints", "kfCullRecentLines",
    "kfTriangulate",    "kfFusePoints",      "kfAssociateLines",   "kfTimeOffset",
    "kfImuInit",        "kfWindowOptimise",  "kfCullKeyframes",    "kfRetireFastMotion",
    "kfRefreshMatches", "kfReleaseTaskHold"};

WorldTask keyframeTask(size_t number, const FrameId& keyframe)
{
    // Checked when the closure is made, so 0 or 15 fails at the caller and not later while the
    // task list is being worked off.
    if (number < 1 || number > kKeyframeTaskCount)
        throw std::out_of_range("keyframe task " + std::to_string(number) + " does not exist");
    // Number and id are captured by value, since the caller's id may be gone when the task runs.
    // The World pointer is dereferenced without a test and must not be null.
    return [number, keyframe](const SparseConfig& config, World* world) {
        runKeyframeTask(number, config, *world, keyframe);
    };
}

void appendKeyframeTasks(World& world, const FrameId& keyframe, bool heavyTriangulation)
{
    std::deque<Task> tasks;
    for (size_t number = 1; number <= kKeyframeTaskCount; ++number) {
        // Task 5 is light unless heavy triangulation was asked for; the other thirteen are heavy
        // in both cases.
        const int32_t level =
            number == 5 && !heavyTriangulation ? kLightTaskLevel : kHeavyTaskLevel;
        // Task numbers start at 1 and the name table at 0: task 5 takes entry 4, "kfTriangulate".
        tasks.emplace_back(kKeyframeTaskNames[number - 1], keyframeTask(number, keyframe), level);
    }
    // One locked step, so that no other entry lands between the fourteen.
    world.lowPriorityTasks.appendAll(std::move(tasks));
}

WorldTask restoreReferenceKeyframeId(const FrameId& reference)
{
    return [reference](const SparseConfig&, World* world) {
        world->referenceKeyframeId = reference;
    };
}

WorldTask restoreReferenceState(const FrameId& reference, std::vector<FrameId> localKeyframes)
{
    // The list is moved into the closure, and a run copies it out again, so the closure still
    // holds it if it is run more than once.
    return [reference, localKeyframes = std::move(localKeyframes)](const SparseConfig&,
                                                                    World* world) {
        world->referenceKeyframeId = reference;
        // An equal list is left untouched, which spares the copy and keeps the World's vector
        // storage in place.
        if (localKeyframes != world->localKeyframeIds)
            world->localKeyframeIds = localKeyframes;
    };
}

} // namespace slam
} // namespace bv
