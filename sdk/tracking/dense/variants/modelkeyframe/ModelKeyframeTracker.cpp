#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTracker.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/CriticalSection.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "tracking/history/PoseHistory.h"

#include <cstring>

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

struct ModelKeyframeTracker::FrameInput {
    FrameInput(DepthFrameData& depth, std::shared_ptr<CameraImage> image)
        : frame(depth), intensity(std::move(image))
    {
    }
    DepthFrameData& frame;
    std::shared_ptr<CameraImage> intensity;
    double time = NAN;
};

ModelKeyframeTracker::State::State(ModelKeyframeTracker& tracker)
{
    for (int32_t i = 0; i < kPooledFrames; ++i)
        pool.add(std::make_unique<ModelTrackingFrame>());
    refinement.config = &tracker.m_config;
    ModelReferenceSources sources;
    sources.config = &tracker.m_config;
    sources.renderer = tracker.m_meshRenderer;
    sources.sceneMesh = tracker.m_sceneMesh;
    builder = std::make_unique<ModelReferenceBuilder>(sources);
}

ModelKeyframeTracker::ModelKeyframeTracker(const BigMesh* sceneMesh,
                                           MeshRendererVboGLES2* renderer,
                                           const ModelKeyframeTrackerConfig& config)
    : Tracker(sceneMesh, renderer, nullptr), m_config(config)
{
    m_state = std::make_unique<State>(*this);
    resetBase();
    resetState();
}

ModelKeyframeTracker::~ModelKeyframeTracker()
{
    // The builder waits for its queue and releases what it made there.
    m_state.reset();
}

void ModelKeyframeTracker::reset()
{
    Tracker::reset();
    resetState();
}

void ModelKeyframeTracker::resetState()
{
    State& s = *m_state;
    s.builder->scheduler().reset();
    s.refinement.reset();
    s.evaluator.reset();
    setStatus(kDepthTrackingLost, TrackerStatusDetails());
}

void ModelKeyframeTracker::setStatus(int32_t code, const TrackerStatusDetails& record)
{
    m_lastStatusCode = code;
    m_lastStatusDetails = record;
}

void ModelKeyframeTracker::setLastPose(const Pose3f& pose)
{
    CriticalSectionLock outer(*m_outerLock);
    m_lastPose = pose;
}

