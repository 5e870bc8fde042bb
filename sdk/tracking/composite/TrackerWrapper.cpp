// The tracker wrapper's construction, forwarding, frame paths, state queries and IMU intake. The
// post-tracking filter, the inertial-smoother mode and the orientation hold are in their own files.

#include "tracking/composite/TrackerWrapper.h"

#include "base/geometry/Pose3.h"
#include "base/options/OptionSet.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/CaptureSessionSample.h"
#include "tracking/composite/TrackerWrapperMath.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/tracker/RgbdKeyframeTracking.h"
#include "tracking/tracker/SparseTrackerAccess.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace bv {

// The three option names are the keys applyOptions() keeps for the wrapper itself; an option under
// any other name goes on to the inner tracker.
const char* const TrackerWrapper::kVelocityMeasurementOption = "postFilterVelocityMeasurement";
const char* const TrackerWrapper::kPreviousPoseSigmaOption = "postFilterPreviousPoseSigmaTenths";
const char* const TrackerWrapper::kPredictThroughGapsOption = "postFilterPredictThroughGaps";
const char* const TrackerWrapper::kCameraToImuMetric = "postFilter.cameraToImu";
const char* const TrackerWrapper::kCalibratedCameraToImuMetric = "postFilter.calibratedCameraToImu";

namespace {

// The inner sparse tracker's configuration mode that delays filter feeding to its first keyframe.
constexpr int32_t kSparseKeyframeFeedingMode = 1;

bool cameraHasImage(const MultiCameraColorFrame::Camera& camera)
{
    // The tests run from left to right, so a missing camera or missing planes ends the check
    // before anything is dereferenced. An image of zero width or height counts as no image.
    return camera && camera->planes && camera->planes->luma.width > 0 &&
           camera->planes->luma.height > 0;
}

// A multi-camera sample every camera of which holds an image (the base's test).
bool usableMultiCamera(const TrackerInputSample& sample)
{
    if (!sample.multiCameraFrame)
        return false;
    // One camera without an image makes the whole frame unusable. A frame with no cameras skips
    // the loop and passes, which is why sampleTime() also checks the camera count.
    for (int32_t i = 0; i < sample.multiCameraFrame->cameraCount(); ++i)
        if (!cameraHasImage(sample.multiCameraFrame->cameraAt(i)))
            return false;
    return true;
}

// Returns a reference to one of the sample's own pointers, so the sample must outlive its use. The
// first colour frame wins when both are set, and the result is null when neither is.
const std::shared_ptr<ColorFrameData>& sampleColour(const TrackerInputSample& sample)
{
    return sample.colourFrame ? sample.colourFrame : sample.secondColourFrame;
}

// The sample's mid-exposure time: the current camera image of a usable multi-camera frame, else
// the depth frame when it has a size, else the colour frame; NaN without any.
double sampleTime(const TrackerInputSample& sample)
{
    if (usableMultiCamera(sample) && sample.multiCameraFrame->cameraCount() > 0)
        return computeColorFrameTiming(sample.multiCameraFrame->currentCameraImage()->metadata)
            .midExposure;
    const DepthFrameData* depth = sample.depthFrame.get();
    if (depth && depth->metadata.intrinsics.width > 0 && depth->metadata.intrinsics.height > 0)
        return depth->metadata.computeExposureTiming().midExposure;
    if (const auto& colour = sampleColour(sample))
        return computeColorFrameTiming(colour->metadata).midExposure;
    // NaN stands for "no time". processSample() relies on it: m_firstFrameTime stays NaN after
    // such a sample, and the next sample with a time sets it.
    return NAN;
}

// The inverse of the pose of seven extrinsic values; unset when any is NaN. The values sit in a
// packed frame header, so they are copied out rather than read in place.
Pose3f extrinsicInverse(const void* packedValues)
{
    float values[7];
    std::memcpy(values, packedValues, sizeof(values));
    // One NaN among the seven values is enough to give an unset pose, which callers detect with
    // hasNaN() before they use it.
    for (int i = 0; i < 7; ++i)
        if (std::isnan(values[i]))
            return Pose3f();
    const Pose3f pose = Pose3f::fromTranslationAndQuaternion(
        {values[0], values[1], values[2]}, {values[3], values[4], values[5], values[6]});
    // For example, a stored translation of (1, 0, 0) without rotation gives an inverse translation
    // of (-1, 0, 0).
    return pose.inversed();
}

TrackerStatusDetails resetDetails() { return TrackerStatusDetails(); }

} // namespace

