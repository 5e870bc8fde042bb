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
// input, which takes the state lock and the status spin flag inside the frame lock. The status
// record has its own spin flag; the room-layout lock guards the room-layout queries.
//
// The core starts no thread; its serial queue runs the mesh-piece and clean-up tasks.

#include "xr/engine/DynamicOptions.h"
#include "xr/engine/OptionSchedule.h"
#include "xr/engine/PontraEngineSetup.h"

#include "base/geometry/Pose3.h"
#include "base/pools/ObjectPool.h"
#include "render/gl/RenderTarget.h"
#include "tracking/tracker/TrackerRecords.h"

#include <json/Json.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class DenseKeyframeModel;
struct PreprocessorConfig;
struct SharedMapMesh;

namespace bv {
class EngineBackend;
class LiveEngineBackend;
class MapChunkList;
class MapChunkSource;
class MeshRendererVboGLES2;
class OpenGLContextWrapper;
class SceneMeshRenderer;
class Tracker;
class TrackingEngineBackend;
} // namespace bv

class cxx_dispatch_queue;

namespace PE {

class PontraEngineCore;
class RoomLayoutRecorder;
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

    bool operator==(const TrackerStatusSnapshot& other) const;
};

// Tracking counts as good when the tracker is ready, neither lost nor out of its model's view,
// and both quality flags are set.
bool trackingGood(const TrackerStatusSnapshot& status);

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

    // ---- Back-end set-up (PontraEngineCoreSetup.cpp) ----
    // The scheduled option changes; each tracking set-up replaces them.
    OptionSchedule schedule;
    // The room layout of the tracking back end's plane detector (null without one); the
    // room-layout lock guards its replacement against the room-layout queries.
    std::unique_ptr<RoomLayoutRecorder> roomLayoutRecorder;
    // Replaced by each set-up.
    std::unique_ptr<DenseKeyframeModel> depthKeyframeModel;
    // The attached scene renderer (not owned; null unless the caller gives one).
    bv::SceneMeshRenderer* sceneRenderer = nullptr;
    // The live set-up arguments, kept to rebuild the live back end: the caller's context, the
    // context the set-up made sharing with it (owned), the caller's renderer and published mesh.
    bv::OpenGLContextWrapper* liveCallerContext = nullptr;
    bv::OpenGLContextWrapper* liveContext = nullptr;
    bv::MeshRendererVboGLES2* liveRenderer = nullptr;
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
    // it after it has released the frame lock. True when one ran.
    bool runPendingRebuild();

    // How the tracking back end is rebuilt from the current set-up; called with all five locks
    // held. Until it is set a rebuild only refreshes the status.
    std::function<void()> rebuildTrackingBackEnd;

private:
    friend class PontraEngineCoreState;
    // Takes all five locks, writes the dynamic values into the set-up and rebuilds.
    void runPendingRebuildNow();
    // Set-up steps, called with all five locks held.
    void createTrackingBackEnd();
    void createLiveBackEnd();
    void registerRoomLayoutRecorder();
    void loadOptionSchedule();
    // The tracking back end's reset with the pending pose and room layout, keeping the status.
    void resetTrackingSide(bool keepScene);

    std::unique_ptr<PontraEngineCoreState> m_state;
};

} // namespace PE
