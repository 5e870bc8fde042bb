#include "tracking/dense/variants/rgbd/RgbdDenseTracker.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/CriticalSection.h"
#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

using K = RgbdTrackerConstants;

Pose3f orthonormalized(Pose3f pose)
{
    orthonormalizeRotation3fInPlace(pose.m);
    return pose;
}

void showRawFrame(const DepthImage& depth, const CameraImage& intensity)
{
    VisualLogger& logger = VisualLogger::instance();
    VisualImage view;
    view.pixels = depth.pixels.data();
    view.width = depth.width;
    view.height = depth.height;
    view.stride = depth.stride;
    logger.showDepthImage(view, "Raw depth", 0.001f);
    VisualImage grey;
    grey.pixels = intensity.pixels.data();
    grey.width = intensity.width;
    grey.height = intensity.height;
    grey.stride = intensity.stride;
    logger.showGrayImage(grey, "Raw intensity");
}

} // namespace

RgbdDenseTracker::RgbdDenseTracker(const RgbdTrackerConfig& config, const BigMesh* sceneMesh,
                                   MeshRendererVboGLES2* meshRenderer, void* auxRenderer)
    : Tracker(sceneMesh, meshRenderer, auxRenderer),
      m_config(config),
      m_aligner(&m_config),
      m_framePool(false),
      m_worker(std::make_unique<ReferenceWorker>())
{
    if (m_config.iterationsPerLevel.empty())
        m_config.iterationsPerLevel = {1};
    for (int32_t i = 0; i < K::kFramePoolSize; ++i)
        m_framePool.add(std::make_unique<RgbdTrackingFrame>());
    m_worker->setModes(m_optionFlagD, m_synchronousImuIntake.load());
    m_worker->reset();
    resetState();
}

RgbdDenseTracker::~RgbdDenseTracker() { m_worker.reset(); }

void RgbdDenseTracker::resetState()
{
    m_aligner.resetState();
    {
        std::lock_guard<std::mutex> lock(m_offsetMutex);
        m_worldOffset = Pose3f::identity();
    }
    m_succeeded = m_converged = m_noVisualData = m_near = m_tooCloseStatus = false;
    m_nonConvergedRun = 0;
    m_lost = false;
    m_waitForReference = false;
    m_pendingReferenceTime = -1.0;
    m_coverage = NAN;
    m_heldFrames.clear();
}

void RgbdDenseTracker::reset()
{
    Tracker::reset();
    m_worker->reset();
    resetState();
}

void RgbdDenseTracker::setOptionModeA(int32_t mode)
{
    Tracker::setOptionModeA(mode);
    applyRgbdQualityPreset(m_config, mode);
}

void RgbdDenseTracker::setOptionModeB(int32_t mode)
{
    Tracker::setOptionModeB(mode);
    applyRgbdQualityPreset(m_config, m_optionModeA);
}

void RgbdDenseTracker::setOptionFlagD(bool value)
{
    m_worker->reset();
    Tracker::setOptionFlagD(value);
    m_worker->setModes(m_optionFlagD, m_synchronousImuIntake.load());
}

void RgbdDenseTracker::setSynchronousImuIntake(bool synchronous)
{
    Tracker::setSynchronousImuIntake(synchronous);
    m_worker->setModes(m_optionFlagD, synchronous);
}

Pose3f RgbdDenseTracker::worldOffset() const
{
    std::lock_guard<std::mutex> lock(m_offsetMutex);
    return m_worldOffset;
}

