// Saving and loading a World of two sessions whose IMU chains hold 60 s of 200 Hz samples each,
// to and from memory: bytes of the saved form per second (compare kv_base_serialization_bench).

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The sample World is built in memory, then either written repeatedly to a block or read
// repeatedly from one saved copy. Building it, and for loading also the first save, happens
// outside the timed loops. Both rates use the byte count returned by serialize.
constexpr int kSessions = 2;
constexpr int kIntervalsPerSession = 600; // 0.1 s each
constexpr int kSamplesPerInterval = 20;   // 200 Hz
constexpr double kIntervalSeconds = 0.1;

// Interval k runs from frame k to frame k + 1, so each interval starts at the frame where the one
// before it ended, and the first starts at the frame given to start(). One chain holds 600 × 20 =
// 12,000 samples per sensor.
std::shared_ptr<bv::slam::ImuIntervalChain> longChain(uint64_t session)
{
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    chain->start(bv::slam::FrameId{session, 0});
    for (int k = 0; k < kIntervalsPerSession; ++k) {
        const double t0 = k * kIntervalSeconds;
        auto interval = std::make_shared<bv::slam::ImuInterval>(
            bv::slam::FrameId{session, uint64_t(k)}, bv::slam::FrameId{session, uint64_t(k + 1)},
            t0, t0 + kIntervalSeconds);
        for (int i = 0; i < kSamplesPerInterval; ++i) {
            ImuEventValues sample;
            sample.x = 0.001 * i;
            sample.y = -0.002 * k;
            sample.z = 1.0;
            sample.deviceCode = 0;
            // Samples are 5 ms apart and stop short of the interval's end: the last is at t0 +
            // 0.095, and the next interval begins with t0 + 0.1, so no time appears twice.
            sample.setTimestamp(t0 + kIntervalSeconds * i / kSamplesPerInterval, NAN);
            interval->samples().gyroscope.push_back(sample);
            interval->samples().accelerometer.push_back(sample);
        }
        chain->append(interval);
    }
    return chain;
}

std::unique_ptr<bv::slam::World> sampleWorld()
{
    const bv::SparseConfig config;
    auto world = std::make_unique<bv::slam::World>(config);
    world->sessionId = kSessions;
    // Session ids count from 1, so the last one equals the sessionId set above.
    for (uint64_t session = 1; session <= kSessions; ++session) {
        world->imuChains[session] = longChain(session);
        world->sessionStates[session] = bv::slam::SessionState();
        world->windowFrameIds.push_back(bv::slam::FrameId{session, 3});
    }
    return world;
}

void BM_SaveWorld(benchmark::State& state)
{
    const auto world = sampleWorld();
    ByteBuffer block;
    uint64_t written = 0;
    for (auto _ : state) {
        bv::MemoryBlockBuffer sink(block);
        written = world->serialize(sink);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_SaveWorld)->Unit(benchmark::kMillisecond);

void BM_LoadWorld(benchmark::State& state)
{
    auto world = sampleWorld();
    bv::MemoryBlockBuffer sink;
    const uint64_t written = world->serialize(sink);
    ByteBuffer saved;
    // The old contents can be discarded because the copy below fills all of the written bytes.
    saved.resize(written, ByteBuffer::kDiscardContents);
    std::memcpy(saved.data(), sink.data(), written);
    uint64_t read = 0;
    for (auto _ : state) {
        read = world->deserialize(saved, 0);
        benchmark::DoNotOptimize(read);
    }
    // A byte count that differs from the saved size marks the run as failed; the check sees the
    // last pass only.
    if (read != written)
        state.SkipWithError("the saved World did not load");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}
BENCHMARK(BM_LoadWorld)->Unit(benchmark::kMillisecond);

} // namespace
