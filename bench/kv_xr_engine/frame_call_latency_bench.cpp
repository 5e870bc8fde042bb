// How long single frame calls take: KV::PontraEngine::provideRgbdFrame on the two recorded TUM
// stretches back to back (the slower 240 sets, then the faster 88 that directly follow it), each
// recorded with its accelerometer log into a BVR file and played back by KV::CaptureSession once
// per process, in every mode that takes RGB-D frames (1, 2, 3, 4, 7). The engine is set up as an
// outside program sets it up (visual only, no inertial filter, a library GL context) from the
// first set's true pose; the accelerometer events before each set go to provideAccelData,
// untimed, so that the live modes make keyframes and close loops as they do with a device. An
// application feeding 30 sets a second needs every call answered in time, not a good mean: the
// counters are the median, the 99th percentile and the longest call (milliseconds) and the calls
// over 50 and 100 ms, for all calls and, apart, for the calls that changed the sparse map's
// keyframes (modes 1 to 4: the calls that make a keyframe and its new map points) and the others.
//
// BM_FrameCallLatency/mode/paced/long: one iteration is one run over the recording with a fresh
// engine. paced 0 hands the sets over back to back; paced 1 as an application at the camera's
// rate does: each set at its recording time (relative to its stretch's first set), sleeping
// until then when ahead, and at once when the engine has fallen behind. The counters are the
// same; only the calls are timed, never the sleeps. long 0 plays both stretches back to back;
// long 1 a recording five times the slower stretch's length, that stretch played forward,
// backward, forward and so on (1,196 sets at 30 a second), so that the camera comes back over
// mapped ground again and again while the map holds every landmark it made.
//
// Run by hand (4 cores):
//     taskset -c 10-13 build/bench/kv_xr_engine/kv_xr_engine_frame_latency_bench

#include <KV/CaptureSessionSample.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineFacadeResults.h"

#include "engine/tests/ScopedFusionFilters.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "slam/tests/tum_capture_playback.h"
#include "xr/engine/tests/VisualOnlyEngine.h"

#include "kvtest/CalibrationRegistryScope.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tumplayback::PlayedSet;

struct Stretches {
    std::vector<PlayedSet> sets;
    std::vector<size_t> stretchStarts; // index of each stretch's first set
    KV::Matrix4 firstTruth;
};

// The stretch's sets in order, each with the accelerometer events the session delivered before
// it; false when the stretch is not in the shared data.
bool appendStretch(const std::string& path, const std::string& name, Stretches& out, bool first)
{
    kvtest::TumStretch tum;
    if (!tum.open(path) || !tum.hasGroundTruth() || tum.accelerometerSamples().empty())
        return false;
    const std::vector<KV::CaptureSessionSample> samples = tumplayback::playStretchWithAccelerometer(
        tum, "/tmp/kv_xr_engine_frame_latency_" + name + "_" + std::to_string(getpid()) + ".bvr");
    const size_t before = out.sets.size();
    out.stretchStarts.push_back(before);
    for (tumplayback::PlayedSet& set : tumplayback::playedSetsOf(samples))
        out.sets.push_back(std::move(set));
    if (out.sets.size() == before)
        return false;
    Pose3f truth;
    if (first &&
        tum.groundTruthPose(out.sets[before].frames.visibleFrame.that()->payload->metadata.timestamp, truth))
        out.firstTruth = PE::matrixOfPose(truth);
    return true;
}

const Stretches& stretches()
{
    static const Stretches s = [] {
        Stretches played;
        if (!appendStretch(kvtest::TumStretch::slowStretchPath(), "slow", played, true) ||
            !appendStretch(kvtest::TumStretch::fastStretchPath(), "fast", played, false))
            played.sets.clear();
        return played;
    }();
    return s;
}

// The frames of the back-and-forth recording: the slower stretch forward, backward and so on,
// kBackAndForthPasses times (each turn-round frame once), 30 frames a second.
constexpr int kBackAndForthPasses = 5;
constexpr double kBackAndForthPeriod = 1.0 / 30.0;

