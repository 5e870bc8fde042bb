/*
 * Turns incoming frames into tracked poses. trackDepthFrame() prepares the frame and takes one of
 * three paths: a first start, the adoption of a pose given from outside, or refinement against the
 * builder's front references. It locks the front slot, and the path taken releases it before
 * handing the frame to the builder. The option setters and the methods that move the pose from
 * outside wait for the builder to be idle before they change the configuration or the front.
 */
#include "tracking/dense/variants/intensity/LiveIntensityTracker.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/CriticalSection.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/tracker/RelocalizationKeyframes.h"

#include <algorithm>

namespace bv {

namespace {

// Pose-history modes: 0 none; 1 the history answers pose lookups.
constexpr int32_t kHistoryLookupMode = 1;
// Kinds of the samples this tracker adds to the pose history.
constexpr int32_t kHistorySampleExternal = 1;
constexpr int32_t kHistorySampleWeak = 1;
constexpr int32_t kHistorySampleGood = 2;
// Pose-history lookups: rotation mode, the window of a state query and the samples the
// statistics must hold beyond which the history answers the prior alone.
constexpr int32_t kHistoryRotationMode = 2;
constexpr int32_t kHistoryWindow = 5;
constexpr int32_t kHistoryMinSamples = 5;
// The visual logger's level and window of the live image.
constexpr int kLiveImageLogLevel = 2;
constexpr const char* kLiveImageWindow = "TrackerLiveIntensity";
// Sample kinds of applyPoseSample.
constexpr int32_t kSampleComposed = 0;
constexpr int32_t kSamplePose = 1;
constexpr int32_t kSampleRelative = 2;
constexpr int32_t kSamplePoseAlternative = 4;

void blank(DepthImage& image)
{
    for (int32_t y = 0; y < image.height; ++y)
        std::fill(image.row(y), image.row(y) + image.width, NAN);
}

void showLiveImage(const std::shared_ptr<CameraImage>& image)
{
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() < kLiveImageLogLevel || !image)
        return;
    VisualImage view;
    view.pixels = image->pixels.data();
    view.width = image->width;
    view.height = image->height;
    view.stride = image->stride;
    view.owner = image;
    logger.showGrayImage(view, kLiveImageWindow);
}

} // namespace

// One frame as the track step holds it: the private, blanked copy of the depth data.
struct LiveIntensityTracker::Frame {
    DepthFrameData depth;
    std::shared_ptr<CameraImage> intensity;
    bool hasDepthSize = false;
    double time = NAN;
};

// Hands out the address of m_config instead of a copy, so m_config must exist before State does,
// and edits to it reach the builder and the refinement.
LiveIntensityTracker::State::State(LiveIntensityTracker& tracker)
{
    for (int32_t i = 0; i < kPooledKeyframes; ++i)
        pool.add(std::make_unique<TrackingKeyframe>());
    refinement.reset(&tracker.m_config);
    ReferenceSources sources;
    sources.config = &tracker.m_config;
    sources.renderer = tracker.m_meshRenderer;
    sources.sceneMesh = tracker.m_sceneMesh;
    builder = std::make_unique<ReferenceBuilder>(sources);
}

LiveIntensityTracker::LiveIntensityTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer,
                                           const LiveIntensityTrackerConfig& config)
    : Tracker(sceneMesh, renderer, nullptr), m_config(config)
{
    m_state = std::make_unique<State>(*this);
    resetBase();
    resetState();
}

LiveIntensityTracker::~LiveIntensityTracker()
{
    // Jobs that are still running use members of this object, so they have to end before anything
    // is destroyed.
    m_state->builder->waitIdle();
    m_state.reset();
}

void LiveIntensityTracker::reset()
{
    Tracker::reset();
    resetState();
}

// A pending outside pose is not cleared here and still takes effect on a later frame.
void LiveIntensityTracker::resetState()
{
    State& s = *m_state;
    s.builder->reset();
    s.refinement.reset(&m_config);
    s.evaluator.reset();
    setStatus(kDepthTrackingLost, TrackerStatusDetails());
}

void LiveIntensityTracker::setStatus(int32_t code, const TrackerStatusDetails& record)
{
    m_lastStatusCode = code;
    m_lastStatusDetails = record;
}

