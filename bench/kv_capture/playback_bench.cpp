// Recordings played through a capture session. Non-dropping playback in frames per second,
// against reading the same file with the recording reader alone (what the session, batches and
// dispatcher cost); and the release jitter of the paced modes: the clock time between the
// rate-limited source's window releases against the window length, and the spread of the
// real-time source's delivery time minus the sample's (re-stamped) time.

#include "capture/CaptureSessionThat.h"
#include "capture/QueuedBVRCaptureSource.h"
#include "kvtest/ScriptedRecording.h"
#include "kvtest/LargeColourRecording.h"
#include "kvtest/SyntheticRecording.h"
#include "base/profiling/SteadyClock.h"
#include "recording/BVRFileReader.h"

#include <KV/CaptureSession.h>
#include <KV/Utilities.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr double kSyntheticSeconds = 2.0;
constexpr double kRate = 30.0;          // windows per second
constexpr int kWindows = 45;            // one and a half seconds of one-message windows
constexpr double kImuSpacing = 0.005;   // seconds between gyroscope samples of the real-time file
constexpr int kImuSamples = 300;

std::string scratch(const char* name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const std::filesystem::path dir =
        std::filesystem::path(root ? root : std::filesystem::temp_directory_path().string()) / "playback_bench";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

const std::string& syntheticFile()
{
    static const std::string path = [] {
        const std::string p = scratch("synthetic.bvr");
        kvtest::SyntheticSessionOptions options;
        options.seconds = kSyntheticSeconds;
        options.iosWidth = 64;
        options.iosHeight = 48;
        kvtest::recordSyntheticSession(p, options);
        return p;
    }();
    return path;
}

class Counter : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        using Type = KV::CaptureSessionSample::Type;
        if (s.type == Type::DepthFrame || s.type == Type::InfraredFrame || s.type == Type::VisibleFrame ||
            s.type == Type::ExternalColorFrame)
            ++frames;
        ++messages;
        const double now = KV::getTimestampNow();
        if (s.type == Type::GyroscopeEvent) {
            std::lock_guard<std::mutex> lock(mutex);
            lags.push_back(now - s.gyroscopeEvent.timestamp());
        }
    }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        if (event == KV::CaptureSessionEventEndOfFile)
            ++ends;
    }
    std::atomic<int64_t> frames{0}, messages{0};
    std::atomic<int> ends{0};
    std::mutex mutex;
    std::vector<double> lags;
};

KV::CaptureSessionSettings settingsFor(const std::string& path, int mode)
{
    KV::CaptureSessionSettings s;
    s.source = 0;
    s.bvrPlayback.path = path.c_str();
    s.bvrPlayback.mode = mode;
    s.bvrPlayback.loop = false;
    s.bvrPlayback.rate = float(kRate);
    s.frameSync = false;
    s.kelvoraCore.dropLateFrames = false;
    return s;
}

