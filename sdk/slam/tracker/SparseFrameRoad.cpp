// The road of one frame through the sparse tracker: the frame operations build the frame's input
// and run it as the task "trackFrame" on the World's queue, timed by a process-wide monitor; the
// task works out the cameras and the motion prior, moves the buffered IMU samples, relative poses
// and input events into the World, runs the World's per-frame step, reports the outcome and runs
// the after-frame stages. The IMU handlers feed the input buffer the road drains.

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/geometry/Sim3.h"
#include "slam/inertial/ImuInitDriver.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/ImuData.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseMetricNames.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/PosePredictionHistory.h"
#include "slam/world/StereoEpipolarResiduals.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include "base/geometry/Rotations.h"
#include "base/profiling/MonitorLevel.h"
#include "base/profiling/SteadyClock.h"
#include "base/visual/VisualLogger.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/CaptureSessionSample.h"
#include "tracking/history/PoseHistory.h"

#include <KV/PerformanceMonitor.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

namespace bv {

namespace {

// The timing monitor of every sparse tracker's frame task: its samples span at least this long
// before a report is posted (seconds).
constexpr double kReportSpan = 0.3;
// Frame tasks are timed while the process-wide monitor level is at least this.
constexpr int8_t kFrameMonitorLevel = -2;
constexpr char kTimingKey[] = "__TSProcessFrameOnceInQueue";
constexpr char kHudWindow[] = "PontraEngine HUD";
// The World's IMU lists hold at least this many samples, and the limit plus the margin.
constexpr size_t kLeastImuReserve = 30000;
constexpr int32_t kImuReserveMargin = 1000;
// IMU samples this long after the keyframe that opens the live chain are kept by the trimming.
constexpr double kTrimMargin = 0.1;
constexpr int kReferenceAgeMetric = 1184;

std::atomic<double (*)()> g_roadClock{nullptr};

// The map's frame whose mid-exposure time lies within the pose-time tolerance of t (the
// nearest); unset when there is none.
slam::FrameId mapFrameAtTime(const slam::World& world, double t)
{
    slam::FrameId found;
    double best = slam::kPoseTimeTolerance;
    for (const auto& entry : world.map.frames()) {
        if (!entry.second)
            continue;
        const double distance = std::fabs(slam::frameTimestamp(*entry.second) - t);
        if (distance <= best) {
            best = distance;
            found = entry.first;
        }
    }
    return found;
}

bool holdsPose(const slam::ExternalPoseRecord& record)
{
    for (double value : record.rotation)
        if (!std::isfinite(value))
            return false;
    for (double value : record.translation)
        if (!std::isfinite(value))
            return false;
    return true;
}

using FrameAnchor = SparseFrameAnchor;

// An external relative pose as the World's loop constraint: the older time is frame A, the
// record's pose (the later camera in the earlier one's coordinates) maps B's points into A's.
// A time that names no map frame is carried to the keyframe its frame was tracked against, the
// pose with it (A from B = A from a · a from b · b from B), and the constraint takes that
// keyframe's time.
std::shared_ptr<slam::LoopConstraint> loopConstraintOf(const slam::ExternalPoseRecord& record,
                                                       const slam::World& world,
                                                       const std::vector<FrameAnchor>& anchors)
{
    auto constraint = std::make_shared<slam::LoopConstraint>();
    constraint->handedIn = true;
    constraint->timeA = record.startTime;
    constraint->timeB = record.endTime;
    for (int i = 0; i < 4; ++i)
        constraint->relative.values[i] = record.rotation[i];
    for (int i = 0; i < 3; ++i)
        constraint->relative.values[4 + i] = record.translation[i];
    if (record.fromFrame.isValid() && record.toFrame.isValid()) {
        constraint->frameA = record.fromFrame;
        constraint->frameB = record.toFrame;
        return constraint;
    }
    slam::FrameId a, b;
    Pose3d aFromStart, bFromEnd;
    if (!sparseFrameStandingFor(world, anchors, record.startTime, a, aFromStart) ||
        !sparseFrameStandingFor(world, anchors, record.endTime, b, bFromEnd))
        return constraint; // names no frame: the loop closure leaves it out
    constraint->frameA = a;
    constraint->frameB = b;
    constraint->relative = Sim3<double>::fromPose3d(aFromStart) * constraint->relative *
                           Sim3<double>::fromPose3d(bFromEnd).inverse();
    constraint->timeA = slam::frameTimestamp(*world.map.findFrameShared(a));
    constraint->timeB = slam::frameTimestamp(*world.map.findFrameShared(b));
    return constraint;
}

double roadNow()
{
    double (*clock)() = g_roadClock.load();
    return clock ? clock() : nowInSeconds();
}

struct FrameMonitor {
    std::mutex mutex;
    KV::PerformanceMonitor monitor;
};

FrameMonitor& frameMonitor()
{
    static FrameMonitor shared;
    return shared;
}

void reportFrameTiming(const KV::PerformanceMonitor& monitor)
{
    const bool any = monitor.numSamples() >= 1;
    char line[160];
    std::snprintf(line, sizeof line, "TSProcessFrameOnceInQueue: %.1f Avg / %.1f Min / %.1f Max (ms)",
                  monitor.meanValue() * 1000.0, any ? monitor.minValue() * 1000.0 : 0.0,
                  any ? monitor.maxValue() * 1000.0 : 0.0);
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() > 0)
        logger.logValue(line, kTimingKey, kHudWindow);
}

void recordFrameDuration(double start)
{
    if (performanceMonitorLevel() < kFrameMonitorLevel)
        return;
    FrameMonitor& shared = frameMonitor();
    std::lock_guard<std::mutex> lock(shared.mutex);
    const double now = roadNow();
    shared.monitor.addSampleWithTimestamp(now, now - start);
    if (shared.monitor.samplingPeriodInSeconds() > kReportSpan) {
        reportFrameTiming(shared.monitor);
        shared.monitor = KV::PerformanceMonitor();
    }
}

bool hasPositiveSize(const DepthFrameData* depth)
{
    return depth && depth->metadata.recordedIntrinsics.width > 0 &&
           depth->metadata.recordedIntrinsics.height > 0;
}

bool cameraHasImage(const MultiCameraColorFrame::Camera& camera)
{
    return camera && camera->planes && camera->planes->luma.width >= 1 &&
           camera->planes->luma.height > 0;
}

bool usesMultiCamera(const std::shared_ptr<MultiCameraColorFrame>& frames)
{
    if (!frames || frames->cameraCount() < 2)
        return false;
    for (int32_t i = 0; i < frames->cameraCount(); ++i)
        if (!cameraHasImage(frames->cameraAt(i)))
            return false;
    return true;
}

// The first image of the input: its colour image, else its second image, else the selected
// camera of its multi-camera frame.
const ColorFrameData* firstAvailableImage(const TrackerFrameInput& input)
{
    if (input.color)
        return input.color.get();
    if (input.secondImage)
        return input.secondImage.get();
    if (input.multiCamera && input.multiCamera->cameraCount() > 0)
        return input.multiCamera->currentCameraImage().get();
    return nullptr;
}

// The image of an input that is no multi-camera set-up: its colour image, else its second image,
// else the selected camera of a multi-camera frame when that camera carries an image (a one-camera
// colour rig).
std::shared_ptr<ColorFrameData> singleImageOf(const TrackerFrameInput& input)
{
    if (input.color)
        return input.color;
    if (input.secondImage)
        return input.secondImage;
    if (input.multiCamera && input.multiCamera->cameraCount() > 0 &&
        cameraHasImage(input.multiCamera->currentCameraImage()))
        return input.multiCamera->currentCameraImage();
    return nullptr;
}

double midExposureTime(const ColorFrameData* image)
{
    if (!image)
        return std::numeric_limits<double>::quiet_NaN();
    const ColorFrameTiming timing = computeColorFrameTiming(image->metadata);
    return timing.kind != 0 && !std::isnan(timing.midExposure) ? timing.midExposure
                                                               : image->metadata.timestamp;
}

// Drops a sample whose saturation threshold is set and reached on any axis.
bool saturated(const ImuEventValues& v)
{
    const double limit = v.saturationThreshold;
    return !std::isnan(limit) &&
           (std::fabs(v.x) >= limit || std::fabs(v.y) >= limit || std::fabs(v.z) >= limit);
}

void shiftSampleTimes(std::vector<ImuEventValues>& samples, double offset)
{
    for (ImuEventValues& sample : samples) {
        const double t = slam::IMUData::timeOf(sample) - offset;
        sample.deviceTimestamp = t;
        sample.correctedTimestamp = t;
        sample.offset = 0.0;
    }
}

// Removes, from both lists, the samples not later than cutOff (gyroscope and accelerometer by
// their own times).
void dropSamplesUpTo(std::vector<ImuEventValues>& samples, double cutOff)
{
    const auto keepFrom = std::find_if(samples.begin(), samples.end(), [&](const ImuEventValues& s) {
        return slam::IMUData::timeOf(s) > cutOff;
    });
    samples.erase(samples.begin(), keepFrom);
}

// The rotation that takes the world direction v (unit) onto +Y: the axis v × (0, 1, 0) and the
// angle acos(v_y), through a unit quaternion.
Pose3f alignmentRotation(const BVVector3<float>& v)
{
    Pose3f q = Pose3f::identity();
    double ax = -double(v.z), az = double(v.x); // v × (0, 1, 0) has no y component
    const double norm = std::sqrt(ax * ax + az * az);
    if (!(norm > 0.0)) {
        // Along +Y already, or straight against it: then a half turn about z (the axis of the
        // cross product is undefined there).
        if (v.y < 0.0f) {
            q.m[0] = -1.0f;
            q.m[4] = -1.0f;
        }
        return q;
    }
    ax /= norm;
    az /= norm;
    const double angle = std::acos(std::max(-1.0, std::min(1.0, double(v.y))));
    const float s = float(std::sin(angle / 2));
    const BVMatrix3<float> r =
        rotationMatrixFromQuaternion3f({float(ax) * s, 0.0f, float(az) * s, float(std::cos(angle / 2))});
    std::copy(r.m, r.m + 9, q.m); // both column-major
    return q;
}

// The slot of the device calibration that turns gravity into a camera of this kind; -1 none.
int32_t calibrationSlotOfKind(int32_t cameraKind)
{
    switch (cameraKind) {
    case 0: return 0;
    case 3: return 3;
    case 4: return -1;
    case 6: return 5;
    default: return 2;
    }
}

std::shared_ptr<DepthFrameData> copyOf(const DepthFrameData* depth)
{
    if (!depth)
        return nullptr;
    auto copy = std::make_shared<DepthFrameData>();
    copy->copyFrom(*depth);
    return copy;
}

// A frame of its own that shares the cameras' images.
std::shared_ptr<MultiCameraColorFrame> shareOf(const MultiCameraColorFrame& frames)
{
    auto shared = std::make_shared<MultiCameraColorFrame>();
    for (int32_t i = 0; i < frames.cameraCount(); ++i)
        shared->addCamera(frames.cameraAt(i));
    shared->setCurrentCameraIndex(frames.currentCameraIndex());
    shared->setRectificationPose(frames.rectificationPose());
    return shared;
}

} // namespace

