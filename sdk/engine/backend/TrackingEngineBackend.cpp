#include "engine/backend/TrackingEngineBackend.h"

#include "engine/inference/KeyframeInferenceOptions.h"
#include "engine/inference/KeyframeInferenceScheduler.h"
#include "engine/inference/SparseTrackerObserver.h"
#include "engine/keyframes/KeyframeModelPair.h"
#include "engine/live/AccelerometerGravity.h"
#include "engine/options/EngineOptionsParser.h"
#include "engine/trackers/TrackerFactory.h"

#include "base/Log.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"
#include "base/profiling/ScopedTimingProbe.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameDisplay.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/session/CaptureSessionSample.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "inference/layout/PlaneDetectionPipeline.h"
#include "mapping/MapperBase.h"
#include "mapping/places/PlaceRecognizer.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/renderer/SceneMeshRenderer.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"
#include "slam/world/ModelDepthFill.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/tracker/Tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace bv {

namespace {

using kvjson::Json;
namespace keys = trackingbackend;

std::string key(int number) { return textTableEntry(number); }

// Sensor code of the depth camera (ReferencedPose::poseForSensor).
constexpr int32_t kDepthSensor = 0;
// The far limit (metres) of the model depths drawn for the sparse tracker.
constexpr float kModelDepthFarLimit = 10.0f;

// The window of the rolling-shutter corrected depth, shown from this verbosity of the visual
// logger on.
constexpr const char* kCorrectedDepthWindow = "RS Corrected";
constexpr int kCorrectedDepthVerbosity = 2;
// Frames without gravity after which a scene that cannot be relocalised says so (1 s at 30 Hz).
constexpr int64_t kSceneGravityWaitFrames = 30;

double nowMilliseconds()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The eight flags of the merged options, in their order.
constexpr const char* kMergedFlags[] = {
    keys::kSynchronousIntegration,    keys::kSynchronousRelocalization, keys::kKeepSceneMesh,
    keys::kWaitForPlaneDetection,     keys::kUseDepthFrameAccumulator,  keys::kCollectTrackingStatistics,
    keys::kCollectImuFusionStatistics, keys::kRecordTrackingStateChanges,
};

bool requireEngineFlag(const Json& engineOptions, const char* name)
{
    const Json& value = engineOptions[name];
    if (value.isNull())
        throwOptionMissingValue(name);
    if (!value.isBool() && !value.isNumber())
        throwOptionInvalidValue(name, value.dump());
    return value.isBool() ? value.boolValue() : value.numberValue() != 0.0;
}

std::string requireEngineString(const Json& engineOptions, const std::string& name)
{
    const Json& value = engineOptions[name];
    if (value.isNull())
        throwOptionMissingValue(name);
    if (!value.isString())
        throwOptionInvalidValue(name, value.dump());
    return value.stringValue();
}

bool mergedFlag(const Json& merged, const char* name) { return merged[name].boolValue(); }
int32_t mergedInt(const Json& merged, const std::string& name) { return int32_t(merged[name].intValue()); }

// The frame's size: its millimetre image's, else its shift image's.
std::pair<int32_t, int32_t> frameSize(const DepthFrameData& frame)
{
    if (frame.millimeterImage.width > 0 && frame.millimeterImage.height > 0)
        return {frame.millimeterImage.width, frame.millimeterImage.height};
    return {frame.shiftImage.width, frame.shiftImage.height};
}

} // namespace

struct TrackingEngineBackend::State {
    // The lost state (see enterLostState) and the time of the last tracked frame.
    bool lost = false;
    double lastTrackedTime = NAN;
    bool integrateRegardlessOfStatus = false;
    int32_t integrationInterval = 0;
    bool correctDepthWithTracker = false;
    int32_t mapperIntegrationFlag = 1;
    bool relocalizerFlag = false;
    float depthCorrectionParameter = 0.0f;
    bool keepSceneMesh = false;
    bool planeDetectionFlag = false;
    layout::PlaneDetectionSettings planeDetectionSettings;
    bool useDepthFrameAccumulator = false;
    bool collectTrackingStatistics = false;
    bool collectImuFusionStatistics = false;
    bool recordTrackingStateChanges = false;
    bool mappingEnabled = true;
    std::array<double, 4> relocalizerTimes{{NAN, NAN, NAN, NAN}};
    RelocalizerTiming relocalizerTiming;
    std::shared_ptr<TrackingTransitionLog> transitionLog = TrackingTransitionLog::create();
    TrackingStatistics statistics;
    std::unique_ptr<ImuSyntheticErrors> syntheticErrors;

