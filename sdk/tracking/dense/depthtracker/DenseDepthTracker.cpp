/*
 * Estimates a camera pose for each frame by refining a predicted pose against a reference slot
 * that a background builder maintains. A frame passes input checks, gets a prior from the motion
 * model or the pose history, is aligned to the locked front slot, and is judged by the status
 * evaluator. An accepted pose feeds the motion model and, where enabled, the history, which shape
 * the next prior; frames with depth then go to the builder as material for new references. An
 * external pose, when pending, replaces the refinement for one depth frame and starts anchoring.
 * The front slot must be unlocked before work is posted to the builder.
 */
#include "tracking/dense/depthtracker/DenseDepthTracker.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/CriticalSection.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "tracking/dense/depthtracker/DepthlessFrame.h"
#include "tracking/history/PoseHistory.h"

namespace bv {

namespace {

// Pose-history modes: 0 none; 1 the history answers pose lookups.
constexpr int32_t kHistoryLookupMode = 1;
// Kinds of the samples this tracker adds to the pose history.
constexpr int32_t kHistorySampleWeak = 1;
constexpr int32_t kHistorySampleGood = 2;
// Pose-history lookups: rotation mode, translation count, and the visual samples below which
// the prior is the front pose turned by the history's rotation.
constexpr int32_t kHistoryRotationMode = 2;
constexpr int32_t kHistoryPoseCount = 5;
constexpr int32_t kHistoryMinVisualSamples = 6;

bool hasPixels(const DepthImage& image)
{
    return image.width > 0 && image.height > 0 && !image.pixels.empty();
}

} // namespace

// Working data of a single trackDepthFrame call. It refers to the caller's depth frame without
// owning it, so it must not outlive the call; time stays NaN until the depth or the colour timing
// supplies it.
struct DenseDepthTracker::FrameInput {
    FrameInput(DepthFrameData& depth, std::shared_ptr<CameraImage> image)
        : frame(depth), intensity(std::move(image))
    {
    }
    DepthFrameData& frame;
    std::shared_ptr<CameraImage> intensity;
    bool hasDepth = false;
    DepthImageMetadata metadata;
    double time = NAN;
};

// The builder receives pointers to the tracker's configuration and to the refinement member of
// this State. Both must stay at their addresses while the builder lives, so a State must not be
// moved or copied.
DenseDepthTracker::State::State(DenseDepthTracker& tracker)
{
    for (int32_t i = 0; i < kPooledRecords; ++i)
        pool.add(std::make_unique<DepthKeyframe>());
    refinement.config = &refinementConfig;
    DepthReferenceSources sources;
    sources.config = &tracker.m_config;
    sources.renderer = tracker.m_meshRenderer;
    sources.scene = tracker.m_scene;
    sources.sceneMesh = tracker.m_sceneMesh;
    sources.refinement = &refinement;
    builder = std::make_unique<DepthReferenceBuilder>(sources);
}

DenseDepthTracker::DenseDepthTracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer,
                                     const DenseDepthTrackerConfig& config,
                                     SceneMeshRenderer* scene)
    : Tracker(sceneMesh, renderer, scene), m_config(config), m_scene(scene)
{
    // The State must exist before resetState(), which dereferences it, and it reads m_config and
    // m_scene, which the initialiser list has already set.
    m_state = std::make_unique<State>(*this);
    resetBase();
    resetState();
}

DenseDepthTracker::~DenseDepthTracker()
{
    // The builder waits for its queue and releases what it made there.
    m_state.reset();
}

void DenseDepthTracker::reset()
{
    Tracker::reset();
    resetState();
}

void DenseDepthTracker::resetState()
{
    State& s = *m_state;
    // The scheduler is reset before the refinement data below, because the builder holds a pointer
    // to that same data.
    s.builder->scheduler().reset();
    s.refinementConfig = refinementConfigOf(m_config);
    resetRefinement();
    s.evaluator.reset();
    setStatus(kDepthTrackingLost, TrackerStatusDetails());
    s.lastDepthMetadata = DepthImageMetadata();
}

