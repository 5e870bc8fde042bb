// The live back end's per-frame path: the engine core's RGB-D frame is prepared (wide colour
// halved, depth corrected for the rolling shutter or reprojected to scaled focal lengths), a
// lost tracker is relocalised through the loop closer, the tracker set tracks the frame, and the
// outcome goes on to the tracker-result paths, learned depth, keyframe selection and the loop
// closer's relocaliser training. In the lost state (enterLostState) no frame is reported until
// the loop closer's relocalisation has placed the trackers again (or, after a stop in the stream,
// the tracker has taken the camera up again) and the tracker holds the frame.
#include "engine/live/LiveEngineBackend.h"

#include "engine/trackers/PoseRotations.h"

#include "base/Log.h"

#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameDisplay.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include <cmath>

namespace bv {

namespace {

// Colour frames this wide or wider are halved for the trackers, pixels.
constexpr int32_t kReducedColorWidthLimit = 1280;
// A depth focal scale this close to 1 leaves the depth as it is.
constexpr float kFocalScaleTolerance = 1e-5f;
// A frame this long after the last depth frame is a jump in time, seconds.
constexpr double kTimestampJumpSeconds = 0.5;
// Frames the path must have seen before a jump clears the tracker's status.
constexpr int32_t kTimestampJumpMinFrames = 10;
// A tracker status from which a frame is rated good.
constexpr int32_t kHeldFrameStatus = 4;
// Learned depth runs with the sparse tracker only while its alignment limit is within this of
// kLearnedDepthAlignmentLimit (the limit is switched between 100 and 0.05 at run time).
constexpr double kLearnedDepthAlignmentLimit = 100.0;
constexpr double kLearnedDepthAlignmentTolerance = 3.0;
// Verbosities from which the prepared depth frames are shown.
constexpr int kCorrectedDepthVerbosity = 1;
constexpr int kTrackingDepthVerbosity = 3;
// Camera kinds of the extrinsics that useCalibrationExtrinsics stores.
constexpr int kColorCameraKind = 0;
constexpr int kDeviceCameraKind = 2;

int32_t colorWidth(const ColorFrameData& colour)
{
    if (colour.planes && colour.planes->luma.width > 0)
        return colour.planes->luma.width;
    return colour.metadata.intrinsics.width;
}

double midExposure(const ColorFrameData* colour)
{
    return colour ? computeColorFrameTiming(colour->metadata).midExposure : NAN;
}

// The undistorted copy of a frame with distortion; the frame itself otherwise.
std::shared_ptr<ColorFrameData> undistorted(const std::shared_ptr<ColorFrameData>& colour)
{
    return colour && colour->hasDistortion() ? colour->undistortedPayload(false) : colour;
}

KV::Intrinsics scaledFocalLengths(KV::Intrinsics intrinsics, float scale)
{
    intrinsics.fx *= scale;
    intrinsics.fy *= scale;
    return intrinsics;
}

Pose3f extrinsicsPose(const DepthFrameData& depth, int cameraKind)
{
    float values[7];
    depth.metadata.references[cameraKind].copyExtrinsicsTo(values);
    return Pose3f::fromExtrinsicsOrNaN(values);
}

// Counts the frame and remembers the received depth frame's time, however the path returns.
class FrameExit
{
public:
    FrameExit(LiveBackendState& state, const std::shared_ptr<DepthFrameData>& depth)
        : m_state(state), m_depthTime(depth ? depth->metadata.computeExposureTiming().midExposure : NAN),
          m_hasDepth(depth != nullptr)
    {
    }
    ~FrameExit()
    {
        ++m_state.frames;
        if (m_hasDepth)
            m_state.lastDepthTime = m_depthTime;
    }
    FrameExit(const FrameExit&) = delete;
    FrameExit& operator=(const FrameExit&) = delete;

private:
    LiveBackendState& m_state;
    double m_depthTime;
    bool m_hasDepth;
};

} // namespace

bool LiveEngineBackend::trackerLost(Tracker& tracker)
{
    const TrackerStatusDetails details = tracker.lastStatusDetails();
    return details.flag0 || (!details.flag1 && uint32_t(tracker.lastStatus()) <= 1u);
}

bool LiveEngineBackend::trackerHoldsFrame(Tracker& tracker)
{
    return !trackerLost(tracker) && tracker.lastStatus() >= kHeldFrameStatus;
}

void LiveEngineBackend::setInitialPose(const Pose3f& pose)
{
    if (state->trackers && state->trackers->set)
        state->trackers->set->setInitialPose(pose);
}

void LiveEngineBackend::handleTimestampJump(double time)
{
    LiveBackendState& s = *state;
    Tracker* tracker = activeTracker();
    if (!tracker || trackerLost(*tracker) || std::isnan(s.lastDepthTime))
        return;
    if (!(std::fabs(time - s.lastDepthTime) > kTimestampJumpSeconds) || !s.loopCloser->relocalizerReady() ||
        s.frames <= kTimestampJumpMinFrames)
        return;
    tracker->clearStatus();
    // The camera moved unseen: no frame is reported until the relocaliser has placed the camera
    // or the tracker, going on from its last pose, holds it again.
    m_lost = true;
    m_trackerMayResume = true;
    BV_LOG_INFO("The stream stopped for %.2f s: frames are reported tracked again once the tracker holds the camera "
                "on the support of a good frame, or the relocaliser places it in the map",
                std::fabs(time - s.lastDepthTime));
}

void LiveEngineBackend::markTrackersLost()
{
    if (!state->trackers || !state->trackers->set)
        return;
    for (const auto& entry : state->trackers->set->entries())
        if (entry->tracker)
            entry->tracker->markLost();
}

void LiveEngineBackend::enterLostState()
{
    m_lost = true;
    m_trackerMayResume = false;
    markTrackersLost();
}

bool LiveEngineBackend::applyLoopCloserPose(const std::shared_ptr<DepthFrameData>& depth,
                                            const std::shared_ptr<ColorFrameData>& colour)
{
    LiveBackendState& s = *state;
    LoopCloser& closer = *s.loopCloser;
    const Relocalization found = closer.takeRelocalization();
    const bool fresh = found.key != Relocalization::kNoKey && !found.cameraPose.hasNaN() &&
                       found.timestamp > s.lastFrameTime;
    if (fresh && s.trackers && s.trackers->set) {
        TrackedPose sample;
        sample.pose = found.cameraPose;
        sample.frameId = found.sensorCode;
        sample.frameTransform1 = found.extrinsicPoses[0];
        sample.frameTransform2 = found.extrinsicPoses[1];
        for (const auto& entry : s.trackers->set->entries())
            entry->tracker->applyPoseSample(sample, found.timestamp);
    }
    const bool applied = fresh && s.trackers && s.trackers->set;
    Tracker* tracker = activeTracker();
    if (!depth || !colour || !tracker)
        return applied;
    float gravity[3] = {NAN, NAN, NAN};
    gravityAtTime(tracker, midExposure(colour.get()), gravity);
    const int kind = colour->metadata.cameraKind;
    bool registered = false;
    if (kind < DepthImageMetadata::kReferenceCount) {
        float values[7];
        depth->metadata.references[kind].copyExtrinsicsTo(values);
        registered = isSameFrameExtrinsics(values);
    }
    closer.relocalize(*depth, registered ? depth.get() : nullptr, colour, gravity);
    return applied;
}

bool LiveEngineBackend::processRgbdFrame(const std::shared_ptr<DepthFrameData>& received,
                                         const std::shared_ptr<ColorFrameData>& colour, TrackedPose& pose)
{
    LiveBackendState& s = *state;
    const LiveBackendOptions& o = s.options;
    FrameExit exit(s, received);
    pose = TrackedPose();
    Tracker* tracker = activeTracker();
    if (!tracker || !s.trackers || !s.trackers->set)
        return false;
    TrackedPose previous;
    tracker->lastFrameState(previous, nullptr);

    std::shared_ptr<ColorFrameData> reduced = colour;
    if (reduced && !reduced->rectification) {
        while (colorWidth(*reduced) >= kReducedColorWidthLimit) {
            std::shared_ptr<ColorFrameData> half = reduced->halfSizePayload();
            if (!half || colorWidth(*half) >= colorWidth(*reduced))
                break;
            reduced = half;
        }
    }

    std::shared_ptr<DepthFrameData> depth = received;
    if (o.rollingShutterCorrection && depth && depth->hasMidExposureTimestamp()) {
        auto corrected = std::make_shared<DepthFrameData>();
        if (tracker->correctRollingShutter(*depth, *corrected, 0.0f)) {
            depth = corrected;
            showMillimeterDepth(depth, "RS Corrected", kCorrectedDepthVerbosity);
        }
    }

    const double frameTime = depth ? depth->metadata.computeExposureTiming().midExposure : midExposure(colour.get());
    handleTimestampJump(frameTime);
    if (m_lost && !(s.loopCloser && s.loopCloser->relocalizerReady()))
        m_lost = false; // nothing to relocalise against: the trackers go on from their last pose

    // In the lost state every frame goes to the relocalisation, as a lost tracker's does. A
    // relocalised pose that reaches the trackers is reported only if the tracker holds the frame
    // it is tracked from (below), whether or not the state was entered.
    if (hasDepthPixels(depth.get()) && (m_lost || trackerLost(*tracker)) &&
        applyLoopCloserPose(depth, undistorted(reduced))) {
        m_lost = true;
        m_trackerMayResume = true;
    }

    if (o.colorPoolMode != 0)
        offerColorFrame(colour);

    if (!o.useCalibrationExtrinsics) {
        const float scale = o.depthFocalScale;
        if (depth && !std::isnan(scale) && !(std::fabs(scale - 1.0f) <= kFocalScaleTolerance)) {
            DepthFrameData source;
            source.copyFrom(*depth);
            source.prepareMillimeters();
            auto reprojected = std::make_shared<DepthFrameData>();
            source.resampleToIntrinsics(*reprojected, scaledFocalLengths(source.metadata.recordedIntrinsics, scale));
            // The reprojected frame is seen through the scaled camera, whichever record a
            // tracker reads.
            reprojected->metadata.intrinsics = scaledFocalLengths(source.metadata.intrinsics, scale);
            reprojected->millimeterImage.metadata.intrinsics = reprojected->metadata.intrinsics;
            depth = reprojected;
        }
        showMillimeterDepth(depth, "DepthFrameForTracking", kTrackingDepthVerbosity);
    } else if (!s.extrinsicsValid && depth) {
        s.storedDepthFromColor = extrinsicsPose(*depth, kColorCameraKind).inversed();
        s.storedDepthFromDevice = extrinsicsPose(*depth, kDeviceCameraKind).inversed();
        s.extrinsicsValid = true;
    }

    TrackerSet& set = *s.trackers->set;
    const std::shared_ptr<ColorFrameData> trackingColour = o.trackOnDownsampledColor ? reduced : colour;
    const bool tracked = set.track(depth, trackingColour, pose);
    tracker = activeTracker();
    if (m_lost) {
        // Until the relocaliser has placed the trackers (or, after a stop, the tracker has taken
        // the camera up itself) and the tracker holds the frame, their pose is not reported, kept
        // or mapped: it went on from where the camera was when it was lost.
        if (!(tracked && m_trackerMayResume && tracker && trackerHoldsFrame(*tracker))) {
            pose = TrackedPose();
            return false;
        }
        m_lost = false;
        m_trackerMayResume = false;
    }
    if (!tracker || trackerLost(*tracker))
        return tracked;

    s.lastFrameTime = midExposure(trackingColour.get());
    TrackedFrameResult result;
    result.status = tracker->lastStatus();
    result.pose = pose;
    result.depthFrame = depth;
    result.colorFrame = undistorted(trackingColour);
    gravityAtTime(tracker, frameTime, result.gravity);

    if (depth && !o.noResultProcessing && !s.learnedDepthSource) {
        TrackerResultSet batch = set.takeResults();
        if (!batch.results().empty()) {
            if (batch.hasPosedFrame())
                processSparseKeyframe(batch, std::shared_ptr<void>(set.takeKeyframeSnapshot()));
            else
                processResultList(batch);
        }
    }

    if (s.learnedDepthSource && !o.noResultProcessing) {
        const SparseTracker* sparse = sparseTrackerOf(tracker);
        const bool allowed = !sparse || std::fabs(sparse->config().option936 - kLearnedDepthAlignmentLimit) <
                                            kLearnedDepthAlignmentTolerance;
        if (allowed)
            runLearnedDepth(trackingColour, pose);
    }

    if (!o.noResultProcessing || o.exportMode || o.poolOnlyMode) {
        double rotation = NAN;
        if (!previous.pose.hasNaN() && !pose.pose.hasNaN()) {
            const Eigen::Quaterniond before(poserotations::orthonormalRotation(previous.pose));
            const Eigen::Quaterniond after(poserotations::orthonormalRotation(pose.pose));
            rotation = poserotations::signedAngleDeg(after.inverse() * before);
        }
        selectKeyframes(result, undistorted(colour), float(rotation));
        feedLoopCloser(result);
    }
    return tracked;
}

} // namespace bv
