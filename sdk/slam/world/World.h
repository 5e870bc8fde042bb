#pragma once

// bv::slam::World: the whole state of one sparse visual-inertial SLAM run. It holds the keyframe
// map, the frame slots of the live and the previous frame, the IMU interval chains and inertial
// state of every session, the work lists of the mapping and loop-closure stages, the background
// task slots with their queues, the metrics, the scratch-object pools and the debug views. Every
// stage is a function of (configuration, World); the sparse tracker owns exactly one World and
// runs every operation on it as a named task on `worldQueue` (WorldQueue.h).
//
// Threads: all members are read and written on `worldQueue`, or by a task-slot job the queue
// waits for, except `liveSnapshot`, the latest pose, the external biases, the filter state and the
// two task lists, each guarded by its own mutex. The destructor waits for every slot and queue
// before any member goes, so it must not run on any of the World's queues.

#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/DebugViews.h"
#include "slam/world/DynamicSwitches.h"
#include "slam/world/LocalBaWorldRecords.h"
#include "slam/world/MapInitRecords.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/TaskList.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/WorldAttachment.h"
#include "slam/world/WorldRecords.h"
#include "slam/world/WorldTask.h"

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/InertialState.h"
#include "slam/records/KeypointDetection.h"
#include "slam/records/LineConstraintRecord.h"
#include "slam/records/Map.h"
#include "slam/records/TrackerSideInputs.h"
#include "slam/records/ViewDirectionSelection.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchQueue.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/pools/PoolRegistry.h"
#include "base/serialization/Serializable.h"
#include "base/threads/ThreadPool.h"
#include "frames/session/ImuEventValues.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <unordered_map>
#include <vector>

class CameraImage;
class GroundTruthData;
struct GroundTruthConfig;

namespace bv {

class BigMesh;
class LineSegmentDetector;
class PoseHistory;

namespace slam {

struct FrameStages;
struct KeypointSet;
struct LoopConstraint;
class LineProfileMatcher;
class ModelDepthSource;

// A pose supplied from outside for the frame taken at timestamp (seconds).
struct TimedReferencePose {
    double timestamp = std::numeric_limits<double>::quiet_NaN();
    Pose3d pose;
};

// The reference pose kept with a keyframe.
struct KeyframeReferencePose {
    FrameId keyframe;
    Pose3d pose;
};

// The World's opaque handles: objects of the stages that the World only holds.
using OpaqueHandle = std::shared_ptr<void>;

class World : public Serializable
{
public:
    using SessionId = uint64_t;
    static constexpr SessionId kNoSession = std::numeric_limits<uint64_t>::max();
    static constexpr int32_t kNoPoseCameraState = -2;
    static constexpr uint8_t kNoPoseCameraKind = 255;
    static constexpr int32_t kWorkerCount = 2;
    // Thread priority levels of the World's queues and slots.
    static constexpr int32_t kWorldQueuePriority = 0;
    static constexpr int32_t kSecondaryQueuePriority = 0;
    static constexpr int32_t kReleaseQueuePriority = 4;
    static constexpr int32_t kForegroundSlotPriority = 2;
    static constexpr int32_t kBackgroundSlotPriority = 3;
    static constexpr double kFreshSlowPathTime = -1.0;

    using PosePredictor = std::function<void(const SparseConfig&, World*, bool keepRotation)>;
    using KeypointCallback = std::function<void(const CameraImage&, KeypointSet&)>;

    // A fresh World. Only the configuration's multiCameraIndex is read (it titles the views).
    explicit World(const SparseConfig& config);
    // A deep copy for state snapshots (WorldCopy.cpp): maps, chains, frame slots and retained
    // frames are copied into objects of their own; summaries, the tracking reference, the
    // two-view model, the optimiser and the detectors stay empty; queues and slots are new, with a
    // worker pool exactly when the source has one. Not on the source's queues while they run.
    World(const World& other);
    World& operator=(const World&) = delete;
    // Drains the slots and queues (drainQueues), then frees the members in reverse order.
    ~World() override;

    // Creates the seven task slots (priorities 2, 2, 2, 3, 3, 3, 3 in the order 0 to 6), then
    // worldQueue, secondaryQueue, taskGroup and releaseQueue and, when asked, a worker pool of
    // two threads. Existing slots, queues and pool are replaced.
    void createTaskSlots(bool withWorkerPool);
    // Waits for the jobs of every slot (0, 1, 3, 4, then 5 and 6 only when slot 5 exists, then 2)
    // and for every block queued on worldQueue, secondaryQueue, frontEndQueue and releaseQueue.
    // Runs no completion. Not on any of those queues.
    void drainQueues();

