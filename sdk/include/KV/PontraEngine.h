#pragma once

// The mixed-reality tracking engine: an application constructs it, initialises it once in one of
// eleven modes with its options, a library GL context and optionally a scene (or the folder of a
// scene it exported before), then feeds it depth, colour, multi-camera and IMU data and asks it for
// poses, predictions, status, timing and maps. A thin handle over the engine core, which owns the
// trackers and back ends; the engine itself starts no thread.
//
// Every operation called before a successful initialize logs an error ending "Pontra Engine
// hasn't been initialized." and returns its neutral value (false, an all-NaN matrix, a default
// record, an empty mesh); none throws for that case. initialize, construction and destruction run
// on the caller's thread and must not overlap other calls on the same engine; frame and IMU calls
// may come from different threads.
//
// Matrices are column-major KV::Matrix4 rigid transforms (camera to world, metres), translation in
// elements 12 to 14; an all-NaN matrix means "no pose".

#include <KV/Export.h>
#include <KV/Extrinsics.h>
#include <KV/FrameContainers.h>
#include <KV/Matrix4.h>
#include <KV/PontraEngineInternalState.h>
#include <KV/XRRecords.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace KV {

class AccelerometerEvent;
class CaptureSession;
class ColorFrame;
class DepthFrame;
class GyroscopeEvent;
class Mesh;
class MultiCameraColorFrame;
class OpenGLContext;
class PontraEnginePrivateAPI;
class Scene;

// The camera a predicted pose is expressed for.
enum TrackerPoseFrameOfReference : int32_t {
    TrackerPoseFrameOfReferenceDepthCamera = 0,
    TrackerPoseFrameOfReferenceVisibleCamera = 1,
    TrackerPoseFrameOfReferenceColorCamera = 2,
};

// What the application uses tracking for (the values of XRAppUsageHint); setUsageHint ignores
// the others.
enum AppUsageHint : int32_t {
    AppUsageHintDefault = 0,
    AppUsageHintHeadset = 1,
    AppUsageHintHandheld = 2,
};

class KV_EXPORT PontraEngine
{
public:
    struct That;

    struct KV_EXPORT Options {
        // Engine mode, 0 to 10: 0 tracks against a given scene, 1 and 4 map live, 2, 3 and 7
        // track RGB-D frames, 5 and 8 to 10 multi-camera frames; 6 and modes above 10 set up
        // nothing (the engine stays uninitialised). Mode 4 maps into one loop-closer submap (its
        // loop closer's keyframe test is off), so it closes no loop; mode 1 closes them.
        //
        // The live modes make keyframes (and with them loop closing, relocaliser training and a
        // scene folder a later engine starts from) only from frames with a gravity estimate:
        // give them accelerometer events (provideAccelData). With inertial input on they need
        // gyroscope events too: until both came every frame set is refused, and with one sensor
        // alone or none the engine logs once, as an error, which it waits for; visual-only
        // (PrivateOptions::setupFlag1) the accelerometer alone gives gravity. Without any, frames
        // are still tracked and the loop closer still closes loops among its own keyframes, but
        // the keyframe pools stay empty (no relocaliser training): the engine logs that once, and
        // stopMappingAndExportScene writes no folder, with an error naming the relocaliser files
        // it could not write.
        int32_t mode = 2;
        // Folder of a previously exported scene to start from (colorizedMesh.ply or mesh.ply,
        // relocalizer_training_keyframes.bvr, relocalizer.dat, and tracker.dat in modes 0 and 2
        // to 5, whose trackers start from it; each whole, else the folder is refused naming the
        // file and why); null starts from nothing. Not owned: it must live until initialize
        // returns. Without setInitialPose, the RGB-D modes relocalise frames in the scene until
        // one relocalises and report the frames before it untracked; relocalising needs gravity
        // (the tracker's inertial input, or visual-only accelerometer events), and without it no
        // frame is ever placed in the scene: the engine logs that once, after a second of frames.
        // The live modes 1 and 4 map from nothing: they check the folder, load nothing of it and
        // log once that they ignore it.
        const char* sceneFolderPath = nullptr;

        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        Options& operator=(Options&& other) noexcept;
    };

    // Options of the library's own applications and tests; the defaults suit every other caller.
    struct KV_EXPORT PrivateOptions {
        static constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

