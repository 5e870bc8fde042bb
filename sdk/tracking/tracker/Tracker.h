#pragma once

// The base of every camera tracker of the library. It fixes the interface through which the
// engine's back ends configure trackers, feed them capture samples and IMU events and read poses,
// states and statuses, and it gives every operation a working behaviour: a derived tracker that
// overrides a single track operation is complete.
//
// The base keeps what all trackers share: the option values, the latest camera pose, the last
// status, the device-motion attitude, one motion model and (once configured for inertial input)
// one pose history. It dispatches a sample to the right track operation, feeds gyroscope,
// accelerometer and device-motion events to the motion model and the pose history, integrates the
// device attitude, and answers pose and state queries at any time: from the motion model on the
// device-motion path (imuMode 0), from the pose history otherwise.
//
// Threads: IMU events arrive on the sensor thread; samples, queries and resets on the engine's and
// API threads. Two locks, outer then inner, are taken in that order when both are needed; the inner
// one alone guards the attitude. The motion model and the pose history carry their own locks and
// are called outside the tracker's.

#include "tracking/motion/TrackerMotionModel.h"
#include "tracking/tracker/TrackerRecords.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DepthFrameData;
struct PreprocessorConfig;
class MetricsRegistry;

namespace kvjson {
class Json;
}

namespace KV {
class AccelerometerEvent;
class GyroscopeEvent;
} // namespace KV

namespace bv {

class BigMesh;
class CriticalSection;
class MeshRendererVboGLES2;
class OptionSet;
class PoseHistory;
struct DeviceMotionEvent;
struct RelocalizationKeyframeSet;

// A tracker's own diagnostic record. The tracker set keeps one beside each tracker's window of
// results (a new one for every window) and hands it back to the tracker when it aligns itself to
// the chosen primary; what it holds is the tracker's business.
class TrackerDiagnostics
{
public:
    virtual ~TrackerDiagnostics();
};

class Tracker
{
public:
    // Device/IMU axes to camera axes (rows (0,-1,0), (-1,0,0), (0,0,-1)); its own inverse.
    static const float kImuToCameraAxes[9];