bool sparseFrameStandingFor(const slam::World& world, const std::vector<SparseFrameAnchor>& anchors, double t,
                            slam::FrameId& id, Pose3d& keyframeFromFrame)
{
    id = mapFrameAtTime(world, t);
    if (id.isValid()) {
        keyframeFromFrame = Pose3d::identity();
        return true;
    }
    const SparseFrameAnchor* best = nullptr;
    double distance = slam::kPoseTimeTolerance;
    for (const SparseFrameAnchor& anchor : anchors)
        for (double time : anchor.times)
            if (std::fabs(time - t) <= distance) {
                distance = std::fabs(time - t);
                best = &anchor;
            }
    if (!best || !world.map.findFrameShared(best->keyframe))
        return false;
    id = best->keyframe;
    keyframeFromFrame = best->keyframeFromFrame;
    return true;
}

void SparseTracker::setRoadClock(double (*clock)())
{
    FrameMonitor& shared = frameMonitor();
    std::lock_guard<std::mutex> lock(shared.mutex);
    g_roadClock = clock;
    shared.monitor = KV::PerformanceMonitor();
}

void SparseTracker::setFrameSteps(SparseFrameSteps steps)
{
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "frameSteps",
                    [&](const SparseConfig&, slam::World*) { m_impl->frameSteps = std::move(steps); });
}