void LiveIntensityTracker::setLastPose(const Pose3f& pose)
{
    CriticalSectionLock outer(*m_outerLock);
    m_lastPose = pose;
}

void LiveIntensityTracker::setRelocalizationKeyframes(const std::shared_ptr<RelocalizationKeyframeSet>& keyframes)
{
    if (keyframes)
        m_state->builder->seedKeyframes(*keyframes);
}

void LiveIntensityTracker::setOptionModeA(int32_t qualityMode)
{
    m_optionModeA = qualityMode;
    // The jobs read the configuration: wait for them before changing it.
    m_state->builder->waitIdle();
    applyLiveIntensityQualityPreset(m_config, qualityMode, m_optionModeB);
}

// The preset depends on both modes, so m_optionModeB is stored before setOptionModeA() applies the
// preset again with the unchanged quality mode. The model view is dropped, while the frame
// reference stays.
void LiveIntensityTracker::setOptionModeB(int32_t trackingMode)
{
    ReferenceBuilder& builder = *m_state->builder;
    builder.waitIdle();
    ReferenceSlot& front = builder.lockFront();
    front.modelKeyframe = std::make_shared<TrackingKeyframe>();
    front.time = -1.0;
    builder.frontTimeChanged();
    builder.unlockFront();
    m_optionModeB = trackingMode;
    setOptionModeA(m_optionModeA);
}

void LiveIntensityTracker::setOptionFlagD(bool asynchronous)
{
    m_state->builder->waitIdle();
    m_optionFlagD = asynchronous;
}

// Queues a start pose that trackDepthFrame() takes up later. For translations along x, a pose of
// 5, frameTransform2 of 1 and frameTransform1 of 3 make 5 − 1 + 3 = 7 for the relative kind and 8
// for the composed one. An unknown frameId leaves the identity as the start.
void LiveIntensityTracker::applyPoseSample(const ReferencedPose& sample, double time)
{
    Pose3f start = Pose3f::identity();
    switch (sample.frameId) {
    case kSampleComposed:
        start = sample.pose * sample.frameTransform1;
        break;
    case kSamplePose:
    case kSamplePoseAlternative:
        start = sample.pose;
        break;
    case kSampleRelative:
        start = sample.pose * sample.frameTransform2.inversed() * sample.frameTransform1;
        break;
    default:
        break;
    }
    // A pose that is not a pose would poison the motion model and every later frame.
    if (start.hasNaN())
        return;
    State& s = *m_state;
    s.builder->waitIdle();
    s.builder->clearFront();
    s.externalPosePending = true;
    s.externalPose = start;
    s.externalPoseTime = time;
}

// The correction takes the tracker's own pose at that time onto the given one, and the frame
// reference moves with it: for translations, own x = 1 and given x = 3 shift a reference at 0.5 to
// 2.5. The model view is replaced by an empty one because modelPose is not moved. Without a
// reference image, or with a NaN correction, the pose goes to setInitialCameraPose() instead.
void LiveIntensityTracker::setPoseAtTime(const Pose3f& pose, double time)
{
    Pose3f own;
    poseAtTime(own, time, nullptr);
    const Pose3f correction = pose * own.inversed();
    ReferenceBuilder& builder = *m_state->builder;
    builder.waitIdle();
    ReferenceSlot& front = builder.lockFront();
    if (front.frameKeyframe->hasIntensity() && !correction.hasNaN()) {
        front.framePose = correction * front.framePose;
        front.modelKeyframe = std::make_shared<TrackingKeyframe>();
        front.time = time;
        builder.frontTimeChanged();
    } else {
        setInitialCameraPose(pose, 0);
    }
    builder.unlockFront();
    Tracker::setPoseAtTime(pose, time);
}

