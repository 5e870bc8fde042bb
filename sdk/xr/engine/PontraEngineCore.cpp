/*
 * Creates and destroys the core's shared state, picks the active back end and routes options and
 * tracker status between them. Calls that need a tracker go through the atomic back-end kind,
 * which selects one of two owned pointers; a null result makes them return false or do nothing.
 * Option values enter through the dynamic options object, which calls back into the core either to
 * hand one value to the tracker or to rebuild under all five locks. The status record stands apart
 * from those locks behind its own spin flag, so it can be read or written while they are held.
 */
#include "xr/engine/PontraEngineCore.h"

#include "slam/tracker/SparseTracker.h"

#include "xr/engine/MapChunkList.h"
#include "xr/engine/PreprocessingHooks.h"
#include "xr/engine/RoomLayoutRecorder.h"
#include "xr/engine/SharedContextDrawer.h"
#include "xr/engine/TrajectoryRecorder.h"

#include "base/dispatch/DispatchQueue.h"
#include "base/options/TextTable.h"
#include "calibration/preprocess/FramePreprocessor.h"
#include "engine/backend/EngineBackend.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveEngineBackend.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/dense/accumulation/DenseKeyframeModel.h"
#include "tracking/tracker/Tracker.h"

#include <thread>

namespace PE {

namespace {

// Label of the core queue (a text-table entry).
constexpr int kCoreQueueLabel = 1296;

} // namespace

bool TrackerStatusSnapshot::operator==(const TrackerStatusSnapshot& o) const
{
    // NaN never equals itself, so without the second test two reset snapshots, whose scale
    // accuracy is NaN, would compare as different.
    const bool sameScale = scaleAccuracy == o.scaleAccuracy || (std::isnan(scaleAccuracy) && std::isnan(o.scaleAccuracy));
    return motionInitialised == o.motionInitialised && sameScale && statusBlock == o.statusBlock &&
           trackerAccuracy == o.trackerAccuracy && trackerStatus == o.trackerStatus;
}

bool trackingGood(const TrackerStatusSnapshot& s)
{
    const bv::TrackerStatusDetails& b = s.statusBlock;
    // A snapshot that read no code is judged by its flags alone; its INT32_MIN marker would
    // otherwise fail the range test. Codes 3 and 4 pass, code 2 does not.
    const bool statusGood =
        s.trackerStatus == TrackerStatusSnapshot::kStatusNotRead || s.trackerStatus >= kMinGoodTrackerStatus;
    return s.motionInitialised != 0 && !b.flag0 && !b.flag1 && b.flag6 && b.flag4 && statusGood;
}


// Public modes 1, 2, 4 and 6 all give core mode 6 and differ only in set-up and flags, so the core
// mode alone does not tell which back end to build.
CoreModeChoice coreModeForPublicMode(int32_t publicMode)
{
    switch (publicMode) {
    case 0:
        return {7, CoreSetUp::Tracking, true, false};
    case 1:
        return {6, CoreSetUp::Live, false, true};
    case 2:
        return {6, CoreSetUp::Tracking, true, false};
    case 3:
        return {12, CoreSetUp::Tracking, true, false};
    case 4:
        return {6, CoreSetUp::Live, false, false};
    case 5:
        return {9, CoreSetUp::Tracking, true, false};
    case 6:
        return {6, CoreSetUp::None, false, false};
    case 7:
        return {4, CoreSetUp::Tracking, true, false};
    case 8:
        return {10, CoreSetUp::Tracking, true, false};
    case 9:
        return {13, CoreSetUp::Tracking, true, false};
    case 10:
        return {14, CoreSetUp::Tracking, true, false};
    default:
        return {-1, CoreSetUp::None, false, false};
    }
}

// State.

PontraEngineCoreState::AllLocks::AllLocks(PontraEngineCoreState& state) : m_state(state)
{
    // If a lock throws, std::lock releases those it had taken, and the destructor does not run for
    // the unfinished object, so nothing is unlocked twice.
    std::lock(state.imuLock, state.frameLock, state.stateLock, state.allLocksOnly, state.predictionLock);
}

PontraEngineCoreState::AllLocks::~AllLocks()
{
    m_state.predictionLock.unlock();
    m_state.allLocksOnly.unlock();
    m_state.stateLock.unlock();
    m_state.frameLock.unlock();
    m_state.imuLock.unlock();
}

// The callbacks capture the owner, whose m_state is still null while this constructor runs, so
// they may be invoked only after construction.
PontraEngineCoreState::PontraEngineCoreState(PontraEngineCore* owner)
    : owner(owner),
      coreQueue(cxx_dispatch_queue_create(bv::textTableEntry(kCoreQueueLabel), {}, nullptr)),
      dynamicOptions(DynamicOptions::Callbacks{
          [owner](const kvjson::Json& value, bool lockCore) {
              // Here the caller already holds the frame lock, and std::mutex is not recursive, so
              // it must not be taken again.
              if (!lockCore)
                  return owner->applyTrackerOption(value);
              std::lock_guard<std::mutex> frame(owner->state().frameLock);
              return owner->applyTrackerOption(value);
          },
          [owner] { owner->runPendingRebuildNow(); }})
{
    for (size_t i = 0; i < kCoreRenderTargets; ++i)
        renderTargets.add(std::make_unique<bv::RenderTarget>());
}

// Defaulted here rather than in the header because the unique_ptr members need the complete types
// that this file includes.
PontraEngineCoreState::~PontraEngineCoreState() = default;

std::unique_ptr<PontraEngineCoreState::AllLocks> PontraEngineCoreState::lockAll()
{
    return std::make_unique<AllLocks>(*this);
}

TrackerStatusSnapshot PontraEngineCoreState::status() const
{
    // fetch_or returns the previous value: 0 means this thread now owns the record, 1 means
    // another does. Acquire pairs with the release store below, so the copy is never half written.
    while (m_statusSpin.fetch_or(1u, std::memory_order_acquire) & 1u)
        std::this_thread::yield();
    const TrackerStatusSnapshot copy = m_status;
    m_statusSpin.store(0u, std::memory_order_release);
    return copy;
}

void PontraEngineCoreState::setStatus(const TrackerStatusSnapshot& status)
{
    // The flag is not recursive, so status() must not be called between here and the store.
    while (m_statusSpin.fetch_or(1u, std::memory_order_acquire) & 1u)
        std::this_thread::yield();
    m_status = status;
    m_statusSpin.store(0u, std::memory_order_release);
}

// The pointer is borrowed. Set-ups, resets and rebuilds replace back ends under all five locks, so
// holding any one of them keeps it valid.
bv::EngineBackend* PontraEngineCoreState::activeBackend() const
{
    switch (backendKind.load()) {
    case 1:
        return trackingBackend.get();
    case 2:
        return liveBackend.get();
    default:
        return nullptr;
    }
}

// Core.

PontraEngineCore::PontraEngineCore() : m_state(std::make_unique<PontraEngineCoreState>(this)) {}

PontraEngineCore::~PontraEngineCore()
{
    // Runs first because the teardown still needs m_state and the GL contexts.
    shutDownBackend();
    // The drawer's program lives on the engine context: it goes first.
    m_state->drawer.reset();
    if (m_state->engineContext)
        bv::destroyGLContext(m_state->engineContext);
    if (m_state->renderTargetContext)
        bv::destroyGLContext(m_state->renderTargetContext);
    m_state.reset();
}

bool PontraEngineCore::setImuTimeOffsets(double gyroscopeOffset, double accelerometerOffset)
{
    m_state->gyroscopeTimeOffset = gyroscopeOffset;
    m_state->accelerometerTimeOffset = accelerometerOffset;
    return true;
}

void PontraEngineCore::setPoseComparisonDelay(double delay) { m_state->predictionGap = delay; }

void PontraEngineCore::configurePreprocessing(PreprocessorConfig& config)
{
    bv::EngineBackend* backend = m_state->activeBackend();
    if (!backend)
        return;
    applySetupFocalScale(config, setup.float9);
    backend->configurePreprocessorPipeline(config);
}

bool PontraEngineCore::setVisualInertialFilterDisabledForTesting(bool disabled)
{
    std::lock_guard<std::mutex> frame(m_state->frameLock);
    // The cast of a null tracker is null too, so a missing tracker and one of another class both
    // give false.
    auto* wrapper = dynamic_cast<bv::TrackerWrapper*>(activeTracker());
    if (!wrapper)
        return false;
    wrapper->setFilterTemporarilyDisabled(disabled);
    return true;
}

void PontraEngineCore::setUsageHint(int32_t hint)
{
    // Tested before locking, so a refused hint does not wait for a frame in progress.
    if (hint < -1 || hint > 1)
        return;
    std::lock_guard<std::mutex> frame(m_state->frameLock);
    bv::EngineBackend* backend = m_state->activeBackend();
    if (bv::SparseTracker* sparse = backend ? backend->sparseTracker() : nullptr)
        sparse->setUsageFlag(hint != 1);
}

bool PontraEngineCore::isInitialized() const { return activeTracker() != nullptr; }

bv::Tracker* PontraEngineCore::activeTracker() const
{
    bv::EngineBackend* backend = m_state->activeBackend();
    return backend ? backend->activeTracker() : nullptr;
}

namespace {

// Changes only flag0 of its copy, which is enough for trackingGood to answer false.
TrackerStatusSnapshot lostStatus(TrackerStatusSnapshot status)
{
    status.statusBlock.flag0 = true;
    return status;
}

} // namespace

void PontraEngineCore::enterLostState()
{
    // The engine answers lost from now on, until a frame is tracked again; either back end takes
    // no pose from its trackers before its relocaliser has placed them again.
    m_state->lastFrameFailed = true;
    // At most one branch runs. A back end of another class comes back null and falls through to
    // its tracker's markLost.
    if (auto* live = m_state->backendKind.load() == 2 ? liveBackEnd() : nullptr)
        live->enterLostState();
    else if (auto* backend = trackingBackEnd())
        backend->enterLostState();
    else if (bv::Tracker* tracker = activeTracker())
        tracker->markLost();
    m_state->setStatus(lostStatus(m_state->status()));
}

// Takes no lock itself; the callback in the state's constructor takes the frame lock when asked
// to.
bool PontraEngineCore::applyTrackerOption(const kvjson::Json& value)
{
    bv::Tracker* tracker = activeTracker();
    if (!tracker)
        return false;
    // Comes before the bookkeeping, so an option that throws is not counted.
    tracker->applyDynamicOptions(value);
    m_state->trackerOptionsChanged = true;
    ++m_state->appliedTrackerOptions;
    return true;
}

// A thread holding a core lock must pass false: true takes the frame lock for a tracker value and
// all five for a rebuild.
bool PontraEngineCore::applyDynamicOptions(const kvjson::Json& options, bool lockCore)
{
    return m_state->dynamicOptions.apply(options, lockCore);
}

bool PontraEngineCore::runPendingRebuild() { return m_state->dynamicOptions.runPendingRebuild(); }

void PontraEngineCore::runPendingRebuildNow()
{
    auto locks = m_state->lockAll();
    // A refused rebuild leaves the set-up as the back end in use was built with.
    const bool variantFlag = setup.flag12;
    m_state->dynamicOptions.applyTo(setup);
    try {
        // Calling an empty std::function would throw, so an unset hook is skipped.
        if (rebuildTrackingBackEnd)
            rebuildTrackingBackEnd();
    } catch (...) {
        setup.flag12 = variantFlag;
        // Leaves before resetStatus, so the previous status survives a refused rebuild; unwinding
        // frees the five locks.
        throw;
    }
    m_state->resetStatus();
}

} // namespace PE
