/*
 * Steers a live frame's keyframe status and hands the frame on when the next one is due.
 * updateKeyframeDecision moves the status at most one step per call and, once a request was made,
 * lets needNewKeyframe judge the tracking result in the live slot. advanceFrameSlots then turns
 * the live slot into the previous one and extends its match lists with the frame's own features.
 * The decision has to come first, since both deciding functions do nothing once the live slot is
 * empty.
 */
#include "slam/backend/KeyframeDecision.h"

#include "slam/backend/LiveTrackingSteps.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <algorithm>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kTrackDirect = 2;
constexpr int32_t kSingleCameraKind = 1;
constexpr int32_t kNoDepthWorld = 1;

bool modeHasPoints(int32_t mode)
{
    return mode == kLandmarkPoints || mode == kLandmarkPointsAndLines;
}

bool modeHasLines(int32_t mode)
{
    return mode == kLandmarkLines || mode == kLandmarkPointsAndLines;
}

// A provisional observation of one of the frame's own features by the frame itself.
FeatureMatch selfObservation(const FeatureRef& ref, int32_t depthState)
{
    return FeatureMatch::make(ref.frame, FeatureMatch::locationOf(ref.camera, ref.detection), ref,
                              1, 0, depthState);
}

// The detection index counts within the camera that made it, so the camera must be resolved first.
// A camera index outside the records throws instead of reading past them.
int32_t pointDepthStateOf(const Frame& frame, const FeatureRef& ref)
{
    if (ref.camera == Frame::kFrameCamera)
        return frame.pointDepthState(size_t(ref.detection));
    return frame.cameras.at(size_t(ref.camera)).pointDepthState(size_t(ref.detection));
}

int32_t lineDepthStateOf(const Frame& frame, const FeatureRef& ref)
{
    if (ref.camera == Frame::kFrameCamera)
        return frame.lineDepthState(size_t(ref.detection));
    return frame.cameras.at(size_t(ref.camera)).lineDepthState(size_t(ref.detection));
}

// Drops, keeping the order, the matches whose landmark lives in a frame that is neither `own`
// nor a keyframe of the map.
void dropMatchesOfRemovedKeyframes(const World& world, const FrameId& own,
                                   std::vector<FeatureMatch>& list)
{
    // The frame's own id is exempt because a frame that never became a keyframe is not in the map.
    // Without that, the self observations advanceFrameSlots has just added would all be dropped.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const FeatureMatch& match) {
                                  return match.feature.frame != own &&
                                         !world.map.findFrameShared(match.feature.frame);
                              }),
               list.end());
}

} // namespace

// Reads the World without changing it. Without a live frame, or in a frame state not listed, the
// answer is no.
bool needNewKeyframe(const SparseConfig& config, const World& world)
{
    const std::shared_ptr<LiveFrameSlot>& slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return false;
    const Frame& frame = *slot->frame;
    const int32_t mode = world.trackedFeatureKinds;
    const bool enoughPoints = slot->matchesA.size() >= config.minTrackedPoints;
    switch (slot->frameState) {
    case kTrackAgainstMap: {
        // With points only or lines only, the matching list decides. With both kinds tracked, too
        // few points refuse the keyframe however many lines matched.
        const bool pointTest = modeHasPoints(mode) && enoughPoints;
        if (mode == kLandmarkPointsAndLines)
            return pointTest; // lines alone never make a keyframe here
        const bool lineTest = modeHasLines(mode) && slot->matchesC.size() >= config.minTrackedLines;
        return pointTest || lineTest;
    }
    case kTrackDirect:
        return false;
    // The answer depends on the status: before a request only the camera setup counts, a pending
    // request is granted outright, and afterwards the tracked point count decides.
    case kTrackAgainstReference:
        if (frame.keyframeStatus == kKeyframeNone)
            return !frame.cameras.empty() || frame.cameraKind == kSingleCameraKind;
        if (frame.keyframeStatus == kKeyframeRequested)
            return true;
        return modeHasPoints(mode) && enoughPoints;
    default:
        return false;
    }
}

// A request is only recorded in the first call and judged in a later one, so reaching the
// qualified status takes at least two calls. A refused request falls back to none and has to be
// made again.
void updateKeyframeDecision(const SparseConfig& config, World& world, bool request, double)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& frame = *slot->frame;
    switch (frame.keyframeStatus) {
    case kKeyframeNone:
        if (request)
            frame.keyframeStatus = kKeyframeRequested;
        return;
    case kKeyframeRequested:
        frame.keyframeStatus = needNewKeyframe(config, world) ? kKeyframeQualified : kKeyframeNone;
        return;
    case kKeyframeQualified:
        if (needNewKeyframe(config, world))
            return;
        // A frame already in the map without a front-end pose keeps its qualified status even when
        // the test fails. A withdrawn frame can qualify again later.
        if (frame.frontEndPoseSet || !world.map.findFrameShared(frame.id))
            frame.keyframeStatus = kKeyframeWithdrawn;
        return;
    case kKeyframeWithdrawn:
        if (needNewKeyframe(config, world))
            frame.keyframeStatus = kKeyframeQualified;
        return;
    default:
        return;
    }
}

void advanceFrameSlots(const SparseConfig& config, World& world)
{
    if (!world.liveFrameSlot)
        return;
    // Done before the early returns, so the live slot is empty afterwards whichever way the
    // function leaves.
    world.previousFrameSlot = std::move(world.liveFrameSlot);
    world.liveFrameSlot.reset();
    LiveFrameSlot& previous = *world.previousFrameSlot;
    previous.matchesB.clear();
    previous.matchesD.clear();
    if (!world.lastKeyframeId.isValid() || config.worldMode == kNoDepthWorld || !previous.frame)
        return;
    const Frame& frame = *previous.frame;
    // A frame that is itself the newest keyframe gets no provisional self observations.
    if (!world.recentKeyframes.empty() && world.recentKeyframes.front() == frame.id)
        return;
    for (const PointFeature& point : frame.pointFeatures)
        if (point.ref.frame.isValid()) // freed slots hold no landmark
            previous.matchesA.push_back(selfObservation(point.ref, pointDepthStateOf(frame, point.ref)));
    if (config.trackLines)
        for (const LineFeature& line : frame.lineFeatures)
            if (line.ref.frame.isValid())
                previous.matchesC.push_back(selfObservation(line.ref, lineDepthStateOf(frame, line.ref)));
    if (config.keepMatchesOfRemovedKeyframes)
        return;
    // Runs after the appends and covers the whole list, so matches from tracking are filtered too.
    // Line matches are touched only while lines are tracked.
    dropMatchesOfRemovedKeyframes(world, frame.id, previous.matchesA);
    if (config.trackLines)
        dropMatchesOfRemovedKeyframes(world, frame.id, previous.matchesC);
}

} // namespace slam
} // namespace bv
