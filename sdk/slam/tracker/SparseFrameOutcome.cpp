// The steps of the frame road around the World's per-frame step: which cameras the World
// processes and with which extrinsics, the motion prior it starts from, and afterwards the frame's
// outcome: the status report, the pose handed back, Lost handling (carried on over the IMU from
// the newest keyframe when the configuration asks for it), the quality level and the state line.
//
// The status report (TrackingReport) as the tracker fills it: time the live frame's time; valuesA
// the body state (rotation quaternion x, y, z, w, position, velocity); poseA the live
// world-from-colour pose; valuesB the live gyroscope bias, accelerometer bias and gravity, the
// sensor velocity in the world, the World's gravity estimate and the six standard deviations
// (position, then orientation: the square roots of the diagonal of the live frame's pose
// covariance once a window has filled it); countsA the live matches and the map's keyframes; code the
// pipeline mode; valueG the milliseconds of the World's per-frame step; with
// reportInertialStatistics, valuesF the inertial initialisation's statistics and posesB[0] the
// second camera of a multi-camera input in the first one.

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/records/ImuChainMotion.h"
#include "slam/tracker/TrackingQualityClassifier.h"
#include "slam/window/LocalBaInertialComponent.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/World.h"

#include "base/geometry/Rotations.h"
#include "base/options/TextTable.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bv {