bool SparseTracker::processSample(const TrackerInputSample& sample)
{
    TrackerFrameInput input;
    input.color = sample.colourFrame;
    input.secondImage = sample.secondColourFrame;
    input.depth = copyOf(sample.depthFrame.get());
    input.secondDepth = sample.secondDepthFrame;
    input.multiCamera = sample.multiCameraFrame;
    input.knownPose = sample.givenPose;
    input.hasKnownPose = sample.givenPose.hasNaN() ? 0 : 1;
    input.onDone = sample.completion;
    Pose3f pose;
    return trackFrame(input, pose);
}

bool SparseTracker::trackFrames(const DepthFrameData* depth,
                                const std::shared_ptr<ColorFrameData>& colour, Pose3f& pose)
{
    TrackerFrameInput input;
    input.color = colour;
    input.depth = copyOf(depth);
    return trackFrame(input, pose);
}

bool SparseTracker::trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose)
{
    TrackerFrameInput input;
    input.multiCamera = shareOf(frames);
    return trackFrame(input, pose);
}

void SparseTracker::feedFramesWithPose(const DepthFrameData* depth,
                                       const std::shared_ptr<ColorFrameData>& colour,
                                       const Pose3f& pose)
{
    TrackerFrameInput input;
    input.color = colour;
    input.depth = copyOf(depth);
    input.knownPose = pose;
    input.hasKnownPose = 1;
    Pose3f discarded;
    trackFrame(input, discarded);
}

