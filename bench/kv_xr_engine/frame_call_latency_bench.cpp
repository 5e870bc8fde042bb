// How long single frame calls take: KV::PontraEngine::provideRgbdFrame on the two recorded TUM
// stretches back to back (the slower 240 sets, then the faster 88 that directly follow it), each
// recorded with its accelerometer log into a BVR file and played back by KV::CaptureSession once
// per process, in every mode that takes RGB-D frames (1, 2, 3, 4, 7). The engine is set up as an
// outside program sets it up (visual only, no inertial filter, a library GL context) from the
// first set's true pose; the accelerometer events before each set go to provideAccelData,
// untimed, so that the live modes make keyframes and close loops as they do with a device. An
// application feeding 30 sets a second needs every call answered in time, not a good mean: the
// counters are the median, the 99th percentile and the longest call (milliseconds) and the calls
// over 50 and 100 ms, for all calls and, apart, for the keyframe calls (modes 1 to 4: the calls
// whose frame the sparse tracker took as a keyframe, with its new map points, or that changed the
// map's keyframe count) and the others; the slowest keyframe calls are printed with their sets.
//
// BM_FrameCallLatency/mode/paced/long: one iteration is one run over the recording with a fresh
// engine. paced 0 hands the sets over back to back; paced 1 as an application at the camera's
// rate does: each set at its recording time (relative to its stretch's first set), sleeping
// until then when ahead, and at once when the engine has fallen behind. The counters are the
// same; only the calls are timed, never the sleeps. long 0 plays both stretches back to back;
// long 1 a recording five times the slower stretch's length, that stretch played forward,
// backward, forward and so on (1,196 sets at 30 a second), so that the camera comes back over
// mapped ground again and again while the map holds every landmark it made. long 2 plays both
// stretches back and forth five times (1,636 sets) and, in modes 2 and 3, hands the private API
// denseOverlay: a keyframe every 10 sets and up to 4,000 keypoints a frame, so that the map makes
// some 180 to 210 keyframes and retires nearly as many (it holds 20 to 50), every keyframe call
// carrying the new keyframe's map points among thousands, the culling of the keyframes it makes
// redundant and their retirement. The live modes 1 and 4 play it with their own settings (their
// tracker set is not reached by that overlay). Only modes 1 to 4 run it.
//
// Run by hand (4 cores):
//     taskset -c 10-13 build/bench/kv_xr_engine/kv_xr_engine_frame_latency_bench

#include <KV/CaptureSessionSample.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineCore.h"
#include "xr/engine/PontraEngineFacadeResults.h"
#include "xr/engine/PontraEngineThat.h"

#include "engine/backend/EngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "slam/tests/tum_capture_playback.h"
#include "slam/tracker/SparseTracker.h"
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

// One frame of a back-and-forth recording's source: a stretch and its frame.
struct SourceFrame {
    const kvtest::TumStretch* stretch;
    size_t index;
};

// A longer hand-held recording than the stretches: the given stretches' frames in order (the
// faster stretch directly follows the slower one), played back and forth (backAndForthOrder).
// Each frame carries the accelerometer readings of its source frame's interval, re-timed, so that
// gravity holds. Empty when a stretch is not in the shared data.
Stretches backAndForthOf(const std::vector<const kvtest::TumStretch*>& sources, const std::string& name)
{
    Stretches played;
    std::vector<SourceFrame> source;
    for (const kvtest::TumStretch* tum : sources) {
        if (!tum->hasGroundTruth() || tum->accelerometerSamples().empty() || tum->size() < 2)
            return played;
        for (size_t i = 0; i < tum->size(); ++i)
            source.push_back({tum, i});
    }
    if (source.size() < 2)
        return played;
    const kvtest::TumStretch& first = *sources.front();
    const auto timeOf = [&](size_t at) { return source[at].stretch->frame(source[at].index).colourTime; };
    const std::vector<size_t> order = backAndForthOrder(source.size());
    const double start = timeOf(0);
    kvtest::AccelerometerLog accelerometer;
    std::vector<tumplayback::RecordedFrame> frames;
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t at = order[k];
        const double from = at == 0 ? -INFINITY : timeOf(at - 1);
        const double to = timeOf(at);
        for (const kvtest::TumStretch::AccelerometerSample& sample : source[at].stretch->accelerometerSamples())
            if (sample.time > from && sample.time <= to) {
                kvtest::TumStretch::AccelerometerSample moved = sample;
                moved.time = start + double(k) * kBackAndForthPeriod - (to - sample.time);
                if (!accelerometer.empty() && moved.time <= accelerometer.back().time)
                    continue;
                accelerometer.push_back(moved);
            }
        frames.push_back({source[at].index, start + double(k) * kBackAndForthPeriod, source[at].stretch});
    }
    const std::string path = "/tmp/kv_xr_engine_frame_latency_" + name + "_" + std::to_string(getpid()) + ".bvr";
    const int recorded = tumplayback::recordStretchFrames(first, path, frames, &accelerometer);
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
    if (!played.sets.empty() && first.groundTruthPose(timeOf(0), truth))
        played.firstTruth = PE::matrixOfPose(truth);
    return played;
}