    TrackerBuildFunction trackerFactory = TrackerFactory::buildFunction();
    MapperBuildFunction mapperFactory = [](const Json& engineOptions, const Json& group,
                                           MapperBase::MeshUpdatedCallback callback, SharedMapMesh* mesh,
                                           MeshRendererVboGLES2* renderer) {
        return createMapperFromOptions(engineOptions, group, std::move(callback), mesh, renderer);
    };
    RelocalizerBuildFunction relocalizerFactory = [](const Json& group) {
        return EngineOptionsParser::createPlaceRecognizer(group);
    };
    OpenGLContextWrapper* glContext = nullptr;
    std::unique_ptr<SharedMapMesh> ownSceneMesh;
    SharedMapMesh* sceneMesh = nullptr;
    std::unique_ptr<MeshRendererVboGLES2> renderer;
    std::unique_ptr<SceneMeshRenderer> accumulatorRenderer;
    std::unique_ptr<Tracker> tracker;
    std::unique_ptr<MapperBase> mapper;
    std::unique_ptr<KeyframeModelPair> accumulator;
    bool accumulatorBoundsSet = false;
    int32_t accumulatedKeyframes = 0;
    std::unique_ptr<PlaceRecognizer> relocalizer;
    std::unique_ptr<TrackingSceneLoader> sceneLoader;
    // Gravity for the relocaliser when the tracker has none.
    AccelerometerGravity accelerometerGravity;
    // A loaded scene and no start pose: frames are relocalised in the scene before they are
    // tracked (see loadScene).
    bool relocalizeBeforeTracking = false;
    // A relocalised pose placed the tracker (in the loaded scene, or out of the lost state): no
    // frame is reported until the tracker holds one on the support of a good frame.
    enum class Placement { None, InScene, OutOfLoss };
    Placement unconfirmedPlacement = Placement::None;
    // Frames in a row that could not be relocalised in the scene for want of gravity.
    int64_t framesWithoutSceneGravity = 0;
    // The observer is declared before the scheduler so that the scheduler, which reports to it
    // from its queue, is stopped first.
    std::unique_ptr<SparseTrackerObserver> keyframeObserver;
    std::unique_ptr<KeyframeInferenceScheduler> keyframeInference;
    // The map's keyframes (frame indices) already handed to the scheduler.
    std::unordered_set<int32_t> submittedKeyframes;
    std::unique_ptr<layout::PlaneDetectionPipeline> planeDetectionPipeline;
    layout::PlaneDetectionSchedule planeSchedule;
    std::atomic<bool> planeDetectionEnabled{true};

    std::vector<Pose3f> trackedPoses;
    int32_t framesSinceIntegration = 0;
    int32_t processedFrames = 0;
    std::shared_ptr<DepthFrameData> correctedDepth = std::make_shared<DepthFrameData>();

    // The sparse tracker's model-depth source (null unless it takes the scene's depth), the last
    // two tracked poses (else the initial one) the next model depth is drawn from, and the
    // initial pose a reset goes back to.
    std::shared_ptr<slam::ModelDepthSource> modelDepth;
    Pose3f modelPose;
    Pose3f previousModelPose;
    Pose3f initialPose;

    // Where the next frame's camera is expected: the last tracked pose moved on by the last
    // frame-to-frame motion (the last pose alone before two were tracked).
    Pose3f predictedModelPose() const
    {
        if (previousModelPose.hasNaN() || modelPose.hasNaN())
            return modelPose;
        return modelPose * (previousModelPose.inversed() * modelPose);
    }

    void trackedModelPose(const Pose3f& pose)
    {
        previousModelPose = modelPose;
        modelPose = pose;
    }

    void restartModelPoses(const Pose3f& pose)
    {
        modelPose = pose;
        previousModelPose = Pose3f();
    }

    ~State()
    {
        // Stop the work that calls back into the rest before it goes.
        planeDetectionPipeline.reset();
        keyframeInference.reset();
        if (renderer && glContext) {
            ScopedGLContext current(glContext);
            renderer->renderTarget().releaseGL();
        }
        tracker.reset();
        mapper.reset();
        accumulator.reset();
    }

    void meshUpdated(OpenGLContextWrapper*, bool)
    {
        if (!sceneMesh || !renderer)
            return;
        std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
        if (sceneMesh->faces.empty())
            return;
        if (glContext) {
            ScopedGLContext current(glContext);
            renderer->uploadMesh(*sceneMesh, 11);
        }
        sceneMesh->setReady(true);
        ++sceneMesh->updateCount;
    }

    // Draws the scene's model where the frame's camera is expected, through the frame's camera,
    // and publishes the depth with that pose for the sparse tracker's keypoints without a
    // measured depth.
    void publishModelDepth(const DepthFrameData& frame)
    {
        const Pose3f drawnFrom = predictedModelPose();
        if (!modelDepth || !glContext || !renderer || drawnFrom.hasNaN())
            return;
        {
            std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
            if (!sceneMesh->isReady() || sceneMesh->faces.empty())
                return;
        }
        const KV::Intrinsics& camera = frame.metadata.intrinsics;
        if (camera.width <= 0 || camera.height <= 0)
            return;
        auto image = std::make_shared<DepthImage>();
        image->metadata = frame.millimeterImage.metadata;
        {
            ScopedGLContext current(glContext);
            if (!renderer->renderDepthFromPose(*image, camera, drawnFrom, kModelDepthFarLimit))
                return;
        }
        image->metadata.intrinsics = camera;
        image->metadata.recordedIntrinsics = camera;
        modelDepth->publishImage(std::move(image));
        modelDepth->publishPose(drawnFrom);
    }

    void integrate(const DepthFrameData& frame, const Pose3f& pose)
    {
        mapper->integrateDepthFrame(frame, pose, mapperIntegrationFlag != 0);
    }

    void integrateAccumulated(DepthFrameData& depth, const Pose3f& pose)
    {
        if (!accumulatorBoundsSet) {
            const MapperOptions& options = mapper->mapperOptions();
            const std::array<int32_t, 3>& bounds = mapper->volumeBounds();
            const std::array<float, 3> extents{{float(bounds[0]) * options.voxelSize,
                                                 float(bounds[1]) * options.voxelSize,
                                                 float(bounds[2]) * options.voxelSize}};
            accumulator->setBounds(extents, options.cutTop, options.cutRows, 4.0f * options.voxelSize);
            accumulatorBoundsSet = true;
        }
        DepthFrameData frame;
        frame.copyFrom(depth);
        accumulator->fuse(frame, pose);
        if (accumulator->sharesRenderer())
            accumulator->refreshRenderer();
        if (!accumulator->handoverDue(pose))
            return;
        std::unique_ptr<KeyframeSnapshot> snapshot = accumulator->handover();
        if (!snapshot)
            return;
        std::unique_ptr<DepthFrameData> fused =
            snapshot->converted() ? std::move(snapshot->keyframe) : convertToDepthFrame(snapshot->data);
        if (fused) {
            integrate(*fused, snapshot->data.pose);
            ++accumulatedKeyframes;
        }
    }

