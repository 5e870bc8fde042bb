/*
 * Routes capture samples and inertial events to overridable steps and holds the state those steps
 * share. A sample goes through processSample to a track or feed call, and single-frame tracking
 * narrows from trackFrames to trackDepthFrame to trackImpl, so a derived tracker can step in at
 * whichever level suits it. Inertial events end in integrateDeviceMotion, which turns them into an
 * attitude relative to the first event after a reset. That event is chosen by a pending flag which
 * resetMotionState raises, and the inner lock covers flag and attitude together. Many of the
 * remaining methods are plain defaults that do nothing or report that a feature is absent.
 */
#include "tracking/tracker/Tracker.h"

#include "base/geometry/PoseHelpers.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/threads/CriticalSection.h"
#include "calibration/groundtruth/GroundTruthConfig.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/CaptureSessionSample.h"
#include "frames/session/DeviceMotionEvent.h"
#include "tracking/history/PoseHistory.h"

#include <cmath>
#include <mutex>

namespace bv {

namespace {

// A rotation (column-major nine values) as a pose with zero translation.
Pose3f rotationPose(const float rotation[9])
{
    // Starting from identity gives the zero translation; the copy below replaces just the nine
    // rotation values at the front of m.
    Pose3f pose = Pose3f::identity();
    std::copy(rotation, rotation + 9, pose.m);
    return pose;
}

// Every value of a synthesised device-motion record is known.
bool deviceMotionIsComplete(const DeviceMotionEvent& event)
{
    const DeviceMotionRecord& m = event.motion;
    // A missing component is marked by NaN, so one NaN among the n values makes the whole group
    // incomplete.
    auto finite = [](const double* v, int n) {
        for (int i = 0; i < n; ++i)
            if (std::isnan(v[i]))
                return false;
        return true;
    };
    // The accuracies are integers and cannot carry NaN, so they have their own marks for unknown:
    // -1 for rotation rate, gravity and acceleration, but -2 for the magnetic field, where -1 is
    // accepted.
    return finite(m.attitudeAngles, 3) && finite(m.attitudeQuaternion, 4) &&
           finite(m.rotationMatrix, 9) && finite(m.rotationRate, 3) &&
           m.rotationRateAccuracy != -1 && finite(m.gravity, 3) && m.gravityAccuracy != -1 &&
           finite(m.userAcceleration, 3) && m.userAccelerationAccuracy != -1 &&
           finite(m.magneticField, 3) && m.magneticFieldAccuracy != -2;
}

// A camera of a multi-camera frame that holds an image of positive size.
bool cameraHasImage(const MultiCameraColorFrame::Camera& camera)
{
    // The pointer tests come first because the size is read through them; a missing camera or
    // missing planes gives false.
    return camera && camera->planes && camera->planes->luma.width > 0 &&
           camera->planes->luma.height > 0;
}

} // namespace

// The matrix is symmetric, so it reads the same in row-major and column-major order and can be
// copied straight into a pose. It maps (x, y, z) to (-y, -x, -z).
const float Tracker::kImuToCameraAxes[9] = {0, -1, 0, -1, 0, 0, 0, 0, -1};

Tracker::Tracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* meshRenderer, void* auxRenderer)
    : m_sceneMesh(sceneMesh),
      m_meshRenderer(meshRenderer),
      m_lastPose(Pose3f::identity()),
      m_auxRenderer(auxRenderer),
      m_attitudePose(Pose3f::identity()),
      m_attitudeReferencePose(Pose3f::identity()),
      m_groundTruthSource(std::make_shared<GroundTruthSource>())
{
    // Both locks must exist before resetBase, which takes them.
    m_outerLock = createCriticalSection();
    m_innerLock = createCriticalSection();
    resetBase();
}

Tracker::Tracker()
    : m_lastPose(Pose3f::identity()),
      m_attitudePose(Pose3f::identity()),
      m_attitudeReferencePose(Pose3f::identity()),
      m_groundTruthSource(std::make_shared<GroundTruthSource>())
{
    m_outerLock = createCriticalSection();
    m_innerLock = createCriticalSection();
}

// Defined here and not in the header because the header only forward-declares PoseHistory and
// CriticalSection, and unique_ptr needs the complete types to destroy them.
Tracker::~Tracker() = default;

// Returns the tracker to its state before the first frame. Options, the IMU mode and the history
// object itself survive; only the history's contents are cleared. The pending m_resetRequested
// flag is not touched.
void Tracker::resetBase()
{
    m_motionModel.reset();
    if (m_poseHistory)
        m_poseHistory->clear();
    CriticalSectionLock outer(*m_outerLock);
    CriticalSectionLock inner(*m_innerLock);
    // Zero stands for no device motion received yet.
    m_lastDeviceMotionMillis.exchange(0);
    m_lastPose = Pose3f::identity();
    resetMotionState();
    m_trackedFlag = false;
    m_frameCounter = 0;
    m_lastStatusCode = -1;
    m_lastStatusDetails = TrackerStatusDetails();
}

