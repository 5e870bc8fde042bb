#pragma once

// The sparse visual-inertial tracker: a bv::Tracker that owns one sparse SLAM World and touches it
// only through named tasks on the World's queue. Built so far: construction from a sparse
// configuration, the IMU bias priors and input buffer, saving and loading the World (as bytes and
// as files), the metrics export and the run-time options, the frame road with its outcome report
// and tracking quality, snapshots and the state and pose queries.

#include "base/serialization/Serializable.h"
#include "slam/records/SparseConfig.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/TrackerSideInputs.h"
#include "slam/tracker/FrameTrackingResult.h"
#include "slam/tracker/TrackerFrameInput.h"
#include "slam/world/ImuInputBuffer.h"
#include "slam/world/WorldTask.h"

#include "tracking/tracker/SparseTrackerAccess.h"
#include "tracking/tracker/Tracker.h"

#include "frames/images/ImageMetadata.h"
#include "frames/session/DeviceMotionEvent.h"
#include <KV/CaptureSessionSample.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

class JsonDataRecord;
class PixelImage;

namespace kvjson {
class Json;
}

namespace bv {

class TrackerObserver;
class TrackingQualityClassifier;

namespace slam {
class Frame;
class ModelDepthSource;
class PosePredictionHistory;
struct LoopConstraint;
}

// A snapshot of a sparse tracker: a deep copy of its World and the states of its motion model and
// pose history. Restoring it hands the World over; the snapshot is then only good for destruction.
class SparseTrackerSnapshot : public StateSnapshot
{
public:
    std::shared_ptr<slam::World> world;
    std::unique_ptr<MotionModelState> motionState;
    std::unique_ptr<StateSnapshot> historyState; // empty without a pose history
};

// The live frame as the tracker published it after its last frame.
struct LiveFrameSnapshotCopy {
    double timestamp = NAN;
    slam::FrameId frameId;
    Pose3f pose;
    ImageMetadata metadata;
    std::vector<std::array<float, 3>> points;
    uint64_t countA = 0;
    uint64_t countB = 0;
};

// One frame of a recorded batch: its frames, the pose recorded with it and that pose's
// identifier (negative: no pose).
struct RecordedBatchFrame {
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<ColorFrameData> colour;
    Pose3f pose;
    int32_t poseId = -1;
};

// The IMU events recorded with a batch, each list in time order.
struct RecordedImuEvents {
    std::vector<KV::GyroscopeEvent> gyroscope;
    std::vector<KV::AccelerometerEvent> accelerometer;
    std::vector<DeviceMotionEvent> deviceMotion;
};

class SparseTracker : public Tracker, public SparseTrackerAccess, public Serializable
{
public:
    using BiasPrior = std::array<double, 3>;

    // Format version of the saved form's first record.
    static constexpr uint8_t kFormatVersion = 1;

    // Copies the configuration and makes the World from it; `shared` is the tracker factory's
    // shared object, kept alive with the tracker.
    SparseTracker(const SparseConfig& config, std::shared_ptr<void> shared);
    // Waits for every task queued on the World's queue, then lets the World go.
    ~SparseTracker() override;

    // The World; read or change it only through runOnWorldQueue.
    slam::World* world() const;

    // The saved form: a record of tag 0 holding the format version byte, then the World as the
    // record of tag 1. Both run after the World's queue has drained; the World is written and
    // read inside a World task. A load reads into a fresh World and takes it only when the bytes
    // read whole: a damaged or cut form leaves the tracker as it was and returns 0.
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    // 9 + 8 + the World's size.
    uint64_t serializedSize() const override;
    // Saves into a file beside path, then renames it over path once every byte reached the disk:
    // a failed save leaves an existing file as it was.
    bool serializeToFile(const std::string& path) override;
    // True when the whole file was read; anything else leaves the tracker as it was.
    bool deserializeFromFile(const std::string& path) override;

    // Waits for the World's queue, resets the World as a World task (keeping the inertial state
    // and loop queries, not the IMU samples), then the base tracker.
    void reset() override;