    // Whether the sparse tracker inside the back end's wrapper lost its last frame: its solve
    // placed it on no inlier. Such a frame is not tracked even when the wrapper (its orientation
    // hold, its pose filter) carries a pose through it: without a gyroscope the hold only turns
    // the last pose on at its last rate, which after a gap in the stream lands tens of
    // centimetres and degrees off. (A sparse tracker without a wrapper says so itself; a
    // multi-tracker answers by its active member.)
    bool sparseFrameLost() const
    {
        auto* wrapper = dynamic_cast<TrackerWrapper*>(tracker.get());
        auto* sparse = wrapper ? dynamic_cast<SparseTracker*>(wrapper->innerTracker()) : nullptr;
        return sparse && sparse->lastStatusDetails().flag0;
    }

    // Whether the last frame has the support a frame is rated good on, where the tracker rates
    // its frames: the sparse tracker's high level (at least its high count of point inliers, on
    // a solve that held a frame no motion prior predicted, as a relocalised one is). A relocalised
    // pose is often a few degrees off, and a solve from it on a few dozen inliers may keep it.
    // Trackers that rate no frame (the dense and photometric ones) have their own fit checks.
    bool frameHeld() const
    {
        SparseTracker* sparse = EngineBackend::sparseTrackerOf(tracker.get());
        return !sparse || sparse->lastStatus() >= kGoodStatus;
    }

    // The tracker's gravity at time (camera axes), else the accelerometer's; NaN without either.
    // With worldVertical, and neither, the world's vertical axis (y, along gravity in the mapping
    // code's world) in the axes of the camera at the tracker's pose at time: the direction the
    // place index orients its features by needs only to be the same for the same view, and the
    // tracker's world is the one its places are learnt and found in. When the world was started
    // at an arbitrary pose (the identity) its y axis is the first camera's downward axis.
    void gravityAt(double time, float gravity[3], bool worldVertical) const
    {
        if (!std::isnan(time)) {
            if (tracker && tracker->gravityAt(gravity, time) && std::isfinite(gravity[0]) &&
                std::isfinite(gravity[1]) && std::isfinite(gravity[2]))
                return;
            if (accelerometerGravity.gravityAt(time, gravity))
                return;
            if (worldVertical && worldVerticalAt(time, gravity))
                return;
        }
        gravity[0] = gravity[1] = gravity[2] = NAN;
    }

    bool worldVerticalAt(double time, float gravity[3]) const
    {
        if (!tracker)
            return false;
        Pose3f pose;
        if (!tracker->poseAtTime(pose, time, nullptr) || pose.hasNaN())
            tracker->lastFramePose(pose, nullptr);
        if (pose.hasNaN())
            return false;
        // The second row of the world-from-camera rotation (stored column by column): the
        // world's y axis in camera axes.
        const float x = pose.m[1], y = pose.m[4], z = pose.m[7];
        const float norm = std::sqrt(x * x + y * y + z * z);
        if (!(norm > 0.5f))
            return false;
        gravity[0] = x / norm;
        gravity[1] = y / norm;
        gravity[2] = z / norm;
        return true;
    }