void Tracker::reset() { resetBase(); }

// Only raises an atomic flag, so it takes no lock and the caller does not wait for a reset to run.
void Tracker::requestReset() { m_resetRequested = true; }

void Tracker::applyOptions(const OptionSet&) {}

TrackingReport Tracker::trackingReport() { return TrackingReport(); }

// Chooses between four calls by two questions: is there a usable multi-camera frame, and did the
// caller supply a pose. With a pose the frames are merely fed and the result stays true; without
// one the result is that of the track call. The completion runs on the calling thread before the
// return.
bool Tracker::processSample(const TrackerInputSample& sample)
{
    Pose3f pose;
    // A NaN in the given pose means that none was supplied and the tracker has to find it.
    const bool hasPose = !sample.givenPose.hasNaN();
    bool multi = false;
    if (sample.multiCameraFrame) {
        multi = true;
        // One camera without an image disqualifies the whole multi-camera frame, and the sample
        // falls back to its single colour and depth frames.
        for (int32_t i = 0; i < sample.multiCameraFrame->cameraCount(); ++i)
            if (!cameraHasImage(sample.multiCameraFrame->cameraAt(i)))
                multi = false;
    }
    bool result = true;
    if (multi) {
        if (hasPose)
            feedMultiCameraWithPose(*sample.multiCameraFrame, sample.givenPose);
        else
            result = trackMultiCamera(*sample.multiCameraFrame, pose);
    } else {
        // The second colour frame is used only when the first is null; if both are null, the
        // callee receives a null pointer.
        const std::shared_ptr<ColorFrameData>& colour =
            sample.colourFrame ? sample.colourFrame : sample.secondColourFrame;
        if (hasPose)
            feedFramesWithPose(sample.depthFrame.get(), colour, sample.givenPose);
        else
            result = trackFrames(sample.depthFrame.get(), colour, pose);
    }
    if (sample.completion)
        sample.completion(result);
    return result;
}

bool Tracker::trackImpl(DepthFrameData&, Pose3f&) { return false; }

bool Tracker::trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                              Pose3f& pose)
{
    // Gives up this call's reference to the image before tracking, since trackImpl works on depth
    // alone.
    colourImage.reset();
    return trackImpl(depth, pose);
}

bool Tracker::trackFrames(const DepthFrameData* depthPayload,
                          const std::shared_ptr<ColorFrameData>& colourFrame, Pose3f& pose)
{
    // A frame with lens distortion is tracked on its undistorted counterpart (cached in the frame).
    std::shared_ptr<ColorFrameData> colour = colourFrame;
    if (colour && colour->hasDistortion())
        colour = colour->undistortedPayload(false);
    // The payload is const while trackDepthFrame takes a mutable frame, so the tracker gets a copy
    // it may alter without changing the caller's sample.
    DepthFrameData depth;
    if (depthPayload)
        depth.copyFrom(*depthPayload);
    std::shared_ptr<CameraImage> image = colour ? colour->sharedImage() : nullptr;
    return trackDepthFrame(depth, std::move(image), pose);
}

bool Tracker::trackMultiCamera(const MultiCameraColorFrame&, Pose3f&) { return false; }

void Tracker::feedDepthFrameWithPose(const DepthFrameData*, std::shared_ptr<CameraImage> colourImage,
                                     const Pose3f&)
{
    colourImage.reset();
}

void Tracker::feedFramesWithPose(const DepthFrameData* depthPayload,
                                 const std::shared_ptr<ColorFrameData>& colourFrame,
                                 const Pose3f& pose)
{
    // Unlike trackFrames, this passes the colour image on without undistorting it and hands over
    // the depth payload without a copy.
    feedDepthFrameWithPose(depthPayload, colourFrame ? colourFrame->sharedImage() : nullptr, pose);
}

void Tracker::feedMultiCameraWithPose(const MultiCameraColorFrame&, const Pose3f&) {}

// On the IMU-history path the gyroscope drives the attitude: each reading is stored, and once the
// filter is ready a device-motion record is synthesised for the reading's corrected time and
// integrated as if the system had delivered it.
void Tracker::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    if (m_imuMode.load() == 0 || !m_poseHistory)
        return;
    m_poseHistory->addGyroscope(event);
    if (!m_poseHistory->statistics().filterReady)
        return;
    const DeviceMotionEvent motion =
        m_poseHistory->deviceMotionAt(KV::imuEventValues(event).correctedTimestamp, kSmoothedOrientations);
    // A NaN timestamp means that the history had no motion for that time; an incomplete record is
    // dropped so that NaN never enters the attitude.
    if (!std::isnan(motion.timestamp) && deviceMotionIsComplete(motion))
        integrateDeviceMotion(motion);
}