    // A relative pose P measured from t0 to t1 in the frame X: kind 1 takes P as it is, kind 0
    // re-expresses it as X⁻¹·P·X, any other kind queues an unset pose. Times are ordered (the
    // inverse pose spans t1 to t0 when t1 ≤ t0). Queued only while the configuration accepts
    // external relative poses (option891). Any thread.
    void addExternalPoseSample(double t0, double t1, const Pose3f& pose, int32_t kind,
                               const Pose3f& frame);
    // A loop constraint between the keyframes at fromTime and toTime: pose is toTime's camera in
    // fromTime's, in the sensor frame pose.frameId names. Re-expressed in this tracker's frame
    // and queued as an external relative pose; the frame road hands it to the World as a loop
    // constraint. Nothing is queued when the two frames cannot be related.
    void applyLoopClosure(double fromTime, double toTime, const ReferencedPose& pose) override;
    // The queued relative poses, emptied (the frame road moves them into the World).
    std::vector<std::shared_ptr<slam::ExternalPoseRecord>> takeExternalPoses();

    // The frames loops may name later. The tracker keeps where each tracked frame lay in its
    // keyframe (its anchor) so that a loop at that frame's time reaches the keyframe, and so that
    // a state query at that time answers from the map. Only the newest frames' anchors are kept
    // for the queries; older ones only for loops, and only while their keyframe is in the map.
    // A caller that hands in loops (applyLoopClosure) says so once (expectNamedLoopFrames) and
    // then names, as it learns them, the times its loops may name (nameLoopFrame): of the frames
    // up to the newest time named, only those named keep their anchors, later ones all do. Told
    // nothing, the tracker keeps no anchor for loops. Any thread.
    void expectNamedLoopFrames();
    void nameLoopFrame(double time);
    // How many frame anchors the tracker holds (waits for the World queue).
    size_t frameAnchorCount();

    // Queues a copy of the event, then, outside the queue's lock, hands it to the observer: kind 0
    // to its first callback, 2 to its second, 1 to its third; other kinds are only queued. Any
    // thread.
    void enqueueInput(int32_t kind, const slam::TrackerInputEvent& event);
    // Not owned; null stops the notifications.
    void setInputObserver(TrackerObserver* observer);
    std::vector<std::shared_ptr<slam::TrackerInputEvent>> takePendingInputs();

    // Loop constraints found outside the tracker (a dense loop closer, say): queued under the
    // tracker's lock and moved to the end of the World's pending list before the next frame is
    // processed, where the loop closure fuses them. Null entries are not queued. Any thread.
    void addLoopConstraints(std::vector<std::shared_ptr<slam::LoopConstraint>> constraints);
    // Asks for one keyframe window optimisation although the configuration does not optimise
    // after every keyframe: the next processed frame raises the World's request, which the next
    // keyframe's optimisation stage consumes. Any thread.
    void requestWindowOptimization();

    // Annotations of a recording (tag kAnnotationTag; others are ignored): kind 1 sets the
    // World's initialisation deadline to its time plus relaxationValue4 while the configuration's
    // deadline switch is on; kind 6 carries a map header (applyMapHeader). As a World task.
    static constexpr int32_t kAnnotationTag = 0x53776526;
    void handleJsonAnnotation(const JsonDataRecord& annotation);
    // A map header: {"formatVersion": 1, "mapInitFrames": {"refFrameTimestamp",
    // "liveFrameTimestamp", "refWorldFromColor", "liveWorldFromColor"}}, the poses 16 numbers of
    // a row-major 4×4 matrix. Stored in the World's map-initialisation record, and as the loaded
    // start frames a known-pose map start replays (MapInitState::loadedFrames; a time that is no
    // number is NaN there), only when the whole header is good; false (nothing changed, logged)
    // otherwise.
    bool applyMapHeader(const std::string& text);

