// Crafted recordings through the recording reader and the player: a colour frame whose JPEG
// claims 16384 × 16384 pixels under 64 × 48 intrinsics (refused from its header, without
// decoding), a multi-camera frame whose last camera makes the same claim, and the time stop()
// takes while the player's reader decodes a large colour frame. Peak memory is reported as the
// process's maximum resident size after the run.

#include "recording/BVRFilePlayer.h"
#include "recording/BVRFileReader.h"

#include "kvtest/CraftedRecordings.h"
#include "kvtest/LargeColourRecording.h"
#include "kvtest/SyntheticRecording.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

fs::path benchFolder()
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_recording_bench";
    fs::create_directories(dir);
    return dir;
}

// A short recording in which one embedded JPEG claims 16384 × 16384 pixels.
std::string craftedRecording(const std::string& name, int cameras, kvtest::GiantClaim claim)
{
    const std::string file = (benchFolder() / name).string();
    return kvtest::recordCraftedSession(file, cameras, claim, 0.02) ? file : std::string();
}

void readWhole(const std::string& path, benchmark::State& state)
{
    BVRFileReader reader;
    if (!reader.open(path)) {
        state.SkipWithError("could not open the crafted recording");
        return;
    }
    RecordedEvent event;
    for (int packets = 0; packets < 100000 && reader.readNextPacket(event); ++packets)
        if (event.kind == RecordedEndOfFile)
            break;
}

void reportMemory(benchmark::State& state, const std::string& path)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = double(usage.ru_maxrss) / 1024.0;
    state.counters["file_kib"] = double(fs::file_size(path)) / 1024.0;
}

void BM_ColourFrameClaimingAGiantSize(benchmark::State& state)
{
    const std::string path = craftedRecording("giant_claim.bvr", 0, kvtest::GiantClaim::FirstColourImage);
    if (path.empty())
        return state.SkipWithError("could not record");
    for (auto _ : state)
        readWhole(path, state);
    reportMemory(state, path);
}
BENCHMARK(BM_ColourFrameClaimingAGiantSize)->Unit(benchmark::kMillisecond);

void BM_MultiCameraFrameWithOneGiantClaim(benchmark::State& state)
{
    // The last camera's header claims the giant size: it refuses the whole multi-camera frame
    // before any camera is decoded.
    const std::string path =
        craftedRecording("giant_multi_camera.bvr", 4, kvtest::GiantClaim::LastCameraOfFirstMultiCameraFrame);
    if (path.empty())
        return state.SkipWithError("could not record");
    for (auto _ : state)
        readWhole(path, state);
    reportMemory(state, path);
}
BENCHMARK(BM_MultiCameraFrameWithOneGiantClaim)->Unit(benchmark::kMillisecond);

const std::string& largeColourRecording()
{
    static const std::string path = [] {
        const std::string file = (benchFolder() / "large_colour.bvr").string();
        return kvtest::recordLargeColourSession(file) ? file : std::string();
    }();
    return path;
}

// The whole large recording read by the plain reader: what a stop would wait for without
// interrupting the decode.
void BM_ReadTheLargeColourRecording(benchmark::State& state)
{
    const std::string& path = largeColourRecording();
    if (path.empty())
        return state.SkipWithError("could not record");
    for (auto _ : state)
        readWhole(path, state);
}
BENCHMARK(BM_ReadTheLargeColourRecording)->Iterations(2)->Unit(benchmark::kMillisecond);

// stop() issued 100 ms after start, while the reader decodes 8192 × 8192 colour frames (each
// takes several hundred milliseconds); manual time is stop()'s own.
void BM_StopWhileDecodingALargeFrame(benchmark::State& state)
{
    const std::string& path = largeColourRecording();
    if (path.empty())
        return state.SkipWithError("could not record");
    BVRIgnoringPlaybackDelegate ignore;
    for (auto _ : state) {
        std::unique_ptr<BVRFilePlayer> player = BVRFilePlayer::create(&ignore, path, false);
        player->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto begin = std::chrono::steady_clock::now();
        player->stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
}
BENCHMARK(BM_StopWhileDecodingALargeFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

