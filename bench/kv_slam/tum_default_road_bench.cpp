// Milliseconds per frame of the sparse tracker's own road on recorded TUM freiburg1_rpy frames
// (RGB-D input, visual only): one iteration is a fresh tracker over a whole stretch (240 frames
// of the slow one, 88 of the fast one), the first frame starting the map, tracked frames becoming
// keyframes and the keyframe tasks maintaining the map (the configuration of the TUM road test, or
// the tracker's plain defaults, or the catalogue's "sparseBasic" preset as the sparse builder makes
// it). Frames are read from disk before the timing. Skipped when the shared data is absent.

#include "tum_preset_run.h"
#include "tum_road_config.h"
#include "tum_tracker_input.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include "base/profiling/SteadyClock.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Every `step`-th frame of the stretches back to back (the first included).
bool loadStretches(const std::vector<std::string>& directories, const KV::Intrinsics& camera,
                   std::vector<tumtracker::TrackerInput>& inputs, size_t step = 1)
{
    size_t n = 0;
    for (const std::string& directory : directories) {
        kvtest::TumStretch stretch;
        if (!stretch.open(directory))
            return false;
        for (size_t i = 0; i < stretch.size(); ++i, ++n) {
            if (n % step != 0)
                continue;
            inputs.emplace_back();
            if (!tumtracker::loadTrackerInput(stretch, i, inputs.back(), 0, camera))
                return false;
        }
    }
    return true;
}

// The argument: 0 the road test's configuration, 1 the same with the window and the live pose
// solve also weighing the metric depths (which carry no shift model), 2 the tracker's plain
// defaults, 3 the catalogue's sparse preset.
constexpr int64_t kPlainDefaults = 2;
constexpr int64_t kSparsePreset = 3;

std::unique_ptr<bv::SparseTracker> roadTracker(int64_t variant)
{
    if (variant == kSparsePreset)
        return tumpreset::presetTracker();
    bv::SparseConfig config;
    if (variant != kPlainDefaults) {
        config = tumroad::maintainedRoadConfig();
        config.depthTermsWithoutShiftModel = variant != 0;
    }
    auto tracker = std::make_unique<bv::SparseTracker>(config, nullptr);
    tracker->configure(true, true, 0, true, true);
    return tracker;
}

void runRoad(benchmark::State& state, const std::vector<std::string>& directories,
             size_t step = 1)
{
    // The preset runs on the colour camera's own calibration, as its road tests do.
    const KV::Intrinsics camera = state.range(0) == kSparsePreset
                                      ? kvtest::TumStretch::colourCamera()
                                      : kvtest::TumStretch::intrinsics();
    std::vector<tumtracker::TrackerInput> inputs;
    if (!loadStretches(directories, camera, inputs, step)) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    size_t tracked = 0;
    double totalMs = 0;
    for (auto _ : state) {
        const double start = bv::nowInMilliseconds();
        const std::unique_ptr<bv::SparseTracker> tracker = roadTracker(state.range(0));
        tracked = 0;
        for (const tumtracker::TrackerInput& input : inputs) {
            Pose3f pose;
            tracker->trackFrames(input.depth.get(), input.colour, pose);
            tracked += pose.hasNaN() ? 0 : 1;
        }
        benchmark::DoNotOptimize(tracked);
        totalMs += bv::nowInMilliseconds() - start;
    }
    state.counters["tracked"] = double(tracked);
    state.counters["ms_per_frame"] = totalMs / double(state.iterations() * inputs.size());
}

void BM_DefaultRoadSlowStretch(benchmark::State& state)
{
    runRoad(state, {kvtest::TumStretch::slowStretchPath()});
}
BENCHMARK(BM_DefaultRoadSlowStretch)
    ->Arg(0)
    ->Arg(1)
    ->Arg(kPlainDefaults)
    ->Arg(kSparsePreset)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DefaultRoadFastStretch(benchmark::State& state)
{
    runRoad(state, {kvtest::TumStretch::fastStretchPath()});
}
BENCHMARK(BM_DefaultRoadFastStretch)
    ->Arg(0)
    ->Arg(1)
    ->Arg(kPlainDefaults)
    ->Arg(kSparsePreset)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both stretches back to back (328 frames) through the sparse preset.
void BM_SparsePresetBothStretches(benchmark::State& state)
{
    runRoad(state, {kvtest::TumStretch::slowStretchPath(), kvtest::TumStretch::fastStretchPath()});
}
BENCHMARK(BM_SparsePresetBothStretches)->Arg(kSparsePreset)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every third frame of both stretches (110 frames): three times the turn between frames, where
// frames lost in the fastest turns are searched for in the map.
void BM_SparsePresetBothStretchesEveryThirdFrame(benchmark::State& state)
{
    runRoad(state, {kvtest::TumStretch::slowStretchPath(), kvtest::TumStretch::fastStretchPath()},
            3);
}
BENCHMARK(BM_SparsePresetBothStretchesEveryThirdFrame)
    ->Arg(kSparsePreset)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