TrackerWrapper::TrackerWrapper(std::unique_ptr<Tracker> inner, const TrackerWrapperOptions& options,
                               WrapperFilterFactory factory)
    : Tracker(),
      m_inner(std::move(inner)),
      m_options(options),
      m_factory(std::move(factory)),
      m_useVelocityMeasurement(options.useVelocityMeasurement),
      m_previousPoseSigma(options.previousPoseSigma),
      m_predictThroughGaps(options.predictThroughGaps)
{
    // Checked before anything else because the casts below and the forwarding methods rely on a
    // non-null inner tracker.
    if (!m_inner)
        throw std::invalid_argument("TrackerWrapper: no inner tracker to wrap");
    // Only the factory function that the chosen mode needs has to be present: the inertial
    // smoother's in smoother mode, otherwise the visual-inertial filter's. Failing here keeps a
    // missing one from showing up later in buildFilters().
    if (m_options.usePostTrackingFilter) {
        if (!m_options.useInertialSmoother && !m_factory.makeVisualInertialFilter)
            throw std::invalid_argument("TrackerWrapper: no visual-inertial filter can be built");
        if (m_options.useInertialSmoother && !m_factory.makeInertialSmoother)
            throw std::invalid_argument("TrackerWrapper: no inertial smoother can be built");
    }
    // Both pointers are views of m_inner without ownership, and each is null when the inner
    // tracker lacks that interface. They are valid only as long as m_inner is.
    m_sparse = dynamic_cast<SparseTrackerAccess*>(m_inner.get());
    m_keyframeTracking = dynamic_cast<RgbdKeyframeTracking*>(m_inner.get());
    if (m_options.useInertialSmoother && !m_keyframeTracking)
        throw std::invalid_argument(
            "TrackerWrapper: the inertial-smoother mode needs a tracker with keyframe tracking");
    if (m_options.useInertialSmoother && m_options.estimateFloorHeight) {
        if (!m_factory.makeFloorHeightFinder)
            throw std::invalid_argument("TrackerWrapper: no floor finder can be built");
        m_floorFinder = m_factory.makeFloorHeightFinder(FloorFinderSettings());
    }
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        // A fixed axis mapping serves as the starting value until updateCameraToImu() finds a
        // calibration that fits and replaces it.
        wrappermath::inverseQuaternionOfRotation(kImuToCameraAxes, m_published.imuFromCameraInverse);
    }
    m_imuMode = 1;
    // Filters are built before the smoother state is reset, the same order reset() uses.
    if (m_options.usePostTrackingFilter)
        buildFilters();
    if (m_options.useInertialSmoother)
        resetSmootherState();
    // In this mode the filter gets neither IMU events nor frames until runInnerPath() sees a live
    // keyframe. In the other modes this line leaves feeding as it was.
    if (m_sparse && m_sparse->configurationMode() == kSparseKeyframeFeedingMode)
        m_filterFeedingEnabled = false;
    m_poseHistory = std::make_unique<PoseHistory>();
    // Without the orientation hold this stays null, and the IMU handlers, reset() and
    // updateCameraToImu() test the pointer before they use it.
    if (m_options.useOrientationHold)
        m_orientationHistory = std::make_unique<PoseHistory>();
}

TrackerWrapper::~TrackerWrapper()
{
    // The inner tracker goes first: the completions handed to it in runInnerPath() hold a bare
    // pointer to this wrapper, so it must be gone before the members they use are torn down.
    m_inner.reset();
    // A thread that still holds its own shared pointer to the filter keeps that filter alive past
    // this store; the wrapper only gives up its share.
    std::atomic_store(&m_postFilter, std::shared_ptr<VisualInertialFilter>());
    std::atomic_store(&m_inertialSmoother, std::shared_ptr<InertialSmoother>());
}

