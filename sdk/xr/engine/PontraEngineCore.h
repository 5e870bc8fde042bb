#pragma once

// The engine core behind the public Pontra engine: the public engine creates one when it is
// initialised and destroys it with itself. The core holds the client callbacks, its copy of the
// set-up record and its private state (PontraEngineCoreState): the selector of the active back
// end and the back ends, the five core locks and the status spin flag, the latest tracker status,
// the pending initial poses, the core queue, the dynamic options and the pool of off-screen
// render targets.
//
// Locks. Five mutexes, each guarding one group of calls:
//   IMU lock         accelerometer and gyroscope input, settings persistence;
//   frame lock       the frame inputs, the usage hint, the testing hooks, tracker options;
//   state lock       queries of the active back end (status, progress, maps, HUD) and the
//                    operations that reach the back end without another core lock;
//   fourth lock      taken only with all the others;
//   prediction lock  pose prediction and the default-option builder.
// Set-ups, resets and back-end rebuilds take all five together (lockAll), in a deadlock-free way,
// so no other call overlaps them. No call takes two of them one after the other, except a frame
// input, which takes the state lock and the status spin flag inside the frame lock, and the scene
// export, which takes the state lock inside the frame lock too. The status record has its own
// spin flag; the room-layout lock guards the room-layout queries.
//
// The core starts no thread; its serial queue runs the mesh-piece and clean-up tasks.

#include "xr/engine/DynamicOptions.h"
#include "xr/engine/OptionSchedule.h"
#include "xr/engine/PontraEngineSetup.h"
#include "xr/engine/PoseComparison.h"
#include "xr/engine/RoomLayoutRecorder.h"

#include <climits>

#include "calibration/groundtruth/TrackingSampleLog.h"

#include "base/geometry/Pose3.h"
#include "base/pools/ObjectPool.h"
#include "render/gl/RenderTarget.h"
#include "tracking/tracker/TrackerRecords.h"

#include <KV/Intrinsics.h>

#include <json/Json.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DenseKeyframeModel;
struct PreprocessorConfig;
class ColorFrameData;
class DepthFrameData;
struct ImageMetadata;

namespace KV {
class AccelerometerEvent;
class GyroscopeEvent;
} // namespace KV
struct SharedMapMesh;

namespace bv {
class BigMesh;
class DoubleBufferedGLMesh;
class EngineBackend;
class MeshRendererVboGLES2;
class MultiCameraColorFrame;
class LiveEngineBackend;
class MapChunkList;
class MapChunkSource;
class OpenGLContextWrapper;
class SceneExportObserver;
class SceneMeshRenderer;
class Tracker;
struct StateQueryAnswer;
struct StateQuery;
class TrackingEngineBackend;
} // namespace bv

class cxx_dispatch_queue;

namespace PE {

class PontraEngineCore;
class RoomLayoutRecorder;
struct MetricsRun; // the private API's metrics input (MetricsComputation.h)
class SharedContextDrawer;
class TrajectoryRecorder;

// The latest tracker status, as the frame inputs sample it.
struct TrackerStatusSnapshot {
    int32_t motionInitialised = 0; // the active tracker's isReadyToTrack (0 without a back end)
    float scaleAccuracy = NAN;     // percent; 100 when there is no sparse tracker
    // The tracker's status block; its default is the reset value (every flag clear but the
    // second quality flag, the value NaN).
    bv::TrackerStatusDetails statusBlock;
    int32_t trackerAccuracy = 0;   // the tracker's accuracy level / last status code
    // The tracker's last status code after the frame (4 high or converged, 3 approximate or not
    // converged, 2 unstable, lower: failed); kStatusNotRead when the snapshot did not read one.
    static constexpr int32_t kStatusNotRead = INT32_MIN;
    int32_t trackerStatus = kStatusNotRead;