    // The scene mesh, its off-screen renderer and a second rendering object (may be null) are
    // stored for derived trackers and never used here.
    Tracker(const BigMesh* sceneMesh, MeshRendererVboGLES2* meshRenderer, void* auxRenderer);
    // No scene; the reset sequence is not run (composite trackers reset their members instead).
    Tracker();
    virtual ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    virtual void reset();
    virtual void requestReset();
    virtual void applyOptions(const OptionSet& options);
    virtual TrackingReport trackingReport();
    // Tracks or feeds one capture sample; see processSample in Tracker.cpp.
    virtual bool processSample(const TrackerInputSample& sample);
    virtual bool trackImpl(DepthFrameData& depth, Pose3f& pose);
    virtual bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                                 Pose3f& pose);
    // The adapter to trackDepthFrame: the undistorted colour image and a copy of the depth payload
    // (an empty one when there is none; an empty image when there is no colour frame).
    virtual bool trackFrames(const DepthFrameData* depthPayload,
                             const std::shared_ptr<ColorFrameData>& colourFrame, Pose3f& pose);
    virtual bool trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose);
    virtual void feedDepthFrameWithPose(const DepthFrameData* depthPayload,
                                        std::shared_ptr<CameraImage> colourImage,
                                        const Pose3f& pose);
    virtual void feedFramesWithPose(const DepthFrameData* depthPayload,
                                    const std::shared_ptr<ColorFrameData>& colourFrame,
                                    const Pose3f& pose);
    virtual void feedMultiCameraWithPose(const MultiCameraColorFrame& frames, const Pose3f& pose);
    virtual void handleGyroscopeEvent(const KV::GyroscopeEvent& event);
    virtual void handleAccelerometerEvent(const KV::AccelerometerEvent& event);
    virtual void handleDeviceMotionEvent(const DeviceMotionEvent& event);
    virtual int32_t lastStatus();
    virtual TrackerStatusDetails lastStatusDetails();
    // The accuracy level of the latest frame: -1 unavailable, 0 very low, 1 low, 2 unstable,
    // 3 approximate, 4 high. The base has none to give (-1).
    virtual int32_t accuracyLevel();
    virtual std::unique_ptr<StateSnapshot> getState();
    virtual bool supportsState();
    virtual bool supportsSerialization();
    virtual bool serializeToFile(const std::string& path);
    virtual bool deserializeFromFile(const std::string& path);
    virtual void setState(const StateSnapshot& snapshot);
    virtual bool wantsRelocalizationKeyframes();
    virtual void setRelocalizationKeyframes(
        const std::shared_ptr<RelocalizationKeyframeSet>& keyframes);
    virtual void setOptionModeA(int32_t mode);
    virtual void setOptionModeB(int32_t mode);
    virtual int32_t optionModeB();
    virtual void setOptionFlagC(bool value);
    virtual void setOptionFlagD(bool value);
    virtual void setOptionFlagE(bool value);
    virtual void setSynchronousImuIntake(bool synchronous);
    virtual void clearStatus();
    // Puts the tracker into the lost state: last status -1 and the status details at their reset
    // values with the lost flag (flag0) set. The base clears the status (clearStatus).
    virtual void markLost();
    // A run-time option change for this tracker (any JSON value; its meaning is the tracker's).
    // The base ignores it.
    virtual void applyDynamicOptions(const kvjson::Json& value);
    // imuMode 0 is the device-motion path, 1 the IMU-history path.
    virtual void configure(bool motionPrediction, bool velocityPrediction, int32_t imuMode,
                           bool imuDisabled, bool imuAvailable);
    virtual void setOptionFlagA(bool value);
    virtual bool enableOptionalFeature(bool enable);
    virtual void setInitialState(const ReferencedPose& state);
    virtual void setInitialCameraPose(const Pose3f& pose, int32_t frameId);
    virtual ReferencedPose initialCameraPose();
    virtual void applyPoseSample(const ReferencedPose& sample, double time);
    virtual void applyLoopClosure(double fromTime, double toTime, const ReferencedPose& pose);
    virtual void setPoseAtTime(const Pose3f& pose, double time);
    virtual bool isReadyToTrack();
    virtual bool isImuFilterReady();
    virtual bool imuStatistics(PoseHistoryStatistics& out);
    virtual bool usesDeviceMotionPath();
    virtual bool stateForQuery(const StateQuery& query, StateQueryAnswer& answer);
    virtual bool poseAtTimeWithOption(Pose3f& pose, double time, bool option,
                                      PoseQueryStatus* extra);
    virtual bool poseAtTime(Pose3f& pose, double time, PoseQueryStatus* extra);
    virtual bool stateAtTime(ReferencedPose& state, double time, bool option,
                             PoseQueryStatus* extra);
    virtual bool poseAtTimeExtended(Pose3f& pose, double time, double secondTime, bool option,
                                    PoseQueryStatus* extra);
    virtual bool stateAtTimeExtended(ReferencedPose& state, double time, double secondTime,
                                     bool option, PoseQueryStatus* extra,
                                     StateQueryAnswer* answer);
    virtual void lastFramePose(Pose3f& pose, double* timestamp);
    virtual void lastFrameState(ReferencedPose& state, double* timestamp);
    virtual int32_t poseFrameId();
    virtual bool gravityAt(float gravity[3], double time);
    virtual bool deviceRotationAt(float rotation[9], double time);
    virtual bool estimatedGravity(float gravity[3]);
    virtual double lastDeviceMotionTime();
    virtual void attitudeChange(Pose3f& change);
    virtual bool predictedOrientationAt(float quaternion[4], double time);
    virtual bool refineTrajectory();
    virtual bool supportsTrajectoryRefinement();
    // The refined poses about the timestamps, ordered by time, into poses (emptied first); true
    // when the tracker filled the list. The base keeps no refined trajectory: false.
    virtual bool refinedPosesAt(const std::vector<double>& timestamps, bool flag,
                                std::vector<RefinedPose>& poses);
    // Aligns this tracker to the chosen primary: its window of results (poses in the world the
    // caller hands poses out in), its index in the set and this tracker's own diagnostic object of
    // the window (may be null). True when the tracker took the primary's pose, so that its poses
    // are in the caller's world from then on; false when it kept its own (nothing by default).
    virtual bool adoptPoseFromResults(const TrackerResultSet& results, int32_t index,
                                      TrackerDiagnostics* diagnostics);
    // A new diagnostic object of this tracker, owned by the caller; none by default.
    virtual std::unique_ptr<TrackerDiagnostics> createDiagnostics();
    // The operation the tracker set forwards to each of its trackers with one argument (whose
    // meaning the caller and the tracker agree on); nothing by default.
    virtual void forwardedOperation(const void* argument);
    virtual void setRenderOptionFlag(bool value);
    virtual bool renderOptionFlag();
    virtual bool correctRollingShutter(DepthFrameData& depth, DepthFrameData& target,
                                       float thresholdPixels);
    virtual void clearMetrics(MetricsRegistry* registry);
    virtual void setGroundTruthSource(std::shared_ptr<GroundTruthSource> source);
    virtual bool capabilityFlagA();
    virtual void hookA(const void* data);
    virtual bool capabilityFlagB();
    virtual void hookB(const void* data);
    virtual bool providesWorldTransform();
    virtual void worldTransform(Pose3f& transform);
    virtual bool capabilityFlagC();
    virtual void setOptionFlagB(bool value);
    // States what this tracker needs of the capture session's preprocessing by amending the
    // fields of the record it has a say in; the others stay as the engine set them. The base
    // needs nothing and leaves the record alone.
    virtual void describeCapabilities(PreprocessorConfig& config);
    virtual void handleDebugCommand(const std::string& command);
    virtual bool capabilityFlagD();
    virtual void resetMotionState();
    virtual void integrateDeviceMotion(const DeviceMotionEvent& event);

    // Tracks the frames and resolves the pose with the depth payload's camera extrinsics; the
    // no-pose value and false when the track step fails.
    bool trackAndResolvePose(const DepthFrameData* depthPayload,
                             const std::shared_ptr<ColorFrameData>& colourFrame,
                             ReferencedPose& result);

    // Read-outs of the shared state.
    Pose3f lastPose() const;
    Pose3f attitudePose() const;
    int32_t imuMode() const { return m_imuMode.load(); }
    bool motionPredictionEnabled() const { return m_motionPredictionEnabled; }
    const GroundTruthSource& groundTruthSource() const { return *m_groundTruthSource; }
    const PoseHistory* poseHistory() const { return m_poseHistory.get(); }
    const TrackerMotionModel& motionModel() const { return m_motionModel; }