// Forwarded unchanged.
void TrackerWrapper::requestReset() { m_inner->requestReset(); }
// Goes straight to the inner tracker, so the pose gets no post-tracking filter, no history entry
// and no published state here. trackFrames() and processSample() are the entry points that add
// those.
bool TrackerWrapper::trackImpl(DepthFrameData& depth, Pose3f& pose)
{
    return m_inner->trackImpl(depth, pose);
}
// Unlike accelerometer and gyroscope events, device motion events go neither to the filters nor to
// the wrapper's histories.
void TrackerWrapper::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    m_inner->handleDeviceMotionEvent(event);
}
bool TrackerWrapper::wantsRelocalizationKeyframes() { return m_inner->wantsRelocalizationKeyframes(); }
void TrackerWrapper::setRelocalizationKeyframes(
    const std::shared_ptr<RelocalizationKeyframeSet>& keyframes)
{
    m_inner->setRelocalizationKeyframes(keyframes);
}
void TrackerWrapper::setOptionModeA(int32_t mode) { m_inner->setOptionModeA(mode); }
void TrackerWrapper::setOptionModeB(int32_t mode) { m_inner->setOptionModeB(mode); }
int32_t TrackerWrapper::optionModeB() { return m_inner->optionModeB(); }
void TrackerWrapper::setOptionFlagD(bool value) { m_inner->setOptionFlagD(value); }
void TrackerWrapper::setOptionFlagE(bool value) { m_inner->setOptionFlagE(value); }
void TrackerWrapper::setSynchronousImuIntake(bool synchronous)
{
    // The wrapper's own pose histories take accelerometer samples the same way as the inner ones.
    Tracker::setSynchronousImuIntake(synchronous);
    m_inner->setSynchronousImuIntake(synchronous);
}
void TrackerWrapper::configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode,
                               bool imuDisabled, bool imuAvailable)
{
    m_inner->configure(motionPrediction, velocityPrediction, imuMode, imuDisabled, imuAvailable);
}
void TrackerWrapper::setOptionFlagA(bool value) { m_inner->setOptionFlagA(value); }
void TrackerWrapper::setInitialState(const ReferencedPose& state) { m_inner->setInitialState(state); }
void TrackerWrapper::setInitialCameraPose(const Pose3f& pose, int32_t frameId)
{
    m_inner->setInitialCameraPose(pose, frameId);
}
ReferencedPose TrackerWrapper::initialCameraPose() { return m_inner->initialCameraPose(); }
void TrackerWrapper::applyPoseSample(const ReferencedPose& sample, double time)
{
    m_inner->applyPoseSample(sample, time);
}
void TrackerWrapper::applyLoopClosure(double fromTime, double toTime, const ReferencedPose& pose)
{
    m_inner->applyLoopClosure(fromTime, toTime, pose);
}
void TrackerWrapper::setPoseAtTime(const Pose3f& pose, double time)
{
    m_inner->setPoseAtTime(pose, time);
}
bool TrackerWrapper::isReadyToTrack() { return m_inner->isReadyToTrack(); }
bool TrackerWrapper::isImuFilterReady() { return m_inner->isImuFilterReady(); }
bool TrackerWrapper::imuStatistics(PoseHistoryStatistics& out) { return m_inner->imuStatistics(out); }
int32_t TrackerWrapper::poseFrameId() { return m_inner->poseFrameId(); }
bool TrackerWrapper::gravityAt(float gravity[3], double time)
{
    return m_inner->gravityAt(gravity, time);
}
bool TrackerWrapper::deviceRotationAt(float rotation[9], double time)
{
    return m_inner->deviceRotationAt(rotation, time);
}
double TrackerWrapper::lastDeviceMotionTime() { return m_inner->lastDeviceMotionTime(); }
void TrackerWrapper::attitudeChange(Pose3f& change) { m_inner->attitudeChange(change); }
bool TrackerWrapper::predictedOrientationAt(float quaternion[4], double time)
{
    return m_inner->predictedOrientationAt(quaternion, time);
}
bool TrackerWrapper::refineTrajectory() { return m_inner->refineTrajectory(); }
bool TrackerWrapper::supportsTrajectoryRefinement() { return m_inner->supportsTrajectoryRefinement(); }
bool TrackerWrapper::refinedPosesAt(const std::vector<double>& timestamps, bool flag,
                                    std::vector<RefinedPose>& poses)
{
    return m_inner->refinedPosesAt(timestamps, flag, poses);
}
bool TrackerWrapper::correctRollingShutter(DepthFrameData& depth, DepthFrameData& target,
                                           float thresholdPixels)
{
    return m_inner->correctRollingShutter(depth, target, thresholdPixels);
}
bool TrackerWrapper::providesWorldTransform() { return m_inner->providesWorldTransform(); }
void TrackerWrapper::worldTransform(Pose3f& transform) { m_inner->worldTransform(transform); }
bool TrackerWrapper::capabilityFlagC() { return m_inner->capabilityFlagC(); }
void TrackerWrapper::describeCapabilities(PreprocessorConfig& out)
{
    m_inner->describeCapabilities(out);
}
bool TrackerWrapper::renderOptionFlag() { return m_inner && m_inner->renderOptionFlag(); }

// Forwarded after a local step.
void TrackerWrapper::clearStatus()
{
    Tracker::clearStatus();
    m_inner->clearStatus();
    // stateForQuery() reads the published copy of the details, not m_lastStatusDetails, so the
    // copy is refreshed after both clears.
    publishStatus();
}

void TrackerWrapper::setGroundTruthSource(std::shared_ptr<GroundTruthSource> source)
{
    // The base gets a copy first; the move in the next statement leaves this parameter empty, so
    // the two calls cannot be swapped as written.
    Tracker::setGroundTruthSource(source);
    m_inner->setGroundTruthSource(std::move(source));
}

// Switched by filterTemporarilyDisabled.
int32_t TrackerWrapper::lastStatus()
{
    // While the filter is temporarily disabled the inner tracker's status shows through. Otherwise
    // the caller gets the code stored by the last frame, or -1 after a reset.
    return m_filterTemporarilyDisabled ? m_inner->lastStatus() : m_lastStatusCode;
}

TrackerStatusDetails TrackerWrapper::lastStatusDetails()
{
    return m_filterTemporarilyDisabled ? m_inner->lastStatusDetails() : m_lastStatusDetails;
}