void ModelKeyframeTracker::feedObservation(const Pose3f& pose, double time,
                                           const DepthImageMetadata& metadata, int32_t historyKind)
{
    const ReferencedPose observation = makeReferencedPose(pose, 0, metadata);
    m_motionModel.updateWithTrackedState(observation, time);
    if (m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->addSampleF(observation, time, historyKind);
}

void ModelKeyframeTracker::postTrackedFrame(const std::shared_ptr<ModelTrackingFrame>& live,
                                            const Pose3f& pose)
{
    const State& s = *m_state;
    DepthReferenceInput<ModelTrackingFrame> input;
    input.pose = pose;
    input.live = live;
    input.modelPoor = s.refinement.modelWeak != 0;
    input.anchorCountdown = s.refinement.anchorCountdown;
    input.frameValid = s.lastTracked;
    input.notConvergedCount = s.nonConvergedRun;
    input.frameTime = live->timestamp;
    input.modelDepthOnly = m_optionFlagA;
    DepthReferenceSettings settings;
    settings.trackingMode = m_optionModeB;
    settings.asynchronous = m_optionFlagD;
    settings.waitForReference = m_synchronousImuIntake.load();
    s.builder->scheduler().postTrackedFrame(std::move(input), settings);
}

bool ModelKeyframeTracker::trackDepthFrame(DepthFrameData& depth,
                                           std::shared_ptr<CameraImage> intensity, Pose3f& pose)
{
    if (m_resetRequested.exchange(false))
        reset();
    takeFrameAttitude();
    // Both terms need the frame's depth and intensity.
    if (!intensity || intensity->width <= 0 || intensity->height <= 0)
        return false;
    if (!depth.prepareMillimeters() || !hasPixels(depth.millimeterImage))
        return false;
    State& s = *m_state;
    if (!m_optionFlagE && m_optionModeB == 1 && m_lastStatusDetails.flag0 && !s.externalPosePending)
        return true;
    FrameInput frame(depth, std::move(intensity));
    frame.time = depth.metadata.computeExposureTiming().midExposure;
    ModelReferenceBuilder::Scheduler& scheduler = s.builder->scheduler();
    if (m_synchronousImuIntake.load())
        scheduler.waitIdle();
    ModelReferenceSlot& front = scheduler.lockFront();
    return trackLocked(frame, front, pose);
}

bool ModelKeyframeTracker::trackLocked(FrameInput& frame, ModelReferenceSlot& front, Pose3f& pose)
{
    State& s = *m_state;
    ModelReferenceBuilder::Scheduler& scheduler = s.builder->scheduler();
    const DepthImage& millimetres = frame.frame.millimeterImage;
    const DepthImageMetadata& metadata = frame.frame.metadata;
    const bool motionReady = m_motionModel.hasValidState();
    if (!motionReady && !s.externalPosePending) {
        // Start: the frame becomes the reference at the motion model's pose.
        s.refinement.f2fWeight = m_config.f2fWeightDepthGood;
        feedObservation(m_motionModel.lastPose(nullptr), frame.time, metadata, kHistorySampleGood);
        pose = m_motionModel.lastPose(nullptr);
        scheduler.unlockFront();
        s.builder->resetFromFrame(millimetres, frame.intensity, pose);
        setStatus(kDepthTrackingTracked, TrackerStatusDetails());
        setLastPose(pose);
        return true;
    }

    const int32_t levelCount = int32_t(m_config.iterationsPerLevel.size());
    std::shared_ptr<ModelTrackingFrame> live = s.pool.acquire();
    live->setFrame(m_config.keyframeOptions, millimetres, frame.intensity, levelCount, Pose3f());
    live->buildIntensityPyramid();
    if (front.modelKeyframe->hasIcpFrame()) {
        live->icp.setFromSensorDepth(DepthImage(), millimetres, millimetres.width,
                                     millimetres.height, levelCount, nullptr);
        live->icp.prepare(m_config.sampleFraction, m_config.minSamples, nullptr, false);
    } else {
        live->icp.width = 0;
        live->icp.height = 0;
    }

    if (s.externalPosePending) {
        takeExternalPose(frame, live, motionReady, pose);
        return true;
    }

    ModelRefinementState& refinement = s.refinement;
    const Pose3f prior = priorPose(front, frame.time);
    const Pose3f initial = prior.inversed() * front.framePose;
    refinement.framePose = front.framePose;
    refinement.modelPose = front.modelPose;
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
    refinement.frameTime = frame.time;

    // The model frame's points must be given in the frame reference's camera: a model frame
    // rendered for another reference (the reference replaced by an untracked frame) is not used.
    ModelTrackingFrame* model = front.modelKeyframe.get();
    if (!model->hasIcpFrame() ||
        std::memcmp(model->pointsPose.m, front.framePose.m, sizeof(front.framePose.m)) != 0)
        model = nullptr;
    Pose3f E = initial;
    const ModelStepResult result =
        ModelRefinement::refine(refinement, *front.frameKeyframe, model, *live, initial, E);
    const bool success = result.tracked != 0;
    Pose3f tracked;
    if (success) {
        tracked = front.framePose * E.inversed();
        orthonormalizeRotation3fInPlace(tracked.m);
        const float angle = rotationChangeDegrees(prior, tracked);
        s.largeRotation = isRotationJump(angle, refinement.anchorCountdown, m_config.maxRotationDeg);
        s.nonConvergedRun = result.converged ? 0 : s.nonConvergedRun + 1;
        s.lastConverged = result.converged != 0;
    }
    s.lastTracked = success;
    if (success) {
        pose = tracked;
        const bool weak = m_lastStatusDetails.flag1 || refinement.modelWeak;
        feedObservation(tracked, frame.time, metadata, weak ? kHistorySampleWeak : kHistorySampleGood);
        setLastPose(tracked);
    } else {
        pose = prior;
    }
    scheduler.unlockFront();
    postTrackedFrame(live, pose);
    evaluateStatus();
    return true;
}

void ModelKeyframeTracker::takeExternalPose(FrameInput& frame,
                                            const std::shared_ptr<ModelTrackingFrame>& live,
                                            bool motionReady, Pose3f& pose)
{
    State& s = *m_state;
    ModelReferenceBuilder::Scheduler& scheduler = s.builder->scheduler();
    const DepthImageMetadata& metadata = frame.frame.metadata;
    PoseHistory* history = m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr;
    if (history) {
        history->resetDerivedData();
        history->addSampleF(makeReferencedPose(s.externalPose, 0, metadata), s.externalPoseTime,
                            kHistorySampleWeak);
    }
    Pose3f output = s.externalPose;
    if (history && m_imuMode.load() == kHistoryLookupMode) {
        PoseQueryStatus status;
        const Pose3f sample = history->sampleAt(frame.time, kHistoryRotationMode,
                                                kHistoryLookupMode, 0, &status);
        if (!sample.hasNaN() && status.rotationQuality != 0)
            output = sample;
    } else {
        output = s.externalPose * m_motionModel.poseAt(s.externalPoseTime, false).inversed() *
                 m_motionModel.poseAt(frame.time, false);
    }
    m_motionModel.updateWithTrackedState(makeReferencedPose(output, 0, metadata), frame.time);

    ModelRefinementState& refinement = s.refinement;
    refinement.anchorCountdown = m_config.anchorWindow;
    refinement.modelWeak = 0;
    refinement.anchorReset = 1;
    refinement.f2fWeight = m_config.f2fWeightDepthGoodAnchored;
    s.lastTracked = true;
    s.lastConverged = true;
    s.largeRotation = false;
    s.nonConvergedRun = 0;
    TrackerStatusDetails record;
    if (!motionReady) {
        // Read by the evaluation as the previous record.
        record.flag0 = true;
        record.flag1 = true;
        record.flag3 = true;
        record.flag6 = true;
    }
    setStatus(kDepthTrackingAnchoring, record);
    evaluateStatus();
    scheduler.unlockFront();
    postTrackedFrame(live, output);
    scheduler.waitIdle();
    s.externalPosePending = false;
    s.externalPose = Pose3f();
    s.externalPoseTime = NAN;
    pose = output;
    setLastPose(output);
}

Pose3f ModelKeyframeTracker::priorPose(const ModelReferenceSlot& front, double time)
{
    const Pose3f current = m_motionModel.lastPose(nullptr);
    if (!m_motionPredictionEnabled)
        return current;
    const ModelRefinementState& refinement = m_state->refinement;
    // The whole motion is predicted while anchoring or with a weak model, the rotation otherwise.
    const bool extrapolate = refinement.anchorCountdown >= 0 || refinement.modelWeak;
    const Pose3f predicted = m_motionModel.poseAt(time, !extrapolate);
    PoseHistory* history = m_imuMode.load() != 0 ? m_poseHistory.get() : nullptr;
    if (!history || m_imuMode.load() != kHistoryLookupMode)
        return predicted;
    const PoseHistoryStatistics statistics = history->statistics();
    if (statistics.poseRecords < kHistoryMinVisualSamples) {
        if (front.framePose.hasNaN())
            return current;
        float q[4];
        PoseQueryStatus status;
        history->rotationBetween(front.time, time, kHistoryRotationMode, q, &status);
        if (status.rotationQuality == 0)
            return current;
        const Pose3f turn = Pose3f::fromRotationAndTranslation(
            rotationMatrixFromQuaternion3f(BVVector4<float>{q[0], q[1], q[2], q[3]}),
            {0.0f, 0.0f, 0.0f});
        Pose3f prior = front.framePose * turn;
        if (statistics.poseRecords > 0)
            for (int i = 0; i < 3; ++i)
                prior.m[9 + i] = float(statistics.newestPose.pose.m[9 + i]);
        return prior;
    }
    const int32_t option =
        (extrapolate || !m_velocityPredictionEnabled) ? kHistorySampleWeak : kHistorySampleGood;
    PoseQueryStatus status;
    const Pose3f sample =
        history->sampleAt(time, kHistoryRotationMode, option, kHistoryPoseCount, &status);
    return sample.hasNaN() || status.rotationQuality == 0 ? current : sample;
}

void ModelKeyframeTracker::evaluateStatus()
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
    const DepthTrackingStatus status =
        m_state->evaluator.evaluate(outcome, m_optionModeB, m_optionFlagE, m_config.anchorWindow,
                                    m_lastStatusDetails.flag1);
    setStatus(status.code, status.record);
}

