#include "slam/backend/LiveReferenceTracking.h"

#include "slam/backend/LiveMatchGate.h"
#include "slam/backend/LivePoseSolving.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/matching/LineTracking.h"
#include "slam/matching/PointProjectionSearch.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/PatchTracking.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <stdexcept>
#include <unordered_set>

namespace bv {
namespace slam {

namespace reference_tracking {

constexpr int32_t kLineTrackingBySearch = 0;
constexpr int32_t kLineTrackingFromReferenceKeyframe = 2;
constexpr int32_t kProvisionalMatch = 1;

LiveFrameSlot& liveSlotOf(World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        throw std::logic_error("reference tracking: the World holds no live frame");
    return *world.liveFrameSlot;
}

const LiveFrameSlot* referenceSlotOf(const World& world)
{
    return world.trackingReference ? world.trackingReference->slot.get() : nullptr;
}

PointSearchParams referenceSearchParams()
{
    PointSearchParams params;
    params.useFirstRadius = true;
    params.firstRadius = kReferenceDescriptorRadius;
    params.obliqueRadiusFactor = 1.0f;
    params.maxDescriptorDistance = kReferenceDescriptorMaxDistance;
    params.ratio = 1.0f;
    return params;
}

const Pose3d& viewPose(const Frame& view) { return view.pose; }
const Pose3d& viewPose(const Frame::ImageData& view) { return view.cameraPose; }

template <typename View>
size_t matchByDescriptors(const World& world, const LiveFrameSlot& reference, const View& view,
                          const Frame& frame, int32_t camera, std::vector<FeatureMatch>& out)
{
    if (viewPose(view).hasNaN())
        return 0;
    const PointSearchParams params = referenceSearchParams();
    ProjectionScratch scratch;
    std::unordered_set<FeatureRef, FeatureRefHash> landmarks;
    std::unordered_set<uint64_t> keypoints;
    size_t appended = 0;
    for (const FeatureMatch& source : reference.matchesA) {
        if (!landmarks.insert(source.feature).second)
            continue;
        const std::shared_ptr<Frame> host = world.findFrame(source.feature.frame);
        PointFeature* landmark = host ? host->pointFeature(source.feature) : nullptr;
        if (!landmark)
            continue;
        KeypointPairMatch found;
        if (!searchPointByProjection(params, *host, *landmark, view, frame, scratch, found, false) ||
            !keypoints.insert(found.index).second)
            continue;
        const uint64_t location =
            uint32_t(camera) | (uint64_t(uint32_t(found.index)) << 32);
        out.push_back(FeatureMatch::make(frame.id, location, source.feature, 0, 0,
                                         view.pointDepthState(size_t(found.index))));
        ++appended;
    }
    return appended;
}

void clearLists(const ReferenceMatchLists& lists)
{
    lists.points->clear();
    lists.rejectedPoints->clear();
    lists.lines->clear();
    lists.rejectedLines->clear();
}

// Line tracking mode 0: the confirmed line matches stay; provisional ones are dropped, or kept
// aside and returned when their segment is still free.
void keepConfirmedLines(const SparseConfig& config, size_t segmentCount,
                        std::vector<FeatureMatch>& lines)
{
    std::vector<bool> matched(segmentCount, false);
    std::vector<FeatureMatch> kept, aside;
    for (const FeatureMatch& match : lines) {
        if (match.provisional == kProvisionalMatch) {
            if (config.keepUnconfirmedLineMatches)
                aside.push_back(match);
            continue;
        }
        if (match.keypointIndex >= 0 && size_t(match.keypointIndex) < segmentCount)
            matched[size_t(match.keypointIndex)] = true;
        kept.push_back(match);
    }
    // The search of further lines against the local keyframes would run here, marking the
    // segments it matches.
    for (const FeatureMatch& match : aside)
        if (match.keypointIndex >= 0 && size_t(match.keypointIndex) < segmentCount &&
            !matched[size_t(match.keypointIndex)])
            kept.push_back(match);
    lines.swap(kept);
}

ReferenceMatchLists slotLists(LiveFrameSlot& slot)
{
    return {&slot.matchesA, &slot.matchesB, &slot.matchesC, &slot.matchesD};
}

} // namespace reference_tracking

using namespace reference_tracking;

size_t matchReferenceByDescriptors(const World& world, const LiveFrameSlot& reference,
                                   const Frame& view, int32_t camera,
                                   std::vector<FeatureMatch>& out)
{
    return matchByDescriptors(world, reference, view, view, camera, out);
}

size_t matchReferenceByDescriptors(const World& world, const LiveFrameSlot& reference,
                                   const Frame::ImageData& view, const Frame& frame,
                                   int32_t camera, std::vector<FeatureMatch>& out)
{
    return matchByDescriptors(world, reference, view, frame, camera, out);
}

int32_t matchAgainstReference(const SparseConfig& config, World& world, Frame& frame,
                              const ReferenceMatchLists& lists)
{
    clearLists(lists);
    LiveFrameSlot* live = world.liveFrameSlot.get();
    if (config.matchReferenceByDescriptors) {
        if (!live || !live->featuresPrepared) {
            prepareFrameFeatures(config, world, frame);
            if (live)
                live->featuresPrepared = true;
        }
        if (const LiveFrameSlot* reference = referenceSlotOf(world))
            matchReferenceByDescriptors(world, *reference, frame, Frame::kFrameCamera,
                                        *lists.points);
        return 0;
    }
    trackReferencePatches(config, world, frame, *lists.points, false);
    if (!config.trackLines)
        return 0;
    if (config.lineTrackingMode() == kLineTrackingFromReferenceKeyframe) {
        trackReferenceLinesIntoLiveFrame(config, world);
        return 0;
    }
    if (config.lineTrackingMode() != kLineTrackingBySearch)
        return config.lineTrackingMode();
    keepConfirmedLines(config, frame.lineSegments.size(), *lists.lines);
    return 0;
}

void matchAgainstReference(const SparseConfig& config, World& world, Frame::ImageData& record,
                           int32_t camera)
{
    const ReferenceMatchLists lists{&record.matchListA, &record.matchListB, &record.matchListC,
                                    &record.matchListD};
    clearLists(lists);
    if (config.matchReferenceByDescriptors) {
        if (record.detectedKeypoints.keypoints.empty())
            prepareFrameFeatures(config, world, record);
        const LiveFrameSlot* reference = referenceSlotOf(world);
        if (reference && world.liveFrameSlot && world.liveFrameSlot->frame)
            matchReferenceByDescriptors(world, *reference, record, *world.liveFrameSlot->frame,
                                        camera, *lists.points);
        return;
    }
    trackReferencePatches(config, world, record, *lists.points, false);
    if (!config.trackLines)
        return;
    if (config.lineTrackingMode() == kLineTrackingFromReferenceKeyframe) {
        if (camera != Frame::kFrameCamera)
            trackReferenceLinesIntoLiveImage(config, world, camera);
        return;
    }
    if (config.lineTrackingMode() == kLineTrackingBySearch)
        keepConfirmedLines(config, record.lineSegments.size(), *lists.lines);
}

bool trackLiveFrameAgainstReference(const SparseConfig& config, World& world)
{
    const SparseConfig copy(config);
    LiveFrameSlot& slot = liveSlotOf(world);
    const std::shared_ptr<Frame> frame = slot.frame;
    matchAgainstReference(copy, world, *frame, slotLists(slot));
    gateLiveMatches(copy, world, Frame::kFrameCamera);
    slot.countA = slot.countB = int32_t(slot.matchesA.size());
    slot.countC = slot.countD = int32_t(slot.matchesC.size());
    return true;
}

bool trackAndSolveAgainstReference(const SparseConfig& config, World& world)
{
    SparseConfig copy(config);
    copy.livePoseMultiPass() = true;
    LiveFrameSlot& slot = liveSlotOf(world);
    const std::shared_ptr<Frame> frame = slot.frame;
    matchAgainstReference(copy, world, *frame, slotLists(slot));
    const bool ok = solveLivePose(copy, world);
    if (frame->keyframeStatus == kKeyframeWithdrawn && !ok) {
        slot.matchesA.clear();
        slot.matchesC.clear();
        frame->setPose(Pose3d());
    }
    slot.countA = slot.countB = int32_t(slot.matchesA.size());
    slot.countC = slot.countD = int32_t(slot.matchesC.size());
    return ok;
}

int32_t processInitCandidate(const SparseConfig& config, World& world,
                             std::shared_ptr<LiveFrameSlot>& candidate,
                             const CandidateProcessor& processor)
{
    if (config.initCandidateMode == 0 && processor)
        return processor(config, world, candidate);
    candidate.reset();
    return kCandidateReleased;
}

} // namespace slam
} // namespace bv
