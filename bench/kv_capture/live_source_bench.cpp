// The live sensor source against simulated sensors at 30 frames per second: the time from the
// driver's receipt of a frame or IMU sample (its host arrival time) to the delegate's call, for
// synchronized depth-and-visible sets and IMU events, with one and with two sensors streaming at
// once (each through its own session of a device manager); and for the stereo-visible model, its
// 640 x 480 visible pair (two 10-bit cameras side by side) turned into two-camera colour frames.
// Counters give the mean and the worst latency in milliseconds.

#include "capture/live/LiveSourceRules.h"
#include "kvtest/ScratchHome.h"
#include "kvtest/SimulatedSensor.h"
#include "kvtest/StereoCalibrationFile.h"

#include <KV/DeviceManager.h>
#include <KV/MultiCameraColorFrame.h>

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
        else if (sample.type == KV::CaptureSessionSample::Type::MultiCameraColorFrame &&
                 sample.multiCameraColorFrame.getNumberOfCameras() > 0)
            pairs.push_back((now - sample.multiCameraColorFrame.arrivalTimestamp(0)) * 1000.0);
        else if (sample.type == KV::CaptureSessionSample::Type::AccelerometerEvent)
            imu.push_back((now - sample.accelerometerEvent.arrivalTimestamp()) * 1000.0);
        else if (sample.type == KV::CaptureSessionSample::Type::GyroscopeEvent)
            imu.push_back((now - sample.gyroscopeEvent.arrivalTimestamp()) * 1000.0);
    }
    std::mutex mutex;
    std::vector<double> sets, imu, pairs;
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

void BM_StereoVisibleLatency(benchmark::State& state)
{
    kvusb::unplugAll();
    kvtest::ScratchHome home("stereo_visible_bench");
    kvtest::StereoCalibrationFile file;
    file.cameraWidth = 320;
    file.cameraHeight = 480;
    home.writeDocument(file.fileName(), file.text());
    kvtest::SimulatedSensor::Options o;
    o.serial = file.serial;
    o.model = KV::kStereoVisibleModelName;
    o.width = 640;
    o.height = 480;
    o.visibleBytesPerPixel = 2;
    kvtest::SimulatedSensor sensor(o);
    sensor.setFrameRates(30, 30, 30);
    sensor.plug(true);
    if (!sensor.waitBooted(std::chrono::seconds(5)) || !sensor.firmware()) {
        state.SkipWithError("the simulated sensor did not boot");
        return;
    }
    sensor.firmware()->setSupportedFormats(bv::control::StreamSource::VISIBLE,
                                           {bv::control::FrameFormat::MONOCHROME10});
    LatencyRecorder recorder;
    KV::CaptureSession session;
    session.setDelegate(&recorder);
    KV::CaptureSessionSettings s = settings();
    s.kelvoraCore.infraredEnabled = false;
    s.kelvoraCore.visibleEnabled = true;
    session.startMonitoring(s);
    session.startStreaming();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    session.stopStreaming();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    report(state, recorder.pairs, "pair");
    report(state, recorder.imu, "imu");
}

} // namespace

BENCHMARK(BM_StereoVisibleLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LiveSourceLatency)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