    // Empties the registry and fills it from the World (see exportSparseMetrics), as a World task.
    void clearMetrics(MetricsRegistry* registry) override;
    // The run-time options of a JSON object (see SparseDynamicOptions.h), each as a World task;
    // the global bundle adjustment's option waits for the World's queue and runs it.
    void applyDynamicOptions(const kvjson::Json& options) override;

    const SparseConfig& config() const;
    const std::shared_ptr<void>& shared() const;
    // The source into which the renderer publishes the model depths it draws, with the model
    // pose, for the keypoints without a measured depth; null unless the World takes the
    // renderer (both scene-depth switches on and a shared object given).
    std::shared_ptr<slam::ModelDepthSource> modelDepthSource() const;
    // The synchronous reference update the base keeps (set through setSynchronousImuIntake).
    bool synchronousReferenceUpdate() const { return m_synchronousImuIntake.load(); }

    // While the tracker runs with inertial data (its configuration does not turn the IMU off),
    // stores each prior that holds no NaN and the mode; without inertial data it stores nothing.
    // The first prior is the gyroscope bias (radians per second), the second the accelerometer
    // bias.
    // With IMU quantities estimated (estimatedImuBiases not 0) the World's inertial state takes
    // the same priors (each only without a NaN) and always the mode, as a World task.
    void setImuBiasPriors(const BiasPrior& first, const BiasPrior& second, bool mode);
    // Feedback of the post-tracking filter, stored in the World under the World's own mutexes
    // from the calling thread: its state (gyroscope bias, accelerometer bias, gravity, three
    // values each) with its time, and its pose prior (stored inverted) with the two vectors and, as the record's flag, whether
    // the mode is not 0.
    void setFilterState(const double state[9], double time);
    void setFilterPosePrior(const Pose3d& pose, int32_t mode, const double a[3], const double b[3]);
    const std::optional<BiasPrior>& firstBiasPrior() const;
    const std::optional<BiasPrior>& secondBiasPrior() const;
    bool biasPriorMode() const;

    // Runs a named World task synchronously on the World's queue (frames at priority -2, every
    // other operation at 0); the task's exception is rethrown here. See slam/world/WorldQueue.h.
    static void runOnWorldQueue(const SparseConfig& config, slam::World* world, int32_t priority,
                                const std::string& name, const slam::WorldTask& task);
    // The same for a task that only reads the World.
    using ReadOnlyWorldTask = std::function<void(const SparseConfig&, const slam::World*)>;
    static void runOnWorldQueueReadOnly(const SparseConfig& config, slam::World* world,
                                        int32_t priority, const std::string& name,
                                        const ReadOnlyWorldTask& task);
    // Drains the World's low-priority tasks and background task slots and waits for every block
    // queued before; called before the World is reset, saved, reconfigured or destroyed.
    static void waitForWorldQueue(const SparseConfig& config, slam::World* world);

    // The IMU events also go to the input buffer, from which the World's queue takes time-aligned
    // gyroscope and accelerometer pairs for each frame.
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override;
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    void handleDeviceMotionEvent(const DeviceMotionEvent& event) override;
    slam::ImuInputBuffer& imuInput();

    // SparseTrackerAccess.
    int32_t cameraIndex() const override;
    int32_t configurationMode() const override;
    bool liveFrameIsKeyframe() const override;
    void inertialEstimate(double& timestamp, double biases[12], double vector[3]) const override;
    // The tracker wrapper's post-tracking filter hands back its state (setFilterState) and its
    // online camera-to-IMU estimate with the flag and both sigmas (setFilterPosePrior).
    void setInertialBiasesAndGravity(const InertialBiasesAndGravity& record, double time) override;
    void setCameraToImuEstimate(const Pose3d& estimate, bool flag, const double translationSigma[3],
                                const double rotationSigmaDeg[3]) override;