void TrackerWrapper::lastFrameState(ReferencedPose& state, double* timestamp)
{
    if (!m_filterTemporarilyDisabled) {
        // Pose and time are copied under one lock so that they belong to the same frame, and the
        // lock is released before the checks and the possible call to the inner tracker.
        std::unique_lock<std::mutex> lock(m_publishedMutex);
        const ReferencedPose own = m_published.lastFrameState;
        const double time = m_published.lastFrameStateTime;
        lock.unlock();
        // After a reset the time is NaN, and after a frame without a pose the pose holds NaN.
        // Either way the inner tracker answers instead, and the caller's arguments are still
        // untouched at that point.
        if (!std::isnan(time) && !own.pose.hasNaN()) {
            state = own;
            if (timestamp)
                *timestamp = time;
            return;
        }
    }
    m_inner->lastFrameState(state, timestamp);
}

bool TrackerWrapper::stateForQuery(const StateQuery& query, StateQueryAnswer& answer)
{
    if (m_filterTemporarilyDisabled)
        return m_inner->stateForQuery(query, answer);
    // The details, floor offset and alignment are copied in one locked step so that they match
    // each other, and the lock is free again before a query helper runs.
    TrackerStatusDetails details;
    double floorOffset;
    float alignment[9];
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        details = m_published.statusDetails;
        floorOffset = m_published.floorOffset;
        std::copy(m_published.alignmentRotation, m_published.alignmentRotation + 9, alignment);
    }
    // The hold comes first: while flag5 marks the orientation as held, it answers even if the
    // smoother is in use.
    if (m_options.useOrientationHold && details.flag5)
        return holdQuery(query, details, answer);
    if (m_options.usePostTrackingFilter && m_options.useInertialSmoother)
        return smootherQuery(query, floorOffset, alignment, answer);
    // Reached both with the visual-inertial filter and with no post-tracking filter at all, so
    // filterQuery() has to cope with either.
    return filterQuery(query, details, answer);
}

bool TrackerWrapper::stateAtTime(ReferencedPose& state, double time, bool option,
                                 PoseQueryStatus* extra)
{
    return stateAtTimeThroughQuery(*this, state, time, option, extra);
}

bool TrackerWrapper::stateAtTimeExtended(ReferencedPose& state, double time, double secondTime,
                                         bool option, PoseQueryStatus* extra,
                                         StateQueryAnswer* answer)
{
    return stateAtTimeExtendedThroughQuery(*this, state, time, secondTime, option, extra, answer);
}

// Own behaviour.
void TrackerWrapper::reset()
{
    // The filters are built anew rather than cleared, and this comes before resetSmootherState(),
    // as in the constructor.
    if (m_options.usePostTrackingFilter)
        buildFilters();
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        // From here until the next frame publishes a state, lastFrameState() falls through to the
        // inner tracker instead of returning a pose from before the reset.
        m_published.lastFrameStateTime = NAN;
    }
    if (m_options.useInertialSmoother)
        resetSmootherState();
    // A negative code means that there is no pose; addPoseToHistory() treats it that way too.
    m_lastStatusCode = -1;
    m_lastStatusDetails = resetDetails();
    m_lastOutputPose = Pose3f();
    m_lastOutputTime = NAN;
    {
        // The mutex is not recursive, so it is held in short blocks and released around the helper
        // calls and the inner reset instead of being kept for the whole method.
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        m_published.primaryExtrinsicInverse = Pose3f();
        m_published.secondaryExtrinsicInverse = Pose3f();
    }
    m_poseHistory->clear();
    if (m_orientationHistory)
        m_orientationHistory->clear();
    resetHoldAnchor();
    m_floorTolerance = kInitialFloorTolerance;
    m_inner->reset();
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        m_published.statusDetails = m_lastStatusDetails;
        // An identity rotation and a zero floor offset mean no correction, so smootherQuery()
        // starts again from neutral values.
        wrappermath::setIdentity3(m_published.alignmentRotation);
        m_published.floorOffset = 0.0;
    }
    // Asked after the inner reset, so the mode is the one the inner tracker now reports. In
    // keyframe mode, feeding waits for a new live keyframe again.
    if (m_sparse && m_sparse->configurationMode() == kSparseKeyframeFeedingMode)
        m_filterFeedingEnabled = false;
}

void TrackerWrapper::applyOptions(const OptionSet& options)
{
    // Collects what is left after the wrapper has taken its own three options, so the inner
    // tracker never sees those.
    OptionSet forwarded;
    for (const auto& entry : options.options()) {
        // The previous-pose sigma arrives as a whole number of tenths: a value of 25 becomes 25 /
        // 10.0 = 2.5. The cast to double keeps the fraction.
        if (entry.first == kVelocityMeasurementOption)
            m_useVelocityMeasurement = entry.second.value.asBool();
        else if (entry.first == kPreviousPoseSigmaOption)
            m_previousPoseSigma = static_cast<double>(entry.second.value.asInt()) / 10.0;
        else if (entry.first == kPredictThroughGapsOption)
            m_predictThroughGaps = entry.second.value.asBool();
        else
            forwarded.setOption(entry.second);
    }
    m_inner->applyOptions(forwarded);
}

