// Frame-to-callback latency through the whole driver and the USB path: the simulated sensor on
// the stand-in libusb streams depth, infrared and visible at 30 fps with the accelerometer at
// 400 Hz and the gyroscope at 200 Hz; for each camera stream, the time from the sensor's sending
// a frame's last fragment to the application's callback. Median and 99th percentile in
// milliseconds, to compare with the 33 ms frame period.

#include "driver/api/KelvoraCore.h"
#include "driver/control/DriverState.h"
#include "driver/device/Hotplug.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedSensor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Latencies
{
    kvtest::SimulatedSensor* sensor = nullptr;
    int sid = 0;
    std::mutex mutex;
    std::vector<double> ms;

    static void onFrame(const KCFrameData*, const KCCalibration*, void* context)
    {
        auto* l = static_cast<Latencies*>(context);
        const auto now = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - l->sensor->lastFrameSent(l->sid)).count();
        std::lock_guard<std::mutex> lock(l->mutex);
        l->ms.push_back(ms);
    }
    double percentile(double p)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ms.empty())
            return -1;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
    }
};

std::atomic<int> imuSamples{0};
std::atomic<bool> ready{false};

void onImu(const KCImuSample*, void*)
{
    ++imuSamples;
}

void onState(std::int32_t state, void*)
{
    if (state == KCDeviceState_Ready)
        ready = true;
}

} // namespace

static void BM_SensorFrameToCallback(benchmark::State& state)
{
    kvtest::LogCapture log; // keeps the driver's lines off the report
    kvusb::unplugAll();
    kvtest::SimulatedSensor sensor;
    sensor.setFrameRates(30, 30, 30);
    KelvoraCore::Events::SyncPoint sync;
    KelvoraCore::LibusbBackend backend(sync);
    sensor.plug(true);
    KelvoraCore::Device device(KelvoraCore::DeviceDescription{});
    for (int i = 0; i < 2000; ++i)
    {
        const auto list = backend.deviceList();
        if (!list.empty())
        {
            device = list.front();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    KelvoraCore::DeviceContextScope scope(device);
    KelvoraCore_Init(onState, nullptr, nullptr);
    if (!ready)
    {
        state.SkipWithError("the simulated sensor did not come up");
        return;
    }
    Latencies depth, infrared, visible;
    depth.sensor = infrared.sensor = visible.sensor = &sensor;
    infrared.sid = 3;
    depth.sid = 4;
    visible.sid = 5;
    KCFrameStreamingConfig config{};
    config.depthMode = 3;
    config.depthFormat = 3;
    config.depthFrameRate = 30.0f;
    config.depthCallback = Latencies::onFrame;
    config.depthContext = &depth;
    config.irMode = 1;
    config.irFormat = 1;
    config.irFrameRate = 30.0f;
    config.irCameraSelection = 1;
    config.irCallback = Latencies::onFrame;
    config.irContext = &infrared;
    config.visibleMode = 1;
    config.visibleFormat = 5;
    config.visibleFrameRate = 30.0f;
    config.visibleCallback = Latencies::onFrame;
    config.visibleContext = &visible;
    KelvoraCore_StartStreamingFrames(&config);
    const KCImuStreamEntry imu[2] = {{0, 1, 400.0f}, {1, 2, 200.0f}};
    KelvoraCore_StartStreamingImu(imu, 2, onImu, nullptr);

    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    KelvoraCore_StopStreamingImu();
    KelvoraCore_StopStreamingFrames();
    KelvoraCore_Deinit();
    state.counters["depth_median_ms"] = depth.percentile(0.5);
    state.counters["depth_p99_ms"] = depth.percentile(0.99);
    state.counters["ir_median_ms"] = infrared.percentile(0.5);
    state.counters["ir_p99_ms"] = infrared.percentile(0.99);
    state.counters["visible_median_ms"] = visible.percentile(0.5);
    state.counters["visible_p99_ms"] = visible.percentile(0.99);
    state.counters["depth_frames"] = double(depth.ms.size());
    state.counters["imu_samples"] = double(imuSamples.load());
    state.counters["frame_period_ms"] = 1000.0 / 30.0;
}
BENCHMARK(BM_SensorFrameToCallback)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A boot through the USB path: an unbooted simulated sensor on the stand-in libusb, booted from
// a boot directory whose application image is 4 MB, from the driver's initialisation in the
// device's context to the booted device on the bus. KB/s of the application image and the boot
// time, against the 8 s boot budget.
static void BM_BootOverUsb4MB(benchmark::State& state)
{
    kvtest::LogCapture log;
    kvusb::unplugAll();
    const std::string directory = kvtest::SimulatedSensor::makeBootDirectory("/tmp/kv_sensor_bench_boot");
    {
        std::ofstream image(directory + "/nu3000.lz4", std::ios::binary | std::ios::trunc);
        const std::vector<char> bytes(4u << 20, 0x33);
        image.write(bytes.data(), std::streamsize(bytes.size()));
    }
    KCBootSource source;
    source.bootDirectory = directory.c_str();
    double totalSec = 0;
    for (auto _ : state)
    {
        kvtest::SimulatedSensor sensor;
        KelvoraCore::Events::SyncPoint sync;
        KelvoraCore::LibusbBackend backend(sync);
        sensor.plug();
        KelvoraCore::Device device(KelvoraCore::DeviceDescription{});
        for (int i = 0; i < 2000 && backend.deviceList().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        device = backend.deviceList().front();
        KelvoraCore::DeviceContextScope scope(device);
        const auto start = Clock::now();
        KelvoraCore_Init(nullptr, nullptr, &source);
        const bool booted = sensor.waitBooted(std::chrono::seconds(30));
        const double sec = std::chrono::duration<double>(Clock::now() - start).count();
        KelvoraCore_Deinit();
        if (!booted)
        {
            state.SkipWithError("the boot did not finish");
            return;
        }
        totalSec += sec;
        state.SetIterationTime(sec);
    }
    const double perBoot = totalSec / double(state.iterations());
    state.counters["boot_ms"] = perBoot * 1000.0;
    state.counters["image_KBps"] = 4096.0 / perBoot;
    state.counters["budget_ms"] = 8000.0;
}
BENCHMARK(BM_BootOverUsb4MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
