// The engine core's per-frame work: the RGB-D and multi-camera frame inputs, the IMU inputs, the
// HUD page and the end-of-frame bookkeeping (status sample, prediction-quality windows).

#include "xr/engine/PontraEngineCore.h"

#include "xr/engine/EngineDefaultOptions.h"
#include "xr/engine/EngineHudPage.h"
#include "xr/engine/ImuEventCorrection.h"
#include "xr/engine/TrackingColour.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "engine/backend/EngineBackend.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveEngineBackend.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/CaptureSessionSample.h"
#include "render/gl/GLContext.h"
#include "render/renderer/SceneMeshRenderer.h"
#include "slam/records/Frame.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/dense/accumulation/DenseKeyframeModel.h"
#include "tracking/dense/depthtracker/DepthTrackingStatus.h"
#include "tracking/inertial/TrackerPoseState.h"
#include "tracking/tracker/Tracker.h"

#include <stdexcept>

namespace PE {

namespace {

// Core modes that take multi-camera colour frames instead of RGB-D frames.
bool isMultiCameraMode(int32_t coreMode)
{
    // Tested against setup.backendKind, the configured mode. That is a different number from the
    // state's backendKind, which the frame inputs compare with 0, 1 and 2 to see which back end is
    // running.
    return coreMode == 9 || coreMode == 10 || coreMode == 13 || coreMode == 14;
}

double colourMidExposure(const ImageMetadata& metadata)
{
    return computeColorFrameTiming(metadata).midExposure;
}

// Repacks a tracker's state for the quality windows. Both extra transforms have the same type, so
// the compiler would not notice a swap: the first becomes depthFromColor, the second
// depthFromVisible.
PoseInFrame poseInFrameOf(const bv::ReferencedPose& state)
{
    PoseInFrame pose;
    pose.pose = state.pose;
    pose.frame = static_cast<bv::FrameOfReference>(state.frameId);
    pose.depthFromColor = state.frameTransform1;
    pose.depthFromVisible = state.frameTransform2;
    return pose;
}

// The marker for "no value" that the quality windows receive when a tracker has no velocity or
// gravity to give.
BVVector3<float> unsetVector()
{
    return {bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
}

// R^T v.
BVVector3<float> rotatedBack(const Pose3f& pose, const double v[3])
{
    // Since the columns are stored one after another, the dot product of column i with v is
    // component i of R^T v, and no transpose is built. For a quarter turn about z the columns are
    // (0,1,0), (-1,0,0), (0,0,1), so v = (0,1,0) gives (1,0,0).
    const float* m = pose.m; // rotation column by column
    BVVector3<float> out;
    out.x = m[0] * float(v[0]) + m[1] * float(v[1]) + m[2] * float(v[2]);
    out.y = m[3] * float(v[0]) + m[4] * float(v[1]) + m[5] * float(v[2]);
    out.z = m[6] * float(v[0]) + m[7] * float(v[1]) + m[8] * float(v[2]);
    return out;
}

constexpr double kFilterSettlingTime = 3.0; // seconds after the first frame
// Where the sparse tracker's report keeps the live frame's sensor velocity in the world and the
// world's gravity estimate (three doubles each, in its second block of values).
constexpr int kReportSensorVelocity = 9;
// The two triples are adjacent: velocity occupies values 9 to 11 and gravity 12 to 14, so a change
// to one offset has to respect the other.
constexpr int kReportWorldGravity = 12;
// Rotation away from the depth keyframe's pose (degrees) beyond which the keyframe starts again.
constexpr float kKeyframeRestartDegrees = 10.0f;
// Focal-length scale of fisheye cameras warped to pinhole models when the set-up gives none.
constexpr double kDefaultUndistortionScale = 0.7;

// True as soon as one pixel holds a finite depth above zero, so a normal frame ends the scan early
// and only a blank one is read in full. NaN, infinity, zero and negative values count as not
// measured.
bool anyMeasured(const DepthImage& image)
{
    // Keeps the row reads below inside the buffer: with stride 640 and height 480 the image must
    // hold at least 307200 values, else it counts as empty. The product is formed in size_t so
    // that large sizes do not overflow 32 bits.
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() < size_t(image.stride) * size_t(image.height))
        return false;
    for (int32_t y = 0; y < image.height; ++y) {
        const float* row = image.row(y);
        for (int32_t x = 0; x < image.width; ++x)
            if (std::isfinite(row[x]) && row[x] > 0.0f)
                return true;
    }
    return false;
}

} // namespace

// Decides whether provideRgbdFrame hands a frame to the trackers at all. A missing payload counts
// as no depth, and one measured pixel in either image is enough.
bool hasMeasuredDepth(const DepthFrameData* depth)
{
    if (!depth)
        return false;
    // One image with both sides positive makes the payload sized. An image of 640 by 0 does not
    // count, so a payload with nothing else is passed on as one without images.
    const bool sized = (depth->millimeterImage.width > 0 && depth->millimeterImage.height > 0) ||
                       (depth->shiftImage.width > 0 && depth->shiftImage.height > 0);
    // A payload without images (its depth made elsewhere) is the tracker's to judge.
    if (!sized)
        return true;
    return anyMeasured(depth->millimeterImage) || anyMeasured(depth->shiftImage);
}

// Fills a with the sensor velocity exactly as the report gives it, in world axes, and b with the
// world's gravity turned into the axes of the given pose. The two results are therefore in
// different frames.
void sparseReportVectors(const bv::TrackingReport& report, const Pose3f& pose, BVVector3<float>& a,
                         BVVector3<float>& b)
{
    const double* velocity = report.valuesB + kReportSensorVelocity;
    a = {float(velocity[0]), float(velocity[1]), float(velocity[2])};
    b = rotatedBack(pose, report.valuesB + kReportWorldGravity);
}

// The frame lock for the whole call and the end-of-frame work on every way out.
class PontraEngineCore::FrameScope
{
public:
    // Takes the frame lock before any member is filled in, so the whole frame, including its early
    // returns, runs under it.
    explicit FrameScope(PontraEngineCore& core) : m_core(core), m_lock(core.m_state->frameLock) {}
    ~FrameScope()
    {
        // Has to come before the unlock: the end-of-frame work reads the active tracker and
        // updates the quality windows, and another frame could otherwise start in between.
        m_core.endOfFrame(metadata, frameTime, tracked);
        m_lock.unlock();
        // A scheduled change that asked for a rebuild runs once the frame lock is free. A rebuild
        // the changed options refuse is reported; the frame's result stands.
        try {
            // A destructor is noexcept by default, so an exception leaving it would end the
            // process. That is why a refused rebuild is caught and logged here instead of reaching
            // the caller.
            m_core.runPendingRebuild();
        } catch (const std::exception& e) {
            BV_LOG_ERROR("A scheduled option change could not be applied: %s", e.what());
        }
    }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