void DenseDepthTracker::resetRefinement()
{
    DepthRefinementState& r = m_state->refinement;
    r.exposureChanged = 0;
    r.referencePoseA = Pose3f();
    r.referencePoseB = Pose3f();
    r.frameTime = -1.0;
    r.orientationAvailable = 0;
    const float identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    std::copy(identity, identity + 4, r.imuOrientation);
    r.stateAvailable = 0;
    std::fill(r.stateGravity, r.stateGravity + 3, NAN);
    std::fill(r.predictedGravity, r.predictedGravity + 3, NAN);
    r.statePose = Pose3f::identity();
    r.modelPoor = 0;
    // Zero still counts as anchoring in priorPose(), which tests for >= 0, so while this value
    // stands the prior uses the full predicted motion and not just its rotation.
    r.anchorCountdown = 0;
    r.modelTooNear = 0;
    r.anchorReset = 0;
    r.frameWeight = NAN;
    r.closeStoredKeyframe.store(0);
    r.aligner.reset();
}

void DenseDepthTracker::setStatus(int32_t code, const TrackerStatusDetails& record)
{
    m_lastStatusCode = code;
    m_lastStatusDetails = record;
}

// trackLocked() calls this while it still holds the front slot, so the lock order is front slot
// first, m_outerLock second. Code that holds m_outerLock must not wait for the front slot, or the
// two can deadlock.
void DenseDepthTracker::setLastPose(const Pose3f& pose)
{
    CriticalSectionLock outer(*m_outerLock);
    m_lastPose = pose;
}

// The motion model takes every observation passed in; the history takes it only with a positive
// mode, a non-zero IMU mode and a history present. Callers pass 1 for a weak sample or 2 for a
// good one.
void DenseDepthTracker::feedObservation(const Pose3f& pose, double time,
                                        const DepthImageMetadata& metadata, int32_t historyMode)
{
    const ReferencedPose observation = makeReferencedPose(pose, 0, metadata);
    m_motionModel.updateWithTrackedState(observation, time);
    if (historyMode > 0 && m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->addSampleF(observation, time, historyMode);
}

DepthReferenceSettings DenseDepthTracker::referenceSettings() const
{
    DepthReferenceSettings settings;
    settings.trackingMode = m_optionModeB;
    settings.asynchronous = m_optionFlagD;
    settings.waitForReference = m_synchronousImuIntake.load();
    settings.minRefreshIntervalMs = m_config.minRefreshIntervalMs;
    return settings;
}

// Copies the refinement flags and counters as this frame left them, so call it after
// evaluateStatus(). The shared pointer keeps the live record in use for as long as the builder
// holds the input. The time argument matters only when live is null.
DepthReferenceInput<DepthKeyframe> DenseDepthTracker::trackedFrameInput(
    const std::shared_ptr<DepthKeyframe>& live, const Pose3f& pose, double time) const
{
    const State& s = *m_state;
    DepthReferenceInput<DepthKeyframe> input;
    input.pose = pose;
    input.live = live;
    input.modelPoor = s.refinement.modelPoor != 0;
    input.anchorCountdown = s.refinement.anchorCountdown;
    input.frameValid = s.frameValid;
    input.notConvergedCount = s.notConvergedCount;
    input.frameTime = live ? live->timestamp : time;
    input.modelDepthOnly = m_optionFlagA;
    input.renderWithScene = m_renderOptionFlag && m_scene != nullptr;
    return input;
}

// False means the frame gave no pose. True does not promise a freshly refined one: pose may be the
// prior after a rejected refinement, or be left untouched by the early return further down, so the
// status has to be read along with it.
bool DenseDepthTracker::trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> intensity,
                                        Pose3f& pose)
{
    // The exchange consumes the request in one atomic step, so a request made from another thread
    // causes one reset, carried out here between frames and not in the middle of one.
    if (m_resetRequested.exchange(false))
        reset();
    takeFrameAttitude();
    // Every refinement compares intensities: a frame without an image cannot be used.
    if (!intensity || intensity->width <= 0 || intensity->height <= 0)
        return false;
    State& s = *m_state;
    FrameInput frame(depth, std::move(intensity));
    // prepareMillimeters() has to run first, as hasPixels() looks at the image it prepares; the &&
    // keeps that order.
    frame.hasDepth = depth.prepareMillimeters() && hasPixels(depth.millimeterImage);
    if (!frame.hasDepth && !mayTrackWithoutDepth(m_lastStatusCode))
        return false;
    if (frame.hasDepth) {
        s.lastDepthMetadata = depth.metadata;
        frame.metadata = depth.metadata;
        frame.time = depth.metadata.computeExposureTiming().midExposure;
    } else {
        if (!metadataForDepthlessFrame(s.lastDepthMetadata, frame.metadata))
            return false;
        frame.time = computeColorFrameTiming(frame.intensity->metadata).midExposure;
    }
    if (m_historyOnly)
        return trackWithHistoryOnly(frame.time, pose);
    // A pending external pose must get past this return, otherwise it would never be taken up in
    // this mode.
    if (m_optionModeB == 1 && !m_optionFlagE && m_lastStatusDetails.flag0 &&
        !s.externalPosePending)
        return true;
    DepthReferenceBuilder::Scheduler& scheduler = s.builder->scheduler();
    // The wait comes before the lock, so that the slot locked below already reflects the work
    // queued for earlier frames.
    if (m_synchronousImuIntake.load())
        scheduler.waitIdle();
    // From here trackLocked() owns the lock: every return path in it and in takeExternalPose() has
    // to call unlockFront() once. A new early return needs the same call.
    DepthReferenceSlotOf& front = scheduler.lockFront();
    return trackLocked(frame, front, pose);
}