    // --- The frame road (SparseFrameRoad.cpp) ---
    // The five frame operations: each builds a TrackerFrameInput and runs it as the task
    // "trackFrame" at priority -2. Tracking operations return true once the task ran and write the
    // tracked pose; success is in the last status. The feed operations give a known pose.
    bool processSample(const TrackerInputSample& sample) override;
    bool trackFrames(const DepthFrameData* depth, const std::shared_ptr<ColorFrameData>& colour,
                     Pose3f& pose) override;
    bool trackMultiCamera(const MultiCameraColorFrame& frames, Pose3f& pose) override;
    void feedFramesWithPose(const DepthFrameData* depth,
                            const std::shared_ptr<ColorFrameData>& colour,
                            const Pose3f& pose) override;
    void feedMultiCameraWithPose(const MultiCameraColorFrame& frames, const Pose3f& pose) override;
    bool trackFrame(TrackerFrameInput& input, Pose3f& outPose);
    // The World's per-frame steps (see SparseFrameSteps); installed between two frames.
    void setFrameSteps(SparseFrameSteps steps);
    // The clock of the frame timing (seconds); null restores bv::nowInSeconds. The timing
    // starts anew.
    static void setRoadClock(double (*clock)());
    // The gravity direction in the camera of kind cameraKind at t: the motion model's vector (its
    // axes mapped (x, y, z) → (−y, −x, −z)), else the pose history's, turned by the device
    // calibration of the kind's slot when there is one. False, three NaN, without either.
    bool gravityInCameraAt(double t, int32_t cameraKind, float out[3]);
    // Turns pose's rotation R so that the world's +Y points along gravity (camera axes): with
    // v = R·g/|g|, the turn about v × (0, 1, 0) by acos(v_y) is applied on the left; the
    // translation stays.
    static void alignWithGravity(Pose3f& pose, const float gravity[3]);
    // Wall-clock milliseconds of the last call into the World's per-frame step (NaN before).
    double lastProcessingMs() const;
    // The inertial initialisation's progress, percent, of the last processed frame (NaN before).
    double inertialInitProgress() const;
    const FrameTrackingResult& lastFrameResult() const;
    // Whether the base status fields say Lost.
    bool lostFlag() const;
    // The application's usage flag, which the engine sets from its usage hint (1 until set).
    void setUsageFlag(bool flag);
    bool usageFlag() const;
    // The features of the newest keyframe as place recognisers take them (camera-frame points,
    // descriptor rows, the camera's metadata and world pose, the frame's id) when the tracker
    // keeps a cache of them. It keeps none: false, the outputs untouched, and callers gather the
    // features from the World on its queue.
    bool latestKeyframeFeatures(double /*timestamp*/, std::vector<std::array<float, 3>>& /*points*/,
                                PixelImage& /*descriptors*/, ImageMetadata& /*metadata*/, Pose3f& /*pose*/,
                                slam::FrameId& /*id*/) const
    {
        return false;
    }
    // The state line of the last frame ("%s %s [%s]": state, quality text, pipeline mode).
    std::string stateText() const;

    // --- Frame set-up and outcome (SparseFrameOutcome.cpp) ---
    // Writes the World's camera-configuration code and camera kind and fills the set-up's rigs.
    void setUpCameras(const TrackerFrameInput& input, FrameCameraSetup& setup);
    // Hands the motion prior for the frame time to the World (its externalPoseF).
    void provideMotionPrior(double t, const Pose3f& rigC, const Pose3f& rigA);
    // After the World processed the frame: the status report, Lost handling, the caller's pose,
    // the quality level and the state line.
    void reportFrameOutcome(const FrameCameraSetup& setup, const TrackerFrameInput& input,
                            FrameTrackingResult& result, bool hadNoMotionState, Pose3f& outPose);
    static const char* trackingStateName(int32_t state);
    static const char* pipelineModeName(int32_t mode);