void ModelKeyframeTracker::setOptionModeA(int32_t qualityMode)
{
    m_optionModeA = qualityMode;
    // The build jobs read the configuration: wait for them before changing it.
    m_state->builder->scheduler().waitIdle();
    applyModelQualityPreset(m_config, qualityMode, m_optionModeB);
}

void ModelKeyframeTracker::setOptionModeB(int32_t trackingMode)
{
    ModelReferenceBuilder::Scheduler& scheduler = m_state->builder->scheduler();
    scheduler.waitIdle();
    ModelReferenceSlot& front = scheduler.lockFront();
    front.modelKeyframe = std::make_shared<ModelTrackingFrame>();
    front.time = -1.0;
    scheduler.frontTimeChanged();
    scheduler.unlockFront();
    m_optionModeB = trackingMode;
    setOptionModeA(m_optionModeA);
}

void ModelKeyframeTracker::setOptionFlagD(bool asynchronous)
{
    m_state->builder->scheduler().waitIdle();
    m_optionFlagD = asynchronous;
}

void ModelKeyframeTracker::applyPoseSample(const ReferencedPose& sample, double time)
{
    Pose3f pose;
    if (!externalPoseFromSample(sample, pose))
        return;
    ModelReferenceBuilder::Scheduler& scheduler = m_state->builder->scheduler();
    scheduler.waitIdle();
    scheduler.clearFront();
    m_state->externalPosePending = true;
    m_state->externalPose = pose;
    m_state->externalPoseTime = time;
}

void ModelKeyframeTracker::setPoseAtTime(const Pose3f& pose, double time)
{
    Pose3f tracked;
    const bool known = poseAtTime(tracked, time, nullptr) && !tracked.hasNaN();
    ModelReferenceBuilder::Scheduler& scheduler = m_state->builder->scheduler();
    scheduler.waitIdle();
    ModelReferenceSlot& front = scheduler.lockFront();
    if (known && front.frameKeyframe->hasIntensity()) {
        const Pose3f correction = pose * tracked.inversed();
        front.framePose = correction * front.framePose;
        front.modelKeyframe = std::make_shared<ModelTrackingFrame>();
        front.time = time;
        scheduler.frontTimeChanged();
    } else {
        setInitialCameraPose(pose, 0);
    }
    scheduler.unlockFront();
    Tracker::setPoseAtTime(pose, time);
}

} // namespace bv
