/*
 * Wires the trackers, loop closer, keyframe pools and learned-depth source into one live back end
 * and answers the loop closer's requests for them. createFromOptions checks the options, wraps
 * them in two factories and calls setUp, which builds the loop closer's scene first because its
 * map mesh is handed to the trackers. Afterwards sensor events pass through the handlers to the
 * tracker set, while the loop closer calls LiveBackendState, which gives loops to the trackers and
 * forwards records, status and pose graphs to the owner's callbacks. Without a tracker set, the
 * tracker queries return null, zero or an empty list.
 */
#include "engine/live/LiveEngineBackend.h"

#include "engine/options/EngineOptionsParser.h"
#include "engine/trackers/TrackerFactory.h"

#include "base/Log.h"
#include "calibration/preprocess/FramePreprocessor.h"
#include "inference/depth/FileDepthSource.h"
#include "inference/depth/MultiViewDepthSource.h"
#include "frames/session/CaptureSessionSample.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/tracker/SparseTracker.h"
#include "tracking/history/PoseHistory.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace bv {

namespace {

constexpr const char* kRemoteScheme = "tcp://";
// Samples of one inertial sensor without any of the other after which a tracker still waiting
// for inertial input is reported as waiting for the other (about half a second of a 400 Hz IMU).
constexpr int64_t kOneSensorReadings = 200;
// Frame sets refused without any inertial sample after which the wait is reported (about a
// second of a 30 Hz camera).
constexpr int64_t kSetsWithoutInertialInput = 30;
// Width the capture session scales wide colour images down to for the trackers.
constexpr int32_t kPreprocessedImageWidth = 640;

// Null settings leave the new pool at its own defaults; setUp uses that for the forced pool.
std::unique_ptr<LiveKeyframePool> makePool(const PoolSettings* settings)
{
    auto pool = std::make_unique<LiveKeyframePool>();
    if (settings) {
        pool->setCellSizes(settings->translationCell, settings->rotationCellDegrees);
        pool->setLimits(settings->capacity);
    }
    return pool;
}

LoopCloserPoolSettings loopCloserSettings(const PoolSettings& settings)
{
    LoopCloserPoolSettings s;
    s.translationCell = settings.translationCell;
    s.rotationCellDegrees = settings.rotationCellDegrees;
    s.capacity = settings.capacity;
    return s;
}

} // namespace

// ---- keyframe pools ------------------------------------------------------------------------

void LiveKeyframePool::setCellSizes(float translationCell, float rotationCellDegrees)
{
    // The sizes go to the pool and into settings, and setLimits does the same with the capacity.
    // The two copies must change together, or the loop closer would read back values the pool does
    // not use.
    pool.setCellSizes(translationCell, rotationCellDegrees);
    settings.translationCell = translationCell;
    settings.rotationCellDegrees = rotationCellDegrees;
}

void LiveKeyframePool::setLimits(int32_t count)
{
    pool.setLimits(count);
    settings.capacity = count;
}

bool LiveKeyframePool::holdsRecordAt(int64_t milliseconds) const
{
    // Searches a snapshot, so the cost grows with the number of records held. Times are cut, not
    // rounded, to whole milliseconds: a record at 12.3459 s matches 12345 and not 12346, so the
    // caller has to derive its value the same way.
    std::vector<RecordedKeyframe> records;
    pool.snapshot(records);
    for (const RecordedKeyframe& record : records)
        if (int64_t(record.timestamp * 1000.0) == milliseconds)
            return true;
    return false;
}

void LiveKeyframePool::add(const RecordedKeyframe& record) { pool.add(record); }

// ---- state ---------------------------------------------------------------------------------

LiveBackendState::LiveBackendState(LiveEngineBackend& backEnd) : owner(backEnd)
{
    // Created in the body, not the initialiser list, so that every member the loop closer can
    // reach through the host interface already exists.
    loopCloser = std::make_unique<LoopCloser>(*this);
}

