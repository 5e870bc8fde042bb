// Saving and loading a sparse tracker whose World holds 200 keyframes (1,000 keypoints each), to
// and from memory and through a file written beside its target: bytes of the saved form per
// second (compare kv_base_serialization_bench and kv_slam_world_record_bench).

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam_record_fixtures.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// One builder fills a tracker's World with identical frames, and the three benchmarks time saving
// it to memory, loading it from memory, and a round trip through a file. Building the tracker
// stays outside the timing loops. The size reported by the save, or the size of the file, is
// multiplied by the iteration count to give throughput, so the figures can be compared although
// the work differs.
constexpr int kKeyframes = 200;
constexpr int kKeypointsPerKeyframe = 1000;

// Returns a tracker owned by the caller. The frames all carry session 0, which is why that session
// gets its id and a fresh state before any frame goes in.
std::unique_ptr<bv::SparseTracker> trackerWithKeyframes()
{
    const bv::SparseConfig config;
    auto tracker = std::make_unique<bv::SparseTracker>(config, nullptr);
    bv::slam::World& world = *tracker->world();
    world.sessionId = 0;
    world.sessionStateTable()[0] = bv::slam::SessionState();
    for (int k = 0; k < kKeyframes; ++k)
        world.map.insert(slamtest::singleCameraFrame(bv::slam::FrameId{0, uint64_t(k)},
                                                     kKeypointsPerKeyframe, false));
    // Indices 0 to 199 are taken, so the next free one is 200.
    world.nextFrameIndex = kKeyframes;
    return tracker;
}

void BM_SaveSparseTracker(benchmark::State& state)
{
    const auto tracker = trackerWithKeyframes();
    ByteBuffer block;
    uint64_t written = 0;
    for (auto _ : state) {
        // A new sink wraps the same block in each pass, so constructing it is part of the timed
        // work.
        bv::MemoryBlockBuffer sink(block);
        written = tracker->serialize(sink);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_SaveSparseTracker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSparseTracker(benchmark::State& state)
{
    const auto source = trackerWithKeyframes();
    bv::MemoryBlockBuffer sink;
    const uint64_t written = source->serialize(sink);
    ByteBuffer saved;
    // The block is sized to exactly the bytes written, which the check after loading depends on.
    // Its old contents need not survive the resize, as the copy fills it completely.
    saved.resize(written, ByteBuffer::kDiscardContents);
    std::memcpy(saved.data(), sink.data(), written);
    const bv::SparseConfig config;
    // One target serves all passes, so from the second pass on a load meets a tracker that already
    // holds the result of the one before.
    bv::SparseTracker target(config, nullptr);
    for (auto _ : state) {
        const uint64_t read = target.deserialize(saved, 0);
        // A load that consumes fewer or more bytes than were saved marks the benchmark as failed,
        // so its time is not taken for a valid one.
        if (read != written)
            state.SkipWithError("the saved tracker did not read back whole");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_LoadSparseTracker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveAndLoadSparseTrackerFile(benchmark::State& state)
{
    const auto source = trackerWithKeyframes();
    // The process id keeps two runs at the same time from writing to one file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("sparse-tracker-bench-" + std::to_string(::getpid()) + ".bin"))
                                 .string();
    const bv::SparseConfig config;
    bv::SparseTracker target(config, nullptr);
    for (auto _ : state) {
        // The load is attempted only when the save succeeded.
        if (!source->serializeToFile(path) || !target.deserializeFromFile(path))
            state.SkipWithError("the tracker file did not save and load");
    }
    // The factor 2 counts the file once for writing and once for reading. The size has to be read
    // before the file is removed, since file_size throws for a missing file.
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(std::filesystem::file_size(path)) * 2);
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveAndLoadSparseTrackerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