// Only stores the reading; the attitude advances with the next gyroscope event.
void Tracker::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    if (m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->addAccelerometer(event, m_synchronousImuIntake.load());
}

// Mode 1 ignores system device motion because handleGyroscopeEvent supplies its own records there;
// taking both would measure two sources against one reference attitude.
void Tracker::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    if (m_imuMode.load() != 1)
        integrateDeviceMotion(event);
}

int32_t Tracker::lastStatus() { return m_lastStatusCode; }

TrackerStatusDetails Tracker::lastStatusDetails() { return m_lastStatusDetails; }

int32_t Tracker::accuracyLevel() { return -1; }

std::unique_ptr<StateSnapshot> Tracker::getState() { return nullptr; }
bool Tracker::supportsState() { return false; }
bool Tracker::supportsSerialization() { return false; }
bool Tracker::serializeToFile(const std::string&) { return false; }
bool Tracker::deserializeFromFile(const std::string&) { return false; }
void Tracker::setState(const StateSnapshot&) {}
bool Tracker::wantsRelocalizationKeyframes() { return false; }
void Tracker::setRelocalizationKeyframes(const std::shared_ptr<RelocalizationKeyframeSet>&) {}
void Tracker::setOptionModeA(int32_t mode) { m_optionModeA = mode; }
void Tracker::setOptionModeB(int32_t mode) { m_optionModeB = mode; }
int32_t Tracker::optionModeB() { return m_optionModeB; }
void Tracker::setOptionFlagC(bool value) { m_optionFlagC = value; }
void Tracker::setOptionFlagD(bool value) { m_optionFlagD = value; }
void Tracker::setOptionFlagE(bool value) { m_optionFlagE = value; }
void Tracker::setSynchronousImuIntake(bool synchronous) { m_synchronousImuIntake = synchronous; }

// Stores the cleared() record, whereas resetBase stores a default-constructed one.
void Tracker::clearStatus()
{
    m_lastStatusCode = -1;
    m_lastStatusDetails = TrackerStatusDetails::cleared();
}

// Goes through the virtual clearStatus, so a derived override of that takes part here too.
void Tracker::markLost() { clearStatus(); }

void Tracker::applyDynamicOptions(const kvjson::Json&) {}

// Sets the inertial and prediction options, then discards motion gathered under the old ones. The
// pose history is created on the first nonzero mode and kept afterwards; in mode 0 the event
// handlers and queries pass it by.
void Tracker::configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode,
                        bool imuDisabled, bool imuAvailable)
{
    m_imuMode = imuMode;
    if (imuMode != 0) {
        if (!m_poseHistory)
            m_poseHistory = std::make_unique<PoseHistory>();
        m_poseHistory->clear();
    }
    m_motionModel.setImuDisabled(imuDisabled);
    m_motionModel.setImuAvailable(imuAvailable);
    m_motionModel.setVelocityPrediction(velocityPrediction);
    m_motionPredictionEnabled = motionPrediction;
    m_motionPredictionRequested = motionPrediction;
    m_velocityPredictionEnabled = velocityPrediction;
    // Either condition is enough: an IMU that is present but disabled counts as unavailable, just
    // like one that is absent.
    m_imuUnavailable = imuDisabled || !imuAvailable;
    m_motionModel.reset();
    CriticalSectionLock inner(*m_innerLock);
    resetMotionState();
}

void Tracker::setOptionFlagA(bool value) { m_optionFlagA = value; }
bool Tracker::enableOptionalFeature(bool) { return false; }

bool Tracker::isReadyToTrack()
{
    if (m_imuMode.load() == 0 || !m_poseHistory)
        return m_motionModel.isReady();
    const PoseHistoryStatistics statistics = m_poseHistory->statistics();
    // At least six records of each kind are needed: 6 gyroscope and 5 accelerometer records still
    // give false.
    return statistics.gyroRecords > 5 && statistics.accelRecords > 5 && m_motionModel.isReady();
}

bool Tracker::isImuFilterReady()
{
    // Without the history there is no filter to wait for, so the answer is true and callers are
    // not held up.
    if (m_imuMode.load() == 0 || !m_poseHistory)
        return true;
    return m_poseHistory->statistics().filterReady;
}

bool Tracker::imuStatistics(PoseHistoryStatistics& out)
{
    // On false, out keeps whatever the caller had in it.
    if (m_imuMode.load() == 0 || !m_poseHistory)
        return false;
    out = m_poseHistory->statistics();
    return true;
}

bool Tracker::usesDeviceMotionPath() { return m_imuMode.load() == 0 && !m_imuUnavailable; }