    ImageMetadata metadata;
    // Stays NaN for multi-camera frames, which never set it. For an untracked frame
    // updatePredictionQuality then falls back on the colour metadata's exposure time.
    double frameTime = NAN;
    // False from the start, so each early return after the scope is made is recorded by endOfFrame
    // as a frame that failed, without further code at the return.
    bool tracked = false; // the frame's outcome, set on the way out

private:
    PontraEngineCore& m_core;
    std::unique_lock<std::mutex> m_lock;
};

void PontraEngineCore::applyScheduledOptions(double frameTime)
{
    if (std::shared_ptr<const kvjson::Json> options = m_state->optionSchedule.takeDue(frameTime))
        applyDynamicOptions(*options, false);
}

void PontraEngineCore::applyPendingPose(InitialPoseRecord& record, double frameTime)
{
    // Counted on every call, also long after the start pose has been applied.
    ++record.frameCount;
    // The first valid time is kept and later frames do not move it. A NaN time leaves the record
    // unset, so the next frame tries again. The settling time in updatePredictionQuality is
    // measured from here.
    if (std::isnan(record.firstFrameTime))
        record.firstFrameTime = frameTime;
    if (!record.pending)
        return;
    Pose3f pose;
    {
        // Held only while the pose is copied; the calls into the back end below run without this
        // lock.
        std::lock_guard<std::mutex> lock(m_state->comparisonLock);
        pose = record.pose;
    }
    bv::EngineBackend* active = m_state->activeBackend();
    // Without a start pose, a loaded scene's relocaliser places the camera in the scene.
    if (pose.hasNaN()) {
        // With no start pose there are two outcomes. A back end that relocalises first is left
        // alone and the request counts as done, since an identity pose would compete with its own
        // search. Any other back end starts at identity.
        auto* backend = dynamic_cast<bv::TrackingEngineBackend*>(active);
        if (backend && backend->relocalizesBeforeTracking()) {
            record.pending = false;
            return;
        }
        pose = Pose3f::identity();
    }
    // The start pose goes to the first taker in this order: a tracking back end, a live back end,
    // then the bare tracker. Just one of them receives it.
    if (auto* backend = dynamic_cast<bv::TrackingEngineBackend*>(active))
        backend->setInitialCameraPose(pose);
    else if (auto* live = dynamic_cast<bv::LiveEngineBackend*>(active))
        live->setInitialPose(pose);
    else if (bv::Tracker* tracker = activeTracker())
        tracker->setInitialCameraPose(pose, 0);
    record.pending = false;
}

void PontraEngineCore::storeTrackingHud()
{
    bv::Tracker* tracker = activeTracker();
    // A level of -1 stands for no tracker, both in the HUD text and in lastTrackerAccuracy, so it
    // stays distinct from a real level of 0.
    const int32_t level = tracker ? tracker->accuracyLevel() : -1;
    const bv::TrackerStatusDetails block = tracker ? tracker->lastStatusDetails() : bv::TrackerStatusDetails();
    writeEngineHudValue("Tracker Accuracy", trackerAccuracyText(level));
    writeEngineHudValue("Tracker Hints", trackerHintsText(block));
    lastTrackerAccuracy = level;
}

bool PontraEngineCore::provideRgbdFrame(const std::shared_ptr<DepthFrameData>& depth,
                                        const std::shared_ptr<ColorFrameData>& colour, Pose3f& pose)
{
    // The refusal comes before the frame scope is made: no lock is taken, no end-of-frame work
    // runs, and the last status and the quality windows stay as they were.
    if (isMultiCameraMode(setup.backendKind)) {
        // Every frame of the stream is refused alike: said once, not once a frame.
        if (!m_state->wrongFrameKindLogged.exchange(true))
            BV_LOG_ERROR("RGBD data provided to a tracker that is expecting stereo information.");
        pose = Pose3f();
        return false;
    }
    FrameScope scope(*this);
    // Set before the first possible return below, because the scope's destructor passes metadata
    // and time to endOfFrame whichever way the call ends.
    if (colour)
        scope.metadata = colour->metadata;
    if (depth)
        scope.frameTime = depth->metadata.computeExposureTiming().midExposure;
    // Runs before this frame is tracked, so the page shows the state that the previous frame left.
    updateHud();

    PontraEngineCoreState& s = *m_state;
    // The running back end: 0 means none, 1 the tracking back end, and the other branch below
    // serves the live one (2). Read once, so that one value steers the whole call.
    const int32_t kind = s.backendKind.load();
    if (kind == 0 || !s.activeBackend()) {
        writeEngineHudValue("Tracker Accuracy", "Uninitialized");
        return false;
    }
    // Applied ahead of tracking, so options that fall due at this frame's colour exposure already
    // act on this frame. Without colour there is no exposure time and NaN is passed.
    applyScheduledOptions(colour ? colourMidExposure(colour->metadata) : NAN);

    // A frame without a single measured depth (a covered or dark sensor) gives the trackers
    // nothing to align: it is not tracked, and the trackers do not see it.
    if (!hasMeasuredDepth(depth.get())) {
        pose = Pose3f();
        if (bv::Tracker* tracker = activeTracker())
            tracker->markLost();
        // Whichever back end is present is told of the loss as well as the tracker, since a back
        // end keeps a lost state of its own.
        if (auto* backend = dynamic_cast<bv::TrackingEngineBackend*>(s.trackingBackend.get()))
            backend->enterLostState();
        if (auto* live = kind == 2 ? dynamic_cast<bv::LiveEngineBackend*>(s.liveBackend.get()) : nullptr)
            live->enterLostState();
        if (kind == 1) {
            storeTrackingHud();
            updateDepthKeyframeModel(depth.get(), false, pose); // the keyframe ends
        }
        return false;
    }

    bool tracked = false;
    if (kind == 1) {
        applyPendingPose(s.trackingPose, scope.frameTime);
        std::shared_ptr<ColorFrameData> trackingColour;
        // Colour whose intrinsics have no size is withheld, and the frame is then tracked with a
        // null colour image and its depth alone. Usable colour goes through halvedForTracking
        // first; the live branch below passes the colour on as it came.
        if (colour && colour->metadata.intrinsics.width > 0 && colour->metadata.intrinsics.height > 0)
            trackingColour = halvedForTracking(colour);
        if (auto* backend = dynamic_cast<bv::TrackingEngineBackend*>(s.trackingBackend.get()))
            tracked = backend->processRgbdFrame(depth, trackingColour, pose);
        else if (bv::Tracker* tracker = activeTracker())
            tracked = tracker->trackFrames(depth.get(), trackingColour, pose);
        storeTrackingHud();
        updateDepthKeyframeModel(depth.get(), tracked, pose);
    } else {
        auto* live = dynamic_cast<bv::LiveEngineBackend*>(s.liveBackend.get());
        bv::Tracker* tracker = activeTracker();
        // Returning before applyPendingPose matters: the start pose stays pending and the
        // first-frame time stays unset until both the live back end and its tracker are ready to
        // use them.
        if ((live && !live->isReadyToTrack()) || !tracker || !tracker->isReadyToTrack())
            return false;
        applyPendingPose(s.livePose, scope.frameTime);
        if (live) {
            // The live back end takes its own shares of the frames; its state holds no pose
            // until the frame is tracked.
            bv::ReferencedPose state;
            tracked = live->processRgbdFrame(depth, colour, state);
            pose = state.pose;
        } else {
            tracked = tracker->trackFrames(depth.get(), colour, pose);
        }
    }

    if (s.roomLayoutRecorder)
        s.roomLayoutRecorder->processPendingEvents();
    // Stricter than the returned value: the frame counts as tracked only if the tracker reports
    // success, its status does not raise flag0 and the pose has no NaN. If one of these fails the
    // caller's pose is cleared, even where the function returns true.
    scope.tracked = tracked && !trackerStatusBlock().flag0 && !pose.hasNaN();
    if (!scope.tracked)
        pose = Pose3f();
    return tracked;
}

// Keeps the fused depth keyframe in step with tracking. It is reset on loss or a large turn,
// started from the first good frame after that, and otherwise updated and shown. Without a scene
// renderer or a model it does nothing.
void PontraEngineCore::updateDepthKeyframeModel(DepthFrameData* depth, bool tracked, const Pose3f& pose)
{
    PontraEngineCoreState& s = *m_state;
    if (!s.sceneRenderer || !s.depthKeyframeModel)
        return;
    DenseKeyframeModel& model = *s.depthKeyframeModel;
    // Held to the end of the function, so the model's depth and pose cannot change between the
    // update and the texture upload.
    std::lock_guard<std::mutex> lock(model.mutex());
    // A frame that was not tracked, or tracked to no pose, ends the keyframe: what follows is
    // fused from a new reference.
    if (!tracked || !depth || pose.hasNaN()) {
        model.reset();
        return;
    }
    // Turned too far from the keyframe's view: start again from this frame. (No angle while the
    // model has no reference.)
    if (bv::rotationChangeDegrees(pose, model.pose()) > kKeyframeRestartDegrees)
        model.reset();
    if (!model.active()) {
        // The frame that starts a keyframe returns here, so the renderer's textures are first
        // refreshed by the next frame that is fused.
        model.start(*depth, pose, nullptr, false);
        return;
    }
    model.update(*depth, pose);
    // The upload needs the renderer's GL context. If it cannot be bound the model has still taken
    // in the frame, and only the display is skipped.
    bv::ScopedGLContext context(s.sceneRenderer->context());
    if (context.bound())
        s.sceneRenderer->updateImageTextures(model.depth(), nullptr, model.pose());
}

// The common path of both multi-camera inputs. A null given pose means ordinary tracking;
// otherwise the given pose seeds the tracker and serves as the reference in comparePoses.
bool PontraEngineCore::trackMultiCamera(const std::shared_ptr<bv::MultiCameraColorFrame>& frame, Pose3f& pose,
                                        const Pose3f* given)
{
    if (!isMultiCameraMode(setup.backendKind)) {
        if (!m_state->wrongFrameKindLogged.exchange(true))
            BV_LOG_ERROR("Stereo data provided to a tracker that is expecting RGBD information.");
        pose = Pose3f();
        return false;
    }
    FrameScope scope(*this);
    const bool hasImage = frame && frame->cameraCount() > 0 && frame->currentCameraImage();
    if (hasImage)
        scope.metadata = frame->currentCameraImage()->metadata;
    // Cleared before the first return under the scope, so a frame that fails early does not leave
    // the caller's old pose in place.
    pose = Pose3f();
    if (given && given->hasNaN()) {
        BV_LOG_ERROR("Input bootstrapping pose is invalid.");
        return false;
    }
    updateHud();

    PontraEngineCoreState& s = *m_state;
    if (s.backendKind.load() == 0 || !s.activeBackend()) {
        writeEngineHudValue("Tracker Accuracy", "Uninitialized");
        return false;
    }
    // Multi-camera frames are tracked by the tracking back end only (kind 1), and only with a
    // current image, whose exposure gives the time used below.
    if (s.backendKind.load() != 1 || !hasImage)
        return false;
    const double frameTime = colourMidExposure(scope.metadata);
    applyScheduledOptions(frameTime);
    applyPendingPose(s.trackingPose, frameTime);

    // Has to precede the next step: preprocessing may rectify the frame, and the rectification
    // pose is then read from the result.
    preprocessMultiFrameInPlace(*frame);
    if (given)
        pose = *given * frame->rectificationPose().inversed();
    bool tracked = false;
    if (auto* backend = dynamic_cast<bv::TrackingEngineBackend*>(s.trackingBackend.get()))
        tracked = backend->processMultiCameraFrame(frame, pose);
    else if (bv::Tracker* tracker = activeTracker())
        tracked = tracker->trackMultiCamera(*frame, pose);
    storeTrackingHud();

    // A NaN prediction gap switches the comparison off. Otherwise it is timed by camera 0, which
    // need not be the current camera whose time drove the scheduled options.
    if (!std::isnan(s.predictionGap) && tracked) {
        bv::Tracker* tracker = activeTracker();
        const double cameraZeroTime = colourMidExposure(frame->cameraAt(0)->metadata);
        if (tracker)
            comparePoses(given ? *given : pose, cameraZeroTime, tracker->poseFrameId());
    }
    if (s.roomLayoutRecorder)
        s.roomLayoutRecorder->processPendingEvents();
    scope.tracked = tracked && !pose.hasNaN();
    return tracked;
}

void PontraEngineCore::preprocessMultiFrameInPlace(bv::MultiCameraColorFrame& frame)
{
    if (frame.cameraCount() == 0 || !frame.currentCameraImage())
        return;
    const ImageMetadata& metadata = frame.currentCameraImage()->metadata;
    // The fisheye model is tested first, so a frame that has both models valid is warped to
    // pinhole. With only valid pinhole intrinsics it is rectified, and with neither it stays
    // unchanged. The caller's own frame object is modified.
    if (metadata.kannalaBrandt.isValid()) {
        const double scale = std::isnan(setup.float9) ? kDefaultUndistortionScale : double(setup.float9);
        frame.convertFisheyeToPinhole(false, true, scale, nullptr, false, true);
    } else if (metadata.intrinsics.isValid()) {
        frame.rectifyStereo(nullptr);
    }
}

bool PontraEngineCore::provideMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame,
                                                    Pose3f& pose)
{
    return trackMultiCamera(frame, pose, nullptr);
}

