// The engine's private API and the public operations that share its machinery: tracking reset
// and the lost state, dumps and metrics, HUD messages, dynamic options, the lighthouse delta
// pose, the testing switches, the capture session's preprocessing, IMU extrinsics and the
// persistent IMU settings. Each operation that needs the engine core logs an error ending
// "Pontra Engine hasn't been initialized." without one and returns its neutral value.

#include <KV/PontraEngine.h>

#include "xr/engine/EngineHud.h"
#include "xr/engine/ImuExtrinsics.h"
#include "xr/engine/MetricsComputation.h"
#include "xr/engine/PontraEngineThat.h"
#include "xr/engine/PreprocessingHooks.h"
#include "xr/engine/PrivateOptions.h"

#include "base/Log.h"
#include "capture/CaptureSessionThat.h"
#include "engine/backend/EngineBackend.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include <KV/CaptureSession.h>

namespace KV {

namespace {

// The engine's core, or null after logging "Cannot <action>: Pontra Engine hasn't been
// initialized.".
PE::PontraEngineCore* coreFor(const PontraEngine::That* that, const char* action)
{
    // Only the core's existence is tested here, not whether it reports itself initialised;
    // resetTracking and enterLostState ask the stricter coreInitialized() instead. A null private
    // part counts as a missing core, so callers can pass the result of thatOf unchecked.
    if (that && that->core)
        return that->core.get();
    BV_LOG_ERROR("Cannot %s: Pontra Engine hasn't been initialized.", action);
    return nullptr;
}

// A null engine becomes a null private part, which leaves callers one pointer to test.
PontraEngine::That* thatOf(const PontraEngine* engine) { return engine ? engine->that() : nullptr; }

// Building a std::string from a null pointer is undefined, so a null serial is turned into the
// empty string before it reaches the core.
std::string serialText(const char* serial) { return serial ? serial : ""; }

// Completes a preprocessing request with the core's active back end, under the state lock.
PE::CompletePreprocessingRequest completionBy(PE::PontraEngineCore& core)
{
    // The returned function holds the core by reference, so whatever keeps it must not call it
    // once the core is destroyed. The back-end pointer is ignored: withActiveBackEnd is used for
    // the lock it holds around configurePreprocessing.
    return [&core](PreprocessorConfig& request) {
        core.withActiveBackEnd([&](bv::EngineBackend*) { core.configurePreprocessing(request); });
    };
}

} // namespace

// Private options.

bool PontraEngine::PrivateOptions::loadOptionsFromJson()
{
    // The loader receives bare addresses without names, so the order of this list is what ties
    // each option to its field. Of the set-up flags here, only entries 0 and 6 and setupFlag12 are
    // handed over.
    return PE::loadPrivateOptionsFromJson(
        {&privateFlag1, &privateFlag2, &setupFlags[0], &setupFlags[6], &privateFlag3, &setupFlag12});
}

// Engine.

void PontraEngine::resetTracking()
{
    // Both paths keep the scene. Without a stored private API a temporary one around this engine
    // does the same work, since resetTracking needs nothing but the engine pointer.
    if (m_privateApi) {
        m_privateApi->resetTracking(true);
        return;
    }
    PontraEnginePrivateAPI(this).resetTracking(true);
}

bool PontraEngine::configureCaptureSession(const CaptureSession& session)
{
    That& t = *m_that;
    // The mode is tested before the core, so a mode without capture preprocessing succeeds with
    // nothing done and no error logged, even before there is a core.
    if (!PE::modeUsesCapturePreprocessing(t.options.mode))
        return true;
    PE::PontraEngineCore* core = coreFor(&t, "configure capture session");
    if (!core)
        return false;
    // The session is a handle: its hooks live behind it, so a const handle can take them.
    return PE::configureCaptureSession(t.options.mode, const_cast<CaptureSession&>(session), completionBy(*core));
}

void PontraEngine::persistSettings(const char* serial)
{
    if (PE::PontraEngineCore* core = coreFor(m_that, "persist settings"))
        core->persistSettings(serialText(serial));
}

bool PontraEngine::tryReloadSettings(const char* serial)
{
    PE::PontraEngineCore* core = coreFor(m_that, "reload settings");
    // False covers both a missing core and a reload that failed; only the missing core is logged
    // here.
    return core && core->tryReloadSettings(serialText(serial));
}

void PontraEngine::clearSavedSettings(const char* serial)
{
    if (PE::PontraEngineCore* core = coreFor(m_that, "clear saved settings"))
        core->clearSavedSettings(serialText(serial));
}

// Private API.

void PontraEnginePrivateAPI::resetTracking(bool keepScene)
{
    PontraEngine::That* that = thatOf(m_engine);
    // The delta pose is cleared before the core is checked, so it goes back to the default even
    // when the reset itself is then refused. The block ends the lock early: stateMutex guards the
    // pose, and the core's reset must not run under it.
    if (that) {
        std::lock_guard<std::mutex> lock(that->stateMutex);
        that->lighthouseDeltaPose = Pose3d();
    }
    if (!that || !that->coreInitialized()) {
        BV_LOG_ERROR("Cannot reset tracking: Pontra Engine hasn't been initialized.");
        return;
    }
    // A rebuild that fails (its options refused) leaves the core without a back end; the error
    // stays inside the engine.
    try {
        // Modes 1 and 4 take the live reset and ignore keepScene. For example, the public
        // resetTracking passes true: with effective mode 1 that becomes resetLive(false), with
        // mode 0 it becomes resetTracking(true).
        if (that->effectiveMode == 1 || that->effectiveMode == 4)
            that->core->resetLive(false);
        else
            that->core->resetTracking(keepScene);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Tracking could not be reset: %s", e.what());
    }
}

void PontraEnginePrivateAPI::enterLostState()
{
    PontraEngine::That* that = thatOf(m_engine);
    if (!that || !that->coreInitialized()) {
        BV_LOG_ERROR("Cannot enter lost state: Pontra Engine hasn't been initialized.");
        return;
    }
    PE::PontraEngineCore& core = *that->core;
    // The back-end pointer goes unused; the wrapper is there so that the state change happens
    // under the same lock as other work on the active back end.
    core.withActiveBackEnd([&](bv::EngineBackend*) { core.enterLostState(); });
}

bool PontraEnginePrivateAPI::nextFrameWillBeFirstTrackedFrame()
{
    PE::PontraEngineCore* core = coreFor(thatOf(m_engine), "tell the next tracked frame");
    return core && core->nextFrameWillBeFirstTrackedFrame();
}

bool PontraEnginePrivateAPI::isLoadedFromExistingScene()
{
    PE::PontraEngineCore* core = coreFor(thatOf(m_engine), "tell the loaded scene");
    if (!core)
        return false;
    // The callback returns nothing, so the answer comes out through this captured variable.
    // Starting at false keeps the result defined should the callback not run.
    bool loaded = false;
    core->withActiveBackEnd([&](bv::EngineBackend*) { loaded = core->isLoadedFromExistingScene(); });
    return loaded;
}

void PontraEnginePrivateAPI::dumpSparseMapToFile(const std::string& path)
{
    PE::PontraEngineCore* core = coreFor(thatOf(m_engine), "dump sparse map");
    if (core)
        core->withActiveBackEnd([&](bv::EngineBackend*) { core->dumpSparseMapToFile(path); });
}

void PontraEnginePrivateAPI::dumpTrackingStatisticsJsonToFile(const std::string& path)
{
    if (PE::PontraEngineCore* core = coreFor(thatOf(m_engine), "dump tracking statistics"))
        PE::dumpTrackingStatistics(path, core->trackingStatisticsJson());
}

void PontraEnginePrivateAPI::computeAndSaveMetrics(const std::string& folder, bool computeMetrics,
                                                   const std::string& optionsJson,
                                                   const std::string& groundTruthJson,
                                                   const std::string& alignmentPath) const
{
    // The run's data is an argument, so it is collected from the core before saveMetrics starts
    // and even when computeMetrics is false.
    if (PE::PontraEngineCore* core = coreFor(thatOf(m_engine), "compute metrics"))
        PE::saveMetrics(folder, computeMetrics, optionsJson, groundTruthJson, alignmentPath, core->metricsRun());
}

void PontraEnginePrivateAPI::sendHUDMessage(const std::string& key, const std::string& text, int level)
{
    // Neither the engine nor its core is consulted, so a message can be sent before initialize.
    PE::sendHudMessage(key, text, level);
}

bool PontraEnginePrivateAPI::setDynamicOptions(const char* json)
{
    PE::PontraEngineCore* core = coreFor(thatOf(m_engine), "set dynamic options");
    if (!core)
        return false;
    // An option the core refuses stays inside the engine: the caller gets false.
    try {
        // The option parser decides whether the core must take its lock and passes that on as
        // lockCore; the lambda merely forwards it. A false result therefore means no core, a
        // refusal by the parser or the core, or an exception caught below.
        return PE::setDynamicOptions(json, [core](const kvjson::Json& options, bool lockCore) {
            return core->applyDynamicOptions(options, lockCore);
        });
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Dynamic options refused: %s", e.what());
        return false;
    }
}

void PontraEnginePrivateAPI::setDeltaPoseWithLighthouse(const Matrix4& pose)
{
    PontraEngine::That* that = thatOf(m_engine);
    // No core is needed, because the pose is stored in the private part; without one the call is
    // dropped silently. A later resetTracking clears the pose, so it has to be set again after
    // each reset.
    if (!that)
        return;
    // The conversion runs before the lock is taken, so stateMutex is held just for the assignment.
    const Pose3d delta = PE::lighthouseDeltaPoseOf(pose);
    std::lock_guard<std::mutex> lock(that->stateMutex);
    that->lighthouseDeltaPose = delta;
}

bool PontraEnginePrivateAPI::setVisualInertialFilterTemporaryDisabledForTesting(bool disabled)
{
    PontraEngine::That* that = thatOf(m_engine);
    // The private option is tested first, so an engine set up without the filter returns false
    // without logging a missing core.
    if (!that || !that->privateOptions.useVisualInertialFilter)
        return false;
    PE::PontraEngineCore* core = coreFor(that, "switch the visual-inertial filter");
    return core && core->setVisualInertialFilterDisabledForTesting(disabled);
}

bool PontraEnginePrivateAPI::togglePreUndistortFlagForTesting()
{
    PontraEngine::That* that = thatOf(m_engine);
    if (!that)
        return false;
    // This flips the stored option and forwards nothing to the core. The return value is the new
    // state, so false means either that the flag has just been switched off or that there is no
    // private part.
    that->privateOptions.preUndistortColor = !that->privateOptions.preUndistortColor;
    return that->privateOptions.preUndistortColor;
}

bool PontraEnginePrivateAPI::configurePreprocessorPipeline(CaptureSession& session, bool processEarly,
                                                           bool splitStages)
{
    PE::PontraEngineCore* core = coreFor(thatOf(m_engine), "configure preprocessor pipeline");
    // Unlike configureCaptureSession, this does not look at the engine's mode: with a core
    // present, the pipeline is configured whatever the mode.
    return core && PE::configurePreprocessorPipeline(session, processEarly, splitStages, completionBy(*core));
}

void PontraEnginePrivateAPI::preprocessorPipelineResetGLContext(CaptureSession& session)
{
    // A session without colour-frame hooks has no contexts to forget, so the call then does
    // nothing.
    if (const std::shared_ptr<ColorFrameHookHolder>& hooks = session.that()->colorFrameHooks)
        hooks->forgetCurrentContexts();
}

void PontraEnginePrivateAPI::setMultiCameraIMUExtrinsics(const char* deviceTypeName, const Extrinsics& extrinsics,
                                                         bool refined)
{
    PE::setMultiCameraImuExtrinsics(deviceTypeName, extrinsics, refined);
}

bool PontraEnginePrivateAPI::writeODPFileForUpdatedImuExtrinsics(CaptureSession& session, const std::string& path)
{
    DeviceCalibrationRecord updated;
    // The registry is shared by the whole process, not owned by this engine. With no updated
    // extrinsics the method returns false before it looks at the session, and logs nothing.
    if (!DeviceCalibrationRegistry::instance().updatedImuExtrinsics(&updated))
        return false;
    // Holding the source by shared_ptr keeps it alive until the write returns, even if the session
    // changes its source meanwhile.
    const std::shared_ptr<CaptureSource> source = session.that() ? session.that()->currentSource() : nullptr;
    if (!source) {
        BV_LOG_ERROR("Cannot write the calibration with updated IMU extrinsics: the capture session has no source.");
        return false;
    }
    return source->writeCalibrationWithUpdatedImuExtrinsics(path, updated.firstPose);
}

} // namespace KV