bool Tracker::refineTrajectory() { return false; }
bool Tracker::supportsTrajectoryRefinement() { return false; }
bool Tracker::refinedPosesAt(const std::vector<double>&, bool, std::vector<RefinedPose>& poses)
{
    poses.clear();
    return false;
}
bool Tracker::adoptPoseFromResults(const TrackerResultSet&, int32_t, TrackerDiagnostics*) { return false; }
std::unique_ptr<TrackerDiagnostics> Tracker::createDiagnostics() { return nullptr; }
void Tracker::forwardedOperation(const void*) {}

TrackerDiagnostics::~TrackerDiagnostics() = default;
void Tracker::setRenderOptionFlag(bool value) { m_renderOptionFlag = value; }
bool Tracker::renderOptionFlag() { return m_renderOptionFlag; }

void Tracker::clearMetrics(MetricsRegistry* registry)
{
    if (registry)
        registry->clear();
}

// groundTruthSource() dereferences this pointer, so the source must not be null if that accessor
// is used afterwards. The constructors install an empty-argument default object for the same
// reason.
void Tracker::setGroundTruthSource(std::shared_ptr<GroundTruthSource> source)
{
    m_groundTruthSource = std::move(source);
}

bool Tracker::capabilityFlagA() { return false; }
void Tracker::hookA(const void*) {}
bool Tracker::capabilityFlagB() { return false; }
void Tracker::hookB(const void*) {}
bool Tracker::providesWorldTransform() { return false; }
void Tracker::worldTransform(Pose3f&) {}
bool Tracker::capabilityFlagC() { return false; }
void Tracker::setOptionFlagB(bool value) { m_optionFlagB = value; }
void Tracker::describeCapabilities(PreprocessorConfig&) {}
void Tracker::handleDebugCommand(const std::string&) {}
bool Tracker::capabilityFlagD() { return false; }

// Takes no lock itself: resetBase and configure hold the inner lock around it, because sensor
// events read and write the same attitude fields.
void Tracker::resetMotionState()
{
    m_motionModel.reset();
    m_attitudePose = Pose3f::identity();
    m_attitudeReferencePose = Pose3f::identity();
    // Makes the next integrated event the new reference, so the attitude starts again from
    // identity.
    m_referenceAttitudePending = true;
}

void Tracker::integrateDeviceMotion(const DeviceMotionEvent& event)
{
    // The motion model receives the event even when motion prediction is off; only the attitude
    // and the event time below are then left as they were.
    m_motionModel.addDeviceMotion(event);
    if (!m_motionPredictionEnabled)
        return;
    Pose3f now = Pose3f::identity();
    // Transposes storage from row-major to column-major: row 0, column 1 is element 1 in the event
    // and element 3 in m.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            now.m[c * 3 + r] = static_cast<float>(event.motion.rotationMatrix[r * 3 + c]);
    // The reference attitude is taken under the inner lock too: a reset on another thread
    // re-arms it while sensor events keep arriving.
    CriticalSectionLock inner(*m_innerLock);
    if (m_referenceAttitudePending) {
        m_referenceAttitude = now;
        m_referenceAttitudePending = false;
    }
    // The change since the reference, D = Rnow · Rrefᵀ, turned into camera axes: A · Dᵀ · A.
    const Pose3f axes = rotationPose(kImuToCameraAxes);
    // For the reference event itself the product is identity. Later, a turn D of 10 degrees about
    // the device x axis comes out as 10 degrees about the camera y axis.
    Pose3f camera = axes * (m_referenceAttitude * now.inversed()) * axes;
    orthonormalizeRotation3fInPlace(camera.m);
    std::copy(camera.m, camera.m + 9, m_attitudePose.m);
    // Seconds become whole milliseconds: 12.3456 is stored as 12345. The bound below stays under 2
    // to the power 64, as converting a double outside the integer's range is undefined.
    const double millis = event.timestamp * 1000.0;
    // A time the counter cannot hold (NaN, negative, out of range) counts as none.
    m_lastDeviceMotionMillis.exchange(millis >= 0.0 && millis < 1.8e19 ? static_cast<uint64_t>(millis)
                                                                       : 0);
}

void Tracker::takeFrameAttitude()
{
    CriticalSectionLock inner(*m_innerLock);
    m_attitudeReferencePose = m_attitudePose;
}

// The outer lock alone is enough to read here, because resetBase and setPoseAtTime hold it
// whenever they write m_lastPose.
Pose3f Tracker::lastPose() const
{
    CriticalSectionLock outer(*m_outerLock);
    return m_lastPose;
}

Pose3f Tracker::attitudePose() const
{
    CriticalSectionLock inner(*m_innerLock);
    return m_attitudePose;
}

} // namespace bv