// Members go in reverse order of declaration, the loop closer (whose queues reach back into the
// state) before anything it reads.
LiveBackendState::~LiveBackendState()
{
    loopCloser.reset();
    forcedPool.reset();
    colorPool.reset();
    extraPool.reset();
    mainKeyframePool.reset();
    reprocessingPool.reset();
    // setUp may have given this source a pointer to the active sparse tracker, so it has to go
    // before the tracker set that owns the tracker.
    learnedDepthSource.reset();
    trackers.reset();
}

void LiveBackendState::setFirstKeyframePose(const Pose3f& pose) { firstKeyframePose = pose; }

std::vector<LoopCloserTrackerEntry> LiveBackendState::trackerEntries()
{
    // The tracker pointers are borrowed from the set and must not be kept beyond its life.
    std::vector<LoopCloserTrackerEntry> entries;
    if (trackers && trackers->set)
        for (const auto& entry : trackers->set->entries())
            entries.push_back({entry->tracker.get(), entry->priority});
    return entries;
}

int32_t LiveBackendState::trackerPoseFrameKind() const
{
    if (!trackers || !trackers->set)
        return 0;
    const auto primary = trackers->set->primary();
    return primary && primary->tracker ? primary->tracker->poseFrameId() : 0;
}

void LiveBackendState::addLoopConstraint(double firstTime, double secondTime, const TrackedPose& relativePose)
{
    // Loops that arrive while there is no tracker set are dropped, not stored for later.
    if (!trackers || !trackers->set)
        return;
    for (const auto& entry : trackers->set->entries())
        if (entry->tracker)
            entry->tracker->applyLoopClosure(firstTime, secondTime, relativePose);
}

// The pointer is borrowed: the set keeps ownership. Null means that there is no set, or that the
// set has no primary entry.
Tracker* LiveBackendState::activeTracker()
{
    if (!trackers || !trackers->set)
        return nullptr;
    const auto primary = trackers->set->primary();
    return primary ? primary->tracker.get() : nullptr;
}

LoopCloserKeyframePool* LiveBackendState::keyframePool(KeyframePoolSlot slot)
{
    // Each slot other than Keyframes means the reprocessing pool here, as it does in the settings
    // and replacement methods. The result is null until setUp has made the pools.
    return slot == KeyframePoolSlot::Keyframes ? mainKeyframePool.get() : reprocessingPool.get();
}

LoopCloserPoolSettings LiveBackendState::keyframePoolSettings(KeyframePoolSlot slot) const
{
    // Read from the options given to setUp, not from the pool's own record, so later cell-size or
    // limit changes on a pool do not show here.
    return loopCloserSettings(slot == KeyframePoolSlot::Keyframes ? options.keyframePoolSettings
                                                                   : options.reprocessingPoolSettings);
}

std::unique_ptr<LoopCloserKeyframePool> LiveBackendState::createKeyframePool()
{
    // Must be a LiveKeyframePool, since replaceKeyframePool accepts no other type. It starts with
    // default settings, and the caller sets the cell sizes and limits.
    return std::make_unique<LiveKeyframePool>();
}

void LiveBackendState::replaceKeyframePool(KeyframePoolSlot slot, std::unique_ptr<LoopCloserKeyframePool> pool)
{
    // Ownership moves in two steps because the slot stores the derived type. When the cast
    // succeeds, pool gives up the object and live alone owns it; when it fails, pool still owns
    // the object and frees it on return, and the slot becomes empty. The slot's previous pool is
    // destroyed by the assignment, so pointers obtained from keyframePool for that slot end here.
    std::unique_ptr<LiveKeyframePool> live(dynamic_cast<LiveKeyframePool*>(pool.get()));
    if (live)
        pool.release();
    (slot == KeyframePoolSlot::Keyframes ? mainKeyframePool : reprocessingPool) = std::move(live);
}