// Skips the images and the reference slot altogether. A pose found in the history is reported as
// degraded with flag6 set; otherwise the status is lost with flag0 and flag1 set, and pose keeps
// the caller's value.
bool DenseDepthTracker::trackWithHistoryOnly(double time, Pose3f& pose)
{
    Pose3f found;
    const bool ok = poseAtTime(found, time, nullptr);
    TrackerStatusDetails record;
    record.flag0 = !ok;
    record.flag1 = !ok;
    record.flag6 = ok;
    setStatus(ok ? kDepthTrackingDegraded : kDepthTrackingLost, record);
    if (ok) {
        pose = found;
        setLastPose(found);
    }
    return ok;
}

bool DenseDepthTracker::trackLocked(FrameInput& frame, DepthReferenceSlotOf& front, Pose3f& pose)
{
    State& s = *m_state;
    DepthReferenceBuilder::Scheduler& scheduler = s.builder->scheduler();
    const DepthImage& millimetres = frame.frame.millimeterImage;
    // Without a model view (no scene model yet, or none at all) the frame reference the frame is
    // aligned to says how much of the view carries depth.
    s.modelCoverage = front.modelKeyframe->hasDepthFrame() ? front.modelKeyframe->depthFrame.coverage
                                                           : front.frameKeyframe->depthCoverage;
    const bool motionReady = m_motionModel.hasValidState();
    // With neither depth nor a motion state there is nothing to start a reference from and nothing
    // to predict a prior with.
    if (!frame.hasDepth && !motionReady) {
        scheduler.unlockFront();
        return false;
    }

    if (frame.hasDepth && !motionReady && !s.externalPosePending) {
        // Start-up: the frame becomes the reference at the motion model's pose.
        s.refinement.frameWeight = m_config.frameWeightGood;
        feedObservation(m_motionModel.lastPose(nullptr), frame.time, frame.metadata,
                        kHistorySampleGood);
        pose = m_motionModel.lastPose(nullptr);
        // The slot is released before the builder replaces the reference, so this thread does not
        // hold it during the reset.
        scheduler.unlockFront();
        s.builder->resetFromFrame(millimetres, frame.intensity, pose);
        setStatus(kDepthTrackingTracked, TrackerStatusDetails());
        setLastPose(pose);
        return true;
    }

    const int32_t levelCount = int32_t(m_config.iterationsPerLevel.size());
    std::shared_ptr<DepthKeyframe> live = s.pool.acquire();
    const Pose3f extrinsics =
        frame.metadata.referencePose(int32_t(frame.intensity->metadata.cameraKind));
    const DepthImage noDepth;
    // A frame without depth passes an empty image, so the record carries intensity only and can
    // still be aligned.
    live->setFrame(m_config.keyframeOptions, frame.hasDepth ? millimetres : noDepth, frame.intensity,
                   levelCount, extrinsics);
    live->buildIntensityPyramid();
    if (front.modelKeyframe->hasDepthFrame() && frame.hasDepth) {
        live->depthFrame.build(depthFrameShiftImage(frame.frame), millimetres, millimetres,
                               levelCount);
        live->depthFrame.prepareLevels(m_config.depthSampleFraction, m_config.depthMinSamples,
                                       false);
    } else {
        // Pooled records are reused, so the size left by an earlier frame is cleared; otherwise
        // old depth could pass for this frame's.
        live->depthFrame.width = 0;
        live->depthFrame.height = 0;
    }

    if (s.externalPosePending)
        return takeExternalPose(frame, live, motionReady, pose);

    DepthRefinementState& refinement = s.refinement;
    const Pose3f prior = priorPose(front, frame.time, motionReady);
    // T takes live-camera coordinates to the front frame's inverse relation, and the result is
    // recovered below as framePose * T.inversed(). An unchanged T gives back the prior: without
    // rotation, a front pose at x = 1 and a prior at x = 3 give T = -2, and 1 + 2 = 3.
    const Pose3f initialT = prior.inversed() * front.framePose;
    refinement.referencePoseA = front.framePose;
    refinement.referencePoseB = front.modelPose;
    if (m_config.useOrientationPrior)
        refinement.orientationAvailable =
            m_motionModel.predictedOrientationAt(refinement.imuOrientation, frame.time) ? 1 : 0;
    if (m_config.useGravityDirectionPrior) {
        const std::unique_ptr<MotionModelState> state = m_motionModel.getState();
        refinement.stateAvailable = m_motionModel.hasValidState() ? 1 : 0;
        refinement.statePose = state->lastTrackedState.pose;
        std::copy(state->lastTrackedSample.gravity, state->lastTrackedSample.gravity + 3,
                  refinement.stateGravity);
        m_motionModel.gravityAt(refinement.predictedGravity, frame.time);
    }

    RefinementInputs inputs;
    inputs.frameReference = front.frameKeyframe.get();
    // A null pointer in the inputs marks data that the slot or the live frame does not have.
    inputs.modelKeyframe = front.modelKeyframe->hasIntensity() ? front.modelKeyframe.get() : nullptr;
    inputs.modelDepth =
        front.modelKeyframe->hasDepthFrame() ? &front.modelKeyframe->depthFrame : nullptr;
    inputs.live = live.get();
    inputs.liveDepth = live->hasDepthFrame() ? &live->depthFrame : nullptr;
    m_motionModel.rotationRateAt(inputs.angularVelocity, frame.time);
    refinement.frameTime = frame.time;

    Pose3f T = initialT;
    const RefinementIterationResult result = DepthRefinement::refine(refinement, inputs, initialT, T);
    Pose3f tracked;
    if (result.valid) {
        tracked = front.framePose * T.inversed();
        // Products and inverses in float drift away from a true rotation, and this pose feeds
        // later priors and references, so the error would build up without this step.
        orthonormalizeRotation3fInPlace(tracked.m);
        // The angle is measured from the prior, not from the last pose, so predicted turning does
        // not count as a jump: a prior turned by 20 degrees and a result turned by 21 about the
        // same axis differ by 1.
        const float angle = rotationChangeDegrees(tracked, prior);
        s.rotationJump =
            isRotationJump(angle, refinement.anchorCountdown, m_config.maxRotationJumpDeg);
        // Counts consecutive valid frames that did not converge: converged, not, not, converged
        // gives 0, 1, 2, 0. An invalid result leaves the count as it was.
        s.notConvergedCount = result.converged ? 0 : s.notConvergedCount + 1;
        s.frameConverged = result.converged != 0;
    }
    s.frameValid = result.valid != 0;
    // Must run after the outcome fields are set and before the test below, which reads the new
    // status code. A negative code rejects even a valid refinement; the motion model, the history
    // and m_lastPose then stay unfed and the caller gets the prior.
    evaluateStatus();
    if (s.frameValid && m_lastStatusCode >= 0) {
        pose = tracked;
        const bool weak = m_lastStatusDetails.flag1 || refinement.modelPoor;
        feedObservation(tracked, frame.time, frame.metadata,
                        weak ? kHistorySampleWeak : kHistorySampleGood);
        setLastPose(tracked);
    } else {
        pose = prior;
    }
    scheduler.unlockFront();
    // Only frames with depth can serve a new reference. Rejected ones are posted as well, with the
    // prior as their pose, and carry frameValid and notConvergedCount for the builder.
    if (frame.hasDepth)
        scheduler.postTrackedFrame(trackedFrameInput(live, pose, frame.time), referenceSettings());
    return true;
}