// The slower stretch back and forth.
const Stretches& backAndForth()
{
    static const Stretches s = [] {
        kvtest::TumStretch slow;
        if (!slow.open(kvtest::TumStretch::slowStretchPath()))
            return Stretches();
        return backAndForthOf({&slow}, "back_and_forth");
    }();
    return s;
}

// Both stretches back and forth (1,636 sets): the faster one's turns come round again and again.
const Stretches& bothBackAndForth()
{
    static const Stretches s = [] {
        kvtest::TumStretch slow, fast;
        if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !fast.open(kvtest::TumStretch::fastStretchPath()))
            return Stretches();
        return backAndForthOf({&slow, &fast}, "both_back_and_forth");
    }();
    return s;
}

// The settings of the recording kind 2, as a user hands them to the private API: a keyframe every
// kDenseKeyframeInterval frames (the interval policy) and up to kDenseKeypoints keypoints a frame,
// so that the map, coming back over the same desk, culls redundant keyframes nearly as fast as it
// makes them: every keyframe call then carries the new keyframe's map points among many, the
// culling and the retirement of the frames it makes redundant.
constexpr int kDenseRecording = 2;
constexpr int kDenseKeyframeInterval = 10;
constexpr int kDenseKeypoints = 4000;

std::string denseOverlay()
{
    return "{\"text1464\": {\"tracker\": {\"sparseKeyframePolicy\": \"interval\", \"sparseKeyframeInterval\": " +
           std::to_string(kDenseKeyframeInterval) + ", \"sparseOverrides\": {\"maxKeypointsFirst\": " +
           std::to_string(kDenseKeypoints) + "}}}}";
}

// Whether the mode's sparse tracker takes denseOverlay: the tracking back end's (modes 2 and 3).
// The live modes' tracker set sits under the overlay's "trackerBooster" section, beside which
// the back end refuses a "tracker" section; they play the recording with their own settings.
bool takesDenseSettings(int mode) { return mode == 2 || mode == 3; }