void LiveIntensityTracker::feedObservation(const Pose3f& pose, double time, const DepthImageMetadata& metadata,
                                           int32_t historyKind)
{
    const ReferencedPose observation = makeReferencedPose(pose, kObservationSourceId, metadata);
    m_motionModel.updateWithTrackedState(observation, time);
    if (m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->addSampleF(observation, time, historyKind);
}

// Copies the refinement's values into the job, so later frames can change the state while the job
// runs. lastTracked and the countdown must be settled for this frame before the call.
void LiveIntensityTracker::post(const std::shared_ptr<TrackingKeyframe>& live, const Pose3f& pose)
{
    const State& s = *m_state;
    PostedFrame posted;
    posted.pose = pose;
    posted.keyframe = live;
    posted.anchorCountdown = s.refinement.anchorCountdown;
    posted.tracked = s.lastTracked;
    posted.liveDepthUsable = s.refinement.liveDepthUsable != 0;
    posted.trackingMode = m_optionModeB;
    s.builder->postTrackedFrame(std::move(posted), m_optionFlagD, m_synchronousImuIntake.load());
}

// Gives the evaluator this frame's outcome together with flag1 of the previous status. setStatus()
// then overwrites that record, so code that needs the old flags must run earlier.
void LiveIntensityTracker::evaluateStatus()
{
    const State& s = *m_state;
    TrackedFrameOutcome outcome;
    outcome.frameValid = s.lastTracked;
    outcome.frameConverged = s.lastConverged;
    outcome.rotationJump = s.largeRotation;
    outcome.modelCoverage = NAN;
    outcome.modelPoor = s.refinement.modelWeak != 0;
    outcome.modelTooNear = s.refinement.modelTooClose != 0;
    outcome.anchorReset = s.refinement.anchorReset != 0;
    outcome.anchorCountdown = s.refinement.anchorCountdown;
    const DepthTrackingStatus status = m_state->evaluator.evaluate(
        outcome, m_optionModeB, m_optionFlagE, m_config.anchorWindow, m_lastStatusDetails.flag1);
    setStatus(status.code, status.record);
}

// Returns false for a frame without an image and true otherwise, even when the refinement fails;
// pose then holds the prediction and the status tells the outcome.
bool LiveIntensityTracker::trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> intensity,
                                           Pose3f& pose)
{
    if (m_resetRequested.exchange(false))
        reset();
    takeFrameAttitude();
    // Every term compares intensities: a frame without an image cannot be used.
    if (!intensity || intensity->width <= 0 || intensity->height <= 0)
        return false;
    State& s = *m_state;
    Frame frame;
    frame.intensity = std::move(intensity);
    frame.depth.copyFrom(depth);
    // The measured depth takes no part: both float images are blanked before anything reads them.
    frame.depth.prepareMillimeters();
    frame.depth.prepareShiftImage();
    blank(frame.depth.millimeterImage);
    blank(frame.depth.shiftImage);
    const DepthImage& millimetres = frame.depth.millimeterImage;
    frame.hasDepthSize = millimetres.width > 0 && millimetres.height > 0;
    // Even when blanked, the depth image counts by its size: it makes the depth exposure's
    // midpoint the frame time and turns the depth term off. Without a size the colour frame
    // supplies the time, and liveDepthUsable keeps its value.
    if (frame.hasDepthSize) {
        frame.time = frame.depth.metadata.computeExposureTiming().midExposure;
        s.refinement.liveDepthUsable = 0;
    } else {
        frame.depth.metadata.timestamp = frame.intensity->metadata.timestamp;
        frame.time = computeColorFrameTiming(frame.intensity->metadata).midExposure;
    }

    // Returns before the front is locked and leaves pose as the caller passed it; a pending
    // outside pose gets past this test.
    if (!m_optionFlagE && m_optionModeB == 1 && m_lastStatusDetails.flag0 && !s.externalPosePending)
        return true;
    const int32_t levelCount = int32_t(m_config.iterationsPerLevel.size());
    if (m_synchronousImuIntake.load())
        s.builder->waitIdle();
    // Held from here on: startFrom(), takeExternalPose() and trackAgainst() each release it, so a
    // new path or early return below must do so too.
    ReferenceSlot& front = s.builder->lockFront();
    showLiveImage(frame.intensity);
    const bool motionReady = m_motionModel.hasValidState();
    if (!motionReady && !s.externalPosePending) {
        startFrom(frame, pose);
        return true;
    }

    std::shared_ptr<TrackingKeyframe> live = s.pool.acquire();
    live->setFrame(m_config.keyframeOptions, millimetres, frame.intensity, levelCount, Pose3f());
    live->timestamp = frame.time;
    live->buildIntensityPyramid();
    // Emptied after setFrame() has run: a level count of 0 makes depthTerm() skip its sum, so the
    // blanked depth contributes nothing.
    live->depthFrame.width = 0;
    live->depthFrame.height = 0;
    live->depthFrame.levelCount = 0;
    live->matchCost = NAN;
    if (s.externalPosePending)
        takeExternalPose(frame, live, motionReady, pose);
    else
        trackAgainst(frame, front, live, pose);
    return true;
}