    // The IMU interval chain of the live frame's session; an empty chain (one process-wide value)
    // when there is no live frame or its session has none.
    const ImuIntervalChain& liveFrameRecord() const;

    // The colour camera's rotation from ta to tb (seconds, the samples' clock) as a unit
    // quaternion x, y, z, w: the gyroscope samples of the live frame's chain from ta − 0.1 s on
    // and the pending samples (imuSamples gyroscope, imuSamplesAux accelerometer), corrected by
    // the live frame's gyroscope bias (zero when unset), integrated at step midpoints and turned
    // into camera terms through inertialState.imuFromColor. False, rotation untouched, when the
    // samples do not cover [ta, tb]; false with an all-NaN rotation on a step longer than 0.1 s
    // unless allowLongSteps. Throws std::out_of_range without a live frame or its session's chain.
    bool integrateGyroRotation(double ta, double tb, double rotation[4],
                               bool allowLongSteps) const;

    // Queries on the feature model (observation index and map).
    // The point landmark's observations (std::out_of_range when the index has none); count gets
    // their weight: 1 each, 2 for an observation made with depth.
    const ObservationGraph::ObservationMap& pointLandmarkObservations(const FeatureRef& landmark,
                                                                      int32_t& count) const;
    int32_t pointLandmarkObservationCount(const FeatureRef& landmark) const;
    // The same weight over a line's observations; std::out_of_range when the line is not indexed.
    int32_t lineLandmarkObservationCount(const FeatureRef& line) const;
    // The world position of the point slot the handle names: its host frame is looked up among
    // the map's keyframes, else among the recent non-keyframe slots; false when the frame or the
    // slot is not found (out untouched).
    bool pointFeatureWorldPosition(const FeatureRef& ref, Vector3& out) const;
    // The frame with this id: a keyframe of the map, else the frame of a recent slot; empty when
    // neither holds it.
    std::shared_ptr<Frame> findFrame(const FrameId& id) const;
    // The median depth (metres, along the frame's body z axis) of the map points the frame
    // observed, from the observation index: the element at n/2 of the n depths in ascending
    // order. NaN without observations or when none of the observed points is left in a frame
    // (WorldFrameDepth.cpp).
    double medianDepthInFrame(const Frame& frame) const;

    // The slots in their visiting order 0 to 6 (absent ones null).
    std::array<BackgroundTaskSlot*, 7> taskSlots() const;

    // The frames that observe at least one point landmark that frame observes, frame itself
    // excluded, each once, in ascending order; empty for a frame the index does not hold.
    std::vector<FrameId> framesObservingSameLandmarks(const FrameId& frame) const;
    // The position of the point landmark a handle names in the coordinates of frame's camera
    // (kFrameCamera: the frame's body), metres. The landmark's slot is found in frame itself when
    // it hosts the landmark, else in the frame that hosts it (a map keyframe, else a recent frame
    // slot), whose world pose carries it into frame. False, out untouched, when no slot stores
    // exactly this handle (absent host, freed or reused slot). slot, when given, receives the
    // slot. A camera index that names no camera record of frame throws std::out_of_range.
    bool landmarkPositionInCamera(const FeatureRef& landmark, const Frame& frame, int32_t camera,
                                  Vector3& out, const PointFeature** slot = nullptr) const;
    // The line landmark an observation names and the frame holding it (found with findFrame);
    // both empty when the frame or its slot is not found.
    std::pair<LineFeature*, std::shared_ptr<Frame>>
    lineLandmarkOfObservation(const FeatureMatch& observation) const;
    // --- Sessions, frame references and inertial queries (WorldSessions.cpp) ---
    // Lookups that need a session entry throw std::out_of_range ("invalid unordered_map<K, T>
    // key") and change nothing when the session has none.

