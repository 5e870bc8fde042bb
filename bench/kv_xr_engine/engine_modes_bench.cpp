// The public engine per frame set in each mode that takes RGB-D frames, beside the tracker that mode
// runs, called alone on the same frames. The slower recorded TUM stretch (240 sets, 640 × 480, a
// handheld Kinect turning over a desk) is recorded with its accelerometer log into a BVR file and
// played back by KV::CaptureSession once per process; each set's depth is marked registered to its
// colour camera, as the recording's is.
//
// BM_EngineModeSet/mode: KV::PontraEngine::provideRgbdFrame in public mode 1, 2, 3, 4 or 7, set up as
// an outside program sets it up (visual only, no inertial filter, a library GL context), from the
// first set's true pose; the accelerometer events before each set go to provideAccelData,
// untimed, so that the live modes make keyframes and close loops as they do with a device.
// BM_ModeTrackerAlone/mode: a second engine set up the same way, whose back end's tracking alone
// runs on the same sets: in the tracking modes (2, 3, 7) the back end's tracker
// (Tracker::trackFrames on the colour halved as the engine halves it), in the live modes (1, 4)
// the live back end's tracker set (TrackerSet::track). The engine's share is the difference: the
// facade, the core's frame path and the back end's mapping, relocaliser, loop closer, keyframes
// and plane detection.
// One iteration is one set; one run plays the stretch once (Iterations(240)). Counter: tracked,
// the fraction of sets that were tracked.
//
// Run by hand: flock /work/briefs/bench.lock taskset -c 13-14 build/bench/kv_xr_engine/kv_xr_engine_modes_bench

#include <KV/CaptureSessionSample.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineCore.h"
#include "xr/engine/PontraEngineFacadeResults.h"
#include "xr/engine/PontraEngineThat.h"
#include "xr/engine/TrackingColour.h"

#include "engine/live/LiveEngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "engine/trackers/TrackerSet.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "slam/tests/tum_capture_playback.h"
#include "xr/engine/tests/VisualOnlyEngine.h"
#include "tracking/records/ReferencedPose.h"
#include "tracking/tracker/Tracker.h"

#include "kvtest/CalibrationRegistryScope.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// One played set and the accelerometer events the session delivered before it.
using tumplayback::PlayedSet;

struct Stretch {
    std::vector<PlayedSet> sets;
    KV::Matrix4 firstTruth;
};

constexpr int64_t kStretchSets = 240;

const Stretch& stretch()
{
    static const Stretch s = [] {
        Stretch played;
        kvtest::TumStretch tum;
        if (!tum.open(kvtest::TumStretch::slowStretchPath()) || !tum.hasGroundTruth())
            return played;
        const std::vector<KV::CaptureSessionSample> samples = tumplayback::playStretchWithAccelerometer(
            tum, "/tmp/kv_xr_engine_modes_bench_" + std::to_string(getpid()) + ".bvr");
        for (tumplayback::PlayedSet& set : tumplayback::playedSetsOf(samples))
            played.sets.push_back(std::move(set));
        Pose3f truth;
        if (!played.sets.empty() &&
            tum.groundTruthPose(played.sets.front().frames.visibleFrame.that()->payload->metadata.timestamp, truth))
            played.firstTruth = PE::matrixOfPose(truth);
        return played;
    }();
    return s;
}

// An engine in the mode as an outside program sets one up; null when it does not initialise.
// The GL context a run needs, or null with the run skipped and why: without the stretch or
// without OpenGL there is nothing to time.
std::unique_ptr<KV::OpenGLContext> contextForStretch(benchmark::State& state, const Stretch& s)
{
    if (s.sets.empty()) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return nullptr;
    }
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        state.SkipWithError("no OpenGL on this machine");
    return context;
}

std::unique_ptr<KV::PontraEngine> makeEngine(int mode, KV::OpenGLContext* context)
{
    std::unique_ptr<KV::PontraEngine> engine = xrenginetest::makeVisualOnlyEngine(mode, context);
    if (engine)
        engine->setInitialPose(stretch().firstTruth);
    return engine;
}