    bool operator==(const TrackerStatusSnapshot& other) const;
};

// The lowest status code of a frame that may count as good: an unstable one (the sparse
// tracker's level 2, on too few inliers) is not, whatever the flags say.
inline constexpr int32_t kMinGoodTrackerStatus = 3;

// Tracking counts as good when the tracker is ready, neither lost nor out of its model's view,
// both quality flags are set and its status code, when read, is at least kMinGoodTrackerStatus.
bool trackingGood(const TrackerStatusSnapshot& status);

// Whether the depth payload holds at least one measured pixel (finite and positive); a payload
// that carries no image at all counts as measured (its tracker judges it).
bool hasMeasuredDepth(const DepthFrameData* depth);

// The prediction-quality vectors a sparse tracker's report gives a tracked state of pose
// (camera to world): a = the live frame's sensor velocity in the world (m/s), b = the world's
// gravity estimate in camera coordinates (Rᵀ g). NaN where the report holds none.
void sparseReportVectors(const bv::TrackingReport& report, const Pose3f& pose, BVVector3<float>& a,
                         BVVector3<float>& b);

// A pending initial pose of one back-end family (renderer modes, other modes).
struct InitialPoseRecord {
    bool pending = true;
    Pose3f pose;                  // unset (NaN) until the initial-pose setter writes it
    int32_t frameCount = 0;       // frames accepted since the last set-up or reset
    double firstFrameTime = NAN;  // seconds; NaN until the first accepted frame

    // A set-up discards the pose; a reset keeps it.
    void resetForSetUp() { *this = InitialPoseRecord(); }
    void resetKeepingPose()
    {
        pending = true;
        frameCount = 0;
        firstFrameTime = NAN;
    }
};

// Which back end the public tracking mode asks for, and with which core tracker mode.
enum class CoreSetUp { None, Tracking, Live };
struct CoreModeChoice {
    int32_t coreMode;       // -1 for modes outside the table
    CoreSetUp setUp;
    bool sceneMeshFromScene; // the tracking set-up takes the given scene's mesh
    bool secondaryModeTwo;   // the live set-up of public mode 1 sets the secondary mode to 2
};
CoreModeChoice coreModeForPublicMode(int32_t publicMode);

// Number of off-screen render targets the core keeps in its pool.
inline constexpr size_t kCoreRenderTargets = 13;

class PontraEngineCoreState
{
public:
    explicit PontraEngineCoreState(PontraEngineCore* owner);
    ~PontraEngineCoreState();
    PontraEngineCoreState(const PontraEngineCoreState&) = delete;
    PontraEngineCoreState& operator=(const PontraEngineCoreState&) = delete;

    // Holds all five core locks; releases them in reverse order.
    class AllLocks
    {
    public:
        explicit AllLocks(PontraEngineCoreState& state);
        ~AllLocks();
        AllLocks(const AllLocks&) = delete;
        AllLocks& operator=(const AllLocks&) = delete;

    private:
        PontraEngineCoreState& m_state;
    };
    // Acquires the five locks as one operation, without deadlock whatever other threads hold:
    // one is locked blocking and the others tried; on a failed try everything is released, the
    // thread yields and starts again blocking on the lock that failed. std::system_error when a
    // lock cannot be taken.
    [[nodiscard]] std::unique_ptr<AllLocks> lockAll();

    // The status record under the spin flag.
    TrackerStatusSnapshot status() const;
    void setStatus(const TrackerStatusSnapshot& status);
    void resetStatus() { setStatus(TrackerStatusSnapshot()); }

    // The back end of the active kind (null for kind 0 or when that back end is absent).
    bv::EngineBackend* activeBackend() const;

    PontraEngineCore* const owner;

    std::mutex imuLock;
    std::mutex frameLock;
    std::mutex stateLock;
    std::mutex allLocksOnly;
    std::mutex predictionLock;
    std::mutex roomLayoutLock;

    // Back-end kind: 0 none, 1 the tracking back end, 2 the live back end.
    std::atomic<int32_t> backendKind{0};
    std::unique_ptr<bv::EngineBackend> trackingBackend;
    std::unique_ptr<bv::EngineBackend> liveBackend;

    // The core's GL contexts: the caller's (not owned), the one the core's tasks make current.
    bv::OpenGLContextWrapper* callerContext = nullptr;
    bv::OpenGLContextWrapper* engineContext = nullptr;
    std::unique_ptr<SharedContextDrawer> drawer;

    // Serial queue of the core's chunk and clean-up tasks.
    std::shared_ptr<cxx_dispatch_queue> coreQueue;

    // Pending initial poses: live (renderer modes), then tracking.
    InitialPoseRecord livePose;
    InitialPoseRecord trackingPose;

    std::unique_ptr<TrajectoryRecorder> trajectoryRecorder;

    double lastAccelerometerTime = NAN;
    double predictionGap = NAN;       // seconds; NaN runs no prediction monitor step
    bool predictionRecording = false;
    double accelerometerTimeOffset = NAN;
    double gyroscopeTimeOffset = NAN;

