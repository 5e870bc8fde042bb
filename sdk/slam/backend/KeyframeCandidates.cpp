#include "slam/backend/KeyframeCandidates.h"

#include "slam/backend/LiveRelocalisation.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/KeypointSet.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/KeyframeJob.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/World.h"
#include "slam/world/WorldPolicyContext.h"

#include "base/options/OptionErrors.h"
#include "tracking/dense/policies/KeyframePolicies.h"
#include "tracking/dense/policies/PolicySelection.h"

#include <cmath>
#include <vector>

namespace bv {
namespace slam {

namespace keyframe_candidates {

// A listed keyframe time selects frames whose timestamp lies closer than this (seconds).
constexpr double kListedTimeTolerance = 0.01;
// Tracking states of a frame that tracking gave a pose.
constexpr int32_t kStatusInitial = 1;
constexpr int32_t kStatusTracking = 2;
// trackedFeatureKinds of a frame tracked on lines alone.
constexpr int32_t kLineFeaturesOnly = 2;
constexpr int32_t kWorldWithoutDepth = 1;

using Maker = std::function<std::shared_ptr<LiveFrameSlot>(const SparseConfig&, World*)>;

Maker makerOfPolicy(KeyframePolicy policy)
{
    return [policy](const SparseConfig& config, World* world) {
        return keyframeCandidateByPolicy(config, world, policy);
    };
}

std::shared_ptr<LiveFrameSlot> firstMatchCandidate(const SparseConfig& config, World* world)
{
    return keyframeCandidateByPolicy(config, world, firstMatchKeyframePolicy);
}

std::array<NamedKeyframeCandidateMaker, 7> makeTable()
{
    return {{{policynames::kNever, makerOfPolicy(neverKeyframe)},
             {policynames::kRatio, makerOfPolicy(ratioKeyframePolicy)},
             {policynames::kCriteria, makerOfPolicy(criteriaKeyframePolicy)},
             {policynames::kInterval, makerOfPolicy(intervalKeyframePolicy)},
             {policynames::kWindow, makerOfPolicy(windowKeyframePolicy)},
             {policynames::kTimestamp, keyframeCandidateAtListedTimes},
             {policynames::kFirstMatch, firstMatchCandidate}}};
}

} // namespace keyframe_candidates

void indexMissingDescriptors(const SparseConfig& config, KeypointSet& set)
{
    if (!set.descriptorIndex && !set.descriptors.empty())
        set.buildDescriptorIndex(config.lshTableNumber, config.lshKeySize,
                                 config.lshMultiProbeLevel, config.lshUseBitset);
}

void computeMissingDescriptors(const SparseConfig& config, World&,
                               const std::shared_ptr<LiveFrameSlot>& slot)
{
    if (!slot || !slot->frame)
        return;
    Frame& frame = *slot->frame;
    if (frame.cameras.empty())
        indexMissingDescriptors(config, frame.detectedKeypoints);
    for (FrameImageData& record : frame.cameras)
        if (!record.detectedKeypoints.keypoints.empty())
            indexMissingDescriptors(config, record.detectedKeypoints);
}

void prepareKeyframeCandidate(const SparseConfig& config, World& world,
                              const std::shared_ptr<LiveFrameSlot>& slot)
{
    if (slot && slot->frame)
        runKeyframeJobStep(makeKeyframeJobState(config, world, slot));
}

size_t candidateKeypointCount(const Frame& frame)
{
    if (frame.cameras.empty())
        return frame.detectedKeypoints.keypoints.size();
    size_t count = 0;
    for (const FrameImageData& record : frame.cameras)
        count += record.detectedKeypoints.keypoints.size();
    return count;
}

namespace keyframe_candidates {

// How many times the inliers that high quality asks of the solve against the reference keyframe a
// frame held by the local-map solve alone must keep to be offered as a keyframe. Measured on the
// recorded turns with the sparse preset: at 1 a frame some 7 degrees off after a withheld half
// second was offered and its landmarks carried the error on; at 2 the turns got too few
// keyframes and recoveries jumped by up to 11 cm.
constexpr double kLocalMapKeyframeInlierFactor = 1.5;

// Whether one of the `frames` frames before the live one (the previous frame and the window's
// frames, newest first) was relocalised.
bool shortlyAfterRelocalisation(const World& world, const Frame& live, int32_t frames)
{
    if (frames <= 0)
        return false;
    int32_t seen = 0;
    for (const RecentFrameEntry& entry : recentFrameEntriesOf(world, &live)) {
        if (!(frameTimestamp(*entry.frame) < frameTimestamp(live)))
            continue;
        if (entry.relocalised)
            return true;
        if (++seen == frames)
            break;
    }
    return false;
}

// Whether the local-map solve alone holds the live frame as surely as a keyframe needs; with
// localMapHoldKeyframeFramesAfterRelocalisation not in the frames right after a relocalised one,
// whose solves stand on that frame's pose, placed afresh.
bool heldByLocalMap(const SparseConfig& config, const World& world, const LiveFrameSlot& slot)
{
    const int32_t afterRelocalisation = config.localMapHoldKeyframeFramesAfterRelocalisation;
    return config.checkLocalMapInlierShare && config.keyframesFromLocalMapHold &&
           double(slot.matchesA.size()) >= kLocalMapKeyframeInlierFactor * config.option1037 &&
           keepsLocalMapInlierShare(slot) &&
           !(slot.frame && shortlyAfterRelocalisation(world, *slot.frame, afterRelocalisation));
}

} // namespace keyframe_candidates

bool offerTrackedFrameAsKeyframeCandidate(const SparseConfig& config, World& world)
{
    const std::shared_ptr<LiveFrameSlot> live = world.liveFrameSlot;
    if (!live || !live->frame || !world.mappingEnabled || world.map.frameCount() == 0)
        return false;
    const Frame& frame = *live->frame;
    const bool tracked = frame.trackingStatus == keyframe_candidates::kStatusInitial ||
                         frame.trackingStatus == keyframe_candidates::kStatusTracking;
    if (!tracked || frame.pose.hasNaN() || world.map.findFrameShared(frame.id) ||
        int64_t(candidateKeypointCount(frame)) <= int64_t(config.minKeypointsForCandidate))
        return false;
    // A frame tracked on fewer point inliers than the tracking quality calls high is not sure
    // enough of its pose to hang new landmarks on: a keyframe made there would anchor the map to
    // a wrong pose, which later frames then match with confidence. A World without depth hangs
    // none on a keyframe's own depths: its new points are triangulated between keyframes and
    // checked against both, and its map grows by keyframes alone, so it needs them just when the
    // matches thin out (withheld there, the map of a replayed start was lost 15 frames on).
    // The count the quality reads is that of the solve against the reference keyframe, which
    // says nothing once the camera has turned away from that keyframe: where the local-map share
    // is checked, a frame whose local-map solve keeps half as many inliers again as high quality
    // needs, on a share of its matches that a wrong pose does not keep, is as sure of its pose.
    // Without it the map gets no keyframe along a turn until the camera turns back.
    if (config.worldMode != keyframe_candidates::kWorldWithoutDepth &&
        world.trackedFeatureKinds != keyframe_candidates::kLineFeaturesOnly &&
        live->countA < config.option1037 &&
        !keyframe_candidates::heldByLocalMap(config, world, *live))
        return false;
    computeMissingDescriptors(config, world, live);
    registerKeyframeCandidate(config, world, frame.id);
    return live->keyframeCandidate;
}

void registerKeyframeCandidate(const SparseConfig&, World& world, const FrameId& id)
{
    const std::shared_ptr<LiveFrameSlot>& live = world.liveFrameSlot;
    if (live && live->frame && live->frame->id == id)
        live->keyframeCandidate = true;
}

std::shared_ptr<LiveFrameSlot> slotOfPolicyFrame(World& world, const PolicyFrameHandle& frame)
{
    if (!frame)
        return nullptr;
    const void* wanted = frame.get();
    for (const std::shared_ptr<LiveFrameSlot>* slot : {&world.liveFrameSlot, &world.previousFrameSlot})
        if (*slot && (*slot)->frame.get() == wanted)
            return *slot;
    for (const std::shared_ptr<LiveFrameSlot>& slot : world.windowSlots)
        if (slot && slot->frame.get() == wanted)
            return slot;
    auto alone = std::make_shared<LiveFrameSlot>();
    alone->frame = std::static_pointer_cast<Frame>(frame);
    return alone;
}

std::shared_ptr<LiveFrameSlot> keyframeCandidateByPolicy(const SparseConfig& config, World* world,
                                                         const KeyframePolicy& policy)
{
    if (!world || !world->mappingEnabled)
        return nullptr;
    const WorldPolicyContext context(config, *world);
    return slotOfPolicyFrame(*world, policy(context)); // an empty policy: bad_function_call
}

std::shared_ptr<LiveFrameSlot> configuredKeyframeCandidate(const SparseConfig& config,
                                                           World* world)
{
    if (!config.policySettings.forcedKeyframeTimestamps.empty())
        return keyframeCandidateAtListedTimes(config, world);
    return keyframeCandidateByPolicy(config, world, config.keyframePolicy);
}

std::shared_ptr<LiveFrameSlot> keyframeCandidateAtListedTimes(const SparseConfig& config,
                                                              World* world)
{
    if (!world || !world->mappingEnabled || !world->liveFrameSlot ||
        !world->liveFrameSlot->frame)
        return nullptr;
    if (world->map.frameCount() == 0)
        return world->liveFrameSlot;
    const double time = frameTimestamp(*world->liveFrameSlot->frame);
    for (double listed : config.policySettings.forcedKeyframeTimestamps)
        if (std::fabs(listed - time) < keyframe_candidates::kListedTimeTolerance)
            return world->liveFrameSlot;
    return nullptr;
}

const std::array<NamedKeyframeCandidateMaker, 7>& keyframeCandidateMakers()
{
    static const std::array<NamedKeyframeCandidateMaker, 7> table = keyframe_candidates::makeTable();
    return table;
}

std::function<std::shared_ptr<LiveFrameSlot>(const SparseConfig&, World*)>
keyframeCandidateMakerByName(const std::string& name, const std::string& key)
{
    for (const NamedKeyframeCandidateMaker& entry : keyframeCandidateMakers())
        if (name == entry.name)
            return entry.maker;
    throwOptionInvalidValue(key, name);
}

std::function<std::shared_ptr<LiveFrameSlot>(const SparseConfig&, World*)>
boundKeyframeCandidateMaker(const std::string& name, const SparsePolicySettings& settings,
                            const std::string& key)
{
    if (!settings.forcedKeyframeTimestamps.empty())
        return keyframeCandidateAtListedTimes;
    return keyframeCandidateMakerByName(name, key);
}

} // namespace slam
} // namespace bv