void waitForEnd(const Counter& counter)
{
    while (counter.ends.load() == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_NonDroppingPlayback(benchmark::State& state)
{
    const std::string& path = syntheticFile();
    int64_t frames = 0, messages = 0;
    for (auto _ : state) {
        Counter counter;
        KV::CaptureSession session;
        session.setDelegate(&counter);
        session.startMonitoring(settingsFor(path, 1));
        session.startStreaming();
        waitForEnd(counter);
        session.stopStreaming();
        frames += counter.frames;
        messages += counter.messages;
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["messages_per_s"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
}

void BM_RecordingReaderAlone(benchmark::State& state)
{
    const std::string& path = syntheticFile();
    int64_t frames = 0, messages = 0;
    for (auto _ : state) {
        BVRFileReader reader;
        reader.open(path);
        for (RecordedEvent e; reader.readNextPacket(e); e.reset()) {
            if (e.kind == RecordedDepthFrame || e.kind == RecordedInfraredFrame || e.kind == RecordedVisibleFrame ||
                e.kind == RecordedIOSColorFrame)
                ++frames;
            ++messages;
            benchmark::DoNotOptimize(e.payload.get());
        }
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["messages_per_s"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
}

// Clock time between consecutive window releases minus the window length (33 ms at 30 Hz).
void BM_RateLimitedReleaseJitter(benchmark::State& state)
{
    std::vector<kvtest::ScriptedEvent> events;
    for (int i = 0; i < kWindows; ++i)
        events.push_back({kvtest::ScriptedKind::Gyro, 1.0 + (i + 0.5) / kRate, i});
    const std::string path = scratch("windows.bvr");
    kvtest::writeScriptedRecording(path, events);
    const double window = std::floor(1000.0 / kRate); // the sleep uses whole milliseconds
    double sumAbs = 0, worst = 0;
    int64_t intervals = 0;
    for (auto _ : state) {
        Counter counter;
        KV::CaptureSession session;
        session.setDelegate(&counter);
        std::shared_ptr<KV::CaptureSource> made;
        session.that()->setSourceFactory([&made](KV::CaptureSession::That& t, const KV::CaptureSessionSettings& s) {
            made = KV::createCaptureSource(t, s);
            return made;
        });
        session.startMonitoring(settingsFor(path, 0));
        std::vector<int64_t> releases;
        releases.reserve(kWindows + 2);
        static_cast<KV::RateLimitedBVRCaptureSource*>(made.get())->setReleaseObserver(
            [&releases](const KV::MessageBatch&) { releases.push_back(bv::steadyClockNanoseconds()); });
        session.startStreaming();
        waitForEnd(counter);
        session.stopStreaming();
        for (size_t i = 1; i < releases.size(); ++i) {
            const double deviation = double(releases[i] - releases[i - 1]) * 1e-6 - window;
            sumAbs += std::fabs(deviation);
            worst = std::max(worst, std::fabs(deviation));
            ++intervals;
        }
    }
    state.counters["mean_abs_jitter_ms"] = intervals ? sumAbs / double(intervals) : 0.0;
    state.counters["max_abs_jitter_ms"] = worst;
}

// Spread of (delivery clock time - sample time) over one real-time pass of a 200 Hz gyroscope.
void BM_RealtimeReleaseJitter(benchmark::State& state)
{
    std::vector<kvtest::ScriptedEvent> events;
    for (int i = 0; i < kImuSamples; ++i)
        events.push_back({kvtest::ScriptedKind::Gyro, 1.0 + i * kImuSpacing, i});
    const std::string path = scratch("realtime.bvr");
    kvtest::writeScriptedRecording(path, events);
    double sumAbs = 0, worst = 0;
    int64_t samples = 0;
    for (auto _ : state) {
        Counter counter;
        KV::CaptureSession session;
        session.setDelegate(&counter);
        session.startMonitoring(settingsFor(path, 2));
        session.startStreaming();
        waitForEnd(counter);
        session.stopStreaming();
        std::vector<double> lags = counter.lags;
        if (lags.empty())
            continue;
        std::sort(lags.begin(), lags.end());
        const double median = lags[lags.size() / 2];
        for (double lag : lags) {
            const double deviation = (lag - median) * 1e3;
            sumAbs += std::fabs(deviation);
            worst = std::max(worst, std::fabs(deviation));
            ++samples;
        }
    }
    state.counters["mean_abs_jitter_ms"] = samples ? sumAbs / double(samples) : 0.0;
    state.counters["max_abs_jitter_ms"] = worst;
}

} // namespace

// A recording of 8192 x 8192 colour frames, each of which takes several hundred milliseconds to
// decode.
const std::string& largeColourFile()
{
    static const std::string path = [] {
        const std::string p = scratch("large_colour.bvr");
        return kvtest::recordLargeColourSession(p) ? p : std::string();
    }();
    return path;
}

// stopStreaming() of a non-dropping playback issued 100 ms after the start, while the reader
// decodes a large colour frame; manual time is the stop's own (target: below 100 ms).
void BM_StopWhileDecodingALargeFrame(benchmark::State& state)
{
    const std::string& path = largeColourFile();
    if (path.empty())
        return state.SkipWithError("could not record");
    for (auto _ : state) {
        Counter counter;
        KV::CaptureSession session;
        session.setDelegate(&counter);
        session.startMonitoring(settingsFor(path, 1));
        session.startStreaming();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto begin = std::chrono::steady_clock::now();
        session.stopStreaming();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
}

BENCHMARK(BM_NonDroppingPlayback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StopWhileDecodingALargeFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingReaderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RateLimitedReleaseJitter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RealtimeReleaseJitter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