        double gyroTimeOffset = kUnset;  // seconds added to every gyroscope time stamp when set
        double accelTimeOffset = kUnset; // seconds added to every accelerometer time stamp when set
        double setupVector[3] = {kUnset, kUnset, kUnset};
        Extrinsics extrinsics;           // kept with the options; the engine does not read it
        bool setupFlag1 = false;
        bool useVisualInertialFilter = true;
        float setupFloat1 = 1.0f;
        bool setupFlags[8] = {false, false, false, false, false, false, false, true};
        double setupScale1 = 1.0;
        double setupScale2 = 25.0;
        bool setupFlag2 = false;
        bool setupFlag3 = false;
        bool setupFlag4 = false;
        bool preUndistortColor = true; // undistort each colour frame before tracking
        bool setupFlag5 = true;
        bool setupFlag6 = false;
        bool setupFlag7 = true;
        bool setupFlag8 = false;
        bool setupFlag9 = false;
        bool setupFlag10 = false;
        // The gap (seconds) the core's prediction monitor tests; unset runs no monitor.
        double trackedFrameValue = kUnset;
        bool setupFlag11 = false;
        bool privateFlag1 = false;
        bool privateFlag2 = false;
        bool privateFlag3 = false;
        bool setupFlag12 = false;

        // --- Private options from the capture-session settings file ---
        // Reads the "private" object of "[AppDocuments]/CaptureSessionSettings.json" into six of
        // the flags (privateFlag1, privateFlag2, setupFlags[0], setupFlags[6], privateFlag3,
        // setupFlag12); members it lacks leave their flag. False, nothing changed, when the file
        // cannot be read, is no JSON object or has no "private". A null "private" or a null member
        // throws the option error naming it.
        bool loadOptionsFromJson();
        // --- end of private options from the settings file ---
    };

    // Eight bytes: whether tracking is good and ready, and the initialisation progress (percent).
    struct KV_EXPORT TrackerStatus {
        bool isTrackingGood = false;
        bool isReady = false;
        float progress = std::numeric_limits<float>::quiet_NaN();
    };

    // With visualLoggingVerbosity above 0 the visual logging windows are set up at that
    // verbosity; the console logging verbosity is set to consoleLoggingVerbosity.
    PontraEngine();
    PontraEngine(int visualLoggingVerbosity, int consoleLoggingVerbosity);
    // A handle around an existing private part, which it keeps and destroys; it has no private
    // API handle.
    explicit PontraEngine(That* that);
    ~PontraEngine();
    PontraEngine(const PontraEngine&) = delete;
    PontraEngine& operator=(const PontraEngine&) = delete;

    // Initialises the engine once. The first call stores the options (and the private options
    // when given) for good: a later call, after a refusal, keeps the first ones. Refused, with an
    // error logged, when the engine is initialised already or the scene folder lacks a file it
    // needs. glContext is the caller's library GL context (not owned; it must outlive the
    // engine); scene, when given, is the scene mode 0 tracks against and modes 2, 3, 5 and 7 to
    // 10 start from.
    void initialize(Options& options, PrivateOptions& privateOptions, OpenGLContext* glContext,
                    std::shared_ptr<Scene> scene);
    // The same with the private options optional: privateOptions is null or points at a
    // PrivateOptions.
    void initialize(Options& options, OpenGLContext* glContext, std::shared_ptr<Scene> scene,
                    void* privateOptions = nullptr);
    bool isInitialized() const;
    // The library clock, seconds.
    static double getTimestampNow();

    // Frame and motion input; each frame call returns whether the frame was tracked and writes
    // the tracked pose of its camera, or an all-NaN matrix when it was not tracked. A depth frame
    // without a single measured pixel (a covered or dark sensor) is not tracked. In the modes
    // that take multi-camera frames (5, 8, 9, 10) provideRgbdFrame refuses every frame, and in
    // the RGB-D modes provideMultiCameraColorFrame does; the first refusal logs an error. In
    // modes 1 to 4 the pose is solved from the colour image and holds at the colour frame's
    // timestamp, in mode 7 at the depth frame's.
    bool provideRgbdFrame(const DepthFrame& depth, const ColorFrame& color, Matrix4& pose);
    bool provideMultiCameraColorFrame(const MultiCameraColorFrame& frame, Matrix4& pose);
    void provideAccelData(const AccelerometerEvent& event);
    void provideGyroData(const GyroscopeEvent& event);
    // Undistorts and rectifies the frame's images in place, as the engine tracks them.
    void preprocessMultiFrameInPlace(MultiCameraColorFrame& frame);