void LiveBackendState::onLoopCloserRecord(LoopClosureKeyframe& keyframe)
{
    // The loops the loop closer closes name its keyframes' times: a sparse tracker of the set
    // keeps the anchors of those frames, and of the frames before them no other.
    if (trackers && trackers->set)
        for (const auto& entry : trackers->set->entries())
            if (SparseTracker* sparse = EngineBackend::sparseTrackerOrMemberOf(entry->tracker.get()))
                sparse->nameLoopFrame(keyframe.timestamp);
    // Called after the trackers have been told the frame's time. The keyframe is passed by mutable
    // reference, so the callback can alter it.
    if (owner.onLoopCloserRecord)
        owner.onLoopCloserRecord(keyframe);
}

void LiveBackendState::onLoopCloserStatus(int32_t status)
{
    if (owner.onLoopCloserStatus)
        owner.onLoopCloserStatus(status);
}

void LiveBackendState::onPoseGraphUpdated(const PoseGraph& graph)
{
    if (owner.onPoseGraphUpdated)
        owner.onPoseGraphUpdated(graph);
}

// ---- back end ------------------------------------------------------------------------------

LiveEngineBackend::LiveEngineBackend() : state(std::make_unique<LiveBackendState>(*this)) {}

LiveEngineBackend::~LiveEngineBackend()
{
    // Queued tasks reach the state through the host interface, so they have to finish before
    // anything below is freed.
    if (state && state->loopCloser)
        state->loopCloser->waitForTasks(2);
    colorPoseTrack.clear();
    forcedKeyframeTimes.clear();
    state.reset();
    // The callbacks are cleared only after the state is gone, because the loop closer inside it
    // calls them through the owner.
    onPoseGraphUpdated = nullptr;
    onLoopCloserStatus = nullptr;
    onLoopCloserRecord = nullptr;
}

// Null goes back to the state's own mesh, so meshStatus() has a mesh to return either way.
void LiveEngineBackend::setPublishedMesh(SharedMapMesh* mesh) { state->publishedMesh = mesh ? mesh : &state->ownMesh; }

void LiveEngineBackend::setUp(const LiveBackendOptions& options, uint64_t engineValue, MeshRendererVboGLES2* renderer,
                              SceneMeshRenderer* trackerContext, TrackerSetFactory trackerSetFactory,
                              MapperFactory mapperFactory)
{
    LiveBackendState& s = *state;
    // Options and renderer are stored before the loop closer's setUp, which can already read them
    // through loopCloserOptions() and engineContext().
    s.options = options;
    s.engineValue = engineValue;
    s.context.renderer = renderer;

    // The loop closer's global volume comes from the mapper factory; the trackers then share
    // its map mesh.
    m_sceneReady = s.loopCloser->setUp(std::move(mapperFactory), renderer);
    // Stays null when the loop closer has no global model; the tracker factory is then called with
    // a null mesh.
    SharedMapMesh* mapMesh = nullptr;
    if (LoopCloser::GlobalModel* model = s.loopCloser->globalModel())
        mapMesh = model->mesh.get();
    if (trackerSetFactory)
        s.trackers = std::make_unique<BackendTrackerSet>(trackerSetFactory(mapMesh, renderer, trackerContext));
    if (s.trackers && s.trackers->set) {
        for (const auto& entry : s.trackers->set->entries()) {
            entry->tracker->requestReset();
            // The trackers' own map fusion stays off: the loop closer maps.
            entry->tracker->setOptionFlagD(false);
            // The loop closer names the frames its loops may reach (onLoopCloserRecord).
            if (SparseTracker* sparse = sparseTrackerOrMemberOf(entry->tracker.get()))
                sparse->expectNamedLoopFrames();
        }
    }

    s.mainKeyframePool = makePool(&s.options.keyframePoolSettings);
    // Any one of the three options creates all three pools. The colour pool shares the keyframe
    // pool's settings, while the extra pool has its own: by default 10 degrees and 500 records
    // against 15 degrees and 300.
    if (s.options.extraPoolEnabled || s.options.exportMode || s.options.poolOnlyMode) {
        s.extraPool = makePool(&s.options.extraPoolSettings);
        s.colorPool = makePool(&s.options.keyframePoolSettings);
        s.forcedPool = makePool(nullptr);
    }

    if (s.options.learnedDepthEnabled && !s.learnedDepthSource) {
        const std::string& source = s.options.learnedDepthSource;
        // A prefix test on the first six characters. A shorter text such as "tcp" does not match
        // and is taken as a folder; an empty one creates no source.
        if (source.compare(0, std::strlen(kRemoteScheme), kRemoteScheme) == 0) {
            inference::MultiViewDepthSettings settings =
                inference::MultiViewDepthSettings::fromJson(s.options.learnedDepthSettings);
            // Set after fromJson so that the endpoint, model id and tracker from here replace
            // whatever the JSON settings gave. The active tracker exists only once the tracker set
            // above has been built.
            settings.endpoint = source;
            settings.name = s.options.learnedDepthModelId;
            settings.tracker = sparseTrackerOf(activeTracker());
            s.learnedDepthSource = std::make_unique<inference::MultiViewDepthSource>(settings);
        } else if (!source.empty()) {
            s.learnedDepthSource = std::make_unique<inference::FileDepthSource>(source, false);
        }
    }

    s.reprocessingPool = makePool(&s.options.reprocessingPoolSettings);
    // The factories and what they captured go now.
    trackerSetFactory = nullptr;
}

