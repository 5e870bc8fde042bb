#pragma once

// The engine core's own back end: it tracks every RGB-D frame against a tracker made from the
// back end's options, integrates good frames into an optional dense map (directly, or through a
// keyframe model pair that fuses a few frames first), feeds an optional relocaliser, asks for
// room-layout planes every few frames and keeps frame times, tracking transitions and IMU bias
// errors for its statistics. An exported scene folder (mesh, tracker state, relocaliser) can be
// loaded so that tracking runs against it with mapping off.
//
// Set-up merges the caller's overrides over the back end's defaults (see defaultOptions); a key
// the defaults do not have is refused ("Option key `k' is not supported"). Two flags and the
// scene folder come from the engine options themselves and must be given.
//
// Threads: the engine core calls everything under its own lock on its frame thread;
// setPlaneDetectionEnabled may come from any thread. GL work runs with the set-up's context
// current and restores the caller's.

#include "engine/backend/EngineBackend.h"
#include "engine/backend/TrackingSceneLoader.h"
#include "engine/backend/TrackingStatistics.h"
#include "engine/backend/TrackingTransitionLog.h"

#include "base/geometry/Pose3.h"
#include "base/profiling/RunningStatistics.h"
#include "evaluation/ImuSyntheticErrors.h"
#include "inference/layout/PlaneDetectionListener.h"
#include "inference/layout/PlaneDetectionSchedule.h"
#include "inference/layout/PlaneDetectionSettings.h"
#include "tracking/dense/config/MultiTrackerBuilder.h"
#include "tracking/tracker/TrackerRecords.h"

#include <json/Json.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ColorFrameData;
class DepthFrameData;
class MetricsRegistry;
struct SharedMapMesh;

namespace bv {

class KeyframeInferenceScheduler;
class MapperBase;
class MeshRendererVboGLES2;
class OpenGLContextWrapper;
class PlaceRecognizer;
class SceneMeshRenderer;
class SparseTrackerObserver;

class MultiCameraColorFrame;
namespace slam {
class ModelDepthSource;
}
namespace layout {
class PlaneDetectionPipeline;
}

// Option keys of the tracking back end. The numbered ones are text-table entries that the
// default-options builders write too; the others only this back end reads.
namespace trackingbackend {
constexpr int kTrackerKey = 670;             // the tracker's options (null: the factory's defaults)
constexpr int kMapperKey = 230;              // the dense mapper's section (null: no mapper)
constexpr int kRelocalizerKey = 430;         // the place-recognition section ({}: none)
constexpr int kDepthCorrectionKey = 302;     // the tracker's depth-correction threshold, pixels
constexpr int kDepthRegionPeriodKey = 367;   // frames between two depth-region requests
constexpr int kFloorPeriodKey = 369;         // frames between two floor requests
constexpr int kWallPeriodKey = 368;          // frames between two wall requests
constexpr int kKeyframeInferenceKey = 1341;  // the keyframe inference scheduler (null: none)
constexpr int kSceneFolderKey = 41;          // engine option: the scene folder ("" none)

inline constexpr const char* kPlaneDetectionGroup = "planeDetection";
inline constexpr const char* kSynchronousIntegration = "synchronousIntegration";
inline constexpr const char* kSynchronousRelocalization = "synchronousRelocalization";
inline constexpr const char* kKeepSceneMesh = "keepSceneMesh"; // stored only
inline constexpr const char* kWaitForPlaneDetection = "waitForPlaneDetection";
inline constexpr const char* kUseDepthFrameAccumulator = "useDepthFrameAccumulator";
inline constexpr const char* kCollectTrackingStatistics = "collectTrackingStatistics";
inline constexpr const char* kCollectImuFusionStatistics = "collectImuFusionStatistics";
inline constexpr const char* kRecordTrackingStateChanges = "recordTrackingStateChanges";
inline constexpr const char* kIntegrationInterval = "integrationInterval";
inline constexpr const char* kSceneName = "sceneName"; // stored only
inline constexpr const char* kSyntheticErrors = "syntheticErrors";
inline constexpr const char* kSyntheticImuErrors = "imu";

// Engine options the set-up reads and requires.
inline constexpr const char* kIntegrateRegardlessOfStatus = "integrateRegardlessOfStatus";
inline constexpr const char* kCorrectDepthWithTracker = "correctDepthWithTracker";
inline constexpr const char* kUseVisibleInsteadOfIOS = "useVisibleInsteadOfIOS";
} // namespace trackingbackend

// How long the multi-camera path spends in the relocaliser, in seconds: handing its finished
// result to the tracker before tracking (apply) and giving it the frame after tracking (feed).
// Samples are taken while the library's performance monitor level is at least kLevel. Once the
// apply samples span more than a second, the feed record restarts, and then the apply record; the
// feed record never restarts by itself. The records belong to one back end: they have no lock, and
// every engine runs its frames on a thread of its own.
struct RelocalizerTiming {
    static constexpr int32_t kLevel = -2;
    static constexpr double kReportSeconds = 1.0;
    RunningStatistics apply;
    RunningStatistics feed;
};

class TrackingEngineBackend : public EngineBackend
{
public:
    // The lowest tracker status whose frames are integrated (unless the engine options say any).
    static constexpr int32_t kGoodStatus = 4;
    // Frames the depth accumulator fuses before it hands a keyframe to the mapper.
    static constexpr int32_t kAccumulatedFrames = 5;