// The motion model's last pose is fed back as an observation at the frame's time and read again,
// so the output is the model's own answer. The finite f2fWeight lets the next weight update blend
// with the preset value instead of taking its first choice whole, unless a weak match clears it
// first.
void LiveIntensityTracker::startFrom(Frame& frame, Pose3f& pose)
{
    State& s = *m_state;
    s.refinement.f2fWeight = m_config.f2fWeightModelGood;
    const Pose3f start = m_motionModel.lastPose(nullptr);
    feedObservation(start, frame.time, frame.depth.metadata, kHistorySampleGood);
    pose = m_motionModel.lastPose(nullptr);
    s.builder->unlockFront();
    s.builder->resetFromFrame(frame.depth.millimeterImage, frame.intensity, frame.time, pose);
    setStatus(kDepthTrackingTracked, TrackerStatusDetails());
    setLastPose(pose);
}

// Carries the outside pose from its own time to the frame's time and opens a full anchoring window
// there. If the source asked, history or motion model, has no usable answer, the pose is taken
// unchanged.
void LiveIntensityTracker::takeExternalPose(Frame& frame, const std::shared_ptr<TrackingKeyframe>& live,
                                            bool motionReady, Pose3f& pose)
{
    State& s = *m_state;
    PoseHistory* history = m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr;
    if (history) {
        history->resetDerivedData();
        history->addSampleF(makeReferencedPose(s.externalPose, kObservationSourceId, frame.depth.metadata),
                            s.externalPoseTime, kHistorySampleExternal);
    }
    Pose3f output = s.externalPose;
    if (history && m_imuMode.load() == kHistoryLookupMode) {
        PoseQueryStatus status;
        const Pose3f found = history->sampleAt(frame.time, kHistoryRotationMode, kHistoryLookupMode, 0, &status);
        if (!found.hasNaN() && status.rotationQuality != 0)
            output = found;
    } else {
        // Both lookups run before updateWithTrackedState() changes the model. The motion between
        // them is applied to the outside pose: for translations, a model going from x = 1.0 to 1.2
        // carries x = 5 to 5.2.
        const Pose3f atExternal = m_motionModel.poseAt(s.externalPoseTime, false);
        const Pose3f atFrame = m_motionModel.poseAt(frame.time, false);
        const Pose3f carried = s.externalPose * (atExternal.inversed() * atFrame);
        if (!carried.hasNaN())
            output = carried;
    }
    // Does not go through feedObservation(): a history in use already holds the outside pose at
    // its own time, and the carried pose is not added as a second sample.
    m_motionModel.updateWithTrackedState(makeReferencedPose(output, kObservationSourceId, frame.depth.metadata),
                                         frame.time);

    IntensityRefinementState& refinement = s.refinement;
    refinement.anchorCountdown = m_config.anchorWindow;
    refinement.modelWeak = 0;
    refinement.anchorReset = 1;
    refinement.f2fWeight = m_config.f2fWeightModelGoodAnchored;
    s.lastTracked = true;
    s.lastConverged = true;
    s.largeRotation = false;
    // Has to precede evaluateStatus(), which reads flag1 from this record and then replaces the
    // record.
    if (!motionReady) {
        m_lastStatusDetails.flag0 = true;
        m_lastStatusDetails.flag1 = true;
        m_lastStatusDetails.flag3 = true;
        m_lastStatusDetails.flag6 = true;
    }
    evaluateStatus();
    s.builder->unlockFront();
    post(live, output);
    s.builder->waitIdle();
    s.externalPosePending = false;
    s.externalPose = Pose3f();
    s.externalPoseTime = NAN;
    pose = output;
    setLastPose(output);
}