    // Tracker options applied since set-up, and whether any was.
    int32_t appliedTrackerOptions = 0;
    bool trackerOptionsChanged = false;

    // The tracking set-up arguments handed to the tracking back end's set-up.
    bv::OpenGLContextWrapper* setUpContext = nullptr;
    SharedMapMesh* setUpSceneMesh = nullptr;
    bool setUpFlag = false;

    // Off-screen render targets borrowed by the core's renderers, and the GL context they were
    // made on (null until then; destroyed with the core when set).
    bv::OpenGLContextWrapper* renderTargetContext = nullptr;
    bv::ObjectPool<bv::RenderTarget> renderTargets{false};

    DynamicOptions dynamicOptions;

    // --- Frame input, pose prediction and queries ---
    // The timed option changes of the set-up's schedule file (frame lock); each tracking set-up
    // replaces them.
    OptionSchedule optionSchedule;
    // Given poses against the tracker's predictions (frame lock); its latest result, which the
    // state query reads without the frame lock, under comparisonLock (which also guards the
    // pending poses' pose values against the initial-pose setters).
    PoseComparison poseComparison;
    PoseComparisonResult comparisonResult;
    mutable std::mutex comparisonLock;
    // The prediction-quality windows: tracked states and the inner tracker's states (frame
    // lock), predicted states (prediction lock).
    TrackingSampleLog trackedWindow;
    TrackingSampleLog innerWindow;
    TrackingSampleLog predictedWindow;
    // The room layout the plane detector's reports build, when plane detection runs; created
    // and replaced under the room-layout lock and the frame lock.
    std::unique_ptr<RoomLayoutRecorder> roomLayoutRecorder;
    // The temperature of the latest accelerometer event (degrees Celsius; NaN before one).
    std::atomic<double> lastAccelerometerTemperature{NAN};
    // Whether the latest frame call ended without a tracked pose (or the tracker was told it is
    // lost since): the last-pose queries then answer no pose and the status is not good.
    std::atomic<bool> lastFrameFailed{false};
    // Whether the refusal of a frame of the wrong kind for the mode was logged (once a core).
    std::atomic<bool> wrongFrameKindLogged{false};
    // The live set-up's mesh renderer (not owned; null outside the live kind).
    bv::MeshRendererVboGLES2* liveRenderer = nullptr;
    // ---- Back-end set-up (PontraEngineCoreSetup.cpp) ----
    // Replaced by each set-up.
    std::unique_ptr<DenseKeyframeModel> depthKeyframeModel;
    // The attached scene renderer (not owned; null unless the caller gives one).
    bv::SceneMeshRenderer* sceneRenderer = nullptr;
    // The live set-up arguments, kept to rebuild the live back end: the caller's context, the
    // context the set-up made sharing with it (owned), the caller's renderer and published mesh.
    bv::OpenGLContextWrapper* liveCallerContext = nullptr;
    bv::OpenGLContextWrapper* liveContext = nullptr;
    SharedMapMesh* liveMesh = nullptr;
    // The render-side list of the live back end's finished map chunks, and the live back end as
    // that list sees it.
    std::unique_ptr<bv::MapChunkList> mapChunks;
    std::unique_ptr<bv::MapChunkSource> liveChunkSource;
    // ---- end of back-end set-up ----

private:
    mutable std::atomic<uint32_t> m_statusSpin{0};
    TrackerStatusSnapshot m_status;
};

class PontraEngineCore
{
public:
    PontraEngineCore();
    ~PontraEngineCore();
    PontraEngineCore(const PontraEngineCore&) = delete;
    PontraEngineCore& operator=(const PontraEngineCore&) = delete;

    // Client callbacks; all empty after construction.
    std::function<void(const void* chunk)> mapChunkCallback;
    std::function<void()> clientCallback2;
    std::function<void()> clientCallback3;
    std::function<void(const void* event)> backendEventCallback;
    std::function<void()> clientCallback5;

    PontraEngineSetup setup;
    // The accuracy level the tracking back end last reported (-1 unavailable up to 4 high).
    int32_t lastTrackerAccuracy = -1;

    PontraEngineCoreState& state() { return *m_state; }

    // Stores the IMU time offsets (seconds, NaN for none), added to that sensor's sample times.
    bool setImuTimeOffsets(double gyroscopeOffset, double accelerometerOffset);
    // The tested gap of the prediction monitor (seconds; NaN runs no monitor step).
    void setPoseComparisonDelay(double delay);
    // With an active back end: writes the set-up's undistortion scale into the record when it is
    // a number, then lets the back end complete the record. Without one the record is unchanged.
    void configurePreprocessing(PreprocessorConfig& config);