bool PontraEngineCore::provideBootstrappingMultiCameraColorFrameWithPose(
    const std::shared_ptr<bv::MultiCameraColorFrame>& frame, const Pose3f& given)
{
    // The tracked pose is dropped here; the caller learns only whether the frame was tracked.
    Pose3f pose;
    return trackMultiCamera(frame, pose, &given);
}

// Asks the tracker for its state at the frame's time over the configured prediction gap and adds
// the pair of poses to the running comparison. Without a tracker or an answer the frame adds
// nothing.
void PontraEngineCore::comparePoses(const Pose3f& given, double frameTime, int32_t frameKind)
{
    bv::Tracker* tracker = activeTracker();
    if (!tracker)
        return;
    bv::StateQuery query;
    query.time = frameTime;
    query.option = false;
    query.secondTime = m_state->predictionGap;
    bv::StateQueryAnswer answer;
    if (!tracker->stateForQuery(query, answer))
        return;
    const bv::ReferencedPose& state = answer.state;
    // Poses can be compared only in one frame of reference, so the tracker's pose is first brought
    // into the frame kind the caller names.
    const Pose3f tracked =
        poseInFrameKind(state.pose, state.frameId, frameKind, state.frameTransform1, state.frameTransform2);
    // The tracker's answer says how far back its newest tracked pose lies: the comparison
    // measures the motion predicted over that span.
    const double span = answer.status.poseAge;
    m_state->poseComparison.addFrame(given, tracked, frameTime, span);
    // Guards just the published copy of the result. The accumulation above relies on the frame
    // lock that trackMultiCamera holds.
    std::lock_guard<std::mutex> lock(m_state->comparisonLock);
    m_state->comparisonResult = m_state->poseComparison.result();
}

