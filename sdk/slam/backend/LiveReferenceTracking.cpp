/*
 * Fills match lists of the live frame from the point matches held by the World's tracking
 * reference, then gates them or solves the live pose on them. Two matchers, one for the whole
 * frame and one for a single camera record, share the list clearing and the templated descriptor
 * search. The two tracking steps run on the live slot and write the counts last, so these describe
 * the lists as the gate or solve left them. Candidate handling is separate: it either releases a
 * slot or tries a map start, putting World bookkeeping back afterwards.
 */
#include "slam/backend/LiveReferenceTracking.h"

#include "slam/backend/LiveMatchGate.h"
#include "slam/backend/LivePoseSolving.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/backend/MapInitialisation.h"
#include "slam/matching/LineTracking.h"
#include "slam/matching/LocalMapAssociation.h"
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

// Throws before a step has changed anything. The returned reference stays good only while the
// World keeps this slot.
LiveFrameSlot& liveSlotOf(World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        throw std::logic_error("reference tracking: the World holds no live frame");
    return *world.liveFrameSlot;
}

// Null covers both a World without a reference and a reference without a slot; the callers then
// leave the point list empty.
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

// These overloads let one template read the pose of either view type, whose fields have different
// names.
const Pose3d& viewPose(const Frame& view) { return view.pose; }
const Pose3d& viewPose(const Frame::ImageData& view) { return view.cameraPose; }

// The view supplies the pose and keypoints searched, while the frame supplies the id written into
// each match; for the whole frame both are the same object.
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
        // The landmark is marked as seen before its lookup and search, so a repeated entry is
        // skipped even when the first one found nothing.
        if (!landmarks.insert(source.feature).second)
            continue;
        // The shared pointer keeps the host frame alive while the raw landmark pointer into it is
        // in use.
        const std::shared_ptr<Frame> host = world.findFrame(source.feature.frame);
        PointFeature* landmark = host ? host->pointFeature(source.feature) : nullptr;
        if (!landmark)
            continue;
        KeypointPairMatch found;
        // A keypoint is claimed only after a successful search. When two landmarks find the same
        // keypoint, the one earlier in matchesA keeps it.
        if (!searchPointByProjection(params, *host, *landmark, view, frame, scratch, found, false) ||
            !keypoints.insert(found.index).second)
            continue;
        // Camera in the low 32 bits, keypoint index in the high 32: camera 1 with keypoint 5 gives
        // 5 * 2^32 + 1 = 21474836481. The cast to uint32_t stops a negative camera from spreading
        // its sign into the index half.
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
    // All four pointers must be set, although the struct defaults them to null.
    lists.points->clear();
    lists.rejectedPoints->clear();
    lists.lines->clear();
    lists.rejectedLines->clear();
}

// The result only borrows the slot's vectors, so it must not outlive the slot.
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
        // The flag belongs to the live slot, so the frame passed in is taken to be that slot's
        // frame. Without a live slot nothing remembers the preparation and it runs on each call.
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
        // This call gets neither the frame nor the lists; it finds its target through the World.
        trackReferenceLinesIntoLiveFrame(config, world);
        return 0;
    }
    // Mode 1, for example, comes back as 1, with the point matches already in the list.
    if (config.lineTrackingMode() != kLineTrackingBySearch)
        return config.lineTrackingMode();
    searchLiveLines(world, frame, *lists.lines, config.keepUnconfirmedLineMatches);
    return 0;
}