    // --- Status and queries (SparseTrackerQueries.cpp) ---
    void requestReset() override;
    TrackingReport trackingReport() override;
    // The quality classifier's level of the last frame (TrackingQualityClassifier).
    int32_t accuracyLevel() override;
    // The camera-configuration code of the last frame.
    int32_t poseFrameId() override;
    // The live gravity in world coordinates; false (out untouched) before it is estimated.
    bool estimatedGravity(float gravity[3]) override;
    // The live gyroscope and accelerometer biases while biases are estimated, else NaN.
    void imuBiases(double gyro[3], double accel[3]);
    // The full-map pass of the final poses, once; false while the final-pose switch is off.
    bool refineTrajectory() override;
    bool supportsTrajectoryRefinement() override;
    // One timed pose per requested time (increasing) the World can answer within 2.5 ms from its
    // first IMU chain, the map's keyframes and its recent frames. Selector 1 answers frame (body)
    // poses, 0 the selected camera's; -1 empties out and returns false.
    bool posesAtTimes(const std::vector<double>& times, int32_t selector,
                      std::vector<slam::TimedPose>& out);
    // posesAtTimes as the refined trajectory: frame poses when framePoses is set, else the
    // selected camera's.
    bool refinedPosesAt(const std::vector<double>& timestamps, bool framePoses,
                        std::vector<RefinedPose>& poses) override;
    // The state at query.time (relative to query.secondTime when set): from the recent-state
    // buffer with the buffered IMU samples when the configuration enables it; otherwise, without
    // a reference time, the base answer.
    bool stateForQuery(const StateQuery& query, StateQueryAnswer& answer) override;
    bool stateAtTime(ReferencedPose& state, double time, bool option,
                     PoseQueryStatus* extra) override;
    bool stateAtTimeExtended(ReferencedPose& state, double time, double secondTime, bool option,
                             PoseQueryStatus* extra, StateQueryAnswer* answer) override;
    // False while the live-snapshot switch is off; else the snapshot published within 1 ms of
    // time, or an empty point list.
    bool liveFrameSnapshotAt(double time, LiveFrameSnapshotCopy& out);
    bool supportsState() override { return true; }
    bool supportsSerialization() override;
    // Also the configuration's synchronousMode.
    void setSynchronousImuIntake(bool synchronous) override;
    // Runs the local-window bundle adjustment that follows each keyframe as a background job of
    // the World's optimisation slot, not within the frame call that made the keyframe: the first
    // frame at least budgetSeconds (after its mid-exposure time) past the one that asked for it
    // writes it back; a frame never waits for the solve: one still running then is written back
    // by the first frame after it has ended, and until then no other solve starts on the slot
    // (the keyframes in between are not optimised). Call before the first frame.
    void setBackgroundWindowOptimisation(double budgetSeconds);
    // Marks the next frame Lost and raises the lost flag; the other status fields stay.
    void clearStatus() override;
    // The pose sample the next frame's motion step uses once: while the configuration accepts
    // external poses (option890) the World's pose-prior slot is reset and takes the sample and
    // its time (both used flags cleared); otherwise nothing. As a World task.
    void applyPoseSample(const ReferencedPose& sample, double time) override;
    // Replaces the base's ground-truth description and hands the same record to the World.
    void setGroundTruthSource(std::shared_ptr<GroundTruthSource> source) override;
    // What the tracker needs of the preprocessed input: the multi-camera preprocessor (kind 0),
    // wide images halved, the feature stage on with the extractor's pyramid levels and option,
    // time stamps, the optional feature as configured, and rectified images when it extracts line
    // segments. Rectification is only ever switched on here; the other fields stay.
    void describeCapabilities(PreprocessorConfig& config) override;
    // The keyframe request (consumed by the next frame) and its variant that also sets option1068.
    bool capabilityFlagA() override { return true; }
    void hookA(const void* data) override;
    bool capabilityFlagB() override;
    void hookB(const void* data) override;
    bool providesWorldTransform() override { return true; }
    // Moves the World's state, both reference frames and the map by transform.
    void worldTransform(Pose3f& transform) override;