// IMU input.

namespace {

// Under the IMU lock: the event calibrated and shifted by the sensor's configured offset, to the
// active back end; nothing without one.
void forwardImuEvent(PontraEngineCoreState& s, const KV::ImuEventRecord& record, ImuEventKind kind)
{
    // Takes the IMU lock and not the frame lock, so sensor events need not wait for a frame that
    // is being tracked.
    std::lock_guard<std::mutex> lock(s.imuLock);
    bv::EngineBackend* backend = s.activeBackend();
    if (!backend)
        return;
    const bool accelerometer = kind == ImuEventKind::Accelerometer;
    // Accelerometer and gyroscope have separate time offsets, so the kind has to be settled before
    // the correction and again to pick the handler.
    const KV::ImuEventRecord corrected =
        correctedImuEvent(record, kind, accelerometer ? s.accelerometerTimeOffset : s.gyroscopeTimeOffset);
    if (accelerometer)
        backend->handleAccelerometerEvent(KV::makeAccelerometerEvent(corrected));
    else
        backend->handleGyroscopeEvent(KV::makeGyroscopeEvent(corrected));
}

} // namespace

void PontraEngineCore::provideAccelData(const KV::AccelerometerEvent& event)
{
    if (const KV::ImuEventRecord* record = event.that()) {
        // Stored before forwarding, so the HUD can show the temperature even while no back end
        // takes the event.
        m_state->lastAccelerometerTemperature = record->values.temperature;
        forwardImuEvent(*m_state, *record, ImuEventKind::Accelerometer);
    }
}