bool DenseDepthTracker::takeExternalPose(FrameInput& frame, const std::shared_ptr<DepthKeyframe>& live,
                                         bool motionReady, Pose3f& pose)
{
    State& s = *m_state;
    DepthReferenceBuilder::Scheduler& scheduler = s.builder->scheduler();
    // The pending pose is kept on this path, so the next frame with depth takes it up.
    if (!frame.hasDepth) {
        scheduler.unlockFront();
        return false;
    }
    PoseHistory* history = m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr;
    if (history) {
        history->resetDerivedData();
        history->addSampleF(makeReferencedPose(s.externalPose, 0, frame.metadata),
                            s.externalPoseTime, kHistorySampleWeak);
    }
    Pose3f output = s.externalPose;
    if (history && m_imuMode.load() == kHistoryLookupMode) {
        PoseQueryStatus status;
        const Pose3f sample =
            history->sampleAt(frame.time, kHistoryRotationMode, kHistoryLookupMode, 0, &status);
        if (!sample.hasNaN() && status.rotationQuality != 0)
            output = sample;
    } else {
        // Carries the external pose from its own time to the frame's by the motion the model saw
        // between them. Without rotation, an external x of 10 and model positions of 2.0 and 2.5
        // give 10 - 2.0 + 2.5 = 10.5. This has to be computed before the motion model is updated
        // below.
        output = s.externalPose * m_motionModel.poseAt(s.externalPoseTime, false).inversed() *
                 m_motionModel.poseAt(frame.time, false);
    }
    m_motionModel.updateWithTrackedState(makeReferencedPose(output, 0, frame.metadata), frame.time);

    DepthRefinementState& refinement = s.refinement;
    refinement.anchorCountdown = m_config.anchorFrames;
    refinement.modelPoor = 0;
    refinement.anchorReset = 1;
    refinement.frameWeight = m_config.frameWeightGoodAnchoring;
    // No refinement ran, so the outcome fields are filled in as for a converged frame;
    // evaluateStatus() would otherwise judge this frame by the previous one's values.
    s.frameValid = true;
    s.frameConverged = true;
    s.rotationJump = false;
    s.notConvergedCount = 0;
    TrackerStatusDetails record;
    if (!motionReady) {
        record.flag0 = true;
        record.flag1 = true;
        record.flag3 = true;
        record.flag6 = true;
    }
    // Set before evaluating because evaluateStatus() passes flag1 of the current record to the
    // evaluator; the evaluated status then replaces this one.
    setStatus(kDepthTrackingAnchoring, record);
    evaluateStatus();
    scheduler.unlockFront();
    scheduler.postTrackedFrame(trackedFrameInput(live, output, frame.time), referenceSettings());
    // Waits whatever the intake setting, so the reference work for the external pose is finished
    // before the next frame is aligned. The pending data are cleared only after that.
    scheduler.waitIdle();
    s.externalPosePending = false;
    s.externalPose = Pose3f();
    s.externalPoseTime = NAN;
    pose = output;
    setLastPose(output);
    return true;
}