    // Under the frame lock: when the active tracker is a tracker wrapper, stores the value as its
    // filter-disabled flag and gives true; false otherwise.
    bool setVisualInertialFilterDisabledForTesting(bool disabled);
    // Under the frame lock: when the active back end has a sparse tracker, hint -1 or 0 sets its
    // usage flag and hint 1 clears it; other values and other back ends change nothing.
    void setUsageHint(int32_t hint);

    // True when there is an active back end and it has an active tracker.
    bool isInitialized() const;

    // ---- Back-end set-up, resets and teardown (PontraEngineCoreSetup.cpp) ----
    // Stores the caller's GL context, makes the core's own context sharing with it and builds the
    // drawer on that one (replacing the previous context and drawer); the calling thread's
    // current context is current again afterwards. No lock.
    void setGLContext(bv::OpenGLContextWrapper* context);
    // Under all five locks: copies the settings, builds the tracking back end from the default
    // documents with the caller's, override and dynamic layers (with the caller's context
    // current), registers a room-layout recorder when it has a plane detector and a trajectory
    // recorder on its sparse tracker, and discards the pending tracking pose. sceneMesh and
    // sceneRenderer are borrowed (either may be null); mapWithoutScene goes to the back end's
    // set-up. Option errors (bv::exception) leave kind 0, the previous context current and the
    // locks free.
    void initializeTracking(const PontraEngineSetup& settings, bv::OpenGLContextWrapper* context,
                            SharedMapMesh* sceneMesh, bv::SceneMeshRenderer* sceneRenderer, bool mapWithoutScene);
    // Under all five locks: copies the settings, makes a context sharing with the caller's, builds
    // the live back end through its factory, publishing its map into mesh, applies the frame-pool
    // overrides, relays its map chunks into the chunk list and discards the pending live pose.
    // mesh, renderer and sceneRenderer are borrowed. Failures as initializeTracking.
    void initializeLive(const PontraEngineSetup& settings, bv::OpenGLContextWrapper* context, SharedMapMesh* mesh,
                        bv::MeshRendererVboGLES2* renderer, bv::SceneMeshRenderer* sceneRenderer);
    // Under all five locks: drops the live back end and its chunk list; with teardown the live
    // context goes too, otherwise the live back end is built again from the stored settings and
    // arguments. Writes the status reset value.
    void resetLive(bool teardown);
    // Under all five locks: resets the tracking back end (keepScene reloads a loaded scene, else
    // forgets it), keeps the pending tracking pose for the next first frame, empties the room
    // layout and writes the status reset value.
    void resetTracking(bool keepScene);
    // Tears both back ends down: resetLive(true), then the tracking back end and its recorders.
    void shutDownBackend();
    // Whether the tracking back end tracks against a scene loaded from a folder.
    bool isLoadedFromExistingScene() const;
    // Under the frame, state and room-layout locks: restarts the tracking back end's plane
    // detection and, when it has a plane detector, registers a new room-layout recorder before
    // the previous one goes. Nothing without a tracking back end.
    void resetPlaneDetection();
    // Under the state lock: turns the tracking back end's room-layout estimation on or off.
    void setRoomLayoutEstimationEnabled(bool enabled);
    // Runs f with the active back end (null without one) under the state lock, which no reset
    // or rebuild overlaps: the dumps, the scene export and the statistics reach the back end
    // this way. f must not take another core lock.
    void withActiveBackEnd(const std::function<void(bv::EngineBackend* backEnd)>& f);
    // Under the state lock: {"internalTrackingMetrics": the tracking back end's statistics, or
    // null when it has none to report (or there is no tracking back end)}.
    kvjson::Json trackingStatisticsJson();
    // The back ends as their concrete classes (null when absent or of another class); no lock.
    bv::TrackingEngineBackend* trackingBackEnd() const;
    bv::LiveEngineBackend* liveBackEnd() const;
    // ---- end of back-end set-up ----