// With prediction off, or when the history gives no orientation, the result is the last pose.
// Outside the history lookup mode the motion model answers for the given time. In that mode, six
// or more pose records let the history supply the whole pose; with five or fewer it supplies just
// the turn since front.time, applied to the reference pose.
Pose3f LiveIntensityTracker::predictedPose(const ReferenceSlot& front, double time)
{
    const Pose3f latest = m_motionModel.lastPose(nullptr);
    if (!m_motionPredictionEnabled)
        return latest;
    const IntensityRefinementState& refinement = m_state->refinement;
    const bool extrapolate = refinement.anchorCountdown >= 0 || refinement.modelWeak;
    PoseHistory* history = m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr;
    if (!history || m_imuMode.load() != kHistoryLookupMode)
        return m_motionModel.poseAt(time, !extrapolate);
    const PoseHistoryStatistics statistics = history->statistics();
    if (statistics.poseRecords > kHistoryMinSamples) {
        const int32_t option = (extrapolate || !m_velocityPredictionEnabled) ? 1 : 2;
        PoseQueryStatus status;
        const Pose3f found = history->sampleAt(time, kHistoryRotationMode, option, kHistoryWindow, &status);
        return found.hasNaN() || status.rotationQuality == 0 ? latest : found;
    }
    float q[4];
    PoseQueryStatus status;
    history->rotationBetween(front.time, time, kHistoryRotationMode, q, &status);
    if (status.rotationQuality == 0 || front.framePose.hasNaN())
        return latest;
    const Pose3f turn = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3f(BVVector4<float>{q[0], q[1], q[2], q[3]}), {0.0f, 0.0f, 0.0f});
    Pose3f prior = front.framePose * turn;
    // turn has no translation, so prior still stands at the reference's position; the newest
    // record, if there is one, replaces it. Elements 9 to 11 of m hold the translation.
    if (statistics.poseRecords > 0)
        for (int32_t i = 0; i < 3; ++i)
            prior.m[9 + i] = float(statistics.newestPose.pose.m[9 + i]);
    return prior;
}

void LiveIntensityTracker::trackAgainst(Frame& frame, ReferenceSlot& front,
                                        const std::shared_ptr<TrackingKeyframe>& live, Pose3f& pose)
{
    State& s = *m_state;
    IntensityRefinementState& refinement = s.refinement;
    const Pose3f P = predictedPose(front, frame.time);
    // T0 takes points from the frame reference's camera through the world into the predicted live
    // camera. The inverse is undone after the refinement: if T stays at T0, framePose · T⁻¹ gives
    // P again.
    const Pose3f T0 = P.inversed() * front.framePose;
    refinement.framePose = front.framePose;
    refinement.modelPose = front.modelPose;
    if (m_config.useOrientationPrior)
        refinement.orientationAvailable =
            m_motionModel.predictedOrientationAt(refinement.imuOrientation, frame.time) ? 1 : 0;
    if (m_config.useGravityDirectionPrior) {
        const std::unique_ptr<MotionModelState> state = m_motionModel.getState();
        refinement.stateAvailable = m_motionModel.hasValidState() ? 1 : 0;
        refinement.statePose = state->lastTrackedState.pose;
        std::copy(state->lastTrackedSample.gravity, state->lastTrackedSample.gravity + 3, refinement.stateGravity);
        m_motionModel.gravityAt(refinement.predictedGravity, frame.time);
    }
    refinement.frameTime = frame.time;

    const IntensityRefinementResult result =
        IntensityRefinement::refine(refinement, *front.frameKeyframe, *front.modelKeyframe, *live, T0);
    Pose3f tracked = P;
    if (result.success) {
        tracked = front.framePose * result.T.inversed();
        orthonormalizeRotation3fInPlace(tracked.m);
        const float angle = rotationChangeDegrees(P, tracked);
        // A jump is passed on through the status, and the pose is still used. After a failed
        // refinement largeRotation and lastConverged keep their earlier values.
        s.largeRotation = isRotationJump(angle, refinement.anchorCountdown, m_config.maxRotationDeg);
        s.lastConverged = result.converged != 0;
    }
    s.lastTracked = result.success != 0;
    if (result.success) {
        pose = tracked;
        // flag1 is still that of the previous status here, since evaluateStatus() runs at the end.
        const bool weak = m_lastStatusDetails.flag1 || refinement.modelWeak;
        feedObservation(tracked, frame.time, frame.depth.metadata, weak ? kHistorySampleWeak : kHistorySampleGood);
        setLastPose(tracked);
    } else {
        // The prediction goes to the caller and the builder but not to the motion model, the
        // history or m_lastPose, so a failed frame does not confirm its own guess.
        pose = P;
    }
    s.builder->unlockFront();
    post(live, pose);
    evaluateStatus();
}

} // namespace bv
