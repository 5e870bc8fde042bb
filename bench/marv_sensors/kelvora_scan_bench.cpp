// The simulated Kelvora Core sensor through discovery, the grabber set and the live source into
// the application's room scanner with the CPU fusion: frames per second that reach the scanner
// (processed, "scanner_fps") and that are tracked and fused ("fused_fps"), against the rate the
// sensor sends at ("sensor_fps"). The argument is the sensor's rate: 30, the real sensor's, and
// 90, which shows how much the pipeline could take. The sensor stands still before a wall with a
// pyramid on it, 640 x 480 depth and colour, measured over 6 s after 2 s of warm-up.
//
// Run by hand: build/bench/marv_sensors/marv_sensors_kelvora_scan_bench

// The simulated sensor's headers come first: they use names that Qt's headers define as macros.
#include <kvtest/SimulatedSensor.h>

#include <marv/scan/scanner/scene_scanners.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/grabber_factory.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/utils/parameter_set.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kMeasured = std::chrono::seconds(6);

class CountingController : public marv::ScannerController
{
public:
    void onScanUpdate(const ntk::Ptr<marv::ScanUpdate>& update) override
    {
        if (update->changes & marv::ScanUpdate::LatestFramesChanged)
            ++processed;
        if (update->changes & marv::ScanUpdate::SensorPosesChanged)
            ++fused;
    }
    std::atomic<long> processed{0};
    std::atomic<long> fused{0};
};

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "marv_sensors_kelvora_scan_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

void KelvoraSensorToScanner(benchmark::State& state)
{
    application();
    marv::GrabberFactory::Discovery discovery; // the attached sensors only
    discovery.kinectAvailable = [] { return false; };
    discovery.openni2Available = [] { return false; };
    marv::GrabberFactory::instance().setDiscovery(discovery);

    kvtest::SimulatedSensor::Options options;
    options.visibleBytesPerPixel = 1;
    options.infraredBytesPerPixel = 2;
    options.width = 640;
    options.height = 480;
    options.pyramid = true;
    kvtest::SimulatedSensor sensor(options);
    const double rate = double(state.range(0));
    sensor.setFrameRates(rate, rate, rate);
    sensor.plug(true);
    if (!sensor.waitBooted(std::chrono::seconds(10)) || !sensor.firmware()) {
        state.SkipWithError("the simulated sensor did not boot");
        return;
    }
    sensor.firmware()->setSupportedFormats(bv::control::StreamSource::VISIBLE,
                                           {bv::control::FrameFormat::BAYER_BGGR});

    QTemporaryDir dir;
    auto grabbers = ntk::makePtr<marv::GrabberSet>();
    ntk::ParameterSet grabberOptions;
    grabberOptions.setParameter("no_openni2", true);
    grabbers->createGrabbers(marv::GrabberOptions::fromParameters(grabberOptions));
    if (grabbers->numGrabbers() != 1 || !grabbers->connectGrabbers()) {
        state.SkipWithError("the grabber set did not connect the sensor");
        return;
    }
    CountingController controller;
    marv::RoomScanner scanner;
    scanner.setScannerController(&controller);
    scanner.setGrabberSet(grabbers);
    scanner.newScan(QDir(dir.filePath("kelvora.mrvs")));
    scanner.configureGrabbers();
    grabbers->start();
    scanner.start();
    scanner.setModelingPaused(false);
    grabbers->wakeGrabbers();

    for (auto _ : state) {
        std::this_thread::sleep_for(kWarmUp);
        const uint64_t sent = sensor.framesSent(4);
        const long processed = controller.processed, fused = controller.fused;
        const auto start = Clock::now();
        std::this_thread::sleep_for(kMeasured);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["sensor_fps"] = double(sensor.framesSent(4) - sent) / seconds;
        state.counters["scanner_fps"] = double(controller.processed - processed) / seconds;
        state.counters["fused_fps"] = double(controller.fused - fused) / seconds;
    }
    scanner.stopAndWait();
    grabbers->stop();
}
BENCHMARK(KelvoraSensorToScanner)->Arg(30)->Arg(90)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