    TrackingEngineBackend();
    ~TrackingEngineBackend() override;

    // The back end's defaults: the tracker and mapper groups and the scheduler's object (null),
    // the relocaliser and plane-detection groups ({}), eight flags (false), the integration
    // interval and the three plane periods (0), the depth-correction threshold (0), a name ("")
    // and "syntheticErrors" ({}).
    static kvjson::Json defaultOptions();
    // overrides merged over defaultOptions (objects key by key); null members whose default is
    // null are dropped. An unknown key throws OptionNotRecognizedException.
    static kvjson::Json mergedOptions(const kvjson::Json& overrides);

    // Replace how the tracker and the mapper are made (defaults: TrackerFactory::createTracker
    // and createMapperFromOptions); before setup.
    using MapperBuildFunction = std::function<std::unique_ptr<MapperBase>(
        const kvjson::Json& engineOptions, const kvjson::Json& mapperGroup,
        std::function<void(OpenGLContextWrapper*, bool)> meshUpdated, SharedMapMesh* sceneMesh,
        MeshRendererVboGLES2* renderer)>;
    using RelocalizerBuildFunction = std::function<std::unique_ptr<PlaceRecognizer>(const kvjson::Json& group)>;
    void setTrackerFactory(TrackerBuildFunction factory);
    void setMapperFactory(MapperBuildFunction factory);
    // Default: EngineOptionsParser::createPlaceRecognizer; called only for a non-empty group.
    void setRelocalizerFactory(RelocalizerBuildFunction factory);

    // Builds everything from the engine options and the overrides: tracker, renderer, optional
    // mapper, accumulator, relocaliser, keyframe inference scheduler and plane detection, then
    // loads the engine options' scene folder. glContext and sceneMesh are borrowed (either may
    // be null; without a mesh the back end keeps its own). Without a scene folder and with
    // mapWithoutScene false, nothing is mapped. Option errors propagate; the back end is then
    // unusable.
    void setup(OpenGLContextWrapper* glContext, const kvjson::Json& engineOptions, const kvjson::Json& overrides,
               SharedMapMesh* sceneMesh, bool mapWithoutScene);

