// The engine core's side of the private API: the persistent IMU settings over the active sparse
// tracker, and what the metrics computation reads of the core after a run.

#include "xr/engine/PontraEngineCore.h"

#include "xr/engine/EngineDefaultOptions.h"
#include "xr/engine/ImuSettings.h"
#include "xr/engine/MetricsComputation.h"
#include "xr/engine/SparseTrackerImuSettings.h"

#include "engine/backend/EngineBackend.h"

namespace PE {

namespace {

bv::SparseTracker* activeSparseTracker(const PontraEngineCoreState& state)
{
    bv::EngineBackend* backend = state.activeBackend();
    return backend ? backend->sparseTracker() : nullptr;
}

} // namespace

void PontraEngineCore::persistSettings(const std::string& serial)
{
    std::lock_guard<std::mutex> imu(m_state->imuLock);
    bv::SparseTracker* sparse = activeSparseTracker(*m_state);
    if (!sparse)
        return;
    persistImuSettings(serial, currentImuBiasesOf(*sparse));
}

bool PontraEngineCore::tryReloadSettings(const std::string& serial)
{
    // The IMU lock keeps a reset (which takes every core lock) from freeing the tracker while
    // the priors are handed over.
    std::lock_guard<std::mutex> imu(m_state->imuLock);
    bv::SparseTracker* sparse = activeSparseTracker(*m_state);
    return reloadImuSettings(serial, sparse ? imuBiasPriorsOf(*sparse) : ApplyImuBiasPriors());
}

void PontraEngineCore::clearSavedSettings(const std::string& serial) { clearImuSettings(serial); }

MetricsRun PontraEngineCore::metricsRun()
{
    MetricsRun run;
    run.trackingStatistics = trackingStatisticsJson();
    {
        std::lock_guard<std::mutex> frame(m_state->frameLock);
        run.trajectories.tracked = recordedTrajectoryOf(m_state->trackedWindow);
        run.trajectories.trackedPreUkf = recordedTrajectoryOf(m_state->innerWindow);
    }
    {
        std::lock_guard<std::mutex> prediction(m_state->predictionLock);
        run.trajectories.predicted = recordedTrajectoryOf(m_state->predictedWindow);
    }
    run.kind.stereoMode = isStereoCoreMode(setup.backendKind);
    // Only the tracking back end (kind 1) adds its frames to the prediction-quality windows.
    run.kind.recordsTrackedFrames = m_state->backendKind.load() == 1;
    return run;
}

} // namespace PE