    // The frames relocalised in the loaded scene and the tracker moved there; false when they do
    // not relocalise.
    bool relocalizeInScene(const std::shared_ptr<DepthFrameData>& depth, const std::shared_ptr<ColorFrameData>& colour)
    {
        auto* index = dynamic_cast<KeyframeIndex*>(relocalizer.get());
        if (!index || !depth || !colour)
            return false;
        KV::SynchronizedFrameSet frames;
        auto handle = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(colour));
        if (colour->metadata.cameraKind == 0)
            frames.colorFrame = handle;
        else
            frames.visibleFrame = handle;
        frames.depthFrame = std::make_shared<KV::DepthFrame>(new KV::DepthFrame::That(depth));
        float gravity[3];
        // The tracker has no pose in the scene's world yet: no vertical of its own.
        gravityAt(colour->metadata.timestamp, gravity, false);
        // The index finds a place only by the gravity it was learnt under; without any, every
        // frame waits for the place untracked. Said once, when a second of frames came without
        // it (readings that come a little after their frame are no cause).
        if (!std::isnan(gravity[0]))
            framesWithoutSceneGravity = 0;
        else if (++framesWithoutSceneGravity == kSceneGravityWaitFrames)
            BV_LOG_WARNING("No gravity for %d frames: the scene loaded from the folder is relocalised only with a "
                           "gravity estimate, from the tracker's inertial input or from accelerometer readings "
                           "(provideAccelData). Without them no frame is placed in the scene, and none is tracked, "
                           "unless a start pose is given (setInitialPose).",
                           int(kSceneGravityWaitFrames));
        const RelocalizerResult found =
            index->relocalizeFrameSetNow(frames, BVVector3<float>{gravity[0], gravity[1], gravity[2]});
        if (!found.isValid())
            return false;
        // The depth camera's pose in the scene becomes the start pose, as a given one would.
        const Pose3f start = referencedPoseOf(found).poseForSensor(kDepthSensor);
        if (start.hasNaN())
            return false;
        initialPose = start;
        restartModelPoses(start);
        tracker->setInitialCameraPose(start, kDepthSensor);
        return true;
    }

    void feedRelocalizer(const std::shared_ptr<DepthFrameData>& depth, const std::shared_ptr<ColorFrameData>& colour)
    {
        KV::SynchronizedFrameSet frames;
        double time = NAN;
        if (colour) {
            const uint8_t kind = colour->metadata.cameraKind;
            auto handle = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(colour));
            if (kind == 0)
                frames.colorFrame = handle;
            else if (kind >= 1 && kind <= 3)
                frames.visibleFrame = handle;
            time = colour->metadata.timestamp;
        }
        if (depth)
            frames.depthFrame = std::make_shared<KV::DepthFrame>(new KV::DepthFrame::That(depth));
        float gravity[3] = {NAN, NAN, NAN};
        gravityAt(time, gravity, !relocalizeBeforeTracking);
        relocalizer->processFrameSet(*tracker, frames, BVVector3<float>{gravity[0], gravity[1], gravity[2]},
                                     relocalizerFlag);
        double timestamp = NAN, duration = NAN;
        if (!relocalizer->lastInsertionTiming(timestamp, duration))
            timestamp = duration = NAN;
        relocalizerTimes[0] = timestamp;
        relocalizerTimes[1] = duration;
        timestamp = duration = NAN;
        if (!relocalizer->lastQueryTiming(timestamp, duration))
            timestamp = duration = NAN;
        relocalizerTimes[2] = timestamp;
        relocalizerTimes[3] = duration;
    }

    // What every frame ends with: the plane counters and the frame count, the frame time, the
    // transition log and the IMU bias errors.
    void finishFrame(double start, const TrackerStatusDetails& before, const TrackerStatusDetails& after,
                     double timestamp)
    {
        planeSchedule.advance();
        ++processedFrames;
        statistics.addFrameTime(nowMilliseconds() - start);
        if (recordTrackingStateChanges && (processedFrames == 1 || before.flag1 != after.flag1))
            transitionLog->append(timestamp, after.flag1 ? TrackingTransitionLog::kTracked : TrackingTransitionLog::kLost);
        if (collectImuFusionStatistics)
            statistics.recordImuBiasErrors(estimatedImuBiases(tracker.get()), timestamp);
    }

    // Hands the keyframes new in the sparse tracker's map to the inference scheduler. The frame
    // does not wait for their job (it may go out to a remote service); while a job is in flight
    // the scheduler would drop a submission, so the new keyframes wait for a later frame.
    void submitNewKeyframes()
    {
        if (!keyframeInference || keyframeInference->busy())
            return;
        SparseTracker* sparse = sparseTrackerOrMemberOf(tracker.get());
        if (!sparse || !sparse->world())
            return;
        std::vector<int32_t> fresh;
        SparseTracker::runOnWorldQueueReadOnly(
            sparse->config(), sparse->world(), slam::kWorldOperationPriority, "new keyframe ids",
            [&](const SparseConfig&, const slam::World* world) {
                for (const auto& entry : world->map.frames())
                    if (entry.second && submittedKeyframes.insert(int32_t(entry.first.w1)).second)
                        fresh.push_back(int32_t(entry.first.w1));
            });
        if (fresh.empty())
            return;
        std::sort(fresh.begin(), fresh.end());
        keyframeInference->submit(sparse, fresh, false);
    }

    void requestPlaneDetection()
    {
        if (!planeDetectionEnabled.load() || !planeDetectionPipeline)
            return;
        const std::vector<layout::PlaneKind> due = planeSchedule.due();
        if (due.empty())
            return;
        SparseTracker* sparse = sparseTrackerOrMemberOf(tracker.get());
        if (!sparse)
            return;
        planeDetectionPipeline->onFrame(*static_cast<Tracker*>(sparse), due, planeDetectionFlag);
        planeSchedule.asked(due);
    }
};

TrackingEngineBackend::TrackingEngineBackend() : m_state(std::make_unique<State>()) {}

TrackingEngineBackend::~TrackingEngineBackend() = default;

Json TrackingEngineBackend::defaultOptions()
{
    Json::object defaults;
    defaults[key(keys::kTrackerKey)] = Json();
    defaults[key(keys::kMapperKey)] = Json();
    defaults[key(keys::kRelocalizerKey)] = Json(Json::object());
    defaults[keys::kPlaneDetectionGroup] = Json(Json::object());
    for (const char* flag : kMergedFlags)
        defaults[flag] = Json(false);
    defaults[keys::kIntegrationInterval] = Json(0);
    defaults[key(keys::kDepthRegionPeriodKey)] = Json(0);
    defaults[key(keys::kFloorPeriodKey)] = Json(0);
    defaults[key(keys::kWallPeriodKey)] = Json(0);
    defaults[key(keys::kDepthCorrectionKey)] = Json(0.0);
    defaults[keys::kSceneName] = Json("");
    defaults[keys::kSyntheticErrors] = Json(Json::object());
    defaults[key(keys::kKeyframeInferenceKey)] = Json();
    return Json(defaults);
}

Json TrackingEngineBackend::mergedOptions(const Json& overrides)
{
    const Json defaults = defaultOptions();
    const Json merged = applyJsonDefaults(overrides.isObject() ? overrides : Json(Json::object()), defaults, false);
    Json::object kept;
    for (const auto& [name, value] : merged.objectItems())
        if (!value.isNull())
            kept[name] = value;
    return Json(kept);
}