void PontraEngineCore::provideGyroData(const KV::GyroscopeEvent& event)
{
    if (const KV::ImuEventRecord* record = event.that())
        forwardImuEvent(*m_state, *record, ImuEventKind::Gyroscope);
}

// Status and HUD.

bool PontraEngineCore::nextFrameWillBeFirstTrackedFrame()
{
    std::lock_guard<std::mutex> lock(m_state->stateLock);
    // Looks at the tracking back end's record alone. The flag drops once applyPendingPose has
    // dealt with the start pose, whether or not that frame was then tracked.
    return m_state->trackingPose.pending;
}

TrackerStatusSnapshot PontraEngineCore::lastTrackerStatus() const { return m_state->status(); }

bv::TrackerStatusDetails PontraEngineCore::trackerStatusBlock() const
{
    bv::Tracker* tracker = activeTracker();
    return tracker ? tracker->lastStatusDetails() : bv::TrackerStatusDetails();
}

double PontraEngineCore::scaleAccuracyPercent()
{
    // A std::mutex is not recursive, so callers of this and the two queries below must not hold
    // the state lock already.
    std::lock_guard<std::mutex> lock(m_state->stateLock);
    // The sparse tracker's metric scale is known once its inertial initialisation is complete:
    // its progress is the scale accuracy (NaN before its first frame). Full scale without one.
    bv::EngineBackend* backend = m_state->activeBackend();
    bv::SparseTracker* sparse = backend ? backend->sparseTracker() : nullptr;
    return sparse ? sparse->inertialInitProgress() : 100.0;
}