// Picks the starting pose in steps: the last pose when prediction is off, the motion model's
// prediction when the history does not answer lookups, and otherwise a history pose. Each history
// lookup without a usable rotation falls back to the prediction.
Pose3f DenseDepthTracker::priorPose(const DepthReferenceSlotOf& front, double time,
                                    bool motionReady)
{
    const Pose3f current = m_motionModel.lastPose(nullptr);
    if (!m_motionPredictionEnabled)
        return current;
    const DepthRefinementState& refinement = m_state->refinement;
    // The model predicts the whole motion while anchoring or with a poor model term, the rotation
    // only otherwise.
    const bool fullPrediction = refinement.anchorCountdown >= 0 || refinement.modelPoor;
    const Pose3f predicted = m_motionModel.poseAt(time, !fullPrediction);
    PoseHistory* history = m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr;
    if (!history || m_imuMode.load() != kHistoryLookupMode)
        return predicted;
    const PoseHistoryStatistics statistics = history->statistics();
    if (statistics.poseRecords < kHistoryMinVisualSamples) {
        if (front.framePose.hasNaN())
            return predicted;
        float q[4];
        PoseQueryStatus status;
        history->rotationBetween(front.time, time, kHistoryRotationMode, q, &status);
        if (status.rotationQuality == 0)
            return predicted;
        Pose3f turn = Pose3f::fromRotationAndTranslation(
            rotationMatrixFromQuaternion3f(BVVector4<float>{q[0], q[1], q[2], q[3]}),
            {0.0f, 0.0f, 0.0f});
        Pose3f prior = front.framePose * turn;
        // The turn has no translation, so the prior still sits at the front pose's position. Once
        // the history has a record, the newest recorded position, in elements 9 to 11, replaces
        // it.
        if (statistics.poseRecords > 0)
            for (int i = 0; i < 3; ++i)
                prior.m[9 + i] = float(statistics.newestPose.pose.m[9 + i]);
        return prior;
    }
    // The sample kinds double as the lookup's mode argument here: 1 while the motion state is not
    // ready or m_sampleMode is 0, otherwise 2.
    const int32_t mode = (!motionReady || m_sampleMode == 0) ? kHistorySampleWeak : kHistorySampleGood;
    PoseQueryStatus status;
    const Pose3f sample = history->sampleAt(time, kHistoryRotationMode, mode, kHistoryPoseCount, &status);
    return sample.hasNaN() || status.rotationQuality == 0 ? predicted : sample;
}

// The outcome depends on the previous status too, since flag1 of the old record goes in before
// setStatus() overwrites it. Calling this twice for one frame would feed the first result back
// into the second.
void DenseDepthTracker::evaluateStatus()
{
    const State& s = *m_state;
    TrackedFrameOutcome outcome;
    outcome.frameValid = s.frameValid;
    outcome.frameConverged = s.frameConverged;
    outcome.rotationJump = s.rotationJump;
    outcome.modelCoverage = s.modelCoverage;
    outcome.modelPoor = s.refinement.modelPoor != 0;
    outcome.modelTooNear = s.refinement.modelTooNear != 0;
    outcome.anchorReset = s.refinement.anchorReset != 0;
    outcome.anchorCountdown = s.refinement.anchorCountdown;
    const DepthTrackingStatus status =
        m_state->evaluator.evaluate(outcome, m_optionModeB, m_optionFlagE, m_config.anchorFrames,
                                    m_lastStatusDetails.flag1);
    setStatus(status.code, status.record);
}

} // namespace bv