    // The map as World tasks: the world position of every map point (refs, when given, their
    // handles at the same indexes), and a new mesh with a box per point and established line.
    void collectMapPointsCompact(std::vector<std::array<float, 3>>& points,
                                 std::vector<slam::FeatureRef>* refs);
    std::unique_ptr<BigMesh> exportMapMesh();
    // The map's records chosen by selector, flattened into records, as a World task: selector 0
    // the world position of every point feature (three floats each), selector 1 the world
    // endpoints of every established line feature (six floats each); refs, when given, gets the
    // handle of each record at the same index. Any other selector empties both.
    static constexpr int32_t kMapPointRecords = 0;
    static constexpr int32_t kMapSegmentRecords = 1;
    void collectMapPoints(std::vector<float>& records, int32_t selector,
                          std::vector<slam::FeatureRef>* refs);
    // Appends the pose (world from body) of every keyframe, in the map's order, as a World task.
    void collectKeyframePoses(std::vector<Pose3f>& poses);
    // The map geometry in front of the live cameras (slam::collectSparseMapGeometry) as a
    // read-only World task: the points around the live frame seen by at least
    // minPointObservations matches and the line segments (established ones only with
    // filterLines), colours appended when given.
    void querySparseMap(int32_t minPointObservations, std::vector<std::array<float, 3>>& points,
                        std::vector<std::array<float, 6>>& segments, bool filterLines,
                        std::vector<std::array<uint8_t, 3>>* colours);
    // Hands a keyframe inference result (a mask, a label image, hints; its source the keyframe's
    // frame index) to the map, as a World task: the map keeps it with that keyframe, in place of
    // an earlier result of the same task kind (slam::Map::addInferenceResult). False when the map
    // holds no keyframe of that index.
    bool queueInferenceResult(const slam::TrackerInputEvent& result);

    // --- Snapshots (SparseTrackerQueries.cpp) ---
    // A SparseTrackerSnapshot; on the caller's thread while no World task runs.
    std::unique_ptr<StateSnapshot> getState() override;
    // Adopts a SparseTrackerSnapshot's World, handing it the IMU samples that arrived after the
    // snapshot; any other snapshot, or one without a World, changes nothing.
    void setState(const StateSnapshot& snapshot) override;
    // Restores snapshot (when given), then replays the frames with their IMU events through the
    // base IMU handlers and feedFramesWithPose, the replay switch set meanwhile.
    void replayRecordedBatch(const std::vector<RecordedBatchFrame>& frames,
                             const RecordedImuEvents& imu, const StateSnapshot* snapshot);

private:
    struct Impl;

    // The frame road's state.
    void trackFrameTask(TrackerFrameInput& input, Pose3f& outPose);
    bool predictFramePose(const CameraPoseSample& sample, const Pose3f& rigC, const Pose3f& rigA,
                          const Pose3f& rigB, double t, Pose3f& outPose);
    void processFrameOnWorld(const TrackerFrameInput& input, FrameTrackingResult& result);
    void drainInputsIntoWorld(slam::World& world);
    // Updates the stereo consistency monitor with the frame just tracked and copies its estimate.
    void checkStereoRotation(slam::Frame& live, StereoRotationStatus& status);
    void moveLoopInputsIntoWorld(slam::World& world);
    // Empties what would become the World's loop constraints (the queued constraints and the
    // external relative poses) and withdraws a pending optimisation request: a reset's map
    // has none of the keyframes they name.
    void dropQueuedLoopInputs();
    // The pose of a frame tracked before the newest, from where its keyframe stands in the map
    // now, in the form the tracker reports poses; false for a time of no such frame.
    bool poseFromMap(double time, ReferencedPose& state);
    // Keeps where the live frame lies in its reference keyframe, for loops handed in later.
    void recordFrameAnchor(slam::World& world, const TrackerFrameInput& input);
    void releaseFrameAnchors(const slam::World& world);
    void publishLiveFrameSnapshot(slam::World& world);
    void recordReferenceAgeMetric(slam::World& world);
    void setStatusSuccess(bool success);

    // The implementation: every field of the tracker (SparseTrackerImpl.h).
    std::unique_ptr<Impl> m_impl;
};

} // namespace bv