void BM_EngineModeSet(benchmark::State& state)
{
    settest::ScopedFusionFilters filters;
    kvtest::CalibrationRegistryScope registry;
    const Stretch& s = stretch();
    std::unique_ptr<KV::OpenGLContext> context = contextForStretch(state, s);
    if (!context)
        return;
    const int mode = int(state.range(0));
    std::unique_ptr<KV::PontraEngine> engine = makeEngine(mode, context.get());
    if (!engine) {
        state.SkipWithError("the engine does not initialise in this mode");
        return;
    }
    size_t i = 0, tracked = 0, sets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (i == s.sets.size()) {
            engine = makeEngine(mode, context.get());
            i = 0;
        }
        for (const KV::AccelerometerEvent& event : s.sets[i].accelerometer)
            engine->provideAccelData(event);
        state.ResumeTiming();
        KV::Matrix4 pose;
        const bool ok = engine->provideRgbdFrame(s.sets[i].frames.depthFrame, s.sets[i].frames.visibleFrame, pose);
        tracked += ok ? 1 : 0;
        ++sets;
        ++i;
    }
    state.counters["tracked"] = sets ? double(tracked) / double(sets) : 0.0;
    state.SetLabel("engine, mode " + std::to_string(mode));
}

void BM_ModeTrackerAlone(benchmark::State& state)
{
    settest::ScopedFusionFilters filters;
    kvtest::CalibrationRegistryScope registry;
    const Stretch& s = stretch();
    std::unique_ptr<KV::OpenGLContext> context = contextForStretch(state, s);
    if (!context)
        return;
    const int mode = int(state.range(0));
    const bool live = mode == 1 || mode == 4;
    std::unique_ptr<KV::PontraEngine> engine;
    const Pose3f start = PE::poseOfMatrix(s.firstTruth);
    // The back end's tracking of a fresh engine, from the first true pose.
    bv::Tracker* tracker = nullptr;
    bv::TrackerSet* set = nullptr;
    const auto restart = [&] {
        engine = makeEngine(mode, context.get());
        tracker = nullptr;
        set = nullptr;
        if (!engine)
            return;
        PE::PontraEngineCore& core = *engine->that()->core;
        if (live) {
            bv::LiveEngineBackend* backEnd = core.liveBackEnd();
            set = backEnd && backEnd->state->trackers ? backEnd->state->trackers->set.get() : nullptr;
            if (set)
                set->setInitialPose(start);
        } else {
            tracker = core.activeTracker();
            if (tracker)
                tracker->setInitialCameraPose(start, 0);
        }
    };
    restart();
    if (!tracker && !set) {
        state.SkipWithError("the engine does not initialise in this mode");
        return;
    }
    size_t i = 0, tracked = 0, sets = 0;
    for (auto _ : state) {
        if (i == s.sets.size()) {
            state.PauseTiming();
            restart();
            i = 0;
            state.ResumeTiming();
        }
        const std::shared_ptr<DepthFrameData>& depth = s.sets[i].frames.depthFrame.that()->payload;
        const std::shared_ptr<ColorFrameData>& colour = s.sets[i].frames.visibleFrame.that()->payload;
        bool ok = false;
        if (set) {
            bv::ReferencedPose pose;
            ok = set->track(depth, colour, pose);
        } else {
            Pose3f pose;
            ok = tracker->trackFrames(depth.get(), PE::halvedForTracking(colour), pose);
        }
        tracked += ok ? 1 : 0;
        ++sets;
        ++i;
    }
    state.counters["tracked"] = sets ? double(tracked) / double(sets) : 0.0;
    state.SetLabel(std::string(live ? "tracker set" : "tracker") + " alone, mode " + std::to_string(mode));
}

} // namespace

BENCHMARK(BM_EngineModeSet)
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(7)
    ->Iterations(kStretchSets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ModeTrackerAlone)
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(7)
    ->Iterations(kStretchSets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