bool PontraEngineCore::isMotionInitialized()
{
    std::lock_guard<std::mutex> lock(m_state->stateLock);
    bv::Tracker* tracker = activeTracker();
    return tracker && tracker->isReadyToTrack();
}

bool PontraEngineCore::isSensorFusionInitialized()
{
    std::lock_guard<std::mutex> lock(m_state->stateLock);
    bv::Tracker* tracker = activeTracker();
    return tracker && tracker->isImuFilterReady();
}

void PontraEngineCore::updateHud()
{
    // With logging off nothing is gathered, which spares each frame the state locks and the copies
    // below.
    if (bv::VisualLogger::instance().verbosity() <= 0)
        return;
    EngineHudPage page;
    page.sensorFusionInitialized = isSensorFusionInitialized();
    page.motionInitialized = isMotionInitialized();
    page.scaleAccuracyPercent = scaleAccuracyPercent();
    page.trackerName = engineModeName(setup.backendKind, setup.flag12);
    DeviceCalibrationRecord extrinsics;
    if (DeviceCalibrationRegistry::instance().latestExtrinsics(&extrinsics))
        page.imuExtrinsics = extrinsics.firstPose;

    bv::Tracker* tracker = activeTracker();
    if (auto* wrapper = dynamic_cast<bv::TrackerWrapper*>(tracker)) {
        EngineHudPage::Filter filter;
        filter.disabled = wrapper->isFilterTemporarilyDisabled();
        bv::TrackerPoseState state;
        wrapper->filterState(state);
        for (int i = 0; i < 3; ++i) {
            filter.gyroBias[i] = state.gyroBias[i];
            filter.accelBias[i] = state.accelBias[i];
        }
        Pose3d transform;
        wrapper->cameraToImuEstimate(transform);
        // An estimate with NaN is shown as identity, so the page gets usable numbers before the
        // filter has one.
        filter.frameTransform = transform.hasNaN() ? Pose3d::identity() : transform;
        page.filter = filter;
    }
    bv::EngineBackend* backend = m_state->activeBackend();
    bv::SparseTracker* sparse = backend ? backend->sparseTracker() : nullptr;
    if (bv::slam::World* world = sparse ? sparse->world() : nullptr) {
        try {
            EngineHudPage::Sparse values;
            const bv::slam::ImuBiases& biases = world->liveImuBiases();
            for (int i = 0; i < 3; ++i) {
                values.gyroBias[i] = biases.gyroBias[i];
                values.accelBias[i] = biases.accelBias[i];
                values.gravity[i] = biases.gravity[i];
                values.knownGyroBias[i] = world->inertialState.gyroBiasPrior[i];
                values.knownAccelBias[i] = world->inertialState.accelBiasPrior[i];
            }
            values.imuFromColor = world->inertialState.imuFromColor;
            if (world->liveFrameSlot && world->liveFrameSlot->frame) {
                const bv::slam::Frame& live = *world->liveFrameSlot->frame;
                values.hasLiveFrame = true;
                values.frameState = live.trackingStatus;
                values.hasCameras = !live.cameras.empty();
                // The front camera is read only if the list has one, since front() on an empty
                // vector is undefined; the index is 0 otherwise.
                values.firstCameraIndex = values.hasCameras ? live.cameras.front().cameraIndex : 0;
            }
            // Assigned last, so an exception half way through leaves the page without a sparse
            // section instead of with a partly filled one.
            page.sparse = values;
        } catch (const std::out_of_range&) {
            // No session yet: nothing of the sparse world to show.
        }
    }
    page.accelTemperature = m_state->lastAccelerometerTemperature.load();
    writeEngineHudPage(page);
}