// Switches both processSample() and runPath() to runPoseAtTimePath(): frames are then no longer
// passed to the inner tracker for tracking, but answered with the state at their time. The switch
// stays in the wrapper and is always accepted.
bool TrackerWrapper::enableOptionalFeature(bool enable)
{
    m_optionalFeatureFlag = enable;
    return true;
}

// Kept in the wrapper; unlike the neighbouring option flags it is not forwarded.
void TrackerWrapper::setOptionFlagB(bool value) { m_forceOrientationHold = value; }

// Does nothing, so depth and colour frames with a known pose are dropped. The multi-camera
// counterpart, feedMultiCameraWithPose(), does pass its pose on.
void TrackerWrapper::feedFramesWithPose(const DepthFrameData*, const std::shared_ptr<ColorFrameData>&,
                                        const Pose3f&)
{
}

bool TrackerWrapper::processSample(const TrackerInputSample& sample)
{
    TrackerInputSample copy = sample;
    std::function<void(bool)> given = sample.completion;
    // The status is published before the caller's completion runs, so a caller that queries the
    // state from inside its completion gets this frame's status. The caller's function is captured
    // by copy because the sample may be gone by the time this runs.
    copy.completion = [this, given](bool result) {
        publishStatus();
        if (given)
            given(result);
    };
    const double t = sampleTime(sample);
    if (std::isnan(m_firstFrameTime.load()))
        m_firstFrameTime = t;
    Pose3f pose;
    if (usableMultiCamera(sample)) {
        {
            // The inverses come from depth metadata, which a multi-camera frame does not supply
            // here. Without the clearing, updateCameraToImu() would combine those of an earlier
            // depth frame with the current calibration.
            std::lock_guard<std::mutex> lock(m_publishedMutex);
            m_published.primaryExtrinsicInverse = Pose3f();
            m_published.secondaryExtrinsicInverse = Pose3f();
        }
        DeviceCalibrationRecord record;
        // When no extrinsics are available the flag keeps its earlier value.
        if (DeviceCalibrationRegistry::instance().latestExtrinsics(&record))
            m_calibrationFlag = record.refined;
        updateCameraToImu(sample.multiCameraFrame->currentCameraImage()->metadata.cameraKind);
        if (m_optionalFeatureFlag)
            return runPoseAtTimePath(copy, pose);
        // The smoother mode has no path for multi-camera frames, so the sample fails. The
        // completion still runs with false, so the caller gets its answer.
        if (m_options.useInertialSmoother) {
            copy.completion(false);
            return false;
        }
        return runInnerPath(copy, pose);
    }
    // A given pose in such a sample is not fed: the frames are tracked.
    const bool result = trackFrames(sample.depthFrame.get(), sampleColour(sample), pose);
    // trackFrames() builds a sample of its own without a completion, so the caller's completion
    // has to be run here, once the result is known.
    copy.completion(result);
    return result;
}

namespace {

// The caller's frame as a sample's frame, without copying or owning it: samples only read their
// frame, and this one lives no longer than the call that made it. Null stays null.
template <typename T>
std::shared_ptr<T> borrowedFrame(const T* frame)
{
    // This is the aliasing constructor with an empty owner: the pointer is usable, but use_count()
    // is 0 and destroying copies frees nothing. Code that needs the frame after the call must copy
    // the frame, not the pointer.
    return std::shared_ptr<T>(std::shared_ptr<T>(), const_cast<T*>(frame));
}

} // namespace

bool TrackerWrapper::trackFrames(const DepthFrameData* depthPayload,
                                 const std::shared_ptr<ColorFrameData>& colourFrame, Pose3f& pose)
{
    // Must come before updateCameraToImu(), which reads these inverses back when the pose frame is
    // 0.
    setExtrinsicInversesFromDepth(depthPayload);
    updateCameraToImu(colourFrame ? colourFrame->metadata.cameraKind : ImageMetadata::kUnknownCameraKind);
    TrackerInputSample sample;
    sample.colourFrame = colourFrame;
    sample.depthFrame = borrowedFrame(depthPayload);
    const bool result = runPath(sample, pose);
    publishStatus();
    return result;
}

bool TrackerWrapper::trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose)
{
    TrackerInputSample sample;
    sample.multiCameraFrame = borrowedFrame(&frames);
    const bool result = processSample(sample);
    // processSample() returns only success or failure, so the pose is fetched separately
    // afterwards.
    lastFramePose(pose, nullptr);
    return result;
}

void TrackerWrapper::feedMultiCameraWithPose(const MultiCameraColorFrame& frames, const Pose3f& pose)
{
    TrackerInputSample sample;
    sample.multiCameraFrame = borrowedFrame(&frames);
    // The pose travels inside the sample. In postProcess() its presence, tested as "holds no NaN",
    // is what tells filterStep() that this frame came with a pose.
    sample.givenPose = pose;
    processSample(sample);
}