    // ---- Mapped-scene export (PontraEngineCoreExport.cpp) ----
    // Under the frame lock and then the state lock (withActiveBackEnd), so no frame is tracked and
    // no reset or rebuild drops the back end meanwhile: stops the live back end's mapping and writes the mapped scene into outputPath
    // (made with its missing parents; see MappedSceneExport.h), the mapper kind from the set-up.
    // True when the written folder passes the scene-folder check of a later engine. False after an
    // error line without an active live back end (nothing is stopped or written) or when the
    // folder lacks a file an engine starts from (a map without keyframes writes none). A folder
    // that cannot be made or a file that cannot be written passes out as its exception
    // (std::filesystem::filesystem_error, bv::exception). Runs on the caller's thread, which must
    // not hold a core lock; frames given meanwhile wait until the scene is written. observer may
    // be null.
    bool stopMappingAndExportScene(const std::string& outputPath, bv::SceneExportObserver* observer = nullptr);
    // ---- end of mapped-scene export ----
    // ---- Private API: persistent IMU settings and metrics (PontraEngineCorePrivate.cpp) ----
    // Under the IMU lock, with the active back end's sparse tracker (nothing without one): saves
    // its bias estimates for the serial unless a complete set is saved already (ImuSettings.h).
    void persistSettings(const std::string& serial);
    // The serial's saved biases: false without a readable file; true otherwise, handed to the
    // active sparse tracker as priors (under the IMU lock) when there is one.
    bool tryReloadSettings(const std::string& serial);
    // Deletes the serial's settings file.
    void clearSavedSettings(const std::string& serial);
    // What the metrics computation needs of the core: the tracking statistics, the three
    // recorded trajectories (read under the frame and prediction locks) and whether the set-up
    // runs a stereo mode.
    MetricsRun metricsRun();
    // ---- end of private API ----

    // The active back end's tracker; no lock taken.
    bv::Tracker* activeTracker() const;
    // Puts the active tracker into the lost state; nothing without one.
    void enterLostState();
    // Hands one option value to the active tracker and counts it; false without a tracker.
    bool applyTrackerOption(const kvjson::Json& value);
    // The dynamic options (see DynamicOptions). With lockCore true a rebuild runs under all five
    // locks before this returns; with lockCore false (the scheduled changes, under the frame lock)
    // it waits for runPendingRebuild.
    bool applyDynamicOptions(const kvjson::Json& options, bool lockCore);
    // Runs a rebuild that a scheduled change asked for, under all five locks. The frame path calls
    // it after it has released the frame lock. True when one ran. A rebuild the set-up refuses
    // throws and leaves the engine as it was: the back end in use, its options (the overlay, the
    // variant flag and the set-up's copy of it) and the status.
    bool runPendingRebuild();

    // How the tracking back end is rebuilt from the current set-up; called with all five locks
    // held. Until it is set a rebuild only refreshes the status.
    std::function<void()> rebuildTrackingBackEnd;

    // --- Frame and IMU input, pose prediction, HUD, map and state queries ---
    // The frame inputs: each takes the frame lock (after the mode check), refreshes the HUD,
    // applies a due scheduled option change and a pending initial pose, tracks the frame on the
    // active back end, lets the room layout fold new planes in and, on the way out, stores a
    // status sample and feeds the prediction-quality windows. False when the frame was not
    // tracked or did not suit the mode (then nothing else happens). colour may be null.
    bool provideRgbdFrame(const std::shared_ptr<DepthFrameData>& depth,
                          const std::shared_ptr<ColorFrameData>& colour, Pose3f& pose);
    bool provideMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame,
                                      Pose3f& pose);
    // As provideMultiCameraColorFrame, tracking from given · rectificationPose⁻¹; a given pose
    // holding NaN is refused ("Input bootstrapping pose is invalid.").
    bool provideBootstrappingMultiCameraColorFrameWithPose(
        const std::shared_ptr<bv::MultiCameraColorFrame>& frame, const Pose3f& given);
    // Undistorts a multi-camera frame in place before tracking: cameras with a valid fisheye model
    // are warped to pinhole models (focal lengths times the set-up's undistortion scale, 0.7
    // when unset); otherwise cameras with valid pinhole intrinsics are rectified as a stereo
    // pair; otherwise the frame stays as it is.
    void preprocessMultiFrameInPlace(bv::MultiCameraColorFrame& frame);
    // IMU samples under the IMU lock: calibrated and time-shifted (correctedImuEvent), then
    // forwarded to the active back end; ignored without one.
    void provideAccelData(const KV::AccelerometerEvent& event);
    void provideGyroData(const KV::GyroscopeEvent& event);
    // Under the prediction lock: the active tracker's state at the query. With record false an
    // answered state also joins the predicted window. False without a tracker.
    bool predictCameraPose(const bv::StateQuery& query, bv::StateQueryAnswer& answer, bool record);
    // Whether the next tracking frame will apply the pending initial pose (state lock).
    bool nextFrameWillBeFirstTrackedFrame();
    TrackerStatusSnapshot lastTrackerStatus() const;
    // The active tracker's status block; its reset value without one.
    bv::TrackerStatusDetails trackerStatusBlock() const;
    // The HUD page's state queries, each under the state lock.
    double scaleAccuracyPercent();
    bool isMotionInitialized();
    bool isSensorFusionInitialized();
    // Writes the HUD page (frame thread, under the frame lock).
    void updateHud();