std::vector<size_t> backAndForthOrder(size_t frames)
{
    std::vector<size_t> order;
    for (int pass = 0; pass < kBackAndForthPasses && frames > 1; ++pass)
        for (size_t k = order.empty() ? 0 : 1; k < frames; ++k)
            order.push_back(pass % 2 == 0 ? k : frames - 1 - k);
    return order;
}

// A longer hand-held recording than the stretches: the slower stretch's desk played back and
// forth (backAndForthOrder). Each frame carries the accelerometer readings of its source frame's
// interval, re-timed, so that gravity holds.
const Stretches& backAndForth()
{
    static const Stretches s = [] {
        Stretches played;
        kvtest::TumStretch tum;
        if (!tum.open(kvtest::TumStretch::slowStretchPath()) || !tum.hasGroundTruth() ||
            tum.accelerometerSamples().empty() || tum.size() < 2)
            return played;
        const std::vector<size_t> order = backAndForthOrder(tum.size());
        const double start = tum.frame(0).colourTime;
        const std::vector<kvtest::TumStretch::AccelerometerSample>& log = tum.accelerometerSamples();
        kvtest::AccelerometerLog accelerometer;
        for (size_t k = 0; k < order.size(); ++k) {
            const size_t i = order[k];
            const double from = i == 0 ? -INFINITY : tum.frame(i - 1).colourTime;
            const double to = tum.frame(i).colourTime;
            for (const kvtest::TumStretch::AccelerometerSample& sample : log)
                if (sample.time > from && sample.time <= to) {
                    kvtest::TumStretch::AccelerometerSample moved = sample;
                    moved.time = start + double(k) * kBackAndForthPeriod - (to - sample.time);
                    if (!accelerometer.empty() && moved.time <= accelerometer.back().time)
                        continue;
                    accelerometer.push_back(moved);
                }
        }
        std::vector<tumplayback::RecordedFrame> frames;
        for (size_t k = 0; k < order.size(); ++k)
            frames.push_back({order[k], start + double(k) * kBackAndForthPeriod});
        const std::string path = "/tmp/kv_xr_engine_frame_latency_back_and_forth_" + std::to_string(getpid()) + ".bvr";
        const int recorded = tumplayback::recordStretchFrames(tum, path, frames, &accelerometer);
        if (recorded != int(order.size())) {
            std::remove(path.c_str());
            return played;
        }
        const std::vector<KV::CaptureSessionSample> samples = kvtest::playRecording(path);
        std::remove(path.c_str());
        played.stretchStarts.push_back(0);
        for (tumplayback::PlayedSet& set : tumplayback::playedSetsOf(samples))
            played.sets.push_back(std::move(set));
        Pose3f truth;
        if (!played.sets.empty() && tum.groundTruthPose(tum.frame(0).colourTime, truth))
            played.firstTruth = PE::matrixOfPose(truth);
        return played;
    }();
    return s;
}

std::unique_ptr<KV::PontraEngine> makeEngine(int mode, KV::OpenGLContext* context, const KV::Matrix4& start)
{
    std::unique_ptr<KV::PontraEngine> engine = xrenginetest::makeVisualOnlyEngine(mode, context);
    if (engine)
        engine->setInitialPose(start);
    return engine;
}

// The recording time of a set, seconds.
double recordingTime(const PlayedSet& set)
{
    return set.frames.visibleFrame.that()->payload->metadata.timestamp;
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(q * double(values.size())));
    return values[at];
}