void RgbdDenseTracker::placeAgain(const Pose3f& pose, double time)
{
    // Lost on a kept reference, and placed again from outside (a relocalised pose): the kept
    // reference is where the camera was, not where it is, so it goes.
    // The held frame nearest the time (a pose found for a frame carries its image's time, which
    // may lie a few milliseconds from its depth's).
    auto held = std::min_element(m_heldFrames.begin(), m_heldFrames.end(),
                                 [time](const HeldFrame& a, const HeldFrame& b) {
                                     return std::fabs(a.time - time) < std::fabs(b.time - time);
                                 });
    if (held != m_heldFrames.end() && !(std::fabs(held->time - time) <= K::kHeldFrameTimeTolerance))
        held = m_heldFrames.end();
    ReferencedPose latest;
    m_motionModel.lastState(latest, nullptr);
    if (held == m_heldFrames.end()) {
        // Neither a held frame nor a last pose to move from: nothing to place.
        if (latest.pose.hasNaN())
            return;
        // A pose for a time before the newest frame seen, whose frame is no longer held: the camera
        // has moved on since, and the next frame placed there would start over at a stale pose
        // (on a fast turn some degrees off, then tracked as if right). The tracker stays lost.
        if (!m_heldFrames.empty() && time < m_heldFrames.back().time + K::kHeldFrameTimeTolerance)
            return;
    }
    m_worker->reset();
    m_lost = false;
    m_waitForReference = false;
    m_pendingReferenceTime = -1.0;
    m_coverage = NAN;
    if (held != m_heldFrames.end()) {
        // The frame that was placed is still held: it becomes the reference at the given pose,
        // and the next frame is aligned against it (the camera may have moved on since).
        const Pose3f internal = orthonormalized(worldOffset().inversed() * pose);
        Tracker::setPoseAtTime(internal, held->time);
        m_worker->setReferenceNow(m_config, *held->depth, held->intensity, internal);
        // The frames seen after it stay held: should the next frame not fit the new reference,
        // a pose found for one of them can still place it.
        m_heldFrames.erase(m_heldFrames.begin(), held + 1);
    } else {
        // Only the pose: the next frame becomes the reference there.
        std::lock_guard<std::mutex> lock(m_offsetMutex);
        m_worldOffset = orthonormalized(pose * latest.pose.inversed());
        m_heldFrames.clear();
    }
    CriticalSectionLock outer(*m_outerLock);
    m_lastPose = pose;
}

void RgbdDenseTracker::setPoseAtTime(const Pose3f& pose, double time)
{
    if (m_lost && !pose.hasNaN()) {
        placeAgain(pose, time);
        return;
    }
    Pose3f current;
    // Without a pose at that time there is nothing to move from; a NaN offset would poison every
    // later pose.
    if (!poseAtTime(current, time, nullptr) || current.hasNaN() || pose.hasNaN())
        return;
    std::lock_guard<std::mutex> lock(m_offsetMutex);
    m_worldOffset = orthonormalized(pose * current.inversed() * m_worldOffset);
}

bool RgbdDenseTracker::stateAtTime(ReferencedPose& state, double time, bool option,
                                   PoseQueryStatus* extra)
{
    if (!Tracker::stateAtTime(state, time, option, extra))
        return false;
    state.pose = worldOffset() * state.pose;
    return true;
}

void RgbdDenseTracker::lastFrameState(ReferencedPose& state, double* timestamp)
{
    Tracker::lastFrameState(state, timestamp);
    state.pose = worldOffset() * state.pose;
}

bool RgbdDenseTracker::trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                                       Pose3f& pose)
{
    Pose3f relative;
    double referenceTime = -1.0;
    return trackRgbd(depth, std::move(colourImage), pose, relative, referenceTime);
}

bool RgbdDenseTracker::trackWithKeyframe(const DepthFrameData* depth, std::shared_ptr<CameraImage> colour,
                                         Pose3f& pose, Pose3f& keyframeRelativePose, double& keyframeTime)
{
    pose = Pose3f();
    keyframeRelativePose = Pose3f();
    keyframeTime = NAN;
    if (!depth)
        return false;
    DepthFrameData copy;
    copy.copyFrom(*depth);
    return trackRgbd(copy, std::move(colour), pose, keyframeRelativePose, keyframeTime);
}