    // The live biases: the live frame's once the current session keeps biases per frame and the
    // live slot holds a frame, else the session entry's.
    ImuBiases& liveImuBiases();
    // The biases of frame id: the keyframe's own once its session keeps biases per frame (the id
    // must name a keyframe of the map), else the session entry's.
    ImuBiases& imuBiasesOf(const FrameId& id);
    ImuBiases& sessionStateById(SessionId session);
    TimeOffsetState& liveTimeOffset();
    ImuCalibrationReport& liveTimeOffsetEstimate();
    // The live gravity, else that of the newest older session that has one (by the first frame
    // of its chain), else NaN.
    Vector3 gravityEstimate();
    // The direction the room-layout planes are snapped to: referenceDirectionCache when none of
    // its values is NaN, else the mean of the keyframes' gravity directions turned into world
    // coordinates (not normalised); NaN without a keyframe that has one.
    Vector3 referenceDirection() const;
    bool biasesPerFrame(SessionId session) const;
    bool liveBiasesPerFrame() const;
    // Inserts a default entry when the session has none, then clears its per-frame flag.
    void clearBiasesPerFrame(SessionId session);
    // Number of sessions: the entries of imuChains.
    int32_t sessionCount() const;
    std::unordered_map<SessionId, SessionState>& sessionStateTable() { return sessionStates; }
    // True when a bias the configuration estimates is still NaN in liveImuBiases.
    bool liveImuBiasUnset(const SparseConfig& config);
    // The plausibility limits: |gyroscope bias| < 15°/s, |accelerometer bias| < 3 m/s² and
    // ||gravity| − 9.81| < 1 m/s², each passing when its vector holds a NaN.
    static bool isImuStateWithinLimits(const ImuBiases& biases);
    // Stores biases and uncertainty in the session's entry when within the limits (true); false
    // and nothing stored otherwise. std::out_of_range when within limits but without an entry.
    bool storeSessionImuState(SessionId session, const ImuBiases& biases,
                              const ImuUncertainty& uncertainty);
    // Writes the current session's biases into every keyframe, every window slot's frame and the
    // previous and live frames, then switches the session to per-frame biases (its own NaN).
    void propagateLiveBiasesToKeyframes(const SparseConfig& config);
    // The two inputs other threads supply, each under its own mutex.
    void setFilterState(const Pose3d& pose, bool flag, const Vector3& vectorA,
                        const Vector3& vectorB);
    void setExternalBiases(const ImuBiases& biases, double time);
    void setImuChainsEnabled(bool enabled) { imuChainsEnabled = enabled; }
    void setTrackingReferenceEnabled(bool enabled) { trackingReferenceEnabled = enabled; }
    void setMatchingEnabled(bool enabled) { matchingEnabled = enabled; }
    // Once after construction and after each reset: the camera-to-IMU extrinsics from the device
    // calibration (or the device model's defaults), their priors, and the reference mesh.
    void refreshExtrinsicsFromCalibration(const SparseConfig& config);

    // Frame reference counts: triangulation, optimisation and keyframe-task references.
    bool isFrameReferenced(const FrameId& id) const;
    // Every frame with an entry whose three counters are all zero or below.
    void collectUnreferencedFrames(std::vector<FrameId>& out) const;
    void addTriangulationRef(const FrameId& id);
    void addOptimisationRef(const FrameId& id);
    // Creates the entry (0, 0, 1) when absent; an existing entry stays as it is.
    void addKeyframeTaskRef(const FrameId& id);
    void releaseTriangulationRef(const FrameId& id);
    void releaseOptimisationRef(const FrameId& id);
    void releaseKeyframeTaskRef(const FrameId& id);

    // --- Reset and re-anchoring (WorldCopy.cpp) ---
    // Back to the tracking-restart state: no map, observations, window or chains, one default
    // session entry for the unchanged sessionId. keepInertial keeps the bias priors, the camera
    // state, initial pose and frame counter; keepLoopQueries the loop queries; keepImuSamples
    // both IMU sample buffers.
    void reset(bool keepInertial, bool keepLoopQueries, bool keepImuSamples);
    // Moves the whole world by T (old world coordinates to new ones): the initial pose, every
    // frame the World holds (each once) and the external pose.
    void transformWorld(const Pose3d& T);

    // --- The saved form (WorldSerialization.cpp) ---
    // Seven records: 0 observation index, 1 map, 2 window FrameIds, 3 frame counter, 4 IMU
    // chains, 5 session id, 6 session states. Loading resets the World first and fails (0) on a
    // missing, damaged or refused record, or when the grids and indices its records rebuild would
    // take more than the RebuiltMemoryBudget of the bytes given (logged); a missing chain record
    // only turns the chains off and a missing session-state record is no failure.
    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;

