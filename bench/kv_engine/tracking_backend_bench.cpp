// The tracking back end's frame path on the faster recorded TUM stretch (88 frames, a handheld
// Kinect over a desk), played from a BVR recording by KV::CaptureSession as a user's program gets
// it: TrackingEngineBackend::processRgbdFrame with the rgbd-a tracker, mapping into a 16-bit TSDF
// mapper at 1 cm and mapping off, beside the same tracker called alone (Tracker::trackFrames). One
// iteration is one frame; the stretch restarts (a new back end, untimed) when it runs out.

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/tests/PlayedStretch.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "engine/trackers/TrackerFactory.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/TextTable.h"
#include "mapping/MapperBase.h"
#include "tracking/dense/config/TrackerOptionKeys.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kvjson::Json;
namespace keys = bv::trackingbackend;

constexpr int kRgbdA = 787;
constexpr int kTsdf16Preset = 562;
constexpr float kVoxelSize = 0.01f;
constexpr int kGridSide = 300;

// The option objects are keyed by text, so the numbered keys and preset values used below go
// through this lookup first.
std::string key(int number) { return bv::textTableEntry(number); }

using Frames = enginetest::PlayedFrames;

// Plays the recording once, on the first call, and keeps the frames for the whole process, so both
// benchmarks run on identical input and neither times the playback. If the stretch can't be opened
// the result is empty, and callers must check for that before they index it.
const Frames& frames()
{
    static const Frames f = [] {
        kvtest::TumStretch stretch;
        if (!stretch.open(kvtest::TumStretch::fastStretchPath()))
            return Frames();
        // The process id in the name keeps two runs on one machine from writing the same
        // recording.
        return enginetest::playRegistered(stretch,
                                          "/tmp/kv_tracking_backend_bench_" + std::to_string(getpid()) + ".bvr");
    }();
    return f;
}

// Both the back end and the lone tracker are built from these options, so their times differ by
// the work around the tracker and not by its settings. The grid of 300 cells a side at 0.01 m
// spans 3 m each way.
Json engineOptions()
{
    return Json(Json::object{
        {keys::kIntegrateRegardlessOfStatus, Json(true)},
        {keys::kCorrectDepthWithTracker, Json(false)},
        {key(keys::kSceneFolderKey), Json("")},
        {key(843), Json(double(kVoxelSize))},
        {key(842), Json(Json::array{Json(kGridSide), Json(kGridSide), Json(kGridSide)})},
        {key(157), Json(false)},
        {key(bv::trackersettext::kEngineImuDisabled), Json(true)},
    });
}

Json trackerOptions() { return Json(Json::object{{bv::trackeropt::kPreset, Json(key(kRgbdA))}}); }

// The tracker entry is present in both modes; mapping is switched on only by adding the mapper
// entry.
std::unique_ptr<bv::TrackingEngineBackend> makeBackend(bool mapping)
{
    Json::object overrides{{key(keys::kTrackerKey), trackerOptions()}};
    if (mapping)
        overrides[key(keys::kMapperKey)] = Json(Json::object{{key(248), Json(key(kTsdf16Preset))}});
    auto backend = std::make_unique<bv::TrackingEngineBackend>();
    backend->setup(nullptr, engineOptions(), Json(overrides), nullptr, true);
    return backend;
}

// Arg 0: mapping off; 1: mapping on.
void BM_TrackingBackendFrame(benchmark::State& state)
{
    // Declared before the back end, so it is in force while the back end is built and is destroyed
    // after it.
    settest::ScopedFusionFilters filters;
    const Frames& f = frames();
    if (f.depth.empty()) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    const bool mapping = state.range(0) != 0;
    std::unique_ptr<bv::TrackingEngineBackend> backend = makeBackend(mapping);
    size_t i = 0;
    for (auto _ : state) {
        // Checked before indexing: with 88 frames, the 89th iteration finds i at 88, swaps in a
        // fresh back end and takes frame 0.
        if (i == f.depth.size()) {
            state.PauseTiming();
            // Queued mapping work is finished while the clock is stopped, so that it doesn't
            // compete with the first frames of the next pass. The pointer is tested because a back
            // end may have no mapper.
            if (backend->mapper())
                backend->mapper()->waitForQueue();
            backend = makeBackend(mapping);
            i = 0;
            state.ResumeTiming();
        }
        Pose3f pose;
        benchmark::DoNotOptimize(backend->processRgbdFrame(f.depth[i], f.colour[i], pose));
        ++i;
    }
    if (backend->mapper())
        backend->mapper()->waitForQueue();
    state.SetLabel(mapping ? "mapping on" : "mapping off");
}
// Wall time is used because the CPU time measured by default is that of the calling thread and
// would leave out work done on others.
BENCHMARK(BM_TrackingBackendFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrackerAlone(benchmark::State& state)
{
    settest::ScopedFusionFilters filters;
    const Frames& f = frames();
    if (f.depth.empty()) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    // Each pass starts from a newly built tracker with a reset requested before its first frame,
    // so nothing carries over from the end of the stretch to its beginning.
    auto make = [] {
        std::unique_ptr<bv::Tracker> tracker =
            bv::TrackerFactory::createTracker(engineOptions(), trackerOptions(), bv::TrackerBuildArgs());
        tracker->requestReset();
        return tracker;
    };
    std::unique_ptr<bv::Tracker> tracker = make();
    size_t i = 0;
    for (auto _ : state) {
        if (i == f.depth.size()) {
            state.PauseTiming();
            tracker = make();
            i = 0;
            state.ResumeTiming();
        }
        Pose3f pose;
        benchmark::DoNotOptimize(tracker->trackFrames(f.depth[i].get(), f.colour[i], pose));
        ++i;
    }
}
BENCHMARK(BM_TrackerAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