Pose3f RgbdDenseTracker::predictPose(double t, const Pose3f& P0, const ReferenceSlot& front)
{
    if (!m_motionPredictionEnabled)
        return P0;
    // Pose-history mode 1 predicts from the history; every other mode from the motion model.
    if (m_imuMode.load() != 1 || !m_poseHistory)
        return m_motionModel.poseAt(t, false);
    const PoseHistoryStatistics statistics = m_poseHistory->statistics();
    PoseQueryStatus status;
    Pose3f P;
    if (statistics.gyroRecords + statistics.accelRecords + statistics.poseRecords > K::kPoseHistoryMinSamples) {
        P = m_poseHistory->sampleAt(t, 2, 5, m_velocityPredictionEnabled ? 2 : 1, &status);
    } else {
        // The rotation the gyroscope saw since the reference, on the reference's pose.
        float q[4];
        m_poseHistory->rotationBetween(front.referenceTime, t, 2, q, &status);
        const BVMatrix3<float> r = rotationMatrixFromQuaternion3f(BVVector4<float>{q[0], q[1], q[2], q[3]});
        Pose3f turn = Pose3f::identity();
        std::copy(r.m, r.m + 9, turn.m);
        P = front.pose * turn;
    }
    if (status.rotationQuality == 0 || P.hasNaN())
        return P0;
    return P;
}

void RgbdDenseTracker::addMotionSample(const Pose3f& pose, double t)
{
    ReferencedPose state;
    state.pose = pose;
    state.frameId = poseFrameId();
    m_motionModel.updateWithTrackedState(state, t);
    if (m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->addSampleF(state, t, K::kHistorySampleStatus);
}

void RgbdDenseTracker::setStatus(bool previousNear)
{
    int32_t code;
    if (m_noVisualData && !previousNear) {
        code = 1;
        m_statusText = kStatusNoVisualData;
    } else if (m_near || m_tooCloseStatus) {
        code = 1;
        m_statusText = kStatusTooClose;
    } else if (!m_succeeded) {
        code = -1;
        m_statusText = kStatusInvalid;
    } else if (m_converged) {
        code = 4;
        m_statusText = kStatusOk;
    } else {
        code = 3;
        m_statusText = kStatusNotConverged;
    }
    m_lastStatusCode = code;
    m_lastStatusDetails = TrackerStatusDetails();
    m_lastStatusDetails.flag0 = !m_succeeded;
    m_lastStatusDetails.flag2 = m_near || m_tooCloseStatus;
    m_lastStatusDetails.statusValue = m_succeeded ? m_coverage : NAN;
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() >= K::kStatusVerbosity)
        logger.logValue(m_statusText, "Status", "Tracker");
}