namespace {

constexpr int32_t kCodeWithDepth = 0;
constexpr int32_t kCodeKindZeroAlone = 1;
constexpr int32_t kCodeKindOneTwoAlone = 2;
constexpr int32_t kCodeIdentity = 4;
constexpr int32_t kCodeUnknown = -1;
constexpr uint8_t kUnknownKind = 255;

// The text-table words of pipeline modes 1 and 3 (the status line's mode names).
constexpr int kFeatureModeText = 396;
constexpr int kHybridModeText = 1472;

constexpr int32_t kStateInitial = 1;
constexpr int32_t kStateTracking = 2;
constexpr int32_t kStateLost = 3;
// The live frame's IMU samples from this long before the keyframe feed the Lost recovery, s.
constexpr double kRecoverySampleLead = 0.03;
// Source kind of the tracked poses the pose history receives.
constexpr int32_t kTrackedPoseSource = 2;
// The marker of a covariance block a window has filled.
constexpr int32_t kFilledCovariance = 0;

uint8_t cameraKindOf(const TrackerFrameInput& input, bool useMultiCamera)
{
    if (useMultiCamera || (!input.color && !input.secondImage)) {
        if (input.multiCamera && input.multiCamera->cameraCount() > 0 && input.multiCamera->cameraAt(0))
            return input.multiCamera->cameraAt(0)->metadata.cameraKind;
        return kUnknownKind;
    }
    const ColorFrameData& image = input.color ? *input.color : *input.secondImage;
    return image.metadata.cameraKind;
}

void putQuaternion(const Pose3d& pose, double out[4])
{
    const BVVector4<double> q = quaternionFromRotationMatrix3d(pose.rotation());
    out[0] = q.x;
    out[1] = q.y;
    out[2] = q.z;
    out[3] = q.w;
}

void putVector(const slam::Vector3& v, double* out) { std::copy(v.begin(), v.end(), out); }

void putVector(const BVVector3<double>& v, double* out)
{
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// The square roots of the diagonal of the live frame's pose covariance (translation, then
// rotation), once a window has filled it; NaN before.
void putStandardDeviations(const slam::Frame& live, double* out)
{
    const slam::InertialCovariances stored = slam::readStoredCovariances(live);
    if (stored.poseMarker != kFilledCovariance)
        return;
    for (int i = 0; i < 6; ++i) {
        const double variance = stored.pose(i, i);
        out[i] = variance >= 0.0 ? std::sqrt(variance) : NAN;
    }
}

// The pose a camera image of a multi-camera frame carries in the first camera (seven values);
// unset when it has none.
Pose3f cameraPoseOf(const MultiCameraColorFrame& frames, int32_t index)
{
    if (frames.cameraCount() <= index || !frames.cameraAt(index))
        return Pose3f();
    return Pose3f::fromExtrinsicsOrNaN(frames.cameraAt(index)->metadata.cameraPose);
}

Pose3f firstCameraPose(const MultiCameraColorFrame& frames) { return cameraPoseOf(frames, 0); }

// The second camera in the first one's coordinates; unset unless both carry a pose.
Pose3f secondCameraInFirst(const MultiCameraColorFrame& frames)
{
    const Pose3f first = cameraPoseOf(frames, 0);
    const Pose3f second = cameraPoseOf(frames, 1);
    if (first.hasNaN() || second.hasNaN())
        return Pose3f();
    return first.inversed() * second;
}

// The statistics of the inertial initialisation's kept result: the two condition numbers, the
// coefficient of determination, the accelerometer-bias and scale confidence half-widths, the
// time span of its intervals and the seconds its attempt took.
void putInertialStatistics(const slam::InertialInitResult& result, double out[9])
{
    out[0] = result.conditionNumber;
    out[1] = result.scaledConditionNumber;
    out[2] = result.rSquared;
    std::copy(result.accelBiasHalfWidth.begin(), result.accelBiasHalfWidth.end(), out + 3);
    out[6] = result.scaleHalfWidth;
    out[7] = result.timeSpan;
    out[8] = result.solveSeconds;
}

} // namespace

const char* SparseTracker::trackingStateName(int32_t state)
{
    switch (state) {
    case 0: return "Uninitialized";
    case 1: return "Initial";
    case 2: return "Tracking";
    case 3: return "Lost";
    default: return "Unknown State Value";
    }
}

const char* SparseTracker::pipelineModeName(int32_t mode)
{
    switch (mode) {
    case 0: return "None";
    case 1: return textTableEntry(kFeatureModeText);
    case 2: return "Direct";
    case 3: return textTableEntry(kHybridModeText);
    default: return "Invalid";
    }
}

void SparseTracker::setUpCameras(const TrackerFrameInput& input, FrameCameraSetup& setup)
{
    slam::World& world = *m_impl->world;
    const uint8_t kind = cameraKindOf(input, setup.useMultiCamera);
    const DepthFrameData* depth = setup.hasDepth ? (input.depth ? input.depth.get() : nullptr) : nullptr;
    if (setup.useMultiCamera || kind == 6) {
        setup.rigC = Pose3f::identity();
        world.poseCameraState = kCodeIdentity;
        world.poseCameraKind = kind;
    } else if (kind == 0) {
        setup.rigA = depth ? depth->metadata.referencePose(0) : Pose3f::identity();
        setup.rigC = setup.rigA;
        world.poseCameraState = depth ? kCodeWithDepth : kCodeKindZeroAlone;
        world.poseCameraKind = 0;
    } else if (kind == 1 || kind == 2) {
        setup.rigB = depth ? depth->metadata.referencePose(1) : Pose3f::identity();
        setup.rigC = setup.rigB;
        world.poseCameraState = depth ? kCodeWithDepth : kCodeKindOneTwoAlone;
        world.poseCameraKind = kind;
    } else {
        world.poseCameraState = kCodeUnknown;
        world.poseCameraKind = kUnknownKind;
    }
}

void SparseTracker::provideMotionPrior(double t, const Pose3f& rigC, const Pose3f& rigA)
{
    (void)rigC;
    slam::World& world = *m_impl->world;
    slam::PosePrior& initial = world.posePrior;
    bool consumed = false;
    if (m_impl->lostFlag.load() && initial.isUsable() && !initial.pose.hasNaN() && !initial.flag) {
        initial.flag = true;
        consumed = true;
    }
    CameraPoseSample initialSample;
    initialSample.pose = initial.pose;
    initialSample.frameId = initial.kind;
    initialSample.frameTransform1 = initial.transformA;
    initialSample.frameTransform2 = initial.transformB;

    bool predicted = false;
    CameraPoseSample prediction;
    if (m_imuMode.load() == 1 && m_poseHistory) {
        if (consumed) {
            m_poseHistory->clear();
            m_poseHistory->addSampleF(initialSample, initial.timestamp, 0);
        }
        if (m_impl->config.statusPoseFromWorld) {
            const int32_t rotationMode = m_motionPredictionEnabled && !consumed ? 5 : 2;
            const int32_t translationMode = consumed ? 0 : 3;
            PoseQueryStatus status;
            const PoseSample sample = m_poseHistory->fullSampleAt(t, rotationMode, translationMode, 3, &status);
            prediction.pose = sample.pose.toFloat();
            prediction.frameId = sample.frameId;
            predicted = !prediction.pose.hasNaN();
        }
    } else {
        if (consumed)
            m_motionModel.setStateAtTime(initialSample, initial.timestamp);
        if (m_motionModel.hasValidState() && m_motionModel.isReady()) {
            m_motionModel.stateAt(prediction, t, false);
            predicted = !prediction.pose.hasNaN();
        }
    }
    if (!predicted) {
        world.externalPoseF = Pose3f();
        world.externalPoseTime = NAN;
        return;
    }
    world.externalPoseTime = t;
    switch (prediction.frameId) {
    case 0: world.externalPoseF = prediction.pose * rigA.inversed(); break;
    case 1:
    case 2:
    case 4: world.externalPoseF = prediction.pose; break;
    default: break;
    }
}

void SparseTracker::reportFrameOutcome(const FrameCameraSetup& setup, const TrackerFrameInput& input,
                                       FrameTrackingResult& result, bool hadNoMotionState,
                                       Pose3f& outPose)
{
    slam::World& world = *m_impl->world;
    m_impl->statusReport = TrackingReport();
    TrackingReport& report = m_impl->statusReport;
    const std::shared_ptr<slam::Frame> live =
        world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
    const Pose3d& worldPose = result.summary.pose;
    const double frameTime = live ? slam::frameTimestamp(*live) : world.frameInput.colorFrame
                                                                       ? world.frameInput.colorFrame->metadata.timestamp
                                                                       : NAN;
    report.time = frameTime;
    if (m_impl->config.statusPoseFromWorld && !worldPose.hasNaN()) {
        putQuaternion(worldPose, report.valuesA);
        putVector(worldPose.translation(), report.valuesA + 4);
        putVector(result.summary.sensorVelocity, report.valuesA + 7);
        // A multi-camera input: composed with the first camera's device pose, unset without one.
        report.poseA = worldPose.toFloat();
        if (input.multiCamera)
            report.poseA = firstCameraPose(*input.multiCamera).hasNaN()
                               ? Pose3f()
                               : report.poseA * firstCameraPose(*input.multiCamera);
    }
    report.valueG = m_impl->lastProcessingMs;
    if (live) {
        report.code = world.dynamicSwitches.pipelineMode.load();
        putVector(live->imuBiases.gyroBias, report.valuesB);
        putVector(live->imuBiases.accelBias, report.valuesB + 3);
        putVector(live->imuBiases.gravity, report.valuesB + 6);
        putVector(live->sensorVelocityInWorld(world.inertialState.imuFromColor), report.valuesB + 9);
        const auto session = world.sessionStates.find(world.sessionId);
        if (session != world.sessionStates.end())
            putVector(session->second.biases.gravity, report.valuesB + 12);
        report.countsA[0] = int64_t(world.liveFrameSlot->matchesA.size());
        report.countsA[1] = int64_t(world.map.frameCount());
        putStandardDeviations(*live, report.valuesB + 15);
        if (m_impl->config.reportInertialStatistics) {
            putInertialStatistics(world.inertialSnapshot, report.valuesF);
            if (input.multiCamera)
                report.posesB[0] = secondCameraInFirst(*input.multiCamera).toPose3d();
        }
    }
    if (hadNoMotionState && m_imuMode.load() != 0 && m_poseHistory)
        m_poseHistory->setExtrinsics(world.inertialState.imuFromColor.inversed().toFloat());

    const int32_t state = result.summary.trackingStatus;
    const bool knownPose = !input.knownPose.hasNaN();
    std::string qualityText;
    const CameraPoseSample trackedSample = [&] {
        CameraPoseSample sample;
        sample.frameId = world.poseCameraState;
        sample.frameTransform1 = setup.rigA.inversed();
        sample.frameTransform2 = setup.rigB.inversed();
        return sample;
    }();
    if (!knownPose && state != kStateInitial && state != kStateTracking) {
        if (state == kStateLost) {
            m_impl->lostFlag = true;
            slam::ImuPredictionState propagated;
            if (m_impl->config.recoverLostOverImu && live && !world.recentKeyframes.empty() &&
                world.recentKeyframes.front().w0 == live->id.w0) {
                const std::shared_ptr<slam::Frame> keyframe =
                    world.map.findFrameShared(world.recentKeyframes.front());
                if (keyframe) {
                    const slam::ImuBiases biases = world.imuBiasesOf(keyframe->id);
                    slam::ImuPredictionState start;
                    start.timestamp = slam::frameTimestamp(*keyframe);
                    start.pose = keyframe->pose;
                    start.velocity = keyframe->sensorVelocityInWorld(world.inertialState.imuFromColor);
                    const bool velocityKnown = !std::isnan(start.velocity[0]) &&
                                               !std::isnan(start.velocity[1]) &&
                                               !std::isnan(start.velocity[2]);
                    if (biases.isValid() && velocityKnown &&
                        slam::integrateImuToTime(m_impl->config, world, biases, start, true, live->id,
                                                 frameTime, propagated) &&
                        !propagated.pose.hasNaN()) {
                        m_lastStatusCode = 1;
                        m_impl->lostFlag = false;
                        result.summary.pose = propagated.pose;
                        result.summary.sensorVelocity = propagated.velocity;
                        result.summary.trackingStatus = kStateTracking;
                        outPose = propagated.pose.toFloat() * setup.rigC.inversed();
                        CameraPoseSample sample = trackedSample;
                        sample.pose = outPose;
                        if (m_motionModel.isReady())
                            m_motionModel.updateWithTrackedState(sample, frameTime);
                    }
                }
            }
            m_lastStatusDetails.flag0 = m_impl->lostFlag;
        } else {
            m_impl->lostFlag = false;
            m_trackedFlag = false;
        }
    } else {
        outPose = worldPose.toFloat() * setup.rigC.inversed();
        bool classified = false;
        if (!hadNoMotionState || result.pointInliers + result.lineInliers > 0) {
            CameraPoseSample sample = trackedSample;
            sample.pose = outPose;
            if (m_motionModel.isReady())
                m_motionModel.updateWithTrackedState(sample, frameTime);
            if (m_imuMode.load() != 0 && m_poseHistory)
                m_poseHistory->addSampleF(sample, frameTime, kTrackedPoseSource);
            classified = true;
        }
        m_lastStatusCode = m_impl->quality->classify(result, classified);
        qualityText = m_impl->quality->text();
        m_impl->lostFlag = false;
        m_trackedFlag = true;
        // The status record's two result flags: tracked (the first quality flag) and updated.
        // Its first byte is the lost flag, which every reader of the record (the tracker set, the
        // live back end, the engine core) takes as "the last frame failed".
        m_lastStatusDetails.flag6 = true;
        m_lastStatusDetails.flag4 = true;
    }

    char line[256];
    std::snprintf(line, sizeof line, "%s %s [%s]", trackingStateName(result.summary.trackingStatus),
                  qualityText.c_str(), pipelineModeName(world.dynamicSwitches.pipelineMode.load()));
    m_impl->stateText = line;
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() > 1)
        logger.logValue(m_impl->stateText, "SparseState", "Sparse State");
}

std::string SparseTracker::stateText() const { return m_impl->stateText; }

} // namespace bv
