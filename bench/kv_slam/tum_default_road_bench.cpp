// Milliseconds per frame of the sparse tracker's own road on recorded TUM freiburg1_rpy frames
// (RGB-D input, visual only): one iteration is a fresh tracker over a whole stretch (240 frames
// of the slow one, 88 of the fast one), the first frame starting the map, tracked frames becoming
// keyframes and the keyframe tasks maintaining the map (the configuration of the TUM road test, or
// the tracker's plain defaults). Frames are read from disk before the timing. Skipped when the
// shared data is absent.

#include "tum_road_config.h"
#include "tum_tracker_input.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include "base/profiling/SteadyClock.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

bool loadStretch(const std::string& directory,
                 std::vector<tumtracker::TrackerInput>& inputs)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(directory))
        return false;
    inputs.resize(stretch.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!tumtracker::loadTrackerInput(stretch, i, inputs[i]))
            return false;
    return true;
}

// The argument: 0 the road test's configuration, 1 the same with the window also weighing the
// metric depths (which carry no shift model), 2 the tracker's plain defaults.
constexpr int64_t kPlainDefaults = 2;

bv::SparseConfig roadConfig(int64_t variant)
{
    if (variant == kPlainDefaults)
        return bv::SparseConfig();
    bv::SparseConfig config = tumroad::maintainedRoadConfig();
    config.localBaDepthWithoutShiftModel = variant != 0;
    return config;
}

void runRoad(benchmark::State& state, const std::string& directory)
{
    std::vector<tumtracker::TrackerInput> inputs;
    if (!loadStretch(directory, inputs)) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    size_t tracked = 0;
    double totalMs = 0;
    for (auto _ : state) {
        const double start = bv::nowInMilliseconds();
        const bv::SparseConfig config = roadConfig(state.range(0));
        bv::SparseTracker tracker(config, nullptr);
        tracker.configure(true, true, 0, true, true);
        tracked = 0;
        for (const tumtracker::TrackerInput& input : inputs) {
            Pose3f pose;
            tracker.trackFrames(input.depth.get(), input.colour, pose);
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
    runRoad(state, kvtest::TumStretch::slowStretchPath());
}
BENCHMARK(BM_DefaultRoadSlowStretch)
    ->Arg(0)
    ->Arg(1)
    ->Arg(kPlainDefaults)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DefaultRoadFastStretch(benchmark::State& state)
{
    runRoad(state, kvtest::TumStretch::fastStretchPath());
}
BENCHMARK(BM_DefaultRoadFastStretch)
    ->Arg(0)
    ->Arg(1)
    ->Arg(kPlainDefaults)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