    // Poses, prediction and status.
    TrackerPrediction predictCameraPose(const TrackerPoseFrameOfReference& frameOfReference, double time);
    // The camera's pose of the last frame call; all NaN when that frame was not tracked or the
    // engine was told it is lost since (the private API's enterLostState).
    Matrix4 lastWorldFromDepthFrame();
    Matrix4 lastWorldFromColorFrame();
    Matrix4 lastWorldFromVisibleFrame();
    Matrix4 getInitialPose();
    void setInitialPose(const Matrix4& pose);
    // isTrackingGood is true only after a tracked frame whose tracker reported its own quality
    // high (in modes 1 to 4 the sparse tracker's "high" level). Mode 7 never reports it: its
    // photometric RGB-D tracker gives no quality level (performanceMetrics' tracker value -1),
    // only whether a frame fit its reference frame, which does not bound the drift (tens of
    // centimetres over a long recording), so a tracked frame there is never called good.
    TrackerStatus lastTrackerStatus();
    PerformanceMetrics performanceMetrics();
    // A copy of the snapshot the last frame call published.
    PontraEngineInternalState pontraEngineInternalState();
    // Refreshes the snapshot; t0 and t1 are the frame call's start and end (steady clock,
    // seconds). The frame calls do this themselves.
    void updatePontraEngineInternalState(double t0, double t1);

    // Maps. The mesh getters replace the caller's mesh only when they return true; null mesh
    // pointers are skipped.
    bool canProvideSparseMap();
    bool getSparseMap(Mesh* points, Mesh* lineSegments);
    bool getSparseMap(Mesh* points);
    bool getGlobalSparseLineMap(Mesh* lines);
    // The floor plane (a, b, c, d of a x + b y + c z + d = 0, metres); all NaN and false when
    // no floor was found.
    bool getRoomLayoutFloor(Vector4& plane);
    bool getRoomLayoutMap(Mesh* floorMarker, Mesh* layoutPlanes);
    // A copy of the dense map: in modes 1 and 4 the live back end's mesh (empty until it has
    // meshed), in modes 2, 3 and 5 the mesh of the scene the engine started from; an empty mesh in
    // every other mode.
    Mesh getDenseMap();
    void setRoomLayoutEstimationEnabled(bool enabled);
    void resetPlaneDetection();
    void setUsageHint(AppUsageHint hint);
    // Stops mapping and writes the mapped scene into folder, which initialize can start from.
    // True when the scene was written; false (with the reason in the log) when the engine is
    // not initialised, no folder is given, the back end has no mapped scene or the export
    // failed. Callers that ignore the result keep working as before.
    bool stopMappingAndExportScene(const char* folder);

    // --- Tracking reset, capture set-up and persistent IMU settings ---
    // Starts tracking again (the private API's resetTracking with true).
    void resetTracking();
    // In the multi-camera modes (5, 8, 9 and 10) sets up the session's colour-frame preprocessing
    // as the engine tracks (images up to 960 pixels wide); true at once in every other mode.
    bool configureCaptureSession(const CaptureSession& session);
    // The sparse tracker's IMU bias estimates, kept per sensor serial in
    // "[AppDocuments]/PontraEngineSettings_<serial>.txt". A serial enters the file name only when
    // it is 1 to 64 of [A-Za-z0-9_-]; others are refused with an error. persistSettings keeps a
    // file that already holds all six biases; tryReloadSettings is false when there is no file and
    // hands the values to the tracker as priors otherwise; clearSavedSettings deletes the file.
    void persistSettings(const char* serial);
    bool tryReloadSettings(const char* serial);
    void clearSavedSettings(const char* serial);
    // --- end of tracking reset, capture set-up and IMU settings ---

    PontraEnginePrivateAPI* privateAPI() const { return m_privateApi; }
    That* that() const { return m_that; }

private:
    PontraEnginePrivateAPI* m_privateApi;
    That* m_that;
};