    // Tracks one RGB-D pair (either may be null); pose is the tracker's input and receives the
    // tracked camera pose. False when the tracker is not ready (nothing counted) or tracking
    // failed. After a tracked frame (of either path) the keyframes new in the sparse tracker's
    // map go to the keyframe inference scheduler, when there is one; the frame does not wait for
    // their job.
    bool processRgbdFrame(const std::shared_ptr<DepthFrameData>& depth, const std::shared_ptr<ColorFrameData>& colour,
                          Pose3f& pose);
    // Tracks one multi-camera colour frame; pose, unless it holds NaN, is handed to the tracker
    // with it and receives the tracked pose. Plane detection is asked for only after a tracked
    // frame. False when the tracker is not ready or tracking failed.
    bool processMultiCameraFrame(const std::shared_ptr<MultiCameraColorFrame>& frame, Pose3f& pose);
    // The lost state: the tracker is told it is lost and no frame's pose is reported (nor
    // mapped; the call answers false with an unset pose) until the relocaliser has placed the
    // tracker again and the sparse tracker holds the frame tracked from that pose at its high
    // level (else the frames go back to the relocaliser); each frame goes to the relocaliser as a
    // lost tracker's. Without a
    // relocaliser, or before it has learnt a place, there is nothing to wait for: the tracker,
    // told it is lost, goes on from its last pose. A stream that stops for longer than kLossGap
    // seconds enters the lost state too: the camera has moved unseen.
    static constexpr double kLossGap = 0.5;
    void enterLostState();
    // Fills registry with the tracking statistics; false when it is null or none are collected.
    bool addTrackingStatistics(MetricsRegistry* registry);

    // Loads the scene folder. A scene loaded with a keyframe relocaliser is where the camera
    // starts unless a start pose is given: until setInitialCameraPose, each RGB-D frame is first
    // relocalised in the scene, and a frame that does not relocalise is not tracked (false, no
    // pose) rather than tracked from a pose that is not in the scene's frame; from the pose found
    // the sparse tracker goes on, and no frame is reported before it holds one at its high level
    // (the support of a good frame). A multi-camera
    // frame instead starts the camera at the identity.
    SceneLoadResult loadScene(const std::string& folder);
    // Resets plane detection, the tracker, the relocaliser and the keyframe inference scheduler
    // (the new map's keyframes are submitted afresh); with reloadScene a loaded scene is
    // loaded again (and relocalised in again, as after loadScene), otherwise forgotten. Either
    // way the metrics are cleared.
    void reset(bool reloadScene);

    // The camera's start pose; the camera no longer waits to be relocalised in a loaded scene.
    void setInitialCameraPose(const Pose3f& pose);
    // Whether the next RGB-D frame is first relocalised in the loaded scene (see loadScene).
    bool relocalizesBeforeTracking() const;
    // Accelerometer readings also give the relocaliser gravity when the tracker has none.
    void handleAccelerometerEvent(const KV::AccelerometerEvent& event) override;
    // A scene was loaded from its folder, and every file of it that is there loaded.
    bool isSceneLoaded() const;
    bool hasPlaneDetection() const;
    void setPlaneListener(layout::PlaneDetectionListener* listener);
    void setPlaneDetectionEnabled(bool enabled);
    void restartPlaneDetection();
    MeshRendererVboGLES2* renderer() const;

    Tracker* activeTracker() const override;

    // Read-outs.
    const std::vector<Pose3f>& trackedPoses() const;
    int32_t processedFrames() const;
    int32_t framesSinceIntegration() const;
    bool mappingEnabled() const;
    MapperBase* mapper() const;
    PlaceRecognizer* relocalizer() const;
    KeyframeInferenceScheduler* keyframeInference() const;
    SparseTrackerObserver* keyframeObserver() const;
    layout::PlaneDetectionPipeline* planeDetectionPipeline() const;
    const layout::PlaneDetectionSchedule& planeSchedule() const;
    std::shared_ptr<TrackingTransitionLog> transitionLog() const;
    const TrackingStatistics& statistics() const;
    const ImuSyntheticErrors* syntheticImuErrors() const; // null when none are configured
    // Relocaliser times after the last frame: insertion time and duration, query time and
    // duration (NaN while it has none).
    const std::array<double, 4>& relocalizerTimes() const;
    // The time spent in the relocaliser by the multi-camera path (a plain record the frame path
    // writes; read it between frames).
    RelocalizerTiming& relocalizerTiming();
    // Frames the accumulator has handed to the mapper.
    int32_t accumulatedKeyframes() const;
    SharedMapMesh* sceneMesh() const;
    // The sparse tracker's model-depth source when it takes the given scene's depth (null
    // otherwise): before each RGB-D frame the renderer draws the scene through the depth camera
    // where the camera is expected (the last tracked pose moved on by the last frame-to-frame
    // motion; the initial pose before any) and publishes that depth with the pose.
    std::shared_ptr<slam::ModelDepthSource> modelDepthSource() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace bv