void LiveEngineBackend::handleGyroscopeEvent(const KV::GyroscopeEvent& event)
{
    // Counted even without trackers. The counter is atomic, and reportInertialWait reads it to
    // tell which sensor is silent.
    ++state->gyroscopeEvents;
    if (state->trackers && state->trackers->set)
        state->trackers->set->handleGyroscopeEvent(event);
}

void LiveEngineBackend::handleAccelerometerEvent(const KV::AccelerometerEvent& event)
{
    // An event without a record adds no gravity reading but still goes to the trackers.
    if (const KV::ImuEventRecord* record = event.that()) {
        const ImuEventValues& v = record->values;
        state->accelerometerGravity.add(v.correctedTimestamp, v.x, v.y, v.z);
    }
    if (state->trackers && state->trackers->set)
        state->trackers->set->handleAccelerometerEvent(event);
}

void LiveEngineBackend::handleDeviceMotionEvent(const DeviceMotionEvent& event)
{
    if (state->trackers && state->trackers->set)
        state->trackers->set->handleDeviceMotionEvent(event);
}

Tracker* LiveEngineBackend::activeTracker() const { return state->activeTracker(); }

void LiveEngineBackend::configurePreprocessorPipeline(PreprocessorConfig& config)
{
    config.downscaleWideImages = true;
    config.maxImageWidth = kPreprocessedImageWidth;
    // The trackers come after the two values above, so they can change them; where two trackers
    // set the same field, the later one in set order wins.
    if (state->trackers && state->trackers->set)
        for (const auto& entry : state->trackers->set->entries())
            entry->tracker->describeCapabilities(config);
}

bool LiveEngineBackend::gravityAtTime(Tracker* tracker, double time, float gravity[3]) const
{
    if (!std::isnan(time)) {
        // A tracker can report success and still give a non-finite component; such a vector is
        // ignored and the accelerometer readings are tried. A NaN time skips both sources. On
        // failure the output is overwritten with NaN, so no partial result is left in it.
        if (tracker && tracker->gravityAt(gravity, time) && std::isfinite(gravity[0]) && std::isfinite(gravity[1]) &&
            std::isfinite(gravity[2]))
            return true;
        if (state->accelerometerGravity.gravityAt(time, gravity))
            return true;
    }
    gravity[0] = gravity[1] = gravity[2] = NAN;
    return false;
}

bool LiveEngineBackend::isReadyToTrack() const
{
    Tracker* tracker = activeTracker();
    const bool ready = tracker && tracker->isReadyToTrack();
    if (!ready && tracker)
        reportInertialWait(*tracker);
    return ready;
}

