// The live sensor source against simulated sensors at 30 frames per second: the time from the
// driver's receipt of a frame or IMU sample (its host arrival time) to the delegate's call, for
// synchronized depth-and-visible sets and IMU events, with one and with two sensors streaming at
// once (each through its own session of a device manager). Counters give the mean and the worst
// latency in milliseconds.

#include "kvtest/SimulatedSensor.h"

#include <KV/DeviceManager.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class LatencyRecorder : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        const double now = nowSeconds();
        std::lock_guard<std::mutex> lock(mutex);
        if (sample.type == KV::CaptureSessionSample::Type::SynchronizedFrames && sample.depthFrame.isValid())
            sets.push_back((now - sample.depthFrame.arrivalTimestamp()) * 1000.0);
        else if (sample.type == KV::CaptureSessionSample::Type::AccelerometerEvent)
            imu.push_back((now - sample.accelerometerEvent.arrivalTimestamp()) * 1000.0);
        else if (sample.type == KV::CaptureSessionSample::Type::GyroscopeEvent)
            imu.push_back((now - sample.gyroscopeEvent.arrivalTimestamp()) * 1000.0);
    }
    std::mutex mutex;
    std::vector<double> sets, imu;
};

KV::CaptureSessionSettings settings()
{
    KV::CaptureSessionSettings s;
    s.source = 1;
    s.kelvoraCore.depthEnabled = true;
    s.kelvoraCore.infraredEnabled = true;
    s.kelvoraCore.infraredCameraMode = 1;
    s.kelvoraCore.accelerometerEnabled = true;
    s.kelvoraCore.gyroscopeEnabled = true;
    s.kelvoraCore.depthResolution = 0;
    s.kelvoraCore.imuRate = 1;
    s.kelvoraCore.dropLateFrames = false;
    return s;
}

void report(benchmark::State& state, std::vector<double> values, const char* name)
{
    if (values.empty())
        return;
    double sum = 0;
    for (double v : values)
        sum += v;
    state.counters[std::string(name) + "_mean_ms"] = sum / double(values.size());
    state.counters[std::string(name) + "_max_ms"] = *std::max_element(values.begin(), values.end());
    state.counters[std::string(name) + "_count"] = double(values.size());
}

void BM_LiveSourceLatency(benchmark::State& state)
{
    const int sensorCount = int(state.range(0));
    kvusb::unplugAll();
    std::vector<std::unique_ptr<kvtest::SimulatedSensor>> sensors;
    for (int i = 0; i < sensorCount; ++i) {
        kvtest::SimulatedSensor::Options o;
        o.serial = "BENCH" + std::to_string(i);
        o.infraredBytesPerPixel = 2;
        sensors.push_back(std::make_unique<kvtest::SimulatedSensor>(o));
        sensors.back()->setFrameRates(30, 30, 30);
        sensors.back()->plug(true);
    }
    LatencyRecorder recorder;
    KV::DeviceManager manager;
    manager.initialize(&recorder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (manager.getNumberOfDevices() < size_t(sensorCount) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (size_t i = 0; i < manager.getNumberOfDevices(); ++i) {
        manager.getDevicePtr(i)->startMonitoring(settings());
        manager.getDevicePtr(i)->startStreaming();
    }
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    for (size_t i = 0; i < manager.getNumberOfDevices(); ++i)
        manager.getDevicePtr(i)->stopStreaming();
    manager.release();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    report(state, recorder.sets, "set");
    report(state, recorder.imu, "imu");
}

} // namespace

BENCHMARK(BM_LiveSourceLatency)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
