/*
 * Brings the frame of a slot to the point where it can be tracked. prepareFrame picks the path,
 * shields the World's list of window slots from what the path does to it, and then decides by the
 * configuration whether to track. The single-camera path runs its stages in a fixed order, and the
 * stages pass their results on through the World and the slot's match lists, not through return
 * values, so each one relies on those before it.
 */
#include "slam/world/WorldFramePreparation.h"

#include "slam/backend/LiveMatchGate.h"
#include "slam/backend/LocalKeyframeSelection.h"
#include "slam/matching/LiveFrameSearch.h"
#include "slam/matching/LocalMapAssociation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFeaturePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <list>
#include <stdexcept>
#include <string>
#include <utility>

namespace bv {
namespace slam {

namespace world_frame_preparation {

// trackingMethod values: fresh detection, and the two projection methods.
constexpr int32_t kFreshDetection = 0;
constexpr int32_t kProjectAndMerge = 1;
constexpr int32_t kProjectOnly = 2;

// The returned reference does not keep the frame alive: the slot must go on holding it while the
// caller works.
Frame& frameOf(const std::shared_ptr<LiveFrameSlot>& slot, const char* what)
{
    if (!slot || !slot->frame)
        throw std::logic_error(std::string(what) + ": the slot holds no frame");
    return *slot->frame;
}

// The lambdas fit library functions with further parameters to the table's signatures. `track` is
// left empty, which prepareFrame tests for before calling it.
FramePreparationStages makeDefaultStages()
{
    FramePreparationStages stages;
    stages.prepareFeatures = [](const SparseConfig& config, World& world, Frame& frame) {
        return prepareFrameFeatures(config, world, frame);
    };
    stages.searchMap = [](const SparseConfig& config, World& world) {
        searchLiveMatches(config, world);
    };
    stages.gateMatches = [](const SparseConfig& config, World& world) {
        gateLiveMatches(config, world, Frame::kFrameCamera);
    };
    stages.selectLocalKeyframes = [](const SparseConfig& config, World& world) {
        Pose3d query; // unset: the selection takes the live frame's own pose
        selectLocalKeyframes(config, world, Frame::kFrameCamera, nullptr, nullptr, query);
    };
    stages.associateObservations = associateLiveObservations;
    stages.refineMatches = refineLiveMatches;
    stages.prepareCameras = [](const SparseConfig& config, World& world,
                               const std::shared_ptr<LiveFrameSlot>& slot) {
        return prepareLiveFeatures(config, world, slot);
    };
    return stages;
}

} // namespace world_frame_preparation

using namespace world_frame_preparation;

const FramePreparationStages& defaultFramePreparationStages()
{
    // Built on the first call and kept until the program ends, so the reference can serve as a
    // default argument.
    static const FramePreparationStages stages = makeDefaultStages();
    return stages;
}

int32_t prepareSingleCameraFrame(const SparseConfig& config, World& world,
                                 const std::shared_ptr<LiveFrameSlot>& slot,
                                 const FramePreparationStages& stages)
{
    Frame& frame = frameOf(slot, "prepareSingleCameraFrame");
    // The previous keypoints leave the frame now and are released when the call ends.
    KeypointSet previousDetected, previousGridded;
    std::swap(previousDetected, frame.detectedKeypoints);
    std::swap(previousGridded, frame.griddedKeypoints);
    slot->matchesA.clear();
    slot->matchesB.clear();
    slot->matchesC.clear();
    slot->matchesD.clear();

    if (!stages.prepareFeatures(config, world, frame))
        return kFramePreparationFailed;
    // These stages get no slot: they work on the World's live frame, so `slot` has to be the
    // World's live slot for the counts below to describe their matches.
    stages.searchMap(config, world);
    stages.gateMatches(config, world);
    stages.selectLocalKeyframes(config, world);
    if (config.associateThroughObservations)
        stages.associateObservations(config, world);
    else
        stages.refineMatches(config, world);
    // The refinement can change the matches, so they pass the gate once more before being counted.
    stages.gateMatches(config, world);
    slot->countA = slot->countB = int32_t(slot->matchesA.size());
    slot->countC = slot->countD = int32_t(slot->matchesC.size());
    return kFramePrepared;
}

int32_t prepareFrame(const SparseConfig& config, World& world,
                     const std::shared_ptr<LiveFrameSlot>& slot,
                     const FramePreparationStages& stages)
{
    Frame& frame = frameOf(slot, "prepareFrame");
    int32_t prepared = kFrameNotPrepared;
    if (slot->frameState != LiveFrameSlot::kTrackPreviousFrame) {
        // Copies the pointers, not the slots: changes to the list are undone later, changes inside
        // a slot stay.
        std::list<std::shared_ptr<LiveFrameSlot>> kept = world.windowSlots;
        prepared = frame.cameras.empty() ? prepareSingleCameraFrame(config, world, slot, stages)
                                         : stages.prepareCameras(config, world, slot);
        // Set even when the preparation failed or was deferred.
        slot->featuresPrepared = true;
        if (prepared == kFramePreparationFailed) {
            world.trackingReference.reset();
            world.windowSlots = std::move(kept);
            return kFramePreparationFailed;
        }
        // Must come before the list is put back, or the preparation's version of it would be lost.
        if (prepared == kFramePrepared)
            world.windowSlotsAux = world.windowSlots;
        world.windowSlots = std::move(kept);
        if (prepared == kLiveFeaturesDeferred)
            return prepared;
    }
    const auto track = [&]() {
        return stages.track ? stages.track(config, world, slot) : prepared;
    };
    // An unknown method is noticed only here, after the preparation has run, and its effects stay.
    // With method 1, a newly prepared slot returns kFramePrepared untracked, while a slot in
    // kTrackPreviousFrame goes to the tracking step.
    switch (config.trackingMethod) {
    case kFreshDetection:
        return track();
    case kProjectAndMerge:
    case kProjectOnly:
        return prepared == kFrameNotPrepared ? track() : prepared;
    default:
        return kFramePreparationFailed;
    }
}

} // namespace slam
} // namespace bv