bool RgbdDenseTracker::trackRgbd(DepthFrameData& depth, std::shared_ptr<CameraImage> intensity,
                                 Pose3f& pose, Pose3f& relativePose, double& referenceTime)
{
    takeFrameAttitude();
    pose = Pose3f();
    relativePose = Pose3f();
    referenceTime = -1.0;
    depth.prepareMillimeters();
    const DepthImage& millimetres = depth.millimeterImage;
    if (millimetres.width <= 0 || millimetres.height <= 0 || !intensity || intensity->width <= 0) {
        // Nothing to align: the frame cannot be used at all.
        m_succeeded = false;
        m_statusText = kStatusInvalid;
        m_lastStatusCode = -1;
        m_lastStatusDetails = TrackerStatusDetails();
        m_lastStatusDetails.flag0 = true;
        return false;
    }
    const int32_t L = m_config.levelCount();
    const double t = depth.metadata.computeExposureTiming().midExposure;
    const bool asynchronous = m_optionFlagD && !m_synchronousImuIntake.load();

    if (m_waitForReference && m_pendingReferenceTime > 0.0 && asynchronous) {
        std::unique_lock<std::mutex> lock(m_worker->referenceMutex());
        m_worker->wake();
        const double pending = m_pendingReferenceTime;
        m_worker->referenceCondition().wait(lock, [&] {
            return m_worker->front().processedTime > pending || m_worker->idleLocked();
        });
    }

    std::unique_lock<std::mutex> lock(m_worker->referenceMutex());
    ReferenceSlot& F = m_worker->front();
    if (VisualLogger::instance().verbosity() >= K::kRawViewVerbosity)
        showRawFrame(millimetres, *intensity);
    referenceTime = F.referenceTime;

    if (!F.frame->hasImage()) {
        // No reference yet: the motion model's pose, and this frame becomes the reference.
        ReferencedPose latest;
        m_motionModel.lastState(latest, nullptr);
        addMotionSample(latest.pose, t);
        ReferencedPose current;
        m_motionModel.lastState(current, nullptr);
        lock.unlock();
        m_worker->setReferenceNow(m_config, depth, intensity, current.pose);
        // The world offset is the identity here unless the tracker was placed again after it was
        // lost (setPoseAtTime): this frame is then where it was placed.
        pose = worldOffset() * current.pose;
        m_coverage = NAN;
        m_succeeded = true;
        m_converged = true;
        m_noVisualData = m_near = m_tooCloseStatus = false;
        m_lastStatusCode = 4;
        m_statusText = kStatusOk;
        m_lastStatusDetails = TrackerStatusDetails();
        return true;
    }

    std::shared_ptr<RgbdTrackingFrame> live = m_framePool.acquire();
    live->build(RgbdFrameSettings::from(m_config), depth, intensity, depth.metadata.intrinsics,
                intensity->metadata.intrinsics, L);
    live->initLevels();

    ReferencedPose state0;
    double ts = -1.0;
    m_motionModel.lastState(state0, &ts);
    const Pose3f P0 = state0.pose;
    // Lost: the motion model still holds the last tracked frame, and the camera is looked for
    // where its motion has carried it since.
    const bool lostBefore = m_lost && F.referenceTime > 0.0;
    const Pose3f P = predictPose(t, P0, F);
    const Pose3f R0 = P.inversed() * F.pose;
    m_aligner.referencePose = F.pose;
    if (m_config.useRotationPrior)
        m_motionModel.predictedOrientationAt(m_aligner.predictedOrientation, t);
    if (m_config.useImuDirectionTerm) {
        m_aligner.statePose = P0;
        m_motionModel.gravityAt(m_aligner.stateDirection, ts);
        m_motionModel.gravityAt(m_aligner.predictedDirection, t);
    }

    const RgbdTrackingFrame& reference = *F.frame;
    if (m_aligner.tooCloseLatch && reference.meanDepth > K::kLatchClearDepth &&
        reference.validDepthFraction > K::kLatchClearValidFraction)
        m_aligner.tooCloseLatch = false;

    AlignmentResult result;
    Pose3f estimate = R0;
    const bool run = F.referenceTime > 0.0 && !m_aligner.tooCloseLatch;
    if (run) {
        result = m_aligner.align(*F.frame, *live, R0, estimate);
        // Only points that projected say anything about the distance.
        if (result.validCount > 0 && result.meanDepth < K::kTooCloseDepth)
            m_aligner.tooCloseLatch = true;
    }

    const bool previousNear = m_near || m_tooCloseStatus;
    m_succeeded = m_converged = m_noVisualData = m_near = m_tooCloseStatus = false;
    m_waitForReference = false;
    m_pendingReferenceTime = -1.0;
    m_noVisualData = result.validCount == 0;
    m_coverage = run ? float(result.validFraction) : NAN;
    m_near = !m_noVisualData && result.meanDepth < double(K::kNearDepth);
    m_tooCloseStatus = !m_noVisualData && m_aligner.tooCloseLatch;

    Pose3f candidate;
    if (run && result.ran) {
        relativePose = estimate.inversed();
        candidate = orthonormalized(F.pose * estimate.inversed());
        const float dx = candidate.m[9] - P0.m[9], dy = candidate.m[10] - P0.m[10],
                    dz = candidate.m[11] - P0.m[11];
        const double speed = std::sqrt(double(dx) * dx + double(dy) * dy + double(dz) * dz) / (t - ts);
        const bool poorFit = (!result.converged && result.sigma > K::kMaxUnconvergedSigma) ||
                             double(result.inlierFraction) < K::kMinInlierFraction;
        const bool placedAgain = result.sigma <= K::kMaxReacquisitionSigma &&
                                 double(result.inlierFraction) >= K::kMinReacquisitionInlierFraction &&
                                 double(result.validFraction) >= double(m_config.minVisibleFraction);
        m_succeeded = !(speed > K::kMaxSpeed) && !poorFit && (!lostBefore || placedAgain);
        m_nonConvergedRun = result.converged ? 0 : m_nonConvergedRun + 1;
        m_converged = result.converged;
    } else if (run) {
        // The alignment stopped on a failed step: no estimate.
        relativePose = Pose3f();
    }

    const bool predicted = !(m_succeeded && !m_tooCloseStatus);
    // A failed frame (not a too-close one, which waits for a deeper reference) keeps the
    // reference it was aligned against, when that came from a tracked frame: the tracker is lost
    // on it.
    const bool keepReference = predicted && run && !m_tooCloseStatus && !m_near;
    m_lost = keepReference || (!m_succeeded && m_lost);
    Pose3f out = keepReference ? P : (predicted ? P : candidate);
    const double r = F.referenceTime;
    if (keepReference) {
        // Nothing measured: the motion model keeps the last tracked frame. The frame is held, in
        // case the camera is placed again at its time (setPoseAtTime).
        lock.unlock();
        live.reset();
        HeldFrame heldFrame;
        heldFrame.time = t;
        heldFrame.depth = std::make_shared<DepthFrameData>();
        heldFrame.depth->copyFrom(depth);
        heldFrame.intensity = std::make_shared<CameraImage>(*intensity);
        if (m_heldFrames.size() >= size_t(K::kHeldFrames))
            m_heldFrames.pop_front();
        m_heldFrames.push_back(std::move(heldFrame));
        setStatus(previousNear);
        pose = worldOffset() * out;
        {
            CriticalSectionLock outer(*m_outerLock);
            m_lastPose = pose;
        }
        return false;
    }
    addMotionSample(out, t);
    if (!m_lost)
        m_heldFrames.clear();
    if (predicted)
        F.referenceTime = -1.0;
    const double frontTime = F.referenceTime;
    lock.unlock();

    ReferenceRequest request;
    request.pose = out;
    request.frame = live;
    request.trackedOk = m_succeeded;
    request.mergeModel = m_succeeded;
    request.nonConvergedRun = m_nonConvergedRun;
    request.frameTime = live->timestamp;
    request.frontTimeAtSubmit = frontTime;
    request.refreshReferenceEveryFrame = m_config.refreshReferenceEveryFrame;
    live.reset();
    m_worker->submitFrame(request);
    request.frame.reset();

    if (predicted) {
        m_waitForReference = true;
        m_pendingReferenceTime = t - K::kReferenceTimeMargin;
    }
    if (m_tooCloseStatus) {
        m_waitForReference = true;
        m_pendingReferenceTime = std::min(t - K::kReferenceTimeMargin, r + K::kReferenceTimeMargin);
    }
    if (m_config.minVisibleFraction > result.validFraction) {
        m_waitForReference = true;
        m_pendingReferenceTime = r + K::kReferenceTimeMargin;
    }
    setStatus(previousNear);
    pose = worldOffset() * out;
    {
        CriticalSectionLock outer(*m_outerLock);
        m_lastPose = pose;
    }
    return m_succeeded;
}

} // namespace bv