void LiveEngineBackend::reportInertialWait(Tracker& tracker) const
{
    // A tracker with inertial input waits for gyroscope and accelerometer samples alike (more
    // than five of each): with one sensor alone, or none, it never becomes ready and every frame
    // set is refused. The caller is told once what is missing, as soon as it is plain.
    LiveBackendState& s = *state;
    // Counted before the early return, so sets go on being counted after the report and for
    // trackers without inertial statistics. Only the return value of imuStatistics matters here;
    // the statistics themselves are not used.
    ++s.setsRefusedNotReady;
    PoseHistoryStatistics statistics;
    if (s.inertialWaitReported || !tracker.imuStatistics(statistics))
        return;
    const int64_t gyroscope = s.gyroscopeEvents.load();
    const int64_t accelerometer = s.accelerometerGravity.readingCount();
    const char* missing = nullptr;
    // With no gyroscope samples, the 201st accelerometer sample names the gyroscope; 150 samples
    // name nothing, even after 40 refused sets, because the last case needs both counts at zero.
    // With both at zero, the 30th refused set is enough. One sample from each sensor rules out all
    // three cases.
    if (gyroscope == 0 && accelerometer > kOneSensorReadings)
        missing = "gyroscope";
    else if (accelerometer == 0 && gyroscope > kOneSensorReadings)
        missing = "accelerometer";
    else if (gyroscope == 0 && accelerometer == 0 && s.setsRefusedNotReady >= kSetsWithoutInertialInput)
        missing = "gyroscope and accelerometer";
    if (!missing)
        return;
    s.inertialWaitReported = true;
    BV_LOG_ERROR("The live tracker waits for %s samples and tracks no frame set until they come: with inertial "
                 "input on it needs more than five gyroscope and five accelerometer samples, and %lld frame sets "
                 "came with %lld gyroscope and %lld accelerometer samples. Give both (provideGyroData, "
                 "provideAccelData), or run visual-only (setupFlag1), where the accelerometer alone gives keyframes "
                 "their gravity.",
                 missing, static_cast<long long>(s.setsRefusedNotReady), static_cast<long long>(gyroscope),
                 static_cast<long long>(accelerometer));
}

SharedMapMesh* LiveEngineBackend::globalMesh() const
{
    // Borrowed from the global model, so the pointer is valid only as long as that model keeps its
    // mesh.
    LoopCloser::GlobalModel* model = state->loopCloser->globalModel();
    return model ? model->mesh.get() : nullptr;
}

// ---- factory -------------------------------------------------------------------------------

std::unique_ptr<LiveEngineBackend> LiveBackendFactory::createFromOptions(const kvjson::Json& engineSettings,
                                                                         const kvjson::Json& backEndOptions,
                                                                         uint64_t engineValue,
                                                                         MeshRendererVboGLES2* renderer,
                                                                         SceneMeshRenderer* trackerContext)
{
    // Runs first because it throws on bad options, before any back end exists.
    Prepared prepared = prepare(engineSettings, backEndOptions);
    auto backEnd = std::make_unique<LiveEngineBackend>();
    // Both functions own shared copies of what they read.
    auto engine = std::make_shared<const kvjson::Json>(engineSettings);
    // Taken from the prepared result, not from the caller's options, so the trackers get the
    // section after a single booster tracker has been turned into its prepared form.
    auto section = std::make_shared<const kvjson::Json>(prepared.trackerSection);
    auto completed = std::make_shared<const kvjson::Json>(prepared.completedOptions);
    LiveEngineBackend::TrackerSetFactory trackerSetFactory =
        [engine, section](SharedMapMesh* mesh, MeshRendererVboGLES2* r, SceneMeshRenderer* context) {
            return TrackerFactory::createTrackerSet(*engine, *section, mesh, r, context);
        };
    LiveEngineBackend::MapperFactory mapperFactory = [engine, completed](SharedMapMesh* mesh,
                                                                          MeshRendererVboGLES2* r) {
        return volumetricMapperFactory(*engine, *completed, mesh, r);
    };
    // Both factories are used up inside this call. If it throws, the unique_ptr destroys the
    // partly built back end, whose destructor first waits for the loop closer's tasks.
    backEnd->setUp(prepared.options, engineValue, renderer, trackerContext, std::move(trackerSetFactory),
                   std::move(mapperFactory));
    return backEnd;
}

} // namespace bv
