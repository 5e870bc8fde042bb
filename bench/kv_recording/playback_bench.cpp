// Playing a 60 s synthetic session (200 Hz gyroscope and accelerometer, 30 Hz depth, infrared,
// visible colour, iOS colour and camera poses) in fast mode: events per second delivered by the
// recording player, against reading the same file with the plain reader alone.

#include "recording/BVRFilePlayer.h"
#include "recording/BVRFileReader.h"

#include "kvtest/SyntheticRecording.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

const std::string& sessionFile()
{
    // A failed recording leaves an empty path, and the static remembers it for the whole process:
    // both benchmarks then skip with an error instead of trying again.
    static const std::string path = [] {
        const char* root = std::getenv("MARAVEL_TEST_TMP");
        const fs::path dir = fs::path(root ? root : "/tmp") / "kv_recording_bench";
        fs::create_directories(dir);
        const std::string file = (dir / "playback_60s.bvr").string();
        kvtest::SyntheticSessionOptions options;
        options.seconds = 60.0;
        // The iOS colour frames are set to 640 × 480 here; options not named keep their defaults.
        options.iosWidth = 640;
        options.iosHeight = 480;
        if (!kvtest::recordSyntheticSession(file, options))
            return std::string();
        return file;
    }();
    return path;
}

// Counts deliveries and signals the first end of the stream.
class CountingDelegate : public BVRPlaybackDelegate
{
public:
    // Atomic, so the callbacks can increment it without taking the mutex, whichever thread they
    // run on.
    std::atomic<int64_t> events{0};
    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex and never reset, so one delegate serves one playback; BM_PlayerFastMode
    // makes a new one for each iteration.
    bool end = false;

    void didReadDeviceMotion(const DeviceMotionPayload&) override { ++events; }
    void didReadDepthFrame(const std::shared_ptr<DepthFrameData>&) override { ++events; }
    void didReadInfraredFrame(const std::shared_ptr<InfraredFrameData>&) override { ++events; }
    void didReadVisibleFrame(const std::shared_ptr<ColorFrameData>&) override { ++events; }
    void didReadIOSColorFrame(const std::shared_ptr<ColorFrameData>&) override { ++events; }
    void didReadCameraPose(const CameraPoseRecord&) override { ++events; }
    void didReadMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>&) override { ++events; }
    void didReadAccelerometerEvent(const ImuEventValues&) override { ++events; }
    void didReadGyroscopeEvent(const ImuEventValues&) override { ++events; }
    void didReadJsonEntry(const BVRJsonEntry&) override { ++events; }
    void didReachEndOfStream() override
    {
        // Setting the flag under the mutex means the waiting thread cannot miss the notification
        // between testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        end = true;
        ended.notify_all();
    }
};

// The reader's pass over the session without player or delegate, the figure BM_PlayerFastMode is
// measured against. Opening the file is part of the timed work.
void BM_ReaderAlone(benchmark::State& state)
{
    const std::string& path = sessionFile();
    if (path.empty()) {
        state.SkipWithError("could not record the session");
        return;
    }
    int64_t events = 0;
    for (auto _ : state) {
        BVRFileReader reader;
        if (!reader.open(path)) {
            state.SkipWithError("could not open the session");
            // After SkipWithError the timing loop must not go on, so the function returns at once.
            return;
        }
        RecordedEvent event;
        // Only events with a positive kind are counted; others are read, and so cost time, but do
        // not add to the items.
        while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile)
            if (event.kind > 0)
                ++events;
    }
    // The count covers all iterations together, which is what the library divides by the total
    // time to give events per second.
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_ReaderAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Plays the whole session once per iteration and blocks until the delegate has seen the end of the
// stream. The time therefore covers creating the player, starting it, every delivery and stopping
// it.
void BM_PlayerFastMode(benchmark::State& state)
{
    const std::string& path = sessionFile();
    if (path.empty()) {
        state.SkipWithError("could not record the session");
        return;
    }
    int64_t events = 0;
    for (auto _ : state) {
        // Declared before the player, so it is destroyed after it and the pointer the player was
        // given stays valid for the player's lifetime.
        CountingDelegate delegate;
        auto player = BVRFilePlayer::create(&delegate, path, true);
        // The settings are put in place before start(), so the playback runs with them from its
        // first event.
        player->settings().fastMode = true;
        player->settings().dispatchWaitTimeout = NAN; // every event delivered, as the reader reads them
        player->start();
        {
            // The predicate covers an end that arrives before this wait begins, in which case it
            // returns immediately. The inner scope releases the lock before stop() is called.
            std::unique_lock<std::mutex> lock(delegate.mutex);
            delegate.ended.wait(lock, [&] { return delegate.end; });
        }
        // The player is stopped before the counter is read and before the delegate goes out of
        // scope.
        player->stop();
        events += delegate.events;
    }
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_PlayerFastMode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
