#include "slam/backend/LiveRelocalisation.h"

#include "slam/backend/KeyframeSearch.h"
#include "slam/backend/LiveMatchGate.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/backend/ViewDirectionFrameSelection.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/ViewDirectionScoring.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace bv {
namespace slam {

namespace {

// Weight of the squared view angle against the squared distance when keyframes are ranked by
// their nearness to the guess (as the keyframe search by pose weighs them).
constexpr double kViewAngleWeight = 10.0;
// The projection windows of a relocalisation are this much wider than tracking's: the guess is
// older than a prediction.
constexpr double kProjectionWindowScale = 2.0;
// referenceSearchMode values: around the reference keyframe's observations, by its descriptors.
constexpr int32_t kProjectReference = 0;
constexpr int32_t kMatchReferenceDescriptors = 1;
// livePoseSolver 0: PnP without the prior.
constexpr int32_t kPnpWithoutPrior = 0;

// The keyframes the choice by viewing direction takes for a lost frame: from the guess's viewing
// direction on the first lost frame of a loss, from the direction the previous choice left on
// the frames after it; each keyframe counts the points it sees.
const std::vector<FrameId>& keyframesAlongGuess(World& world, const Pose3d& guess)
{
    ViewDirectionSelection& selection = world.relocalisationViewSelection;
    if (!selection.hasDirection()) {
        double view[3];
        poseViewingDirection(guess, view);
        for (int i = 0; i < 3; ++i)
            selection.direction[i] = static_cast<float>(view[i]);
    }
    selection.counts.clear();
    for (const auto& entry : world.map.frames())
        selection.counts[entry.first] =
            world.observationIndex.pointGraph->frameObservationCount(entry.first);
    return selectFramesByViewDirection(world, selection, kRelocalisationViewDirectionFrames);
}

void clearMatches(LiveFrameSlot& slot)
{
    slot.matchesA.clear();
    slot.matchesB.clear();
    slot.matchesC.clear();
    slot.matchesD.clear();
}

// One attempt against the reference keyframe: the search (projection from the guess, or the
// keyframe's descriptors with PnP), the local-map refinement, the reprojection gate; true when the
// live pose stands on enough inliers.
bool attempt(const SparseConfig& config, World& world, const Pose3d& guess, int32_t searchMode)
{
    LiveFrameSlot& slot = *world.liveFrameSlot;
    Frame& live = *slot.frame;
    live.setPose(guess);
    clearMatches(slot);
    slot.frameState = LiveFrameSlot::kTrackPreviousFrame;
    SparseConfig search(config);
    search.searchMode = 0;
    search.referenceSearchMode = searchMode;
    if (searchMode == kProjectReference)
        search.liveSearchRadius() *= kProjectionWindowScale;
    else
        search.livePoseSolver() = kPnpWithoutPrior;
    if (!searchAndSolveLivePose(search, world) || live.pose.hasNaN())
        return false;
    if (!refineAndSolveLivePose(config, world) || live.pose.hasNaN())
        return false;
    const size_t needed =
        size_t(std::max<int64_t>(int64_t(config.minTrackedPoints), int64_t(config.option1037)));
    if (config.checkLocalMapInlierShare && !keepsLocalMapInlierShare(slot) &&
        slot.matchesA.size() < kStrongRelocalisationFactor * needed)
        return false;
    gateLiveMatches(config, world, Frame::kFrameCamera);
    return slot.matchesA.size() >= needed;
}

} // namespace

bool keepsLocalMapInlierShare(const LiveFrameSlot& slot)
{
    const double inliers = double(slot.matchesA.size());
    return inliers >= kLocalMapMinInlierShare * (inliers + double(slot.matchesB.size()));
}

std::vector<FrameId> relocalisationKeyframes(const SparseConfig& config, World& world,
                                             const Pose3d& guess, uint64_t frameIndex)
{
    std::vector<std::pair<double, FrameId>> ranked;
    for (const auto& entry : world.map.frames()) {
        if (!entry.second || entry.second->pose.hasNaN())
            continue;
        ranked.emplace_back(keyframePoseScore(guess, entry.second->pose, kViewAngleWeight),
                            entry.first);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    const size_t nearest = std::min(ranked.size(), kRelocalisationKeyframes);
    std::vector<FrameId> ids;
    for (size_t i = 0; i < nearest; ++i)
        ids.push_back(ranked[i].second);
    const size_t others = ranked.size() - nearest;
    const size_t rotating = std::min(others, kRelocalisationRotatingKeyframes);
    const size_t offset =
        others == 0 ? 0 : size_t((frameIndex * kRelocalisationRotatingKeyframes) % others);
    for (size_t i = 0; i < rotating; ++i)
        ids.push_back(ranked[nearest + (offset + i) % others].second);
    if (config.relocaliseByViewDirection && !guess.hasNaN())
        for (const FrameId& id : keyframesAlongGuess(world, guess))
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    return ids;
}

bool relocaliseWithRotationGuess(const SparseConfig& config, World& world, const Pose3d& guess,
                                 Pose3d& result,
                                 std::unordered_map<int32_t, std::vector<FrameId>>& candidates)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame || guess.hasNaN() || world.map.frameCount() == 0)
        return false;
    Frame& live = *slot->frame;
    const Pose3d savedPose = live.pose;
    const FrameId savedReference = world.referenceKeyframeId;
    const int32_t savedState = slot->frameState;
    const std::vector<FrameId> keyframes =
        relocalisationKeyframes(config, world, guess, live.frameId().w1);
    for (const FrameId& keyframe : keyframes) {
        world.referenceKeyframeId = keyframe;
        for (const int32_t mode : {kProjectReference, kMatchReferenceDescriptors}) {
            if (!attempt(config, world, guess, mode))
                continue;
            result = live.pose;
            std::vector<FrameId>& tried = candidates[Frame::kFrameCamera];
            tried.assign(keyframes.begin(), keyframes.end());
            // The keyframe that placed the frame leads the list.
            std::stable_partition(tried.begin(), tried.end(),
                                  [&](const FrameId& id) { return id == keyframe; });
            return true;
        }
    }
    clearMatches(*slot);
    live.setPose(savedPose);
    world.referenceKeyframeId = savedReference;
    slot->frameState = savedState;
    return false;
}