void TrackingEngineBackend::setTrackerFactory(TrackerBuildFunction factory)
{
    m_state->trackerFactory = std::move(factory);
}

void TrackingEngineBackend::setMapperFactory(MapperBuildFunction factory)
{
    m_state->mapperFactory = std::move(factory);
}

void TrackingEngineBackend::setRelocalizerFactory(RelocalizerBuildFunction factory)
{
    m_state->relocalizerFactory = std::move(factory);
}

void TrackingEngineBackend::setup(OpenGLContextWrapper* glContext, const Json& engineOptions, const Json& overrides,
                                  SharedMapMesh* sceneMesh, bool mapWithoutScene)
{
    State& s = *m_state;
    const Json merged = mergedOptions(overrides);

    s.integrateRegardlessOfStatus = requireEngineFlag(engineOptions, keys::kIntegrateRegardlessOfStatus);
    s.correctDepthWithTracker = requireEngineFlag(engineOptions, keys::kCorrectDepthWithTracker);
    s.integrationInterval = mergedInt(merged, keys::kIntegrationInterval);
    s.mapperIntegrationFlag = mergedFlag(merged, keys::kSynchronousIntegration) ? 0 : 1;
    s.relocalizerFlag = mergedFlag(merged, keys::kSynchronousRelocalization);
    s.depthCorrectionParameter = float(merged[key(keys::kDepthCorrectionKey)].numberValue());
    s.keepSceneMesh = mergedFlag(merged, keys::kKeepSceneMesh);
    s.useDepthFrameAccumulator = mergedFlag(merged, keys::kUseDepthFrameAccumulator);
    s.collectTrackingStatistics = mergedFlag(merged, keys::kCollectTrackingStatistics);
    s.collectImuFusionStatistics = mergedFlag(merged, keys::kCollectImuFusionStatistics);
    s.recordTrackingStateChanges = mergedFlag(merged, keys::kRecordTrackingStateChanges);
    const bool visibleCamera =
        s.useDepthFrameAccumulator && requireEngineFlag(engineOptions, keys::kUseVisibleInsteadOfIOS);

    const Json& synthetic = merged[keys::kSyntheticErrors];
    if (synthetic.hasMember(keys::kSyntheticImuErrors)) {
        s.syntheticErrors = std::make_unique<ImuSyntheticErrors>();
        readImuSyntheticErrors(*s.syntheticErrors, synthetic[keys::kSyntheticImuErrors]);
        s.statistics.setSyntheticBiases(s.syntheticErrors->gyroBias,
                                        s.syntheticErrors->accelBiasMetersPerSecondSquared());
    }

    if (sceneMesh) {
        s.sceneMesh = sceneMesh;
    } else {
        s.ownSceneMesh = std::make_unique<SharedMapMesh>();
        s.sceneMesh = s.ownSceneMesh.get();
    }
    s.glContext = glContext;

    s.renderer = std::make_unique<MeshRendererVboGLES2>();
    if (s.useDepthFrameAccumulator)
        s.accumulatorRenderer = std::make_unique<SceneMeshRenderer>(2);
    if (glContext) {
        ScopedGLContext current(glContext);
        s.renderer->initialize(glContext);
    }

    TrackerBuildArgs args;
    args.mesh = s.sceneMesh;
    args.renderer = s.renderer.get();
    args.context = s.accumulatorRenderer.get();
    // A tracker over a given scene shares the renderer that draws it (the back end keeps it alive
    // longer than the tracker): a sparse tracker then takes the scene's depth.
    if (sceneMesh)
        args.shared = std::shared_ptr<void>(s.renderer.get(), [](void*) {});
    s.tracker = s.trackerFactory(engineOptions, merged[key(keys::kTrackerKey)], args);
    if (!s.tracker)
        throwOptionInvalidValue(key(keys::kTrackerKey), merged[key(keys::kTrackerKey)].dump());
    if (SparseTracker* sparse = sparseTrackerOrMemberOf(s.tracker.get()))
        s.modelDepth = sparse->modelDepthSource();
    // The given scene's model goes on the renderer that draws its depths.
    if (s.modelDepth)
        s.meshUpdated(glContext, false);
    // Whether depth arrives fused by the accumulator.
    s.tracker->setOptionFlagC(s.useDepthFrameAccumulator);

    const Json& mapperGroup = merged[key(keys::kMapperKey)];
    if (!mapperGroup.isNull()) {
        State* state = &s;
        s.mapper = s.mapperFactory(
            engineOptions, mapperGroup,
            [state](OpenGLContextWrapper* context, bool final) { state->meshUpdated(context, final); }, s.sceneMesh,
            s.renderer.get());
    }

    if (s.useDepthFrameAccumulator) {
        KeyframeModelPairConfig config;
        config.frameLimit = kAccumulatedFrames;
        // The mapper's largest fused depth, and the models' data handed on as they are.
        if (s.mapper)
            config.firstMapperDistance = s.mapper->mapperOptions().maxDepth;
        config.exportMode = 1;
        config.visibleCamera = visibleCamera;
        s.accumulator = std::make_unique<KeyframeModelPair>(config, s.sceneMesh, s.accumulatorRenderer.get());
    }

    ScopedGLContext current(glContext);

    const Json& relocalizerGroup = merged[key(keys::kRelocalizerKey)];
    if (relocalizerGroup.isObject() && !relocalizerGroup.objectItems().empty())
        s.relocalizer = s.relocalizerFactory(relocalizerGroup);

    // The scheduler reports keyframe annotations to an observer that queues them on the sparse
    // tracker. It is the scheduler's observer, not the tracker's input observer: the tracker calls
    // that one back from its own input queueing, so it would queue every input a second time.
    const Json& inference = merged[key(keys::kKeyframeInferenceKey)];
    if (!inference.isNull()) {
        KeyframeInferenceOptions options;
        if (!inference.isObject() || !readKeyframeInferenceOptions(inference, options))
            throwOptionInvalidValue(key(keys::kKeyframeInferenceKey), inference.dump());
        s.keyframeInference = std::make_unique<KeyframeInferenceScheduler>(options);
        // Over the sparse tracker the keyframes come from, also when it is wrapped or a member.
        Tracker* sparse = sparseTrackerOrMemberOf(s.tracker.get());
        s.keyframeObserver = std::make_unique<SparseTrackerObserver>(sparse ? sparse : s.tracker.get());
        s.keyframeInference->setObserver(s.keyframeObserver.get());
    }

    TrackingSceneLoader::Parts parts;
    parts.sceneMesh = s.sceneMesh;
    parts.tracker = s.tracker.get();
    parts.relocalizer = s.relocalizer.get();
    parts.renderer = s.renderer.get();
    parts.glContext = glContext;
    parts.keyframeReader = TrackingSceneLoader::readRecordedKeyframes;
    {
        State* state = &s;
        parts.sceneInPlace = [state] {
            state->mappingEnabled = false;
            state->tracker->setOptionFlagE(false); // no mapping of its own either
            state->meshUpdated(state->glContext, false);
        };
    }
    s.sceneLoader = std::make_unique<TrackingSceneLoader>(std::move(parts));

    const std::string sceneFolder = requireEngineString(engineOptions, key(keys::kSceneFolderKey));
    if (!sceneFolder.empty())
        loadScene(sceneFolder);
    else if (!mapWithoutScene)
        s.mappingEnabled = false;

    s.planeDetectionFlag = mergedFlag(merged, keys::kWaitForPlaneDetection);
    const std::array<int32_t, layout::PlaneDetectionSchedule::kKindCount> periods{
        {mergedInt(merged, key(keys::kDepthRegionPeriodKey)), mergedInt(merged, key(keys::kFloorPeriodKey)),
         mergedInt(merged, key(keys::kWallPeriodKey))}};
    s.planeSchedule = layout::PlaneDetectionSchedule(periods);
    const bool depthRegions = sparseTrackerOrMember() == nullptr;
    s.planeDetectionSettings = layout::PlaneDetectionSettings::fromOptions(
        mergeJson(layout::planeDetectionDefaults(depthRegions), merged[keys::kPlaneDetectionGroup]));
    if (s.planeSchedule.wantsPipeline())
        s.planeDetectionPipeline = std::make_unique<layout::PlaneDetectionPipeline>(s.planeDetectionSettings);

    s.tracker->requestReset();
}