// End of frame.

void PontraEngineCore::endOfFrame(const ImageMetadata& metadata, double frameTime, bool tracked)
{
    TrackerStatusSnapshot sample;
    bv::Tracker* tracker = activeTracker();
    {
        // The inner block frees the state lock before scaleAccuracyPercent, which locks the same
        // mutex; holding it across that call would deadlock.
        std::lock_guard<std::mutex> lock(m_state->stateLock);
        sample.motionInitialised = tracker && tracker->isReadyToTrack() ? 1 : 0;
    }
    sample.scaleAccuracy = float(scaleAccuracyPercent());
    sample.statusBlock = trackerStatusBlock();
    // A frame that gave no tracked pose leaves the engine lost, whatever the tracker's own record
    // says: its status is never good on a frame it could not pose.
    m_state->lastFrameFailed = !tracked;
    // Only the sample's copy is changed; the tracker's own status block keeps what it reported.
    if (!tracked)
        sample.statusBlock.flag0 = true;
    sample.trackerAccuracy = tracker ? tracker->accuracyLevel() : 0;
    if (tracker)
        sample.trackerStatus = tracker->lastStatus();
    // The figure performanceMetrics hands out, in every mode.
    lastTrackerAccuracy = tracker ? tracker->accuracyLevel() : -1;
    // Must come before the next call, because updatePredictionQuality reads this sample back
    // through status() to decide whether the frame was good.
    m_state->setStatus(sample);
    updatePredictionQuality(metadata, frameTime);
}