protected:
    // The reset sequence without the virtual dispatch of reset itself.
    void resetBase();
    // The attitude now becomes the reference of attitudeChange, which then gives the rotation
    // since this frame: every derived tracker calls it when it takes a frame to process.
    void takeFrameAttitude();

    bool m_motionPredictionEnabled = true;
    bool m_optionFlagA = false;
    bool m_optionalFeatureFlag = false;
    bool m_optionFlagB = false;
    bool m_motionPredictionRequested = true;
    bool m_velocityPredictionEnabled = true;
    bool m_imuUnavailable = false;
    bool m_optionFlagC = false;
    bool m_renderOptionFlag = false;
    int32_t m_optionModeA = 0;
    int32_t m_optionModeB = 0;
    bool m_optionFlagD = false;
    bool m_optionFlagE = true;
    std::atomic<bool> m_synchronousImuIntake{false};
    std::atomic<int32_t> m_imuMode{0};
    std::atomic<bool> m_resetRequested{false};
    const BigMesh* m_sceneMesh = nullptr;
    MeshRendererVboGLES2* m_meshRenderer = nullptr;
    std::unique_ptr<CriticalSection> m_outerLock;
    Pose3f m_lastPose;
    void* m_auxRenderer = nullptr;
    TrackerMotionModel m_motionModel;
    std::unique_ptr<PoseHistory> m_poseHistory;
    bool m_trackedFlag = false;
    int32_t m_frameCounter = 0;
    Pose3f m_referenceAttitude; // rotation only
    bool m_referenceAttitudePending = true;
    Pose3f m_attitudePose;
    Pose3f m_attitudeReferencePose;
    std::unique_ptr<CriticalSection> m_innerLock;
    std::atomic<uint64_t> m_lastDeviceMotionMillis{0};
    int32_t m_lastStatusCode = -1;
    TrackerStatusDetails m_lastStatusDetails;
    std::shared_ptr<GroundTruthSource> m_groundTruthSource;
};

// The stateAtTime of trackers that answer from their own stateForQuery: the query at one instant
// with the option, copied out on success (the outputs untouched on failure).
bool stateAtTimeThroughQuery(Tracker& tracker, ReferencedPose& state, double time, bool option,
                             PoseQueryStatus* extra);
// The same with a second time; the whole answer copied out when asked.
bool stateAtTimeExtendedThroughQuery(Tracker& tracker, ReferencedPose& state, double time,
                                     double secondTime, bool option, PoseQueryStatus* extra,
                                     StateQueryAnswer* answer);

} // namespace bv