void matchAgainstReference(const SparseConfig& config, World& world, Frame::ImageData& record,
                           int32_t camera)
{
    const ReferenceMatchLists lists{&record.matchListA, &record.matchListB, &record.matchListC,
                                    &record.matchListD};
    clearLists(lists);
    if (config.matchReferenceByDescriptors) {
        // A record has no prepared flag here; an empty keypoint list stands for it, so a record in
        // which nothing was detected is prepared again next time.
        if (record.detectedKeypoints.keypoints.empty())
            prepareFrameFeatures(config, world, record);
        const LiveFrameSlot* reference = referenceSlotOf(world);
        // The live frame is needed as well as the reference, because the matches carry its id and
        // not the record's.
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
        searchLiveLines(world, record, *lists.lines, config.keepUnconfirmedLineMatches);
}

bool trackLiveFrameAgainstReference(const SparseConfig& config, World& world)
{
    const SparseConfig copy(config);
    LiveFrameSlot& slot = liveSlotOf(world);
    const std::shared_ptr<Frame> frame = slot.frame;
    // The result code is dropped, so a line mode the matcher does not handle still lets the step
    // go on with its points.
    matchAgainstReference(copy, world, *frame, slotLists(slot));
    gateLiveMatches(copy, world, Frame::kFrameCamera);
    // Taken after the gate: with 90 entries left in matchesA, both point counts are 90.
    slot.countA = slot.countB = int32_t(slot.matchesA.size());
    slot.countC = slot.countD = int32_t(slot.matchesC.size());
    return true;
}

bool trackAndSolveAgainstReference(const SparseConfig& config, World& world)
{
    SparseConfig copy(config);
    // Set on the copy, so the caller's configuration keeps its own value.
    copy.livePoseMultiPass() = true;
    LiveFrameSlot& slot = liveSlotOf(world);
    const std::shared_ptr<Frame> frame = slot.frame;
    matchAgainstReference(copy, world, *frame, slotLists(slot));
    // Stored before the solve, so it keeps the number of matches found whatever the solve does to
    // the list.
    slot.referenceMatches = int32_t(slot.matchesA.size());
    const bool ok = solveLivePose(copy, world);
    // Both conditions are needed: a failed frame with any other keyframe status keeps the matches
    // and pose the solve left.
    if (frame->keyframeStatus == kKeyframeWithdrawn && !ok) {
        slot.matchesA.clear();
        slot.matchesC.clear();
        frame->setPose(Pose3d());
    }
    // After the clearing above these counts are 0, while referenceMatches still tells how many
    // matches were found.
    slot.countA = slot.countB = int32_t(slot.matchesA.size());
    slot.countC = slot.countD = int32_t(slot.matchesC.size());
    return ok;
}

int32_t processInitCandidate(const SparseConfig& config, World& world,
                             std::shared_ptr<LiveFrameSlot>& candidate,
                             const CandidateProcessor& processor)
{
    // An empty processor is tested first, since calling an empty std::function throws.
    if (config.initCandidateMode == 0 && processor)
        return processor(config, world, candidate);
    // Drops only the caller's handle; the slot lives on if another owner shares it.
    candidate.reset();
    return kCandidateReleased;
}

int32_t processInitCandidate(const SparseConfig& config, World& world,
                             std::shared_ptr<LiveFrameSlot>& candidate)
{
    return processInitCandidate(
        config, world, candidate,
        [](const SparseConfig& c, World& w, const std::shared_ptr<LiveFrameSlot>& slot) {
            return processCandidateSlot(c, w, slot);
        });
}

int32_t processCandidateSlot(const SparseConfig& config, World& world,
                             const std::shared_ptr<LiveFrameSlot>& candidate,
                             const MapInitServices& services)
{
    const std::shared_ptr<LiveFrameSlot> live = world.liveFrameSlot;
    // The candidate's keyframe is looked up in the map by id, since holding the slot does not
    // prove that the map still has the keyframe.
    if (!live || !live->frame || live->frameState == kTrackAgainstMap || !candidate ||
        !candidate->frame || !world.map.findFrameShared(candidate->frame->frameId()))
        return kCandidateNotTried;
    // Both values must be copied before the start attempt, which may change them.
    const std::vector<FrameId> localKeyframes = world.localKeyframeIds;
    const FrameId lastKeyframe = world.lastKeyframeId;
    const bool started =
        initializeMapFromReference(config, world, candidate->frame->frameId(), services);
    // Put back on success and failure alike, whereas lastKeyframeId below is restored only on
    // failure, so a successful start keeps the value it set.
    world.localKeyframeIds = localKeyframes;
    if (started)
        return kCandidateInitialised;
    world.lastKeyframeId = lastKeyframe;
    return kCandidateFailed;
}

} // namespace slam
} // namespace bv
