// Frame-to-callback latency of the depth stream against the simulated chip: from the moment the
// simulator has sent a frame's last fragment to the application's callback, at a 30 fps pace.
// Median and 99th percentile in microseconds, to compare with the 33 ms frame period.

#include "driver/api/FrameStream.h"
#include "driver/chip/InuHost.h"
#include "driver/chip/SvcMngr.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedChip.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Time of the latest callback in steady-clock ticks, read as nanoseconds when the latency is
// computed. Both variables are atomic because the benchmark polls them while the callback may run
// on another thread.
std::atomic<std::int64_t> lastCallbackNs{0};
std::atomic<int> callbacks{0};

void onFrame(const KCFrameData*, const KCCalibration*, void*)
{
    // The time is stored before the counter goes up. The benchmark waits on the counter, so once
    // it sees the change, the time of that frame is already there.
    lastCallbackNs = Clock::now().time_since_epoch().count();
    ++callbacks;
}

} // namespace

static void BM_DepthFrameToCallback(benchmark::State& state)
{
    kvtest::LogCapture log;
    kvtest::SimulatedChip chip;
    // The binder is set before INUG_init so that the host comes up on the simulated chip;
    // KCFrames_Init then follows, and the teardown runs in the reverse order.
    SVC_MNGRG_setInterfaceBinder(chip.binder());
    chip.setFirstStreamId(5);
    INUG_init(nullptr);
    KCFrames_Init();
    KCFrameStreamingConfig config{};
    config.depthMode = 3;
    config.depthFormat = 3;
    config.depthFrameRate = 30.0f;
    config.depthCallback = onFrame;
    KCFrames_ApplyStreamingConfig(config);
    const auto started = Clock::now();
    // Streaming starts asynchronously: the log is polled until it mentions stream 5, the id given
    // to the chip above, for at most 5 s.
    while (!log.contains("streamId=5") && Clock::now() - started < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    constexpr std::uint16_t kWidth = 320, kHeight = 240;
    // Metadata for a frame of 4 fragments, zero except for its first four bytes: width in bytes
    // 0-1 and height in bytes 2-3, both in host byte order.
    std::vector<std::uint8_t> metadata(kvtest::SimulatedChip::fragmentMetadataSize(4), 0);
    std::memcpy(metadata.data(), &kWidth, 2);
    std::memcpy(metadata.data() + 2, &kHeight, 2);
    const std::vector<std::uint8_t> pixels(std::size_t(kWidth) * kHeight * 2, 0x42);
    kvtest::SimulatedChip::Fragment header;
    header.streamId = 5;
    header.metadata = metadata;

    std::vector<double> latencies;
    for (auto _ : state)
    {
        // Read before sending, because the callback may already run while sendFrame is still at
        // work; a count taken afterwards could miss it.
        const int before = callbacks.load();
        const auto next = Clock::now() + std::chrono::microseconds(33333);
        chip.sendFrame(4, header, pixels, 8);
        const std::int64_t sent = Clock::now().time_since_epoch().count();
        // Yields instead of sleeping, which would add its wake-up delay to the loop. A frame
        // counts as lost one second after the next one was due.
        while (callbacks.load() == before && Clock::now() < next + std::chrono::seconds(1))
            std::this_thread::yield();
        if (callbacks.load() == before)
        {
            state.SkipWithError("frame lost");
            break;
        }
        latencies.push_back(double(lastCallbackNs.load() - sent) / 1000.0);
        // Sleeping until a fixed point keeps the 33.333 ms pace whatever the latency was. The
        // iteration time therefore shows the pace, and the latency appears in the counters alone.
        std::this_thread::sleep_until(next);
        log.clear();
    }
    KCFrames_Deinit();
    INUG_deinit();
    // If the very first frame is lost there are no latencies, and the indexing below would run
    // outside the vector.
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    // With all 120 latencies the index is 120 * 99 / 100 = 118, the second largest value; the
    // median is at index 60.
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["period_us"] = 33333;
}
BENCHMARK(BM_DepthFrameToCallback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(120);