    // 1-3: the input and the summaries of the frame being processed.
    FrameInput frameInput;
    OpaqueHandle frameSummary;      // made on first use by the front end
    OpaqueHandle refinementSummary; // made on first use by the window refinement
    // 4-12.
    int32_t poseCameraState = kNoPoseCameraState;
    uint8_t poseCameraKind = kNoPoseCameraKind;
    Pose3d initialPose;
    // The pose and mid-exposure time (seconds) of the newest frame that was tracked with a pose
    // (NaN before the first): the prediction after a lost frame, the first guess of its
    // relocalisation and the start of a map begun after a loss, so that the trajectory goes on in
    // the caller's world frame. A reset that keeps the inertial state keeps them.
    Pose3d lastTrackedPose;
    double lastTrackedTimestamp = std::numeric_limits<double>::quiet_NaN();
    // The camera's turn rate at the newest tracked frame (rotation vector per second, body
    // coordinates; NaN while unknown), measured between two tracked frames close in time: the
    // motion model's rotation that the relocalisation of a lost frame carries across the gap.
    // Kept with the last tracked pose.
    Vector3 lastTrackedTurnRate = kNaNVector3;
    // Lost frames in a row, counted while the existing map is still searched for them; the map
    // restarts (when the configuration restarts on loss) only once the loss has outlasted the
    // search. A tracked frame and a reset end the count.
    uint32_t failedRelocalisationFrames = 0;
    // The relocalisation's choice of keyframes by viewing direction (relocaliseByViewDirection):
    // its direction is taken from the first guess of a loss and then follows the keyframes each
    // choice took; a tracked frame and a reset forget it.
    ViewDirectionSelection relocalisationViewSelection;
    // A reference direction (world coordinates) set from outside; NaN: take the keyframes'.
    Vector3 referenceDirectionCache = kNaNVector3;
    uint64_t nextFrameIndex = 0;
    SessionId sessionId = kNoSession;
    std::vector<FrameId> maintenanceListA;
    std::vector<FrameId> maintenanceListB;
    bool maintenanceDone = false;
    FrameId maintenanceFrameId;
    // 13-21.
    std::shared_ptr<LiveFrameSlot> previousFrameSlot;
    std::shared_ptr<LiveFrameSlot> liveFrameSlot;
    int32_t trackedFeatureKinds = 0;
    FrameId referenceKeyframeId;
    bool matchingEnabled = true;
    int32_t refinementCounter = 0;
    FrameId lastKeyframeId;
    double lastKeyframeTimestamp = std::numeric_limits<double>::quiet_NaN();
    bool lastKeyframeFlag = false;
    // 22-27.
    SlowPathMonitor slowPathMonitor;
    bool trackingReferenceEnabled = true;
    std::shared_ptr<TrackingReference> trackingReference;
    std::shared_ptr<LiveFrameSlot> pendingFeatureSlot;
    std::vector<ImuEventValues> imuSamples;
    std::vector<ImuEventValues> imuSamplesAux;
    // 28-31: the saved state and the two-view model.
    std::unordered_map<SessionId, std::shared_ptr<ImuIntervalChain>> imuChains;
    ObservationIndex observationIndex;
    Map map;
    OpaqueHandle twoViewModel;
    // 32-35.
    PosePrior posePrior;
    std::array<double, 4> windowDrift{};
    double windowScaleA = std::numeric_limits<double>::quiet_NaN();
    double windowScaleB = std::numeric_limits<double>::quiet_NaN();
    // 36-40: published for other threads.
    LiveFrameSnapshot liveSnapshot;
    mutable std::mutex latestPoseMutex;
    double latestPoseTimestamp = std::numeric_limits<double>::quiet_NaN();
    Pose3d latestPose;
    std::array<double, 3> latestVelocity;
    // 41-43.
    // The search hints of the live frame per camera (Frame::kFrameCamera for the frame's own
    // keypoints): the keyframe cameras its first search matches against; filled per frame.
    std::unordered_map<int32_t, std::vector<SearchHint>> perCameraMatchSets;
    // The line matches of the live frame's last refined pose solve with trackLines.
    LineConstraintRecord lineConstraintRecord;
    FrameId lastRelocalizedId;
    int32_t lastRelocalizedCamera = -1;
    // 44-51: loop closure.
    std::vector<OpaqueHandle> loopQueries;
    std::vector<OpaqueHandle> loopCandidates;
    std::vector<OpaqueHandle> loopMatches;
    std::vector<OpaqueHandle> loopConstraints;
    std::vector<OpaqueHandle> loopListAux;
    std::vector<OpaqueHandle> loopCorrections;
    OpaqueHandle lastLoopClosure;
    std::vector<OpaqueHandle> loopHistory;
    // 52-62: the local map and the frame lists.
    std::vector<FrameId> localKeyframeIds;
    std::vector<FrameId> localMapListB;
    std::vector<FrameId> localMapListC;
    std::list<std::shared_ptr<Frame>> retainedFrames;
    std::list<FeatureRef> recentPointFeatures;
    std::list<FeatureRef> recentLineFeatures;
    std::list<FrameId> windowFrameIds;
    std::list<FrameId> windowFrameIdsAux;
    std::set<FrameId> framesToRetire;
    std::list<std::shared_ptr<LiveFrameSlot>> windowSlots;
    std::list<std::shared_ptr<LiveFrameSlot>> windowSlotsAux;
    // 63-65: the intensity table (-1: not built).
    int32_t intensityTransferKind = -1;
    int32_t intensityBlackLevel = -1;
    std::vector<uint8_t> intensityTable;
    // 66-68.
    TaskList lowPriorityTasks;
    TaskList frameTasks;
    TrackIndex trackIndex;
    // 69-72.
    std::shared_ptr<FrameContext> frameContext;
    std::shared_ptr<LineSegmentDetector> lineDetector; // shared by the live and keyframe lines
    OpaqueHandle lineRecordBuilder;
    OpaqueHandle windowOptimizer;
    // 73-85.
    MetricsRegistry metrics;
    std::shared_ptr<PoseHistory> poseHistory;
    Pose3f externalPoseF;
    double lastSlowPathTime = kFreshSlowPathTime;
    bool extrinsicsRefreshPending = true;
    double extrinsicsTimestamp = std::numeric_limits<double>::quiet_NaN();
    bool restartPending = false;
    bool markNextFrameLost = false;
    bool forceKeyframe = false;
    bool imuChainsEnabled = true;
    void* trackerContext = nullptr; // not owned; set by the sparse tracker
    bool loadedFromFile = false;
    bool awaitingReinitialisation = false;
    // Set by the sparse tracker's run-time options; a reset keeps them.
    DynamicSwitches dynamicSwitches;
    // 86-92: the background task slots, in this declaration order.
    std::unique_ptr<BackgroundTaskSlot> taskSlot0;
    std::unique_ptr<BackgroundTaskSlot> taskSlot1;
    std::unique_ptr<BackgroundTaskSlot> taskSlot3;
    std::unique_ptr<BackgroundTaskSlot> taskSlot4;
    std::unique_ptr<BackgroundTaskSlot> taskSlot5;
    std::unique_ptr<BackgroundTaskSlot> taskSlot6;
    std::unique_ptr<BackgroundTaskSlot> taskSlot2;
    // 93-99.
    std::unordered_map<FrameId, std::array<int32_t, 3>, FrameIdHash> frameReferenceCounts;
    ViewpointSet viewpointSet;
    PosePredictor posePredictor;
    WorldTask frameCallback; // the live-frame creation; calling it empty raises
    KeypointCallback keypointCallback;
    KeypointCallback jobKeypointCallback;
    DebugViews debugViews;
    // 100-108: queues, pools and attachments.
    cxx_dispatch_queue_t worldQueue;
    ThreadPool::Ptr workerPool;
    ThreadPool::Ptr frontEndPool;
    cxx_dispatch_queue_t secondaryQueue;
    cxx_dispatch_group_t taskGroup;
    cxx_dispatch_queue_t releaseQueue;
    cxx_dispatch_queue_t frontEndQueue;
    std::vector<std::shared_ptr<WorldAttachment>> attachments; // left empty by copies
    // Pooled scratch objects, one pool per element type made on its first request. A borrowed
    // object comes back to its pool when its last handle goes, on any thread and also after the
    // World is gone; it keeps its contents unless borrowed through acquire (a PooledHandle, which
    // empties it on release).
    std::unique_ptr<PoolRegistry> scratchPools;
    // 109-115.
    std::unique_ptr<BigMesh> mesh;
    bool oneShotKeyframeRequest = false;
    double liveFrameAuxTime = std::numeric_limits<double>::quiet_NaN();
    double mapInitRefTimestamp = std::numeric_limits<double>::quiet_NaN();
    double mapInitLiveTimestamp = std::numeric_limits<double>::quiet_NaN();
    std::array<Pose3d, 2> mapInitPoses;
    std::unique_ptr<MapMaintenanceStatus> mapMaintenanceStatus;
    // 116-126: the inertial state and what other threads supply.
    InertialState inertialState;
    std::unordered_map<SessionId, SessionState> sessionStates;
    double externalBiasesTime = std::numeric_limits<double>::quiet_NaN();
    ImuBiases externalBiases;
    mutable std::mutex externalBiasesMutex;
    Pose3d filterPoseA;
    struct FilterState {
        bool flag = false;
        Vector3 vectorA = kNaNVector3;
        Vector3 vectorB = kNaNVector3;
    } filterStateB;
    mutable std::mutex filterStateMutexB;
    OpaqueHandle imuInitData;
    LoopClosureState loopClosureState;
    std::array<double, 4> controlTimes;
    // 127-129: the newest keyframes, newest first (the keyframe search falls back to the first),
    // and the reference poses read by the keyframe search by view direction.
    std::list<FrameId> recentKeyframes;
    // The keyframes taken while the camera moved fast, newest first; the back end retires them
    // once the live frame is more than 5 s past them.
    std::list<FrameId> fastMotionKeyframes;
    std::vector<TimedReferencePose> referencePoses;
    std::vector<KeyframeReferencePose> keyframeReferencePoses;
    // The visual-inertial initialisation: the live-frame time (seconds, NaN for none) from which
    // an attempt's result is accepted whatever its statistics, and whether that has happened.
    double imuInitDeadline = std::numeric_limits<double>::quiet_NaN();
    bool imuInitForced = false;
    // The line profile matcher of the line stages, with the label image of the live frame's
    // segments that its owner sets; empty until a stage makes one.
    std::shared_ptr<LineProfileMatcher> lineProfileMatcher;
    // The listeners every line moved to another keyframe gets (empty: none).
    std::shared_ptr<FeatureListenerList> lineListeners;
    // The local bundle adjustment's pins, states and waiting completions (slam/window).
    LocalBaWorldState localBa;
    // The loop constraints (slam/backend LoopClosure.h). Pending: found by loop detection or
    // handed in by the sparse tracker, consumed by the loop fusion (and by a pose graph, which
    // keeps them in the accepted list with SparseConfig::keepLoopConstraints). Accepted: a copy
    // of every constraint fused while a loop optimisation is on; they take part in later pose
    // graphs. Rejected: constraints whose times did not match their frames, kept unread.
    // Adjustment: the accepted constraints waiting for the global adjustment. The last accepted
    // constraint throttles detection. A reset empties them all.
    std::vector<std::shared_ptr<LoopConstraint>> pendingLoopConstraints;
    std::vector<std::shared_ptr<LoopConstraint>> acceptedLoopConstraints;
    std::vector<std::shared_ptr<LoopConstraint>> rejectedLoopConstraints;
    std::vector<std::shared_ptr<LoopConstraint>> adjustmentLoopConstraints;
    std::shared_ptr<LoopConstraint> lastAcceptedLoopConstraint;
    // The keyframe pairs (older, newer) a once-only loop search has verified, over the World's
    // life (not emptied by a reset).
    std::set<std::pair<FrameId, FrameId>> testedLoopPairs;
    // Set by the sparse tracker's on-demand optimisation request; the keyframe optimisation stage
    // clears it when it runs the window optimisation.
    bool optimizationRequested = false;
    // The mid-exposure time (seconds) of the input frame being processed, as the extrinsics
    // refresh at the start of the frame step sets it; NaN after a reset.
    double& currentFrameTime() { return extrinsicsTimestamp; }
    // The start of the map of a World without depth (slam/backend).
    MapInitState mapInit;
    // The keypoint extractor of the frame preparation (both cameras of a stereo pair); empty
    // until the front end sets one.
    KeypointDetector keypointExtractor;
    // The same for the background feature job's camera role; empty without taskSlot5.
    KeypointDetector jobKeypointExtractor;
    // The recorded camera trajectory of the dataset being replayed (may be absent); with `mesh`
    // it gives keypoint depths when the configuration takes them from the reference mesh.
    std::shared_ptr<const ::GroundTruthData> groundTruth;
    // Multi-camera tracking: a keyframe that may bring the anchor back to camera 0 (all ones for
    // none), and whether new keyframes are still mapped.
    FrameId anchorSwitchKeyframeId;
    bool mappingEnabled = true;
    // The keyframe feature job: the camera the last one-camera job took (-1 none yet) and the
    // last keyframe whose reference camera had a role (all ones otherwise).
    int32_t lastFeatureJobCamera = -1;
    FrameId lastFeatureKeyframe;
    // The clock of the per-frame time budgets (seconds); empty: the SDK's steady clock. Tests
    // install their own to run the schedulers on chosen times.
    std::function<double()> budgetClock;
    // The stages the per-frame steps call (frontend/FrameStages.h); empty: the library's.
    std::shared_ptr<const FrameStages> frameStages;
    // Set when the debugging stop (stopAtFirstValidPose) was reached: later frames are refused
    // until a reset.
    bool debugStopReached = false;
    // Recovery timing of the window-refinement step, seconds of the budget clock (0 at start):
    // when the last loss began and when tracking last recovered.
    double lossStart = 0.0;
    double recoveryTime = 0.0;
    // The input events the sparse tracker moved in before the frame, for the stages that take
    // them: only those that arrived since the frame before (the tracker's drain drops what the
    // frame before left). Its relative poses go to pendingLoopConstraints instead.
    std::vector<std::shared_ptr<TrackerInputEvent>> pendingInputs;
    // The inertial estimate published for other threads (the IMU fusion reads it through the
    // sparse tracker), under publishedInertialMutex: its time (seconds, NaN before the first),
    // twelve state values (gyroscope and accelerometer biases, velocity, a spare triple) and the
    // gravity in world coordinates.
    struct PublishedInertial {
        double time = std::numeric_limits<double>::quiet_NaN();
        std::array<double, 12> block;
        Vector3 gravity = kNaNVector3;
        PublishedInertial() { block.fill(std::numeric_limits<double>::quiet_NaN()); }
    } publishedInertial;
    mutable std::mutex publishedInertialMutex;
    // Set once the full-map pass of the final poses has run.
    bool finalPosesDone = false;
    // The keyframe road (slam/backend). Mapping stops at the configured frame index and stays off
    // until a reset. The loop hints: two times each (seconds); a live frame taken at either is
    // inserted even while the insertion slot is busy. The IMU initialisation's level (1: the
    // map start waits for it) and the estimate with the live session's state saved by the first
    // successful uncoupled attempt (unset while its gravity holds a NaN).
    std::vector<std::array<double, 2>> loopHints;
    int32_t inertialLevel = 0;
    InertialInitResult inertialSnapshot;
    SessionState inertialSnapshotFrameState;
    // The dense model's latest rendered depth, published by its renderer (empty: none); the
    // frame preparation fills keypoint depths from it (ModelDepthFill.h).
    std::shared_ptr<ModelDepthSource> modelDepthSource;
    // The sparse tracker's frame road: a lost-state request waiting for the first frame, the
    // marker the motion step sets while such a request meets a World that has processed no frame
    // yet, and the number of frames handed to a per-frame step since the World was made or reset.
    bool lostStatePending = false;
    bool lostWithoutFrames = false;
    int64_t processedFrameCount = 0;
    // The time (seconds) of the motion prior in externalPoseF; NaN while there is none.
    double externalPoseTime = std::numeric_limits<double>::quiet_NaN();
    // What the sparse tracker hands over: its dataset ground-truth description (the record its
    // ground-truth setter replaces) and, when both scene-depth switches are on, its renderer or
    // scene object. Either may be empty.
    std::shared_ptr<::GroundTruthConfig> groundTruthSource;
    std::shared_ptr<void> sceneRenderer;
    // The owner's shared handle of this World, weakly: set by the sparse tracker whenever it
    // takes a World (construction, a load, a restored snapshot).
    std::weak_ptr<World> selfReference;
};

// Over the World's IMU interval chains, the smallest newest-frame id that is set (ordered by
// session, then index); all ones when no chain has one.
FrameId minImuChainLastFrameId(const World& world);
// Over the World's IMU interval chains, the smallest first-frame id that is set; all ones when no
// chain has one.
FrameId minImuChainStartFrameId(const World& world);

} // namespace slam
} // namespace bv
