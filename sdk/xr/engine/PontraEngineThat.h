#pragma once

// The private part of the public engine: the core it forwards to, the caller's GL context and
// scene mesh, the stored options, the timing statistics and the internal-state snapshot.
//
// statsMutex guards the five statistics records (held for each update, read or reset: frame and
// IMU calls come from different threads); stateMutex guards the snapshot and the lighthouse delta
// pose. Nothing else is guarded: initialize and destruction must not overlap other calls.

#include "xr/engine/PontraEngineCore.h"

#include "base/geometry/Pose3.h"
#include "base/profiling/RunningStatistics.h"

#include <KV/BVDispatchDependentObject.h>
#include <KV/PontraEngine.h>
#include <KV/PontraEngineInternalState.h>

#include <memory>
#include <mutex>
#include <string>

struct SharedMapMesh;

namespace bv {
class MeshRendererVboGLES2;
}

namespace PE {

// The engine's frame clock: steady seconds.
double frameClock();

} // namespace PE

struct KV::PontraEngine::That : public KV::BVDispatchDependentObject {
    That();
    ~That() override;
    That(const That&) = delete;
    That& operator=(const That&) = delete;

    // Created by the first initialize that gets past the scene-folder check.
    std::unique_ptr<PE::PontraEngineCore> core;
    OpenGLContext* glContext = nullptr; // the caller's; not owned
    std::shared_ptr<SharedMapMesh> sceneMesh;
    std::unique_ptr<bv::MeshRendererVboGLES2> meshRenderer; // modes 1 and 4
    bool optionsSet = false;
    Options options;
    PrivateOptions privateOptions;
    int32_t effectiveMode = -1;

    // Seconds of the steady clock.
    bv::RunningStatistics frameTimeStats;   // duration of each frame call
    bv::RunningStatistics latencyStats;     // end of exposure to the start of the frame call
    bv::RunningStatistics accelLatencyStats;
    bv::RunningStatistics gyroLatencyStats;
    bv::RunningStatistics predictionStats;  // one value per successful prediction
    // The frame-call durations of the last window that the HUD timing closed (no sample before
    // the first closes): the metrics come from it, so a read just after a restart finds the
    // figures of a whole window rather than of a window only begun.
    bv::RunningStatistics lastFrameTimeWindow;
    std::mutex statsMutex;

    std::mutex stateMutex;
    PontraEngineInternalState internalState;
    Pose3d lighthouseDeltaPose;

    // The set-up record the last initialize that got past its checks built for the core.
    PE::PontraEngineSetup lastSetup;
    // The stored options' scene folder (their pointer points here).
    std::string storedSceneFolder;

    // The first initialize stores the options (and the private options when given).
    void storeOptions(const Options& given, const PrivateOptions* givenPrivate);
    // The end of every frame call (t0, t1: its start and the core's return on the frame clock;
    // endOfExposure: seconds of the frame's clock): the statistics, the snapshot, the HUD timing
    // once the frame calls span 0.3 s, and the restart of the latency window after 0.06 s.
    void frameTail(double t0, double t1, double endOfExposure);
    // Publishes a new snapshot: the active tracker's report (defaults without one), the timings
    // and the lighthouse delta pose.
    void refreshSnapshot();

    // Whether there is a core and it reports itself initialised.
    bool coreInitialized() const { return core && core->isInitialized(); }
};
