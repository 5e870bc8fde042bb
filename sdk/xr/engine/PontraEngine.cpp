/*
 * Sets up the engine, times its frames and publishes a snapshot of its state. The first initialize
 * stores the options; the mode then selects a row that decides which scene mesh is used and which
 * set-up call a newly built core gets. A frame ends in frameTail, which feeds the timing windows
 * and refreshes the snapshot that pontraEngineInternalState copies out. statsMutex guards the
 * windows and stateMutex the snapshot; the code here takes them one after the other, never nested.
 * The core borrows the mesh and the renderer as plain pointers, so their owner has to keep them
 * alive longer than the core.
 */
#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineFacadeResults.h"
#include "xr/engine/PontraEngineFacadeSetup.h"
#include "xr/engine/PontraEngineThat.h"

#include "base/Log.h"
#include "base/StagedFiles.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/mesh/MeshData.h"
#include "render/gl/OpenGLContextData.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/tracker/Tracker.h"

#include <KV/CaptureSessionSample.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/Scene.h>
#include <KV/Utilities.h>
#include <KV/VisualLogging.h>

#include <chrono>
#include <exception>
#include <cstring>

namespace PE {

// Seconds on a clock that does not jump when the system time is set. Its zero is arbitrary, so
// values mean something only as differences from times on the same clock.
double frameClock()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace PE

namespace KV {

namespace {

// The tracker's report in the snapshot's named fields, where the report holds what the field
// means: the live matches (inliers), the map's keyframes, the tracking pipeline's mode and the
// live world-from-colour pose. The report's own layout is not the snapshot's, so nothing else is
// copied: every other field keeps its unset value (NaN, ids -1).
void putTrackingReport(const bv::TrackingReport& report, PontraEngineInternalState::Record& r)
{
    // A negative count leaves the field unset, while 0 is copied as a real count.
    if (report.countsA[0] >= 0)
        r.inlierCount = double(report.countsA[0]);
    if (report.countsA[1] >= 0)
        r.keyframeCount = double(report.countsA[1]);
    // Codes outside 1 to 3 leave the strategy unset.
    if (report.code >= 1 && report.code <= 3)
        r.trackingStrategy = report.code;
    // Copied whole or not at all, so a reader does not meet a pose with some numbers missing.
    if (!report.poseA.hasNaN())
        for (int i = 0; i < 12; ++i)
            r.worldFromColor[i] = double(report.poseA.m[i]);
}

// The live modes' off-screen render target (pixels).
constexpr int32_t kMeshRendererWidth = 320;
constexpr int32_t kMeshRendererHeight = 240;
constexpr const char* kHudWindow = "PontraEngine HUD";

bool visualLoggingOn() { return bv::VisualLogger::instance().verbosity() > 0; }

using PE::frameClock;

// Clears what an export into `folder` that died left beside it (its staged copies, by name and a
// dead writer): an engine that starts from the folder is the next to meet them.
void clearExportLeftovers(std::string folder)
{
    // The copies lie beside the folder and are found by its name, so "/data/scene//" has to become
    // "/data/scene" first. The size test keeps a lone "/" from becoming empty.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const int removed = bv::clearStalePartials(folder);
    if (removed > 0)
        BV_LOG_INFO("Removed %d copies of %s that an export which did not finish left beside it.", removed,
                    folder.c_str());
}

} // namespace

// Options.

PontraEngine::Options::Options() = default;
// Memberwise: sceneFolderPath is copied as a pointer, so a copy is usable only while the text it
// points at lives. storeOptions therefore keeps its own text.
PontraEngine::Options::Options(const Options& other) = default;
PontraEngine::Options& PontraEngine::Options::operator=(const Options& other) = default;
PontraEngine::Options& PontraEngine::Options::operator=(Options&& other) noexcept = default;

// Private API handle.

PontraEnginePrivateAPI::PontraEnginePrivateAPI(PontraEngine* engine) : m_engine(engine) {}
// Copies point at the same engine and do not own it, so a handle must not be used after its engine
// is gone.
PontraEnginePrivateAPI::PontraEnginePrivateAPI(const PontraEnginePrivateAPI& other) = default;
PontraEnginePrivateAPI& PontraEnginePrivateAPI::operator=(const PontraEnginePrivateAPI& other) = default;
PontraEnginePrivateAPI::~PontraEnginePrivateAPI() = default;

bool PontraEnginePrivateAPI::provideBootstrappingMultiCameraColorFrameWithPose(const MultiCameraColorFrame& frame,
                                                                                const Matrix4& pose)
{
    PontraEngine::That* that = m_engine ? m_engine->that() : nullptr;
    if (!that || !that->coreInitialized()) {
        BV_LOG_ERROR("Cannot provide bootstrapping multi-camera frame: Pontra Engine hasn't been initialized.");
        return false;
    }
    const double t0 = frameClock();
    // A frame without a payload is passed on as a null pointer; the core's answer decides the
    // result.
    const std::shared_ptr<bv::MultiCameraColorFrame> payload = frame.that() ? frame.that()->frame : nullptr;
    const bool accepted = that->core->provideBootstrappingMultiCameraColorFrameWithPose(payload, PE::poseOfMatrix(pose));
    // Runs whether or not the core accepted the frame, so refused frames count in the statistics
    // too. The exposure time is that of camera 0.
    that->frameTail(t0, frameClock(), frame.endOfExposureTimestamp(0));
    return accepted;
}

// Private part.

PontraEngine::That::That() = default;
PontraEngine::That::~That() = default;

// t0 and t1 are the start and end of the frame's processing. With exposure ending at 10.00, t0 =
// 10.02 and t1 = 10.05, the frame time is 0.03 and the latency 0.02: latency leaves out the
// processing itself.
void PontraEngine::That::frameTail(double t0, double t1, double endOfExposure)
{
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        const double now = frameClock();
        frameTimeStats.addSample(now, t1 - t0);
        latencyStats.addSample(now, t0 - endOfExposure);
    }
    // Called without the lock, since refreshSnapshot takes statsMutex itself and a std::mutex
    // locked twice by one thread can deadlock. It comes before the resets below, so the snapshot
    // still sees the full windows.
    refreshSnapshot();
    std::lock_guard<std::mutex> lock(statsMutex);
    if (PE::spansMoreThan(frameTimeStats, PE::kHudTimingSpan)) {
        const PE::HudTimingLines lines = PE::hudTimingLines(frameTimeStats);
        if (visualLoggingOn()) {
            bv::VisualLogger::instance().logValue(lines.trackerFps, "__TrackerFPS", kHudWindow);
            bv::VisualLogger::instance().logValue(lines.startTrackingToPose, "__StartTrackingToPose", kHudWindow);
        }
        // Keeps the completed window before the running one is emptied.
        lastFrameTimeWindow = frameTimeStats;
        frameTimeStats.reset();
    }
    // The span of the latency window alone decides; the accelerometer, gyroscope and prediction
    // windows are emptied with it so that the four cover the same stretch.
    if (PE::spansMoreThan(latencyStats, PE::kLatencyWindowSpan)) {
        accelLatencyStats.reset();
        latencyStats.reset();
        gyroLatencyStats.reset();
        predictionStats.reset();
    }
}

// Fills a fresh local payload and publishes it in one assignment under stateMutex, so readers
// never see a half-filled snapshot. Starting afresh also means that values of an earlier report do
// not linger: without an active tracker its fields are back to unset.
void PontraEngine::That::refreshSnapshot()
{
    PontraEngineInternalState payload;
    payload.record().sampleTime = getTimestampNow();
    if (bv::Tracker* tracker = core ? core->activeTracker() : nullptr) {
        putTrackingReport(tracker->trackingReport(), payload.record());
    }
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        PE::writeSnapshotTimings({frameTimeStats, latencyStats, accelLatencyStats, gyroLatencyStats, predictionStats},
                                 payload);
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    // The byte count is the source's, so deltaPoseWithLH must keep the same element type and at
    // least that many elements.
    std::memcpy(payload.record().deltaPoseWithLH, lighthouseDeltaPose.m, sizeof(lighthouseDeltaPose.m));
    internalState = payload;
}

void PontraEngine::That::storeOptions(const Options& given, const PrivateOptions* givenPrivate)
{
    options = given;
    if (given.sceneFolderPath) {
        // The caller's text need not outlive this call: the stored options point at a copy.
        storedSceneFolder = given.sceneFolderPath;
        // Valid as long as storedSceneFolder is not changed or moved.
        options.sceneFolderPath = storedSceneFolder.c_str();
    }
    optionsSet = true;
    // A null pointer leaves the private options as they were.
    if (givenPrivate)
        privateOptions = *givenPrivate;
}

// Engine.

PontraEngine::PontraEngine() : PontraEngine(1, 1) {}

// The handle merely stores the address of this, so it can be made before the engine is complete.
// Visual verbosity is set on a logger shared by the whole process; 0 or less leaves that logger as
// it is.
PontraEngine::PontraEngine(int visualLoggingVerbosity, int consoleLoggingVerbosity)
    : m_privateApi(new PontraEnginePrivateAPI(this)), m_that(new That)
{
    if (visualLoggingVerbosity > 0) {
        initializeVisualLogging();
        bv::VisualLogger::instance().setVerbosity(visualLoggingVerbosity);
    }
    setConsoleLoggingVerbosity(consoleLoggingVerbosity);
}

// Takes ownership of the given part, which the destructor deletes. Such an engine has no private
// API handle.
PontraEngine::PontraEngine(That* that) : m_privateApi(nullptr), m_that(that) {}

PontraEngine::~PontraEngine()
{
    // The core goes first because it was given the scene mesh as a plain pointer, and the mesh is
    // released next.
    if (m_that)
        m_that->core.reset();
    if (m_that)
        m_that->sceneMesh.reset();
    delete m_privateApi;
    delete m_that;
}

void PontraEngine::initialize(Options& options, PrivateOptions& privateOptions, OpenGLContext* glContext,
                              std::shared_ptr<Scene> scene)
{
    initialize(options, glContext, std::move(scene), &privateOptions);
}

// The pointer must be null or point at a PrivateOptions: the cast below cannot check it. Refusals
// are logged and return early, so callers learn the outcome from isInitialized.
void PontraEngine::initialize(Options& options, OpenGLContext* glContext, std::shared_ptr<Scene> scene,
                              void* privateOptionsPointer)
{
    That& t = *m_that;
    if (t.coreInitialized()) {
        BV_LOG_ERROR("Pontra Engine has already been initialized.");
        return;
    }
    const auto* givenPrivate = static_cast<const PrivateOptions*>(privateOptionsPointer);
    // Only the first call stores its options. If that call asked for mode 2 and failed, a second
    // call that passes mode 0 still runs with mode 2.
    if (!t.optionsSet)
        t.storeOptions(options, givenPrivate);

    const int32_t mode = t.options.mode;
    PE::PontraEngineSetup setup = PE::engineSetupFor(mode, t.privateOptions);
    if (t.options.sceneFolderPath) {
        setup.sceneFolderPath = t.options.sceneFolderPath;
        clearExportLeftovers(setup.sceneFolderPath);
        const PE::SceneFolderCheck check = PE::checkSceneFolder(setup.sceneFolderPath, mode);
        if (!check.accepted) {
            BV_LOG_ERROR("Path given to PontraEngine = %s", setup.sceneFolderPath.c_str());
            BV_LOG_ERROR("An invalid PontraEngineScene path was provided to PontraEngine.");
            BV_LOG_ERROR("The scene folder %s is refused: %s.", setup.sceneFolderPath.c_str(), check.problem.c_str());
            return;
        }
        // A scene from the caller takes precedence over the folder's mesh. When the mesh cannot be
        // read or set, scene stays null and the sceneRequired test below decides whether that
        // matters.
        if (!scene && !check.meshPath.empty()) {
            Mesh mesh;
            if (mesh.readFromFile(check.meshPath)) {
                scene = std::make_shared<Scene>(glContext, 0);
                if (!scene->setSceneMesh(mesh))
                    scene.reset();
            }
        }
    }
    const PE::EngineModeRow row = PE::engineModeRow(mode);
    if (t.options.sceneFolderPath && row.sceneMesh == PE::EngineSceneMesh::Fresh) {
        // The live modes map from nothing: the folder passed its check, but nothing of it is
        // loaded, and tracking starts at the start pose (the identity without one).
        BV_LOG_WARNING("Pontra Engine mode %d maps from nothing and ignores the scene folder %s: it loads "
                       "no scene and starts at the start pose; to start from the folder, initialise in mode "
                       "0, 2, 3 or 7.",
                       int(mode), t.options.sceneFolderPath);
    }
    if (row.sceneRequired && !scene) {
        BV_LOG_ERROR("Pontra Engine mode %d needs a scene: none was given and none could be loaded.", int(mode));
        return;
    }
    t.effectiveMode = mode;

    t.glContext = glContext;
    // An earlier core can only be one whose set-up did not complete. It is destroyed here, before
    // the mesh and renderer it may still point at are replaced below.
    std::unique_ptr<PE::PontraEngineCore> previous = std::move(t.core);
    t.core = std::make_unique<PE::PontraEngineCore>();
    previous.reset();
    bv::OpenGLContextWrapper* const context = bv::wrapperOf(glContext);
    t.core->setGLContext(context);
    if (givenPrivate) {
        t.core->setPoseComparisonDelay(givenPrivate->trackedFrameValue);
        t.core->setImuTimeOffsets(t.privateOptions.gyroTimeOffset, t.privateOptions.accelTimeOffset);
    }

    switch (row.sceneMesh) {
    case PE::EngineSceneMesh::FromScene:
        if (scene)
            t.sceneMesh = bv::sceneMeshOf(*scene);
        break;
    case PE::EngineSceneMesh::Fresh:
        t.sceneMesh = std::make_shared<SharedMapMesh>();
        t.meshRenderer = std::make_unique<bv::MeshRendererVboGLES2>();
        if (t.meshRenderer->initialize(context))
            t.meshRenderer->renderTarget().create(kMeshRendererWidth, kMeshRendererHeight);
        break;
    case PE::EngineSceneMesh::Unchanged:
        break;
    }
    if (row.coreCall == PE::EngineCoreCall::None) {
        // Mode 6 and the modes above 10 build no tracker: say so, or the caller sees only that
        // isInitialized stays false.
        BV_LOG_WARNING("Pontra Engine mode %d takes no frames: it builds no tracker and stays uninitialised.",
                       int(mode));
        return;
    }
    // Stored before the set-up calls, so it is kept even when one of them throws.
    t.lastSetup = setup;
    try {
        if (row.coreCall == PE::EngineCoreCall::RendererVariant)
            t.core->initializeLive(setup, context, t.sceneMesh.get(), t.meshRenderer.get(), nullptr);
        else
            t.core->initializeTracking(setup, context, t.sceneMesh.get(), nullptr, false);
    } catch (const std::exception& e) {
        // Option errors of the back end's set-up: the engine stays uninitialised; a later
        // initialize tries again with the stored options.
        BV_LOG_ERROR("Pontra Engine could not be set up: %s", e.what());
    }
}

bool PontraEngine::isInitialized() const { return m_that && m_that->coreInitialized(); }

double PontraEngine::getTimestampNow() { return KV::getTimestampNow(); }

// Copies under the lock and returns by value, so the caller can read the result while frames go on
// replacing the snapshot.
PontraEngineInternalState PontraEngine::pontraEngineInternalState()
{
    PontraEngineInternalState copy;
    std::lock_guard<std::mutex> lock(m_that->stateMutex);
    copy = m_that->internalState;
    return copy;
}

// Both arguments are ignored; the snapshot is rebuilt from the current state.
void PontraEngine::updatePontraEngineInternalState(double, double) { m_that->refreshSnapshot(); }

} // namespace KV