void SparseTracker::feedMultiCameraWithPose(const MultiCameraColorFrame& frames, const Pose3f& pose)
{
    TrackerFrameInput input;
    input.multiCamera = shareOf(frames);
    input.knownPose = pose;
    input.hasKnownPose = 1;
    Pose3f discarded;
    trackFrame(input, discarded);
}

bool SparseTracker::trackFrame(TrackerFrameInput& input, Pose3f& outPose)
{
    takeFrameAttitude();
    bool result = false;
    runOnWorldQueue(m_impl->config, m_impl->world.get(), slam::kTrackFramePriority, "trackFrame",
                    [&](const SparseConfig&, slam::World*) {
                        const double start = roadNow();
                        trackFrameTask(input, outPose);
                        result = true;
                        recordFrameDuration(start);
                    });
    return result;
}

void SparseTracker::setStatusSuccess(bool success) { m_lastStatusDetails.flag4 = success; }

void SparseTracker::trackFrameTask(TrackerFrameInput& input, Pose3f& outPose)
{
    slam::World& world = *m_impl->world;
    const double t0 = roadNow();
    // The World keeps the frame's input as its live frame record until the next frame replaces
    // it: the plane detectors read the live depth frame between frames.
    struct AfterFrame {
        SparseTracker& tracker;
        slam::World& world;
        ~AfterFrame() { tracker.recordReferenceAgeMetric(world); }
    } afterFrame{*this, world};
    const auto done = [&] {
        if (input.onDone)
            input.onDone(true);
    };

    m_lastStatusDetails = TrackerStatusDetails();
    m_lastStatusDetails.statusValue = NAN;
    setStatusSuccess(true);
    m_lastStatusCode = -1;

    FrameCameraSetup setup;
    setup.hasDepth = hasPositiveSize(input.depth.get()) || hasPositiveSize(input.secondDepth.get());
    setup.useMultiCamera = usesMultiCamera(input.multiCamera);
    setup.trackerModeOne = m_impl->config.frontEndMode == 1;
    const double t = midExposureTime(firstAvailableImage(input));
    setUpCameras(input, setup);

    CameraPoseSample sample;
    sample.pose = input.knownPose;
    sample.frameId = world.poseCameraState;
    sample.frameTransform1 = setup.rigA.inversed();
    sample.frameTransform2 = setup.rigB.inversed();
    m_impl->reportForm = sample;
    m_impl->reportRig = setup.rigC;

    if (setup.trackerModeOne && world.restartPending) {
        world.reset(true, true, true);
        setStatusSuccess(false);
        m_lastStatusCode = -1;
        done();
        return;
    }

    slam::FrameInput& frameInput = world.frameInput;
    frameInput = slam::FrameInput();
    frameInput.primaryFrame = input.depth;
    if (setup.useMultiCamera)
        frameInput.multiCameraColorFrame = input.multiCamera;
    else
        frameInput.colorFrame = singleImageOf(input);

    const bool hadNoMotionState = !m_motionModel.hasValidState();
    if (hadNoMotionState) {
        if (!m_motionModel.isReady()) {
            done();
            setStatusSuccess(false);
            return;
        }
        if (setup.trackerModeOne) {
            setStatusSuccess(false);
        } else if (!setup.useMultiCamera && m_impl->config.depthScaledThresholdEnabled && input.depth) {
            // The threshold follows the depth offset (millimetres) the millimetre image's
            // metadata records.
            input.depth->ensureMillimeters(0);
            m_impl->config.option1197 = double(m_impl->config.relaxationValue5) * 0.01 *
                                        double(input.depth->millimeterImage.metadata.depthOffset);
        }
        if (!predictFramePose(sample, setup.rigC, setup.rigA, setup.rigB, t, outPose)) {
            setStatusSuccess(false);
            done();
            return;
        }
    }
    provideMotionPrior(t, setup.rigC, setup.rigA);

    float gravity[3];
    gravityInCameraAt(t, world.poseCameraKind, gravity);
    std::copy(gravity, gravity + 3, frameInput.gravity.begin());
    frameInput.posePrior = sample.pose;
    frameInput.poseSelector = sample.frameId;
    frameInput.poseB = sample.frameTransform1;
    frameInput.poseC = sample.frameTransform2;
    frameInput.hasImages = input.hasKnownPose != 0;

    FrameTrackingResult result;
    const double processStart = roadNow();
    processFrameOnWorld(input, result);
    m_impl->lastProcessingMs = (roadNow() - processStart) * 1000.0;

    reportFrameOutcome(setup, input, result, hadNoMotionState, outPose);
    m_impl->lastResult = result;
    done();

    if (sample.pose.hasNaN()) {
        if (m_impl->frameSteps.finishFrame)
            m_impl->frameSteps.finishFrame(m_impl->config, t0, &world);
    } else {
        SparseConfig stages = m_impl->config;
        if (stages.backEndValue2)
            stages.backEndValue4 = 1;
        stages.featuresValue30() = false;
        if (m_impl->frameSteps.finishFrameWithMotionPrior)
            m_impl->frameSteps.finishFrameWithMotionPrior(stages, t0, &world);
    }
    m_impl->config.frontEndValue6 = world.dynamicSwitches.pipelineMode.load();
    const std::shared_ptr<slam::Frame> live =
        world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
    if (m_impl->config.option993 && live && !live->detectedKeypoints.empty())
        publishLiveFrameSnapshot(world);
    m_impl->keyframeRequested = false;
}

