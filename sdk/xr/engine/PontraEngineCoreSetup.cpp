// The engine core's back-end set-up, resets and teardown, and the controls that reach the tracking
// back end's plane detection. Every set-up and reset runs under all five core locks.

#include "xr/engine/PontraEngineCore.h"

#include "xr/engine/BackEndDocuments.h"
#include "xr/engine/EngineDefaultOptions.h"
#include "xr/engine/LiveBackendAdapters.h"
#include "xr/engine/MapChunkList.h"
#include "xr/engine/MetricsComputation.h"
#include "xr/engine/RoomLayoutRecorder.h"
#include "xr/engine/SharedContextDrawer.h"
#include "xr/engine/TrajectoryRecorder.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/options/JsonOptions.h"
#include "base/options/TextTable.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveBackendOptions.h"
#include "engine/live/LiveEngineBackend.h"
#include "frames/rectification/StereoRectification.h"
#include "render/gl/GLContext.h"
#include "slam/tracker/SparseTracker.h"
#include "tracking/dense/accumulation/DenseKeyframeModel.h"

#include <exception>

namespace PE {

namespace {

using kvjson::Json;

// The path option of the tracker options the tracking set-up fills in when the caller gave no
// user options, and its value.
constexpr int kPlaceholderPathKey = 378;
constexpr const char* kPlaceholderPath = "fakeBVRPath";
// The user option naming the schedule file of timed option changes.
constexpr int kScheduleKey = 691;
// Label of the chunk list's queue (the core queue's label).
constexpr int kChunkQueueLabel = 1296;

// A pool override value: a float is taken when it is a number.
void overrideIfSet(float& target, float value)
{
    if (!std::isnan(value))
        target = value;
}

// One group of four frame-pool override values over a pool's settings: the cell sizes and the
// stored value when they are numbers, the limit when it is not negative.
void overridePoolSettings(bv::PoolSettings& settings, const float* group)
{
    overrideIfSet(settings.translationCell, group[0]);
    overrideIfSet(settings.rotationCellDegrees, group[1]);
    if (group[2] >= 0.0f)
        settings.capacity = int32_t(group[2]);
    overrideIfSet(settings.maxRotationDegrees, group[3]);
}

// Drops the live back end: its chunk relays go quiet and the chunk list is emptied (with the live
// context current) before the back end goes, which waits for its loop closer's tasks.
void dropLiveBackEnd(PontraEngineCoreState& s)
{
    if (s.mapChunks)
        s.mapChunks->resetLiveBackend(nullptr);
    s.liveBackend.reset();
    s.liveChunkSource.reset();
}

} // namespace

bv::TrackingEngineBackend* PontraEngineCore::trackingBackEnd() const
{
    return dynamic_cast<bv::TrackingEngineBackend*>(m_state->trackingBackend.get());
}

bv::LiveEngineBackend* PontraEngineCore::liveBackEnd() const
{
    return dynamic_cast<bv::LiveEngineBackend*>(m_state->liveBackend.get());
}

void PontraEngineCore::setGLContext(bv::OpenGLContextWrapper* context)
{
    PontraEngineCoreState& s = *m_state;
    s.callerContext = context;
    // The drawer's program lives on the previous engine context: both go before the new ones.
    s.drawer.reset();
    if (s.engineContext)
        bv::destroyGLContext(s.engineContext);
    bv::ScopedGLContext restore;
    s.engineContext = context ? bv::createSharedGLContext(context) : nullptr;
    if (s.engineContext)
        bv::makeGLContextCurrent(s.engineContext);
    s.drawer = std::make_unique<SharedContextDrawer>(s.engineContext);
}

// ---- tracking back end ---------------------------------------------------------------------

void PontraEngineCore::initializeTracking(const PontraEngineSetup& settings, bv::OpenGLContextWrapper* context,
                                          SharedMapMesh* sceneMesh, bv::SceneMeshRenderer* sceneRenderer,
                                          bool mapWithoutScene)
{
    auto locks = m_state->lockAll();
    PontraEngineCoreState& s = *m_state;
    s.sceneRenderer = sceneRenderer;
    s.depthKeyframeModel = std::make_unique<DenseKeyframeModel>();
    setup = settings;
    if (setup.engineOptions.isNull())
        setup.engineOptions = Json(Json::object{{bv::textTableEntry(kPlaceholderPathKey), Json(kPlaceholderPath)}});
    s.setUpContext = context;
    s.setUpSceneMesh = sceneMesh;
    s.setUpFlag = mapWithoutScene;
    // The schedule is the set-up's: a rebuild keeps it and its next entry, or a scheduled change
    // that rebuilds would be due again at the next frame.
    loadOptionSchedule();
    // A dynamic change that asks for a rebuild builds the tracking back end again from the set-up
    // and makes it the active one.
    rebuildTrackingBackEnd = [this] { createTrackingBackEnd(true); };
    createTrackingBackEnd(false);
}

void PontraEngineCore::loadOptionSchedule()
{
    PontraEngineCoreState& s = *m_state;
    s.optionSchedule = OptionSchedule();
    const std::string scheduleKey = bv::textTableEntry(kScheduleKey);
    if (setup.engineOptions.isObject() && setup.engineOptions.hasMember(scheduleKey)) {
        const std::string path = bv::jsonRequiredString(setup.engineOptions, scheduleKey, Json(""));
        if (!path.empty()) {
            try {
                s.optionSchedule.load(bv::resolveSmartPath(path));
            } catch (const std::exception& e) {
                // A broken schedule does not stop the set-up: the engine runs without one.
                BV_LOG_ERROR("The option schedule %s cannot be read: %s", path.c_str(), e.what());
                s.optionSchedule = OptionSchedule();
            }
        }
    }
}

void PontraEngineCore::createTrackingBackEnd(bool keepOnFailure)
{
    PontraEngineCoreState& s = *m_state;
    // The caller's context is current while the back end is built; the thread's own is current
    // again afterwards, also when the set-up throws.
    bv::ScopedGLContext current(s.setUpContext);
    // A rebuild (keepOnFailure) builds the new back end beside the one in use, which it replaces
    // only once its set-up succeeded: run-time options the set-up refuses leave the engine
    // tracking as it was. A set-up from initialisation drops the old one first and, failing,
    // leaves none.
    if (!keepOnFailure) {
        s.backendKind = 0;
        s.trackingBackend.reset();
    }
    auto fresh = std::make_unique<bv::TrackingEngineBackend>();

    Json engineOptions, backEndOptions;
    makeTrackingBackEndDefaults(setup, setup.engineOptions, engineOptions, backEndOptions);
    fitTrackingDocuments(engineOptions, backEndOptions);
    backEndOptions = layerBackEndOptions(backEndOptions, setup.extraOptions, s.dynamicOptions.backEndOverlay());
    fresh->setup(s.setUpContext, engineOptions, backEndOptions, s.setUpSceneMesh, s.setUpFlag);
    s.backendKind = 0;
    s.trackingBackend = std::move(fresh);
    auto* backEnd = static_cast<bv::TrackingEngineBackend*>(s.trackingBackend.get());

    registerRoomLayoutRecorder();
    // The trajectory evaluation's recorder observes the sparse tracker's inputs.
    auto recorder = std::make_unique<TrajectoryRecorder>();
    if (bv::SparseTracker* sparse = backEnd->sparseTracker())
        sparse->setInputObserver(recorder.get());
    s.trajectoryRecorder = std::move(recorder);

    s.backendKind = 1;
    s.trackingPose.resetForSetUp();
    s.trackerOptionsChanged = false;
    s.appliedTrackerOptions = 0;
}

void PontraEngineCore::registerRoomLayoutRecorder()
{
    PontraEngineCoreState& s = *m_state;
    bv::TrackingEngineBackend* backEnd = trackingBackEnd();
    if (!backEnd || !backEnd->hasPlaneDetection())
        return;
    // The new recorder is registered before the previous one goes, so the plane detector's queue
    // never reaches a destroyed recorder.
    auto recorder = std::make_unique<RoomLayoutRecorder>();
    backEnd->setPlaneListener(recorder.get());
    std::swap(s.roomLayoutRecorder, recorder);
}

void PontraEngineCore::resetTracking(bool keepScene)
{
    auto locks = m_state->lockAll();
    resetTrackingSide(keepScene);
    m_state->resetStatus();
}

void PontraEngineCore::resetTrackingSide(bool keepScene)
{
    PontraEngineCoreState& s = *m_state;
    bv::TrackingEngineBackend* backEnd = trackingBackEnd();
    if (!backEnd)
        return;
    // The scene is reloaded with the set-up's context current.
    bv::ScopedGLContext current(s.setUpContext);
    backEnd->reset(keepScene);
    s.trackingPose.resetKeepingPose();
    if (s.roomLayoutRecorder)
        s.roomLayoutRecorder->reset();
}

bool PontraEngineCore::isLoadedFromExistingScene() const
{
    bv::TrackingEngineBackend* backEnd = trackingBackEnd();
    return backEnd && backEnd->isSceneLoaded();
}

void PontraEngineCore::resetPlaneDetection()
{
    PontraEngineCoreState& s = *m_state;
    // The frame input's recorder step (frame lock), the queries (state and room-layout locks) and
    // a reset (all five) never overlap the exchange of the recorder.
    std::lock_guard<std::mutex> frame(s.frameLock);
    std::lock_guard<std::mutex> state(s.stateLock);
    std::lock_guard<std::mutex> roomLayout(s.roomLayoutLock);
    bv::TrackingEngineBackend* backEnd = trackingBackEnd();
    if (!backEnd)
        return;
    backEnd->restartPlaneDetection();
    registerRoomLayoutRecorder();
}

void PontraEngineCore::setRoomLayoutEstimationEnabled(bool enabled)
{
    std::lock_guard<std::mutex> state(m_state->stateLock);
    if (bv::TrackingEngineBackend* backEnd = trackingBackEnd())
        backEnd->setPlaneDetectionEnabled(enabled);
}

void PontraEngineCore::withActiveBackEnd(const std::function<void(bv::EngineBackend* backEnd)>& f)
{
    std::lock_guard<std::mutex> state(m_state->stateLock);
    f(m_state->activeBackend());
}

kvjson::Json PontraEngineCore::trackingStatisticsJson()
{
    MetricsRegistry registry;
    bool filled = false;
    {
        std::lock_guard<std::mutex> state(m_state->stateLock);
        if (bv::TrackingEngineBackend* backEnd = trackingBackEnd())
            filled = backEnd->addTrackingStatistics(&registry);
    }
    return PE::trackingStatisticsJson(filled ? &registry : nullptr);
}

// ---- live back end -------------------------------------------------------------------------

void PontraEngineCore::initializeLive(const PontraEngineSetup& settings, bv::OpenGLContextWrapper* context,
                                      SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer,
                                      bv::SceneMeshRenderer* sceneRenderer)
{
    auto locks = m_state->lockAll();
    PontraEngineCoreState& s = *m_state;
    setup = settings;
    s.liveCallerContext = context;
    s.liveRenderer = renderer;
    s.liveMesh = mesh;
    s.sceneRenderer = sceneRenderer;
    createLiveBackEnd();
}

void PontraEngineCore::createLiveBackEnd()
{
    PontraEngineCoreState& s = *m_state;
    s.backendKind = 0;
    // The previous back end and its context go before the new ones are made.
    dropLiveBackEnd(s);
    if (s.mapChunks)
        s.mapChunks->setGLContext(nullptr);
    if (s.liveContext)
        bv::destroyGLContext(s.liveContext);
    s.liveContext = s.liveCallerContext ? bv::createSharedGLContext(s.liveCallerContext) : nullptr;
    s.depthKeyframeModel = std::make_unique<DenseKeyframeModel>();

    Json engineOptions, backEndOptions;
    makeLiveBackEndDefaults(setup, setup.engineOptions, engineOptions, backEndOptions);
    fitLiveDocuments(engineOptions, backEndOptions);
    backEndOptions = layerBackEndOptions(backEndOptions, setup.extraOptions, s.dynamicOptions.backEndOverlay());
    std::unique_ptr<bv::LiveEngineBackend> backEnd;
    {
        // The factory builds the loop closer's GL objects on the caller's context.
        bv::ScopedGLContext current(s.liveCallerContext);
        backEnd = bv::LiveBackendFactory::createFromOptions(engineOptions, backEndOptions, 0, s.liveRenderer,
                                                            s.sceneRenderer);
    }
    backEnd->setPublishedMesh(s.liveMesh);

    // Frame-pool overrides: the first group of the set-up over the back end's first group of pool
    // settings (the reprocessing pool's), the second over its second (the keyframe pool's), which
    // the keyframe pool then takes (its rotation cell stays in degrees, as the pool takes it).
    bv::LiveBackendOptions& options = backEnd->state->options;
    overridePoolSettings(options.reprocessingPoolSettings, &setup.values8[4]);
    overridePoolSettings(options.keyframePoolSettings, &setup.values8[0]);
    if (bv::LiveKeyframePool* pool = backEnd->state->mainKeyframePool.get()) {
        pool->setCellSizes(options.keyframePoolSettings.translationCell, options.keyframePoolSettings.rotationCellDegrees);
        pool->setLimits(options.keyframePoolSettings.capacity);
    }

    // The chunk list follows the new back end; notifications of any other back end go quiet.
    if (!s.mapChunks) {
        s.mapChunks = std::make_unique<bv::MapChunkList>(bv::textTableEntry(kChunkQueueLabel));
        s.mapChunks->setChunkCallback([this](const LoopClosureKeyframe* chunk) {
            if (mapChunkCallback)
                mapChunkCallback(chunk);
        });
        s.mapChunks->setEventCallback([this](const bv::LiveBackendEvent& event) {
            if (backendEventCallback)
                backendEventCallback(&event);
        });
    }
    s.mapChunks->setGLContext(s.liveContext);
    // The loop closer publishes the mesh of the submap it still fuses too: the source reports it
    // open, so the list leaves it out until it is finished.
    auto source = std::make_unique<bv::LiveMapChunkSource>(*backEnd);
    s.mapChunks->setLiveBackend(source.get());
    const bv::MapChunkList::Relays relays = s.mapChunks->relaysFor(source.get());
    backEnd->onLoopCloserRecord = [relays](LoopClosureKeyframe& chunk) {
        bv::LiveBackendEvent event;
        event.kind = bv::LiveBackendEvent::Kind::LoopCloserRecord;
        event.keyframe = &chunk;
        relays.event(event);
        relays.chunkRefreshed(&chunk);
    };
    backEnd->onLoopCloserStatus = [relays](int32_t status) {
        bv::LiveBackendEvent event;
        event.kind = bv::LiveBackendEvent::Kind::LoopCloserStatus;
        event.status = status;
        relays.event(event);
    };
    s.liveChunkSource = std::move(source);
    s.liveBackend = std::move(backEnd);

    // The tracking side starts again too (nothing without a tracking back end).
    resetTrackingSide(true);
    s.backendKind = 2;
    s.livePose.resetForSetUp();
}

void PontraEngineCore::resetLive(bool teardown)
{
    auto locks = m_state->lockAll();
    PontraEngineCoreState& s = *m_state;
    s.backendKind = 0;
    if (s.liveBackend) {
        dropLiveBackEnd(s);
        s.livePose.resetKeepingPose();
        if (!teardown)
            createLiveBackEnd();
    }
    // The live context goes with the teardown, also when a failed set-up left it without a back
    // end.
    if (teardown) {
        if (s.mapChunks)
            s.mapChunks->setGLContext(nullptr);
        if (s.liveContext)
            bv::destroyGLContext(s.liveContext);
    }
    s.resetStatus();
}

void PontraEngineCore::shutDownBackend()
{
    resetLive(true);
    auto locks = m_state->lockAll();
    PontraEngineCoreState& s = *m_state;
    s.backendKind = 0;
    // The back end goes first: its plane detector and tracker hold the recorders.
    s.trackingBackend.reset();
    s.roomLayoutRecorder.reset();
    s.trajectoryRecorder.reset();
    s.mapChunks.reset();
}

} // namespace PE