    // The live back end's map mesh copied into out; false without one.
    bool getDenseMap(bv::BigMesh& out);
    // The established line segments of the sparse map (state lock); false when there are none.
    bool getGlobalSparseLineMap(std::vector<std::array<std::array<float, 3>, 2>>& segments);
    // Whether the active back end has a sparse tracker (state lock).
    bool hasSparseMap();
    // The sparse map around the live frame (state lock): every point and every established line
    // segment; both emptied first. False when both are empty or there is no sparse tracker.
    bool getSparseMap(std::vector<std::array<float, 3>>& points,
                      std::vector<std::array<std::array<float, 3>, 2>>& segments);
    // The room layout's snapshot (room-layout lock); false when it is empty or there is none.
    bool getRoomLayoutPlanes(std::vector<RoomLayoutPlane>& planes);
    // The active tracker's last frame pose in frame kind (0 depth, 1 colour, 2 visible, 3, 4),
    // under the frame lock; unset without a tracker or when the kinds cannot be related.
    Pose3f lastWorldFromCamera(int32_t frameKind);
    // The sparse world's current multi-camera frame (frame lock): camera 0's intrinsics (of its
    // processed image when it has one), and the inverse of camera 1's extrinsic pose. Default
    // intrinsics and the unset pose without a sparse tracker or such a frame.
    KV::Intrinsics roomLayoutCameraIntrinsics();
    Pose3f roomLayoutCameraPose();
    Pose3f getInitialPose(bool live) const;
    // Writes the pending pose of the live or tracking record; its pending flag stays.
    void setInitialPose(bool live, const Pose3f& pose);
    // The sparse tracker's map mesh as an ASCII PLY file; nothing without a sparse tracker.
    // False when nothing was written.
    bool dumpSparseMapToFile(const std::string& path);
    int32_t performanceMetrics() const { return lastTrackerAccuracy; }
    PoseComparisonResult internalState() const;
    // The GPU mesh the engine's renderer draws: the tracking back end's renderer's, the live
    // renderer's; empty otherwise.
    std::shared_ptr<bv::DoubleBufferedGLMesh> renderedMapMesh() const;

private:
    friend class PontraEngineCoreState;
    // Takes all five locks, writes the dynamic values into the set-up and rebuilds.
    void runPendingRebuildNow();
    // Set-up steps, called with all five locks held.
    void createTrackingBackEnd(bool keepOnFailure);
    void createLiveBackEnd();
    void registerRoomLayoutRecorder();
    void loadOptionSchedule();
    // The tracking back end's reset with the pending pose and room layout, keeping the status.
    void resetTrackingSide(bool keepScene);

    // Frame-input helpers (PontraEngineCoreInput.cpp).
    class FrameScope;
    bool trackMultiCamera(const std::shared_ptr<bv::MultiCameraColorFrame>& frame, Pose3f& pose,
                          const Pose3f* given);
    void applyScheduledOptions(double frameTime);
    void applyPendingPose(InitialPoseRecord& record, double frameTime);
    void storeTrackingHud();
    // With an attached scene renderer: fuses a tracked RGB-D frame into the depth keyframe model
    // (restarting it after a turn of more than 10 degrees or an untracked frame) and refreshes
    // the renderer's textures from the model.
    void updateDepthKeyframeModel(DepthFrameData* depth, bool tracked, const Pose3f& pose);
    void comparePoses(const Pose3f& given, double frameTime, int32_t frameKind);
    void endOfFrame(const ImageMetadata& metadata, double frameTime, bool tracked);
    void updatePredictionQuality(const ImageMetadata& metadata, double frameTime);

    std::unique_ptr<PontraEngineCoreState> m_state;
};

} // namespace PE