bool TrackerWrapper::runPath(const TrackerInputSample& sample, Pose3f& pose)
{
    // The pose-at-time path takes precedence over the smoother, the same order processSample()
    // uses for multi-camera frames.
    if (m_optionalFeatureFlag)
        return runPoseAtTimePath(sample, pose);
    if (m_options.useInertialSmoother)
        return runSmootherPath(sample, pose);
    return runInnerPath(sample, pose);
}

bool TrackerWrapper::runInnerPath(const TrackerInputSample& sample, Pose3f& pose)
{
    pose = Pose3f();
    // Feeding is switched on at the first live keyframe and then stays on until reset(). The
    // question is asked before this sample reaches the inner tracker, so it concerns the state
    // that earlier frames left behind.
    if (m_sparse && m_options.usePostTrackingFilter && !m_filterFeedingEnabled &&
        m_sparse->configurationMode() == kSparseKeyframeFeedingMode) {
        try {
            if (m_sparse->liveFrameIsKeyframe())
                m_filterFeedingEnabled = true;
        } catch (const std::out_of_range&) {
            // No live frame in the sparse world yet: not a keyframe.
        }
    }
    // The result lives beyond this call in case the inner tracker completes the sample later.
    struct Outcome {
        bool result = false;
        Pose3f pose;
    };
    auto outcome = std::make_shared<Outcome>();
    // Saved before the inner tracker runs because postProcess() overwrites both members, and the
    // filter and hold steps need the values of the frame before.
    const Pose3f previousOutput = m_lastOutputPose;
    const bool previousHeld = m_lastStatusDetails.flag5;
    TrackerInputSample frame = sample;
    // The closure below keeps this copy for its frame data only; the caller's completion is
    // carried separately in own.
    frame.completion = nullptr;
    TrackerInputSample forInner = sample;
    std::function<void(bool)> own = sample.completion;
    // Replaces the caller's completion, so the post-processing runs first and the caller is told
    // the filtered result rather than the inner one. m_lastOutputTime is read when this runs and
    // passed by value, so the new time stored by postProcess() does not disturb it.
    forInner.completion = [this, frame, own, outcome, previousOutput, previousHeld](bool result) {
        Pose3f out;
        outcome->result = postProcess(result, frame, previousOutput, previousHeld,
                                      m_lastOutputTime, out);
        outcome->pose = out;
        if (own)
            own(outcome->result);
    };
    m_inner->processSample(forInner);
    // The return value of the inner processSample() is not used; the outcome comes from the
    // completion. If that has not run yet, this returns an unset pose and false.
    pose = outcome->pose;
    return outcome->result;
}

bool TrackerWrapper::postProcess(bool innerResult, const TrackerInputSample& sample,
                                 const Pose3f& previousOutput, bool previousHeld,
                                 double previousOutputTime, Pose3f& pose)
{
    const double t = sampleTime(sample);
    m_inner->lastFramePose(pose, nullptr);
    // Stored before the filter step below, so at this point it is the inner tracker's own pose,
    // and the next frame sees it as previousOutput unless a later step replaces it.
    m_lastOutputPose = pose;
    m_lastOutputTime = t;
    bool result = innerResult;
    if (m_options.usePostTrackingFilter && m_filterFeedingEnabled) {
        // With the filter active, success, pose and status may differ from the inner tracker's: a
        // frame the inner tracker lost can still get a result from here.
        result = filterStep(innerResult, t, !sample.givenPose.hasNaN(), previousOutput,
                            previousOutputTime, pose);
    } else {
        // With no filter, or before feeding has begun, the inner status is taken over unchanged so
        // that lastStatus() and the published details agree with the pose.
        m_lastStatusCode = m_inner->lastStatus();
        m_lastStatusDetails = m_inner->lastStatusDetails();
    }
    // Must follow the status update, since the code decides whether the pose is stored. It also
    // precedes holdDecision(), so the history receives the pose as it was before the hold.
    addPoseToHistory(*m_poseHistory, m_lastStatusCode, t, pose);
    result = holdDecision(result, t, previousHeld, pose);
    // Samples without a depth frame, such as multi-camera ones, use default metadata.
    const DepthImageMetadata metadata =
        sample.depthFrame ? sample.depthFrame->metadata : DepthImageMetadata();
    {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        m_published.lastFrameState = makeReferencedPose(pose, m_inner->poseFrameId(), metadata);
        m_published.lastFrameStateTime = t;
    }
    return result;
}

