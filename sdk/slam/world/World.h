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
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/TaskList.h"
#include "slam/world/WorldRecords.h"
#include "slam/world/WorldTask.h"

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/InertialState.h"
#include "slam/records/Map.h"

#include "base/dispatch/DispatchGroup.h"
#include "base/dispatch/DispatchQueue.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/pools/PoolRegistry.h"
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
#include <unordered_map>
#include <vector>

class CameraImage;

namespace bv {

class BigMesh;
class PoseHistory;

namespace slam {

struct KeypointSet;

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

class World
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
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    // Drains the slots and queues (drainQueues), then frees the members in reverse order.
    ~World();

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

    // The slots in their visiting order 0 to 6 (absent ones null).
    std::array<BackgroundTaskSlot*, 7> taskSlots() const;

    // 1-3: the input and the summaries of the frame being processed.
    FrameInput frameInput;
    OpaqueHandle frameSummary;      // made on first use by the front end
    OpaqueHandle refinementSummary; // made on first use by the window refinement
    // 4-12.
    int32_t poseCameraState = kNoPoseCameraState;
    uint8_t poseCameraKind = kNoPoseCameraKind;
    Pose3d initialPose;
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
    OpaqueHandle trackingReference;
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
    std::unordered_map<int32_t, std::vector<FeatureMatch>> perCameraMatchSets;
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
    OpaqueHandle lineDetector;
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
    std::vector<OpaqueHandle> attachments;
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
    std::vector<TimedReferencePose> referencePoses;
    std::vector<KeyframeReferencePose> keyframeReferencePoses;
};

// Over the World's IMU interval chains, the smallest newest-frame id that is set (ordered by
// session, then index); all ones when no chain has one.
FrameId minImuChainLastFrameId(const World& world);
// Over the World's IMU interval chains, the smallest first-frame id that is set; all ones when no
// chain has one.
FrameId minImuChainStartFrameId(const World& world);

} // namespace slam
} // namespace bv