double longestOf(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// The sparse map's keyframe count the engine last published (NaN in a mode without a sparse map).
double keyframeCountOf(KV::PontraEngine& engine)
{
    return engine.pontraEngineInternalState().keyframeCount();
}

// A call made (or culled) keyframes when the count it left differs from the one before it.
bool madeKeyframe(double before, double after)
{
    return !std::isnan(after) && (std::isnan(before) ? after > 0.0 : after != before);
}

void BM_FrameCallLatency(benchmark::State& state)
{
    settest::ScopedFusionFilters filters;
    kvtest::CalibrationRegistryScope registry;
    const bool longRecording = state.range(2) != 0;
    const Stretches& s = longRecording ? backAndForth() : stretches();
    if (s.sets.empty()) {
        state.SkipWithError("the TUM stretches are not in the shared data");
        return;
    }
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    const int mode = int(state.range(0));
    const bool paced = state.range(1) != 0;
    std::vector<double> calls;          // milliseconds, every run's
    std::vector<double> keyframeCalls;  // the calls after which the sparse map's keyframes changed
    std::vector<double> otherCalls;
    size_t tracked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<KV::PontraEngine> engine = makeEngine(mode, context.get(), s.firstTruth);
        if (!engine) {
            state.SkipWithError("the engine does not initialise in this mode");
            return;
        }
        double keyframes = keyframeCountOf(*engine);
        state.ResumeTiming();
        std::chrono::steady_clock::time_point stretchClock;
        double stretchTime = 0.0;
        for (size_t i = 0; i < s.sets.size(); ++i) {
            const PlayedSet& set = s.sets[i];
            if (paced) {
                state.PauseTiming();
                if (std::find(s.stretchStarts.begin(), s.stretchStarts.end(), i) != s.stretchStarts.end()) {
                    stretchClock = std::chrono::steady_clock::now();
                    stretchTime = recordingTime(set);
                }
                const auto due = stretchClock + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(recordingTime(set) - stretchTime));
                std::this_thread::sleep_until(due); // returns at once when the engine is behind
                state.ResumeTiming();
            }
            for (const KV::AccelerometerEvent& event : set.accelerometer)
                engine->provideAccelData(event);
            KV::Matrix4 pose;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = engine->provideRgbdFrame(set.frames.depthFrame, set.frames.visibleFrame, pose);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            calls.push_back(ms);
            tracked += ok ? 1 : 0;
            state.PauseTiming();
            const double now = keyframeCountOf(*engine);
            (madeKeyframe(keyframes, now) ? keyframeCalls : otherCalls).push_back(ms);
            keyframes = now;
            state.ResumeTiming();
        }
        state.PauseTiming();
        engine.reset(); // its background work ends outside the timed run
        state.ResumeTiming();
    }
    const double median = quantile(calls, 0.5), p99 = quantile(calls, 0.99);
    const double longest = longestOf(calls);
    const auto over = [&](double ms) { return double(std::count_if(calls.begin(), calls.end(), [ms](double c) { return c > ms; })); };
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = longest;
    state.counters["over_50ms"] = over(50.0);
    state.counters["over_100ms"] = over(100.0);
    state.counters["tracked"] = calls.empty() ? 0.0 : double(tracked) / double(calls.size());
    state.counters["keyframe_calls"] = double(keyframeCalls.size());
    state.counters["keyframe_p99_ms"] = quantile(keyframeCalls, 0.99);
    state.counters["keyframe_max_ms"] = longestOf(keyframeCalls);
    state.counters["other_p99_ms"] = quantile(otherCalls, 0.99);
    state.counters["other_max_ms"] = longestOf(otherCalls);
    std::printf("mode %d, %s, %s: %zu calls, median %.1f ms, p99 %.1f ms, max %.1f ms, %d over 50 ms, %d over 100 ms, "
                "%.0f %% tracked\n",
                mode, longRecording ? "back and forth" : "both stretches", paced ? "paced" : "back to back", calls.size(), median, p99, longest, int(over(50.0)), int(over(100.0)),
                calls.empty() ? 0.0 : 100.0 * double(tracked) / double(calls.size()));
    for (const auto& [name, part] : {std::make_pair("keyframe calls", &keyframeCalls), std::make_pair("other calls", &otherCalls)})
        std::printf("    %s: %zu, median %.1f ms, p99 %.1f ms, max %.1f ms\n", name, part->size(), quantile(*part, 0.5),
                    quantile(*part, 0.99), longestOf(*part));
    state.SetLabel("provideRgbdFrame, mode " + std::to_string(mode) +
                   (longRecording ? ", the slower stretch back and forth, " : ", both stretches, ") +
                   (paced ? "paced at the recording's rate" : "back to back"));
}

} // namespace

BENCHMARK(BM_FrameCallLatency)
    ->ArgNames({"mode", "paced", "long"})
    ->ArgsProduct({{1, 2, 3, 4, 7}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