bool TrackerWrapper::runPoseAtTimePath(const TrackerInputSample& sample, Pose3f& pose)
{
    const double t = sampleTime(sample);
    ReferencedPose state;
    // The frame contributes only its time. The state comes from the wrapper's own query, and
    // nothing is added to the pose history.
    const bool ok = stateAtTime(state, t, false, nullptr);
    pose = state.pose;
    m_lastStatusCode = ok ? 1 : -1;
    m_lastStatusDetails = resetDetails();
    // Success sets only flag6, failure sets flag0 and flag1, and the other flags keep their
    // default values.
    m_lastStatusDetails.flag0 = m_lastStatusDetails.flag1 = !ok;
    m_lastStatusDetails.flag6 = ok;
    // With no depth frame given, the published extrinsic inverses are used for the state's two
    // frame transforms.
    setLastFrameState(pose, nullptr, t);
    // Runs last, so the status and the frame state are already in place when the caller is
    // notified. trackFrames() passes no completion, hence the test.
    if (sample.completion)
        sample.completion(ok);
    return ok;
}

void TrackerWrapper::publishStatus()
{
    const TrackerStatusDetails details = m_lastStatusDetails;
    std::lock_guard<std::mutex> lock(m_publishedMutex);
    m_published.statusDetails = details;
}

void TrackerWrapper::setLastFrameState(const Pose3f& pose, const DepthFrameData* depth, double time)
{
    // Asked before the lock is taken, which keeps the call into the inner tracker out of the
    // locked section.
    const int32_t frameId = poseFrameId();
    std::lock_guard<std::mutex> lock(m_publishedMutex);
    ReferencedPose state;
    if (depth) {
        state = makeReferencedPose(pose, frameId, depth->metadata);
    } else {
        state.pose = pose;
        state.frameId = frameId;
        state.frameTransform1 = m_published.primaryExtrinsicInverse;
        state.frameTransform2 = m_published.secondaryExtrinsicInverse;
    }
    m_published.lastFrameState = state;
    m_published.lastFrameStateTime = time;
}

bool TrackerWrapper::addPoseToHistory(PoseHistory& history, int32_t status, double time,
                                      const Pose3f& pose)
{
    // A failed frame adds no pose; the history is told to drop its derived data instead.
    if (status < 0) {
        history.resetDerivedData();
        return false;
    }
    ReferencedPose sample;
    sample.pose = pose;
    sample.frameId = poseFrameId();
    // Locks m_publishedMutex itself, so addPoseToHistory() must not be called with that mutex
    // held.
    extrinsicInverses(sample.frameTransform1, sample.frameTransform2);
    // The last argument depends on flag1 of the current status: 1 when it is set, 2 when it is
    // clear.
    history.addSampleF(sample, time, m_lastStatusDetails.flag1 ? 1 : 2);
    return true;
}

void TrackerWrapper::extrinsicInverses(Pose3f& primary, Pose3f& secondary) const
{
    // Both inverses are copied under one lock, so a caller never gets one from an earlier frame
    // and the other from a later one.
    std::lock_guard<std::mutex> lock(m_publishedMutex);
    primary = m_published.primaryExtrinsicInverse;
    secondary = m_published.secondaryExtrinsicInverse;
}

void TrackerWrapper::setExtrinsicInversesFromDepth(const DepthFrameData* depth)
{
    // Both start unset and stay so for a missing or empty depth frame. Storing them anyway clears
    // the inverses of the frame before.
    Pose3f primary, secondary;
    if (depth && depth->metadata.intrinsics.width > 0 && depth->metadata.intrinsics.height > 0) {
        primary = extrinsicInverse(depth->metadata.references[0].extrinsics);
        secondary = extrinsicInverse(depth->metadata.references[1].extrinsics);
    }
    std::lock_guard<std::mutex> lock(m_publishedMutex);
    m_published.primaryExtrinsicInverse = primary;
    m_published.secondaryExtrinsicInverse = secondary;
}

void TrackerWrapper::updateCameraToImu(int32_t cameraKind)
{
    std::shared_ptr<VisualInertialFilter> filter = postFilter();
    // With no filter, no orientation history and no hold there is no user for the result, so the
    // registry is not consulted.
    if (!filter && !m_orientationHistory && !m_options.useOrientationHold)
        return;
    DeviceCalibrationRecord record;
    if (!DeviceCalibrationRegistry::instance().latestExtrinsics(&record))
        return;
    const Pose3f imuToDevice = record.firstPose.inversed();
    Pose3f primary, secondary;
    extrinsicInverses(primary, secondary);
    const int32_t frameId = poseFrameId();
    Pose3f result;
    // Frame 0 needs the calibration of the camera that took the image plus that camera's inverse:
    // cameraKind 2 with record kind 2 gives secondary * imuToDevice, while cameraKind 0 with
    // record kind 2 gives nothing. For a multi-camera sample both inverses were just cleared, so
    // frame 0 gives nothing there either. A non-zero frame uses the record directly, as with frame
    // 4 and kind 2.
    if (frameId == 0) {
        if (cameraKind == 0 && record.kind == 1 && !primary.hasNaN())
            result = primary * imuToDevice;
        else if ((cameraKind == 1 || cameraKind == 2) && record.kind == 2 && !secondary.hasNaN())
            result = secondary * imuToDevice;
    } else if (record.kind == frameId || (frameId == 4 && record.kind == 2)) {
        result = imuToDevice;
    }
    // Without a matching combination the users keep the transform they already have.
    if (result.hasNaN())
        return;
    if (filter)
        filter->setCameraToImu(result.toPose3d(), m_options.estimateExtrinsicsOnline);
    if (m_orientationHistory)
        m_orientationHistory->setExtrinsics(result);
    if (m_options.useOrientationHold) {
        std::lock_guard<std::mutex> lock(m_publishedMutex);
        wrappermath::inverseQuaternionOfRotation(result.m, m_published.imuFromCameraInverse);
    }
}