bool SparseTracker::predictFramePose(const CameraPoseSample& sample, const Pose3f& rigC,
                                     const Pose3f& rigA, const Pose3f& rigB, double t,
                                     Pose3f& outPose)
{
    slam::World& world = *m_impl->world;
    if (!sample.pose.hasNaN()) {
        const int32_t kind = sample.frameId;
        if (kind == 0 || sample.frameTransform1.hasNaN())
            outPose = sample.pose;
        else if (kind == 1)
            outPose = sample.pose * sample.frameTransform1.inversed();
        else if (kind == 2)
            outPose = sample.pose * sample.frameTransform2.inversed();
        else
            outPose = Pose3f();
    } else {
        ReferencedPose predicted;
        m_motionModel.stateAt(predicted, t, false);
        outPose = predicted.pose;
        if (m_impl->config.inertialValue9) {
            float g[3];
            if (!gravityInCameraAt(t, world.poseCameraKind, g))
                return false;
            alignWithGravity(outPose, g);
        }
        // A lost-state request that meets a World without processed frames is marked, unless
        // the base option asks otherwise.
        world.lostWithoutFrames =
            !m_optionFlagA && world.lostStatePending && world.processedFrameCount == 0;
    }
    CameraPoseSample model;
    model.pose = outPose;
    model.frameId = world.poseCameraState;
    model.frameTransform1 = rigA.inversed();
    model.frameTransform2 = rigB.inversed();
    const int32_t mode = m_imuMode.load();
    if (mode == 1 && m_poseHistory) {
        m_poseHistory->resetDerivedData();
        m_poseHistory->addSampleF(model, t, 0);
    }
    if (mode == 0 || mode == 1)
        m_motionModel.updateWithTrackedState(model, t);
    world.initialPose = (outPose * rigC).toPose3d();
    return true;
}

void SparseTracker::alignWithGravity(Pose3f& pose, const float gravity[3])
{
    const float n = std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2]);
    const BVVector3<float> unit{gravity[0] / n, gravity[1] / n, gravity[2] / n};
    Pose3f rotation = pose;
    rotation.m[9] = rotation.m[10] = rotation.m[11] = 0.0f;
    const Pose3f aligned = alignmentRotation(rotation * unit) * rotation;
    std::copy(aligned.m, aligned.m + 9, pose.m);
}