// Feeds the quality windows for the tracking back end only. A bad frame adds untracked time; a
// good one adds its pose with the velocity and gravity the active tracker can supply. The inner
// window is used only when a wrapper holds the tracker.
void PontraEngineCore::updatePredictionQuality(const ImageMetadata& metadata, double frameTime)
{
    PontraEngineCoreState& s = *m_state;
    if (s.backendKind.load() != 1)
        return;
    bv::Tracker* tracker = activeTracker();
    const TrackerStatusSnapshot status = s.status();
    auto* wrapper = dynamic_cast<bv::TrackerWrapper*>(tracker);
    if (!tracker || !trackingGood(status)) {
        const double time = std::isnan(frameTime) ? colourMidExposure(metadata) : frameTime;
        s.trackedWindow.addUntrackedTime(time);
        if (wrapper)
            s.innerWindow.addUntrackedTime(time);
        return;
    }
    const int32_t level = tracker->accuracyLevel();
    bv::ReferencedPose state;
    double stateTime = NAN;
    tracker->lastFrameState(state, &stateTime);
    // Written as a negated comparison: 99.5 gives false and 100 gives true, while NaN also gives
    // true because it is not below 100.
    const bool fullScale = !(status.scaleAccuracy < 100.0f);

    BVVector3<float> a = unsetVector(), b = unsetVector();
    if (wrapper) {
        bv::TrackerPoseState filter;
        wrapper->filterState(filter);
        // Gravity is given from the first good frame on, while the velocity below waits for the
        // filter to settle.
        b = rotatedBack(state.pose, filter.gravity);
        const double* v = filter.linearVelocity;
        // Until these conditions hold, a keeps its unset marker. With a first frame at 12.0 s,
        // velocity is given only for states later than 15.0 s. A first-frame time that is still
        // NaN makes the comparison false.
        if (!std::isnan(v[0]) && !std::isnan(v[1]) && !std::isnan(v[2]) &&
            stateTime > s.trackingPose.firstFrameTime + kFilterSettlingTime) {
            DeviceCalibrationRecord extrinsics;
            Pose3f re = Pose3f(); // unset without a published record
            if (DeviceCalibrationRegistry::instance().latestExtrinsics(&extrinsics))
                re = extrinsics.firstPose;
            // a = v + (R Re^T w) x (R^T Re^T te).
            const float* r = state.pose.m;
            const float* e = re.m;
            auto reT = [&](const float in[3], float out[3]) {
                for (int i = 0; i < 3; ++i)
                    out[i] = e[3 * i] * in[0] + e[3 * i + 1] * in[1] + e[3 * i + 2] * in[2];
            };
            const float w[3] = {float(filter.angularVelocityInImu[0]), float(filter.angularVelocityInImu[1]),
                                float(filter.angularVelocityInImu[2])};
            const float te[3] = {e[9], e[10], e[11]};
            float rw[3], rte[3], omega[3], arm[3];
            reT(w, rw);
            reT(te, rte);
            for (int i = 0; i < 3; ++i) {
                omega[i] = r[i] * rw[0] + r[3 + i] * rw[1] + r[6 + i] * rw[2];
                arm[i] = r[3 * i] * rte[0] + r[3 * i + 1] * rte[1] + r[3 * i + 2] * rte[2];
            }
            a.x = float(v[0]) + omega[1] * arm[2] - omega[2] * arm[1];
            a.y = float(v[1]) + omega[2] * arm[0] - omega[0] * arm[2];
            a.z = float(v[2]) + omega[0] * arm[1] - omega[1] * arm[0];
        }
    } else if (bv::SparseTracker* sparse = s.activeBackend() ? s.activeBackend()->sparseTracker() : nullptr) {
        // The sparse tracker's report already holds both vectors, so this path needs neither the
        // settling time nor the extrinsics.
        sparseReportVectors(sparse->trackingReport(), state.pose, a, b);
    }
    s.trackedWindow.addTrackedFrame(poseInFrameOf(state), a, b, metadata, frameTime, level == 4, fullScale, 0.0);
    // The wrapped tracker is recorded in its own window from its own last state, so its quality
    // can be told apart from the wrapper's. It is given no velocity or gravity, hence the unset
    // vectors.
    if (wrapper && wrapper->innerTracker()) {
        bv::Tracker* inner = wrapper->innerTracker();
        bv::ReferencedPose innerState;
        inner->lastFrameState(innerState, nullptr);
        s.innerWindow.addTrackedFrame(poseInFrameOf(innerState), unsetVector(), unsetVector(), metadata, frameTime,
                                      inner->accuracyLevel() == 4, fullScale, 0.0);
    }
}

} // namespace PE