bool TrackingEngineBackend::processRgbdFrame(const std::shared_ptr<DepthFrameData>& depth,
                                             const std::shared_ptr<ColorFrameData>& colour, Pose3f& pose)
{
    State& s = *m_state;
    if (!s.tracker)
        return false;
    const double start = nowMilliseconds();

    if (depth && s.glContext && s.renderer) {
        const auto [width, height] = frameSize(*depth);
        if (width > 0 && height > 0) {
            ScopedGLContext current(s.glContext);
            s.renderer->renderTarget().configure(width, height, 1, 0, 1);
        }
    }

    double frameTime = NAN;
    if (colour)
        frameTime = computeColorFrameTiming(colour->metadata).midExposure;
    else if (depth)
        frameTime = depth->metadata.computeExposureTiming().midExposure;
    if (!s.lost && !std::isnan(s.lastTrackedTime) && frameTime - s.lastTrackedTime > kLossGap)
        enterLostState();

    if (s.lost && !(s.relocalizer && s.relocalizer->hasKeyframes())) {
        // Nothing to relocalise against (no relocaliser, or it has learnt no place yet): the
        // tracker, told it is lost, goes on from its last pose as its own recovery allows.
        s.lost = false;
    }
    if (s.relocalizer) {
        if (s.lost)
            s.tracker->markLost(); // the relocaliser serves only a tracker that says it is lost
        if (s.relocalizer->applyLatestResult(*s.tracker)) {
            s.lost = false;
            s.unconfirmedPlacement = State::Placement::OutOfLoss;
        }
    }

    std::shared_ptr<DepthFrameData> tracked = depth;
    if (depth && s.correctDepthWithTracker && depth->hasMidExposureTimestamp()) {
        // The buffer is reused, unless the relocaliser still holds the last corrected frame.
        if (s.correctedDepth.use_count() > 1)
            s.correctedDepth = std::make_shared<DepthFrameData>();
        if (s.tracker->correctRollingShutter(*depth, *s.correctedDepth, s.depthCorrectionParameter)) {
            tracked = s.correctedDepth;
            showMillimeterDepth(tracked, kCorrectedDepthWindow, kCorrectedDepthVerbosity);
        }
    }

    if (!s.tracker->isReadyToTrack())
        return false;

    if (s.relocalizeBeforeTracking) {
        if (!s.relocalizeInScene(tracked, colour)) {
            pose = Pose3f();
            return false;
        }
        s.relocalizeBeforeTracking = false;
        s.unconfirmedPlacement = State::Placement::InScene;
    }

    if (tracked)
        s.publishModelDepth(*tracked);
    const TrackerStatusDetails before = s.tracker->lastStatusDetails();
    bool result = s.tracker->trackFrames(tracked.get(), colour, pose);
    if (result && s.sparseFrameLost()) {
        result = false;
        pose = Pose3f();
    }
    if (result && s.unconfirmedPlacement != State::Placement::None) {
        if (s.frameHeld()) {
            s.unconfirmedPlacement = State::Placement::None;
        } else {
            // Tracked from the relocalised pose, but on less support than a good frame: neither
            // reported nor mapped. In the loaded scene the tracker goes on from it; out of the
            // lost state the frames go back to the relocaliser.
            result = false;
            pose = Pose3f();
            if (s.unconfirmedPlacement == State::Placement::OutOfLoss) {
                s.lost = true;
                s.unconfirmedPlacement = State::Placement::None;
            }
        }
    }
    if (s.lost) {
        // Lost: the tracker went on from where the camera was when it was lost, so its pose is
        // not reported (nor mapped) until the relocaliser has placed it again; the frame goes to
        // the relocaliser as a lost tracker's.
        s.tracker->markLost();
        result = false;
        pose = Pose3f();
    }
    const TrackerStatusDetails after = s.tracker->lastStatusDetails();
    if (result && !pose.hasNaN())
        s.trackedModelPose(pose);

    if (result && !pose.hasNaN())
        s.lastTrackedTime = frameTime;
    if (result) {
        ++s.framesSinceIntegration;
        const int32_t status = s.tracker->lastStatus();
        if (status >= 0)
            s.trackedPoses.push_back(pose);
        const bool due = s.framesSinceIntegration >= s.integrationInterval || s.processedFrames == 0;
        const bool goodEnough = s.integrateRegardlessOfStatus || status >= kGoodStatus;
        if (s.mapper && s.mappingEnabled && tracked && frameSize(*tracked).first > 0 && frameSize(*tracked).second > 0 &&
            due && goodEnough) {
            if (s.accumulator)
                s.integrateAccumulated(*tracked, pose);
            else
                s.integrate(*tracked, pose);
            s.framesSinceIntegration = 0;
        }
    }

    if (result)
        s.submitNewKeyframes();
    if (s.relocalizer)
        s.feedRelocalizer(tracked, colour);

    s.requestPlaneDetection();
    double timestamp = NAN;
    if (colour)
        timestamp = computeColorFrameTiming(colour->metadata).midExposure;
    else if (depth)
        timestamp = depth->metadata.computeExposureTiming().midExposure;
    s.finishFrame(start, before, after, timestamp);
    return result;
}

