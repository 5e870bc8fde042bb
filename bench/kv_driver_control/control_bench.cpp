// The control channel's costs: one request's round trip through the simulated firmware (median
// latency and requests per second) and the parse of a full calibration text.

#include "driver/control/CalibrationText.h"
#include "driver/control/ControlClient.h"
#include "driver/control/ControlRequests.h"
#include "kvtest/CalibrationFixtures.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedFirmware.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

// Times single GetGamma calls against a firmware simulated in the same process, and separately the
// parsing of a fixed calibration text. For the round trip the transport must be set and the
// simulator started before the client's Init, and a wait for the device state precedes the first
// timed request. Each call's latency is kept for the median, while the rate comes from the
// iteration count.
static void BM_RequestRoundTrip(benchmark::State& state)
{
    kvtest::LogCapture log;
    kvtest::SimulatedFirmware sim;
    KelvoraCoreClient_SetTransport(sim.transport());
    sim.start();
    KelvoraCoreClient_Init(nullptr, nullptr);
    std::uint16_t deviceState = 0;
    KelvoraCoreClient_WaitForDeviceState(5.0, nullptr, &deviceState);
    std::vector<double> latencies;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        float gamma = 0;
        if (KelvoraCoreClient_GetGamma(0, &gamma) != KCStatus_Success)
            state.SkipWithError("request failed");
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (!latencies.empty())
    {
        // Puts just the middle element in place, without a full sort. With an even count it is the
        // upper of the two middle values: of 4 samples, index 2, the third smallest.
        std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
        state.counters["median_us"] = latencies[latencies.size() / 2];
    }
    state.counters["requests_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // The client closes while the simulated device is still plugged in.
    KelvoraCoreClient_Deinit();
    sim.unplug();
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

static void BM_CalibrationParse(benchmark::State& state)
{
    kvtest::LogCapture log;
    for (auto _ : state)
    {
        KCCalibration c{};
        KCCalibrationParser_ParseString(kvtest::kInfraredStereoCalibration, &c);
        benchmark::DoNotOptimize(c);
        // Empties the captured log on every pass so that it does not grow with the iteration
        // count.
        log.clear();
    }
}
BENCHMARK(BM_CalibrationParse);