bool SparseTracker::gravityInCameraAt(double t, int32_t cameraKind, float out[3])
{
    float v[3];
    if (m_motionModel.gravityAt(v, t)) {
        const float x = v[0], y = v[1], z = v[2];
        v[0] = -y;
        v[1] = -x;
        v[2] = -z;
    } else {
        double q[4];
        PoseQueryStatus status;
        if (!m_poseHistory || m_poseHistory->statistics().gyroRecords == 0) {
            out[0] = out[1] = out[2] = NAN;
            return false;
        }
        m_poseHistory->gravityAt(t, 0, 0, v, q, &status);
        if (std::isnan(v[0])) {
            out[0] = out[1] = out[2] = NAN;
            return false;
        }
    }
    const int32_t slot = calibrationSlotOfKind(cameraKind);
    DeviceCalibrationRecord record;
    if (slot >= 0 && DeviceCalibrationRegistry::instance().extrinsicsForSlot(slot, &record) &&
        !record.firstPose.hasNaN()) {
        Pose3f rotation = record.firstPose;
        rotation.m[9] = rotation.m[10] = rotation.m[11] = 0.0f;
        const BVVector3<float> turned = rotation * BVVector3<float>{v[0], v[1], v[2]};
        v[0] = turned.x;
        v[1] = turned.y;
        v[2] = turned.z;
    }
    std::copy(v, v + 3, out);
    return true;
}

void SparseTracker::processFrameOnWorld(const TrackerFrameInput& input, FrameTrackingResult& result)
{
    slam::World& world = *m_impl->world;
    drainInputsIntoWorld(world);
    if (m_impl->keyframeRequested)
        world.forceKeyframe = true;
    if (world.forceKeyframe && m_impl->config.option957 == 0 && m_impl->config.frontEndValue6 == 3)
        m_impl->config.frontEndValue6 = 1;
    // The World's input flag (set from the known pose) sends the frame through the image path of
    // the front end; every other frame takes the step with window refinement.
    const slam::WorldTask& step = world.frameInput.hasImages
                                      ? m_impl->frameSteps.processFrame
                                      : m_impl->frameSteps.processFrameWithWindowRefinement;
    if (step) {
        step(m_impl->config, &world);
        ++world.processedFrameCount;
    }

    if (world.frameSummary)
        result.summary = *std::static_pointer_cast<slam::FrameSummary>(world.frameSummary);
    const std::shared_ptr<slam::Frame> live =
        world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
    result.summary.featureKinds = world.trackedFeatureKinds;
    if (live) {
        result.summary.trackingStatus = live->trackingStatus;
        result.pointInliers = world.liveFrameSlot->countA;
        result.lineInliers = world.liveFrameSlot->countC;
        result.predictedAtPreviousPose =
            world.liveFrameSlot->poseSource == slam::kPoseFromPreviousFrame;
        result.referenceMatches = world.liveFrameSlot->referenceMatches;
        result.depthCheckedInliers = world.liveFrameSlot->depthCheckedInliers;
    }

    Pose3f poseA, poseB;
    if (hasPositiveSize(input.depth.get())) {
        poseA = input.depth->metadata.referencePose(0).inversed();
        poseB = input.depth->metadata.referencePose(1).inversed();
    }
    if (live && world.frameSummary && world.sessionStates.count(world.sessionId) != 0)
        m_impl->recentStates->record(world, poseA, poseB);
    recordFrameAnchor(world, input);
    result.imuInitProgress = slam::imuInitProgressPercent(m_impl->config, world);
    if (m_impl->config.stereoRotationCheck && step && live)
        checkStereoRotation(*live, result.stereoRotation);
}

void SparseTracker::checkStereoRotation(slam::Frame& live, StereoRotationStatus& status)
{
    slam::StereoConsistencyMonitor& monitor = m_impl->stereoRotationMonitor;
    monitor.update(live);
    status.initialRms = monitor.initialRms;
    status.finalRms = monitor.finalRms;
    status.rotationAngleDeg = monitor.rotationAngleDeg;
    status.pairFraction = monitor.pairFraction;
    status.residualXCorrelation = monitor.residualXCorrelation;
    status.residualYCorrelation = monitor.residualYCorrelation;
    status.eulerAnglesDeg = monitor.eulerAnglesDeg;
    if (!monitor.correctedStereoPose.hasNaN())
        status.firstFromSecond = monitor.correctedStereoPose.inversed();
}