bool relocalisationAllowed(const SparseConfig& config, const World& world)
{
    if (world.map.frameCount() == 0 || world.lastTrackedPose.hasNaN() ||
        std::isnan(world.lastTrackedTimestamp))
        return false;
    // Without a restart on loss nothing else brings tracking back: the map is searched for as
    // long as the loss lasts.
    if (!(config.keepPoseOnLoss && config.relocaliseOnLoss))
        return true;
    return world.failedRelocalisationFrames < kRelocalisationLostFrames;
}

void recordTrackedPose(World& world, const Pose3d& pose, double time, bool relocalised)
{
    const double span = time - world.lastTrackedTimestamp;
    if (!relocalised) {
        if (!world.lastTrackedPose.hasNaN() && span > 0.0 && span <= kTurnRateSpanSeconds) {
            BVMatrix3<double> between = (world.lastTrackedPose.inversed() * pose).rotation();
            orthonormalizeRotation3d(between);
            const BVVector3<double> turn =
                rotationVectorFromQuaternion3d(quaternionFromRotationMatrix3d(between));
            world.lastTrackedTurnRate = {turn.x / span, turn.y / span, turn.z / span};
        } else {
            world.lastTrackedTurnRate = kNaNVector3;
        }
    }
    world.lastTrackedPose = pose;
    world.lastTrackedTimestamp = time;
    world.failedRelocalisationFrames = 0;
    world.relocalisationViewSelection.clearChoice();
}

Pose3d turnedRelocalisationGuess(const World& world, double time)
{
    const Pose3d& last = world.lastTrackedPose;
    const Vector3& rate = world.lastTrackedTurnRate;
    const double gap = std::min(time - world.lastTrackedTimestamp, kTurnExtrapolationSeconds);
    if (last.hasNaN() || std::isnan(rate[0]) || std::isnan(rate[1]) || std::isnan(rate[2]) ||
        !(gap > 0.0))
        return last;
    const BVVector4<double> turn =
        quaternionFromRotationVector3d({rate[0] * gap, rate[1] * gap, rate[2] * gap});
    return last *
           Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(turn), {0.0, 0.0, 0.0});
}

} // namespace slam
} // namespace bv