void TrackingEngineBackend::enterLostState()
{
    State& s = *m_state;
    s.lost = true;
    if (s.tracker)
        s.tracker->markLost();
}

bool TrackingEngineBackend::processMultiCameraFrame(const std::shared_ptr<MultiCameraColorFrame>& frame, Pose3f& pose)
{
    State& s = *m_state;
    if (!s.tracker || !frame || !s.tracker->isReadyToTrack())
        return false;
    // Multi-camera frames are not relocalised before tracking: without a start pose they start
    // at the identity, as before any scene.
    if (s.relocalizeBeforeTracking)
        setInitialCameraPose(Pose3f::identity());
    const double start = nowMilliseconds();
    if (s.relocalizer) {
        RelocalizerTiming& timing = s.relocalizerTiming;
        const ScopedTimingProbe probe(&timing.apply, RelocalizerTiming::kReportSeconds,
                                      [&timing](RunningStatistics&) { timing.feed.reset(); },
                                      RelocalizerTiming::kLevel);
        s.relocalizer->applyLatestResult(*s.tracker);
    }

    const TrackerStatusDetails before = s.tracker->lastStatusDetails();
    TrackerInputSample sample;
    sample.multiCameraFrame = frame;
    if (!pose.hasNaN())
        sample.givenPose = pose;
    bool result = s.tracker->processSample(sample);
    if (result && s.sparseFrameLost()) {
        result = false;
        pose = Pose3f();
    }
    if (result) {
        s.tracker->lastFramePose(pose, nullptr);
        s.submitNewKeyframes();
    }
    const TrackerStatusDetails after = s.tracker->lastStatusDetails();

    std::shared_ptr<ColorFrameData> first;
    if (frame->cameraCount() > 0)
        first = frame->cameraAt(0);
    if (s.relocalizer) {
        const ScopedTimingProbe probe(&s.relocalizerTiming.feed, std::numeric_limits<double>::max(), nullptr,
                                      RelocalizerTiming::kLevel);
        if (first)
            s.feedRelocalizer(nullptr, first);
    }
    if (result)
        s.requestPlaneDetection();
    s.finishFrame(start, before, after, first ? first->metadata.timestamp : NAN);
    return result;
}

bool TrackingEngineBackend::addTrackingStatistics(MetricsRegistry* registry)
{
    State& s = *m_state;
    return s.statistics.addTo(registry, s.tracker.get(), s.processedFrames, s.collectTrackingStatistics,
                              s.collectImuFusionStatistics);
}

SceneLoadResult TrackingEngineBackend::loadScene(const std::string& folder)
{
    State& s = *m_state;
    if (!s.sceneLoader)
        return SceneLoadResult{};
    const SceneLoadResult result = s.sceneLoader->load(folder);
    s.relocalizeBeforeTracking = s.sceneLoader->sceneLoaded() && result.relocalizer &&
                                 dynamic_cast<KeyframeIndex*>(s.relocalizer.get()) != nullptr;
    // A mesh without tracker state or relocaliser is no scene, but it is the scene mesh now: the
    // renderer shows it (and a tracker in model mode tracks against it) as it would a scene's.
    if (result.mesh && !s.sceneLoader->sceneLoaded())
        s.meshUpdated(s.glContext, false);
    return result;
}