void SparseTracker::drainInputsIntoWorld(slam::World& world)
{
    const int32_t limit = m_impl->config.option913;
    const size_t reserve = std::max(size_t(std::max(limit + kImuReserveMargin, 0)), kLeastImuReserve);
    if (world.imuSamples.capacity() < reserve) {
        world.imuSamples.reserve(reserve);
        world.imuSamplesAux.reserve(reserve);
    }
    const auto session = world.sessionStates.find(world.sessionId);
    const double offset = session != world.sessionStates.end() ? session->second.timeOffset.offset
                                                                : std::numeric_limits<double>::quiet_NaN();
    if (!std::isnan(offset)) {
        std::vector<ImuEventValues> gyroscope, accelerometer;
        m_impl->imuInput.take(gyroscope, accelerometer, true);
        shiftSampleTimes(gyroscope, offset);
        shiftSampleTimes(accelerometer, offset);
        world.imuSamples.insert(world.imuSamples.end(), gyroscope.begin(), gyroscope.end());
        world.imuSamplesAux.insert(world.imuSamplesAux.end(), accelerometer.begin(),
                                   accelerometer.end());
    } else {
        m_impl->imuInput.take(world.imuSamples, world.imuSamplesAux, true);
    }
    const bool hasLive = world.liveFrameSlot && world.liveFrameSlot->frame;
    if (limit > 0 && world.imuSamples.size() >= size_t(limit) && hasLive) {
        // Everything later than a little after the keyframe that opens the live chain is kept.
        double cutOff = std::numeric_limits<double>::lowest();
        if (const std::shared_ptr<slam::Frame> keyframe =
                world.map.findFrameShared(world.liveFrameRecord().firstFrameId()))
            cutOff = slam::frameTimestamp(*keyframe) + kTrimMargin;
        dropSamplesUpTo(world.imuSamples, cutOff);
        dropSamplesUpTo(world.imuSamplesAux, cutOff);
    }
    // Relative poses from outside (the dense loop closer's constraints) join the World's loop
    // constraints, for the loop closure's fusion and the window's relative-pose component.
    // An unset pose (a sample of unknown kind) constrains nothing and is dropped.
    for (const std::shared_ptr<slam::ExternalPoseRecord>& record : takeExternalPoses())
        if (record && holdsPose(*record))
            world.pendingLoopConstraints.push_back(loopConstraintOf(*record, world, m_impl->frameAnchors));
    // A frame's stages see the input events that arrived since the frame before; what those
    // stages left untaken is dropped here, so that a long session does not keep every event.
    world.pendingInputs.clear();
    for (std::shared_ptr<slam::TrackerInputEvent>& event : takePendingInputs())
        world.pendingInputs.push_back(std::move(event));
    moveLoopInputsIntoWorld(world);
}

void SparseTracker::recordFrameAnchor(slam::World& world, const TrackerFrameInput& input)
{
    std::vector<FrameAnchor>& anchors = m_impl->frameAnchors;
    const std::shared_ptr<slam::Frame> live = world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
    const std::shared_ptr<slam::Frame> keyframe = world.map.findFrameShared(world.referenceKeyframeId);
    if (!live || !keyframe || live->pose.hasNaN() || keyframe->pose.hasNaN())
        return;
    if (anchors.size() >= m_impl->frameAnchorBound)
        releaseFrameAnchors(world);
    FrameAnchor anchor;
    anchor.times[0] = slam::frameTimestamp(*live);
    if (input.depth)
        anchor.times[1] = input.depth->metadata.timestamp;
    if (input.color)
        anchor.times[2] = input.color->metadata.timestamp;
    anchor.keyframe = keyframe->id;
    anchor.keyframeFromFrame = keyframe->inversePose * live->pose;
    anchors.push_back(anchor);
    if (!(anchor.times[0] <= m_impl->newestAnchorTime.load()))
        m_impl->newestAnchorTime = anchor.times[0];
}