// The engine in the mode from the start pose; with dense set and a mode that takes them, with
// denseOverlay handed to the private API (which builds the back end again with it). Null when it
// does not initialise or refuses the settings.
std::unique_ptr<KV::PontraEngine> makeEngine(int mode, KV::OpenGLContext* context, const KV::Matrix4& start,
                                             bool dense)
{
    std::unique_ptr<KV::PontraEngine> engine = xrenginetest::makeVisualOnlyEngine(mode, context);
    if (!engine)
        return nullptr;
    if (dense && takesDenseSettings(mode) && !engine->privateAPI()->setDynamicOptions(denseOverlay().c_str()))
        return nullptr;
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

// The slowest keyframe calls printed with their sets.
constexpr size_t kSlowestShown = 5;

// The sparse tracker of the engine's active back end (the live modes' sparse member too); null in
// a mode without one.
bv::SparseTracker* sparseTrackerOf(KV::PontraEngine& engine)
{
    KV::PontraEngine::That* that = engine.that();
    bv::EngineBackend* backEnd = that && that->core ? that->core->state().activeBackend() : nullptr;
    return backEnd ? backEnd->sparseTrackerOrMember() : nullptr;
}

// A call that changed the map's keyframe count (a keyframe made or culled). A map that retires
// keyframes as it makes them keeps its count, so the keyframe calls are also those whose frame
// the sparse tracker took as a keyframe (SparseTracker::liveFrameIsKeyframe).
bool madeKeyframe(double before, double after)
{
    return !std::isnan(after) && (std::isnan(before) ? after > 0.0 : after != before);
}

void BM_FrameCallLatency(benchmark::State& state)
{
    settest::ScopedFusionFilters filters;
    kvtest::CalibrationRegistryScope registry;
    const int recording = int(state.range(2));
    const bool longRecording = recording != 0;
    const bool dense = recording == kDenseRecording;
    const Stretches& s = dense ? bothBackAndForth() : longRecording ? backAndForth() : stretches();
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
    std::vector<size_t> keyframeSets;   // the set each keyframe call answered
    std::vector<double> otherCalls;
    size_t tracked = 0;
    double mostKeyframes = 0.0; // the largest keyframe count a call left
    double retired = 0.0;       // keyframes retired, summed over the runs
    std::vector<double> inliers; // the live frame's matches after each call, where reported
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<KV::PontraEngine> engine = makeEngine(mode, context.get(), s.firstTruth, dense);
        if (!engine) {
            state.SkipWithError("the engine does not initialise in this mode with these settings");
            return;
        }
        double keyframes = keyframeCountOf(*engine);
        bv::SparseTracker* sparse = sparseTrackerOf(*engine);
        int64_t madeByTracker = 0;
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
            const bool taken = sparse && sparse->liveFrameIsKeyframe();
            madeByTracker += taken ? 1 : 0;
            if (taken || madeKeyframe(keyframes, now)) {
                keyframeCalls.push_back(ms);
                keyframeSets.push_back(i);
            } else {
                otherCalls.push_back(ms);
            }
            if (!std::isnan(now))
                mostKeyframes = std::max(mostKeyframes, now);
            const double matched = engine->pontraEngineInternalState().inlierCount();
            if (!std::isnan(matched))
                inliers.push_back(matched);
            keyframes = now;
            state.ResumeTiming();
        }
        // What the map let go: the keyframes the tracker took, less those it holds at the end.
        if (!std::isnan(keyframes))
            retired += std::max(0.0, double(madeByTracker) - keyframes);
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
    state.counters["keyframes_retired"] = retired;
    state.counters["keyframes_most"] = mostKeyframes;
    state.counters["inliers_median"] = inliers.empty() ? NAN : quantile(inliers, 0.5);
    state.counters["other_p99_ms"] = quantile(otherCalls, 0.99);
    state.counters["other_max_ms"] = longestOf(otherCalls);
    const char* recordingName = dense ? (takesDenseSettings(mode) ? "both back and forth, dense settings"
                                                                   : "both back and forth, the mode's settings")
                                      : longRecording ? "back and forth" : "both stretches";
    std::printf("mode %d, %s, %s: %zu calls, median %.1f ms, p99 %.1f ms, max %.1f ms, %d over 50 ms, %d over 100 ms, "
                "%.0f %% tracked, %.0f inliers at the median, %.0f keyframes in the map at most, %.0f retired\n",
                mode, recordingName, paced ? "paced" : "back to back", calls.size(), median, p99, longest,
                int(over(50.0)), int(over(100.0)), calls.empty() ? 0.0 : 100.0 * double(tracked) / double(calls.size()),
                inliers.empty() ? NAN : quantile(inliers, 0.5), mostKeyframes, retired);
    for (const auto& [name, part] : {std::make_pair("keyframe calls", &keyframeCalls), std::make_pair("other calls", &otherCalls)})
        std::printf("    %s: %zu, median %.1f ms, p99 %.1f ms, max %.1f ms, %d over 50 ms\n", name, part->size(),
                    quantile(*part, 0.5), quantile(*part, 0.99), longestOf(*part),
                    int(std::count_if(part->begin(), part->end(), [](double c) { return c > 50.0; })));
    // The slowest keyframe calls, with the set they answered, to find the same frames again.
    if (!keyframeSets.empty()) {
        std::vector<size_t> slowest(keyframeSets.size());
        for (size_t k = 0; k < slowest.size(); ++k)
            slowest[k] = k;
        std::sort(slowest.begin(), slowest.end(),
                  [&](size_t a, size_t b) { return keyframeCalls[a] > keyframeCalls[b]; });
        std::printf("    slowest keyframe calls:");
        for (size_t k = 0; k < std::min<size_t>(slowest.size(), kSlowestShown); ++k)
            std::printf(" set %zu %.1f ms;", keyframeSets[slowest[k]], keyframeCalls[slowest[k]]);
        std::printf("\n");
    }
    state.SetLabel("provideRgbdFrame, mode " + std::to_string(mode) +
                   (dense            ? (takesDenseSettings(mode) ? ", both stretches back and forth, dense settings, "
                                                                : ", both stretches back and forth, ")
                    : longRecording ? ", the slower stretch back and forth, "
                                    : ", both stretches, ") +
                   (paced ? "paced at the recording's rate" : "back to back"));
}

} // namespace

BENCHMARK(BM_FrameCallLatency)
    ->ArgNames({"mode", "paced", "long"})
    ->ArgsProduct({{1, 2, 3, 4, 7}, {0, 1}, {0, 1}})
    ->ArgsProduct({{1, 2, 3, 4}, {0, 1}, {kDenseRecording}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