void TrackingEngineBackend::reset(bool reloadScene)
{
    State& s = *m_state;
    if (s.planeDetectionPipeline)
        s.planeDetectionPipeline->reset();
    if (s.tracker)
        s.tracker->reset();
    if (s.relocalizer)
        s.relocalizer->reset();
    if (s.sceneLoader)
        s.sceneLoader->reset(reloadScene);
    if (s.keyframeInference) {
        // The reset map numbers its keyframes afresh: every one is new to the scheduler again.
        s.keyframeInference->reset();
        s.submittedKeyframes.clear();
    }
    s.relocalizeBeforeTracking = reloadScene && s.sceneLoader && s.sceneLoader->sceneLoaded() &&
                                 dynamic_cast<KeyframeIndex*>(s.relocalizer.get()) != nullptr;
    s.statistics.clearMetrics();
    s.restartModelPoses(s.initialPose);
    s.lost = false;
    s.unconfirmedPlacement = State::Placement::None;
    s.lastTrackedTime = NAN;
}

bool TrackingEngineBackend::relocalizesBeforeTracking() const { return m_state->relocalizeBeforeTracking; }

void TrackingEngineBackend::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    if (const KV::ImuEventRecord* record = event.that()) {
        const ImuEventValues& v = record->values;
        m_state->accelerometerGravity.add(v.correctedTimestamp, v.x, v.y, v.z);
    }
    EngineBackend::handleAccelerometerEvent(event);
}

void TrackingEngineBackend::setInitialCameraPose(const Pose3f& pose)
{
    m_state->relocalizeBeforeTracking = false;
    m_state->unconfirmedPlacement = State::Placement::None; // a given start pose is the caller's
    m_state->initialPose = pose;
    m_state->restartModelPoses(pose);
    if (m_state->tracker)
        m_state->tracker->setInitialCameraPose(pose, 0);
}

bool TrackingEngineBackend::isSceneLoaded() const
{
    return m_state->sceneLoader && m_state->sceneLoader->sceneLoadedWhole();
}

bool TrackingEngineBackend::hasPlaneDetection() const { return m_state->planeDetectionPipeline != nullptr; }

void TrackingEngineBackend::setPlaneListener(layout::PlaneDetectionListener* listener)
{
    if (m_state->planeDetectionPipeline)
        m_state->planeDetectionPipeline->setListener(listener);
}

void TrackingEngineBackend::setPlaneDetectionEnabled(bool enabled) { m_state->planeDetectionEnabled.store(enabled); }

void TrackingEngineBackend::restartPlaneDetection()
{
    State& s = *m_state;
    if (!s.planeDetectionPipeline)
        return;
    s.planeDetectionPipeline.reset();
    s.planeDetectionPipeline = std::make_unique<layout::PlaneDetectionPipeline>(s.planeDetectionSettings);
}

MeshRendererVboGLES2* TrackingEngineBackend::renderer() const { return m_state->renderer.get(); }
Tracker* TrackingEngineBackend::activeTracker() const { return m_state->tracker.get(); }
const std::vector<Pose3f>& TrackingEngineBackend::trackedPoses() const { return m_state->trackedPoses; }
int32_t TrackingEngineBackend::processedFrames() const { return m_state->processedFrames; }
int32_t TrackingEngineBackend::framesSinceIntegration() const { return m_state->framesSinceIntegration; }
bool TrackingEngineBackend::mappingEnabled() const { return m_state->mappingEnabled; }
MapperBase* TrackingEngineBackend::mapper() const { return m_state->mapper.get(); }
PlaceRecognizer* TrackingEngineBackend::relocalizer() const { return m_state->relocalizer.get(); }
KeyframeInferenceScheduler* TrackingEngineBackend::keyframeInference() const
{
    return m_state->keyframeInference.get();
}
SparseTrackerObserver* TrackingEngineBackend::keyframeObserver() const { return m_state->keyframeObserver.get(); }
layout::PlaneDetectionPipeline* TrackingEngineBackend::planeDetectionPipeline() const
{
    return m_state->planeDetectionPipeline.get();
}
const layout::PlaneDetectionSchedule& TrackingEngineBackend::planeSchedule() const { return m_state->planeSchedule; }
std::shared_ptr<TrackingTransitionLog> TrackingEngineBackend::transitionLog() const { return m_state->transitionLog; }
const TrackingStatistics& TrackingEngineBackend::statistics() const { return m_state->statistics; }
const ImuSyntheticErrors* TrackingEngineBackend::syntheticImuErrors() const { return m_state->syntheticErrors.get(); }
const std::array<double, 4>& TrackingEngineBackend::relocalizerTimes() const { return m_state->relocalizerTimes; }
RelocalizerTiming& TrackingEngineBackend::relocalizerTiming() { return m_state->relocalizerTiming; }
int32_t TrackingEngineBackend::accumulatedKeyframes() const { return m_state->accumulatedKeyframes; }
SharedMapMesh* TrackingEngineBackend::sceneMesh() const { return m_state->sceneMesh; }
std::shared_ptr<slam::ModelDepthSource> TrackingEngineBackend::modelDepthSource() const { return m_state->modelDepth; }

} // namespace bv