// Releases the anchors no lookup needs any more: those of keyframes the map has dropped, and,
// beyond the newest few, those of frames no loop can name. The bound then doubles past what is
// left, so that the list is pruned once per bound's worth of frames, not at every frame.
void SparseTracker::releaseFrameAnchors(const slam::World& world)
{
    Impl& impl = *m_impl;
    bool named = false;
    double newestNamed = -INFINITY;
    std::vector<double> namedTimes;
    {
        std::lock_guard<std::mutex> lock(impl.namedLoopFramesMutex);
        named = impl.loopFramesNamed;
        newestNamed = impl.newestNamedLoopFrame;
        namedTimes = impl.namedLoopFrameTimes;
    }
    // A frame after the newest time named may still be named; of the others only those named.
    const auto nameable = [&](const FrameAnchor& anchor) {
        if (!named)
            return false;
        for (double time : anchor.times) {
            if (std::isnan(time))
                continue;
            if (time > newestNamed)
                return true;
            for (double t : namedTimes)
                if (std::fabs(t - time) <= slam::kPoseTimeTolerance)
                    return true;
        }
        return false;
    };
    std::vector<FrameAnchor>& anchors = impl.frameAnchors;
    const size_t recentFrom = anchors.size() > Impl::kRecentFrameAnchors ? anchors.size() - Impl::kRecentFrameAnchors : 0;
    size_t kept = 0;
    double oldestKept = INFINITY;
    for (size_t i = 0; i < anchors.size(); ++i) {
        const FrameAnchor& anchor = anchors[i];
        if (!world.map.findFrameShared(anchor.keyframe) || (i < recentFrom && !nameable(anchor)))
            continue;
        for (double time : anchor.times)
            if (!std::isnan(time))
                oldestKept = std::min(oldestKept, time);
        anchors[kept++] = anchor;
    }
    anchors.resize(kept);
    impl.frameAnchorBound = std::max(Impl::kLeastFrameAnchorBound, 2 * anchors.size());
    // Frames come in time order: a named time before every anchor kept names nothing any more.
    std::lock_guard<std::mutex> lock(impl.namedLoopFramesMutex);
    std::vector<double>& times = impl.namedLoopFrameTimes;
    times.erase(std::remove_if(times.begin(), times.end(),
                               [oldestKept](double t) { return t < oldestKept - slam::kPoseTimeTolerance; }),
                times.end());
}

void SparseTracker::publishLiveFrameSnapshot(slam::World& world)
{
    const slam::Frame& live = *world.liveFrameSlot->frame;
    slam::LiveFrameSnapshot& snapshot = world.liveSnapshot;
    std::lock_guard<std::mutex> lock(snapshot.mutex);
    snapshot.timestamp = slam::frameTimestamp(live);
    snapshot.frameId = live.id;
    snapshot.pose = live.pose.toFloat();
    snapshot.metadata = live.cameras.empty() ? live.primaryMetadata : live.cameras.front().primaryMetadata;
    snapshot.points.clear();
    for (const slam::PointFeature& point : live.pointFeatures) {
        const auto& p = point.position();
        if (!std::isnan(p[0]))
            snapshot.points.push_back({float(p[0]), float(p[1]), float(p[2])});
    }
    snapshot.countA = uint64_t(live.pointFeatureCount);
    snapshot.countB = uint64_t(live.lineFeatureCount);
}

void SparseTracker::recordReferenceAgeMetric(slam::World& world)
{
    if (!m_impl->config.hasFlag(slam::sparseMetricName(kReferenceAgeMetric)))
        return;
    const std::shared_ptr<slam::Frame> live =
        world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
    const std::shared_ptr<slam::Frame> reference = world.findFrame(world.referenceKeyframeId);
    if (!live || !reference)
        return;
    const double referenceTime = slam::frameTimestamp(*reference);
    if (std::isnan(referenceTime))
        return;
    const double liveTime = slam::frameTimestamp(*live);
    world.metrics.pairSeries(slam::sparseMetricName(kReferenceAgeMetric))
        .emplace_back(liveTime, (liveTime - referenceTime) * 1000.0);
}

void SparseTracker::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    Tracker::handleGyroscopeEvent(event);
    const ImuEventValues& values = KV::imuEventValues(event);
    if (m_impl->config.estimatedImuBiases >= 1 && !m_impl->config.inertialValue11 && saturated(values))
        return;
    m_impl->imuInput.addGyroscope(values);
}

void SparseTracker::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    Tracker::handleAccelerometerEvent(event);
    const ImuEventValues& values = KV::imuEventValues(event);
    if (m_impl->config.estimatedImuBiases >= 2 && !m_impl->config.inertialValue11 && saturated(values))
        return;
    m_impl->imuInput.addAccelerometer(values);
}

void SparseTracker::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    Tracker::handleDeviceMotionEvent(event);
    m_impl->imuInput.addDeviceMotion(event);
}

} // namespace bv