void TrackerWrapper::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    const ImuEventValues& v = KV::imuEventValues(event);
    const double components[3] = {v.x, v.y, v.z};
    bool saturated = false, impact = false;
    for (double c : components) {
        // A NaN threshold means that the sensor states no limit. With a limit of 78, a reading of
        // (0.1, -80, 9.8) is saturated because the absolute value 80 reaches it.
        saturated = saturated ||
                    (!std::isnan(v.saturationThreshold) && std::fabs(c) >= v.saturationThreshold);
        impact = impact || c >= m_options.impactThreshold;
    }
    // Comes before the early return below, so a saturated sample still marks the time of an impact
    // although its values are thrown away. A NaN noise scale turns this off.
    if (!std::isnan(m_options.impactNoiseScale) && (saturated || impact))
        m_lastImpactTime = v.correctedTimestamp;
    // One saturated axis discards the whole event: the filters, the wrapper's histories and the
    // inner tracker all go without it.
    if (saturated)
        return;
    if (m_options.usePostTrackingFilter && m_filterFeedingEnabled) {
        // Either pointer may be null, since only the configured kind of filter is built. The local
        // shared pointer keeps the filter alive during the call even if reset() replaces it
        // meanwhile.
        if (auto filter = postFilter())
            filter->addAccelerometer(event);
        if (auto s = smoother())
            s->addAccelerometer(event);
    }
    Tracker::handleAccelerometerEvent(event);
    if (m_orientationHistory)
        m_orientationHistory->addAccelerometer(event, m_synchronousImuIntake.load());
    m_inner->handleAccelerometerEvent(event);
}

void TrackerWrapper::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    const ImuEventValues& v = KV::imuEventValues(event);
    // As with the accelerometer, one axis at or beyond the limit drops the event for every
    // receiver, but no impact time is recorded here.
    if (!std::isnan(v.saturationThreshold))
        for (double c : {v.x, v.y, v.z})
            if (std::fabs(c) >= v.saturationThreshold)
                return;
    // Closed until the first live keyframe in the sparse keyframe mode. The histories and the
    // inner tracker below get the event regardless.
    if (m_options.usePostTrackingFilter && m_filterFeedingEnabled) {
        if (auto filter = postFilter())
            filter->addGyroscope(event);
        if (auto s = smoother())
            s->addGyroscope(event);
    }
    Tracker::handleGyroscopeEvent(event);
    if (m_orientationHistory)
        m_orientationHistory->addGyroscope(event);
    m_inner->handleGyroscopeEvent(event);
}

bool TrackerWrapper::estimatedGravity(float gravity[3])
{
    TrackerPoseState state;
    filterState(state);
    // All or nothing: a single NaN component makes all three outputs NaN, so the caller never
    // receives a partly valid vector.
    const bool ok = !std::isnan(state.gravity[0]) && !std::isnan(state.gravity[1]) &&
                    !std::isnan(state.gravity[2]);
    for (int i = 0; i < 3; ++i)
        gravity[i] = ok ? static_cast<float>(state.gravity[i]) : NAN;
    return ok;
}

bool TrackerWrapper::historyQuery(const PoseHistory& history, double time, int32_t translationMode,
                                  StateQueryAnswer& answer, const float* rotation, double raiseY)
{
    PoseQueryStatus status;
    const PoseSample sample = history.fullSampleAt(time, 2, translationMode, 3, &status);
    answer.state.pose = sample.pose.toFloat();
    answer.state.frameId = sample.frameId;
    answer.state.frameTransform1 = sample.frameTransform1.toFloat();
    answer.state.frameTransform2 = sample.frameTransform2.toFloat();
    // The rotation is optional and null leaves the pose as sampled. It is applied before the
    // raise, so raiseY acts along the y axis of the rotated frame.
    if (rotation)
        wrappermath::rotateLeft(rotation, answer.state.pose);
    answer.state.pose.m[10] += static_cast<float>(raiseY);
    // Filled in on failure as well, so the caller can see which quality was missing.
    answer.status = status;
    if (status.translationQuality != 0 && status.rotationQuality != 0)
        return true;
    // Both translation and rotation need a non-zero quality. Otherwise the partly usable state is
    // replaced by a default one, so it cannot be mistaken for a result.
    answer.state = ReferencedPose();
    return false;
}

} // namespace bv