// The engine's testing and tooling operations. A handle of one pointer to its engine: copies
// refer to the same engine; the handle owns nothing.
class KV_EXPORT PontraEnginePrivateAPI
{
public:
    explicit PontraEnginePrivateAPI(PontraEngine* engine);
    PontraEnginePrivateAPI(const PontraEnginePrivateAPI& other);
    PontraEnginePrivateAPI& operator=(const PontraEnginePrivateAPI& other);
    ~PontraEnginePrivateAPI();

    // Feeds a multi-camera frame whose pose is known (bootstrapping the map); whether the core
    // took it.
    bool provideBootstrappingMultiCameraColorFrameWithPose(const MultiCameraColorFrame& frame, const Matrix4& pose);

    // --- Tracking control, dumps, metrics, HUD, options and testing switches ---
    // Every operation that needs the engine core logs "... Pontra Engine hasn't been initialized."
    // without one and does nothing (false).
    // Clears the lighthouse delta pose, then restarts tracking: the live modes (1, 4) build their
    // back end again; the others reset the tracker (keepScene: a loaded scene is loaded again).
    void resetTracking(bool keepScene);
    // Tells the engine the camera is lost: the status is not good, the last-pose queries answer
    // no pose, and the tracker is told it is lost. Then no frame is reported tracked (nor mapped)
    // until the relocaliser has placed the camera again in the same map (in modes 0, 2, 3 and 7
    // the tracking back end's relocaliser, in modes 1 and 4 the loop closer's, to which every
    // frame goes meanwhile) and the tracker holds the frame tracked from that pose on the support
    // of a good frame (the sparse tracker's high level). Without a relocaliser, or before it has
    // learnt a place, the tracker goes on from its last pose. A stream that stops for more than
    // half a second, and a frame without a measured depth, enter this state too; after such a
    // stop modes 1 and 4 also end it on the first frame their tracker, going on from its last
    // pose, holds on that support. The tracking back end's relocaliser works
    // beside the frame calls, so the pose it finds comes a frame or more after the frame it was
    // found for; with its option "synchronousRelocalization" (setDynamicOptions with
    // {"text1464": {"synchronousRelocalization": true}}) each frame call waits for its work on
    // that frame, and the next call applies what it found.
    void enterLostState();
    // Whether the next tracked frame applies the pending initial pose.
    bool nextFrameWillBeFirstTrackedFrame();
    // Whether the engine tracks against a scene loaded from a scene folder.
    bool isLoadedFromExistingScene();
    // The sparse map as an ASCII PLY mesh; nothing without a sparse tracker.
    void dumpSparseMapToFile(const std::string& path);
    // {"internalTrackingMetrics": ...} as one line of JSON text (no final line break): the
    // tracking back end's statistics (frames processed, mean time per frame and what its tracker
    // adds) once they are collected, which the back-end option "collectTrackingStatistics" asks
    // for (setDynamicOptions with {"text1464": {"collectTrackingStatistics": true}}); null
    // otherwise, and always in modes 1 and 4, whose live back end keeps none.
    void dumpTrackingStatisticsJsonToFile(const std::string& path);
    // Writes <folder>/metrics/liveTrackerMetrics.results.json: the tracking statistics and, with
    // computeMetrics, the recorded trajectories evaluated against the ground truth the
    // description names ({"dataset_groundTruth": ..., "algoDesc_groundTruth": ...}; the members of
    // "lightHouseAlignmentData" of the JSON file alignmentPath, when not empty, merged in), with
    // the evaluator's CSV files below <folder>/metrics and calibration side files in
    // <folder>/poses (from the tracked trajectory's alignment). A tracked trajectory without poses
    // (a tracker that reports no converged frame, a live mode) leaves "trackedTrajectoryMetrics"
    // and the side files out, without an error. The lighthouse calibration
    // notice is printed only when the options name a headset serial.
    //
    // The evaluator aligns the trajectories on their positions (a rigid transform) and searches
    // the clock offset between them: its translation figures are an ATE; its rotation figures
    // compare orientations after that position alignment and at that offset, so on a camera
    // that mostly turns in place, or with a wrong offset, they are not an orientation error. The
    // offset search slides the trajectories, lined up at their first poses, by up to
    // "alignment_setting_2" seconds each way (a member of "dataset_groundTruth", 50 s by
    // default); a solve then refines the offset without a bound. Every trajectory that gives no
    // figures (no "type", a ground truth without poses, no pose recorded, none between the
    // bounds, no alignment) says why in the log; docs/using-kelvora.md lists the keys of both.
    void computeAndSaveMetrics(const std::string& folder, bool computeMetrics, const std::string& optionsJson,
                               const std::string& groundTruthJson, const std::string& alignmentPath) const;
    // Shows text under key in the "PontraEngine HUD" window when the visual-logging verbosity is
    // at least the level (levels above 2 need 3).
    void sendHUDMessage(const std::string& key, const std::string& text, int level);
    // Hands the JSON text (null counts as JSON null) to the core's dynamic options; false for
    // null or unparsable text, else the core's answer. Keys: "text1464", an overlay of the
    // tracking back end's options, rebuilding the back end with it (a tracker preset is chosen
    // with {"text1464": {"tracker": {"preset": "<name>"}}}; the names are listed in
    // docs/using-kelvora.md); "text1465", a value for the active tracker's own run-time options;
    // "text1558", {"text1559": bool}, the sparse tracker's variant, also with a rebuild. A change
    // the back end refuses returns false and leaves the engine with the back end it had.
    // The live modes (1, 4) take the "text1464" overlay when they build their back end, at
    // initialize and at resetTracking, not by themselves: {"text1464": {"trackerBooster":
    // {"trackerSetPreset": "text647"}}} (its "loopClosureDisabled": true turns the live loop
    // closer off; the loops it verifies wait for the final pass of stopMappingAndExportScene
    // unless "autoLoopClosing": true closes them as they are found) followed by
    // resetTracking(false) tracks with the sparse
    // tracker beside the mode's depth tracker, and the loops the live loop closer closes correct
    // the sparse tracker's map too (docs/using-kelvora.md).
    bool setDynamicOptions(const char* json);
    // The pose the next internal-state snapshots carry as their lighthouse delta pose.
    void setDeltaPoseWithLighthouse(const Matrix4& pose);
    // With the visual-inertial filter in use: sets the filter tracker's temporary switch; false
    // when the filter is off or the active tracker is no filter tracker.
    bool setVisualInertialFilterTemporaryDisabledForTesting(bool disabled);
    // Inverts whether colour frames are undistorted before tracking; the new value.
    bool togglePreUndistortFlagForTesting();
    // Sets up the session's colour-frame preprocessing in every mode (images up to 640 pixels
    // wide) with the two switches: processEarly preprocesses each frame before it is handed on
    // early, splitStages (with processEarly) runs the CPU stage before and the GPU stage after.
    bool configurePreprocessorPipeline(CaptureSession& session, bool processEarly, bool splitStages);
    // Makes the session's preprocessing hooks bind their own OpenGL contexts again on their next
    // frame (after the thread that runs them had another context made current). Needs no core.
    void preprocessorPipelineResetGLContext(CaptureSession& session);
    // Publishes the IMU extrinsics of a device type (its name compared in any letter case; an
    // unknown name does nothing) unless that device already has valid ones.
    static void setMultiCameraIMUExtrinsics(const char* deviceTypeName, const Extrinsics& extrinsics, bool refined);
    // Writes the live sensor's calibration with the IMU extrinsics updated at run time to path;
    // false when there are none or the session cannot write it.
    bool writeODPFileForUpdatedImuExtrinsics(CaptureSession& session, const std::string& path);
    // --- end of tracking control, dumps, metrics, HUD, options and testing switches ---

    PontraEngine* engine() const { return m_engine; }

private:
    PontraEngine* m_engine;
};

static_assert(sizeof(PontraEngine::TrackerStatus) == 8, "KV::PontraEngine::TrackerStatus is an 8-byte record");
static_assert(offsetof(PontraEngine::TrackerStatus, isReady) == 1 &&
                  offsetof(PontraEngine::TrackerStatus, progress) == 4,
              "KV::PontraEngine::TrackerStatus field offsets");
static_assert(sizeof(PontraEngine::Options) == 16 && offsetof(PontraEngine::Options, sceneFolderPath) == 8,
              "KV::PontraEngine::Options holds the mode and the folder pointer");
static_assert(sizeof(PontraEnginePrivateAPI) == sizeof(void*), "KV::PontraEnginePrivateAPI is one pointer");
static_assert(sizeof(PontraEngine) == 2 * sizeof(void*), "KV::PontraEngine is a handle of two pointers");

} // namespace KV
