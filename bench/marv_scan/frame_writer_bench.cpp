// How fast recorded frames reach the disk: the rate the background frame writer sustains when it
// is fed as fast as it can write, and what it drops when sensors deliver at 30 frames per second
// through a recording sequence (queue of 30 frames). Frames are synthetic 640x480 RGB-D frames
// (16-bit depth and colour), written as frame folders (JPEG colour, LZF depth, info files).
//
// Run by hand: build/bench/marv_scan/marv_scan_writer_bench [--benchmark_filter=...]
// The frame folders go to a scratch folder in the system's temporary folder, removed afterwards.

#include <marv/scan/buffered_serializer.h>
#include <marv/scan/rgbd_image_serializer.h>
#include <marv/scan/rgbd_sequence_on_disk.h>

#include <testsupport/SyntheticRig.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kDistinctViews = 10; // rendered once per sensor; frames cycle through them
constexpr double kSensorRate = 30.0; // frames per second of each sensor

const testsupport::SyntheticRig& rig()
{
    static const testsupport::SyntheticRig instance(2, kWidth, kHeight, kDistinctViews);
    return instance;
}

// Frames of both sensors, prepared before any timing.
std::vector<std::vector<marv::FramePtr>> prepareFrames(int sensors, int framesPerSensor)
{
    std::vector<std::vector<marv::FramePtr>> frames(static_cast<size_t>(sensors));
    for (int s = 0; s < sensors; ++s)
        for (int k = 0; k < framesPerSensor; ++k)
            frames[size_t(s)].push_back(rig().frame(s, k));
    return frames;
}

// The writer fed all at once, with a queue long enough to drop nothing: frames written per
// second by its thread.
void BM_WriterSustainedRate(benchmark::State& state)
{
    const int count = int(state.range(0));
    const std::vector<std::vector<marv::FramePtr>> frames = prepareFrames(1, count);
    int written = 0;
    for (auto _ : state) {
        QTemporaryDir scratch(QDir::tempPath() + "/marv_scan_bench_XXXXXX");
        marv::BufferedSerializer<marv::FramePtr> writer(std::make_unique<marv::RgbdImageSerializer>(), count);
        marv::FrameDirectoryWriter names{QDir(scratch.path())};
        const auto start = std::chrono::steady_clock::now();
        for (const marv::FramePtr& frame : frames[0])
            writer.save(ntk::SerializerTarget::forDirectory(names.frameDirectory(frame->info())), frame);
        writer.waitUntilWritten();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        written += writer.writtenFrames();
        state.PauseTiming();
        scratch.remove(); // removal is not part of the write rate
        state.ResumeTiming();
    }
    state.SetItemsProcessed(written);
    state.counters["frames_per_second"] = benchmark::Counter(written, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterSustainedRate)->Arg(150)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Frame `index` of sensor `sensor`; sensors beyond the rig's two reuse its views under serials of
// their own.
marv::FramePtr sensorFrame(int sensor, int index)
{
    marv::FramePtr frame = rig().frame(sensor % 2, index);
    if (sensor >= 2)
        frame->infoRef().serial = "SIM-" + std::to_string(sensor);
    return frame;
}

// A recording: `sensors` sensors at 30 frames per second each, through a buffered sequence (queue
// of 30 frames). Reports the frames dropped by the writer's bounded queue.
void BM_RecordingAt30Fps(benchmark::State& state)
{
    const int sensors = int(state.range(0));
    const int framesPerSensor = int(state.range(1));
    for (int k = 0; k < kDistinctViews; ++k) // every view rendered before the clock runs
        for (int s = 0; s < 2; ++s)
            rig().frame(s, k);
    int dropped = 0;
    int offered = 0;
    double flushSeconds = 0;
    for (auto _ : state) {
        QTemporaryDir scratch(QDir::tempPath() + "/marv_scan_bench_XXXXXX");
        {
            marv::RgbdSequenceOnDisk sequence;
            sequence.setDirectory(scratch.path() + "/images");
            sequence.setBuffered(true);
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / kSensorRate));
            const auto start = std::chrono::steady_clock::now();
            for (int k = 0; k < framesPerSensor; ++k) {
                for (int s = 0; s < sensors; ++s)
                    sequence.addFrame(sensorFrame(s, k));
                std::this_thread::sleep_until(start + (k + 1) * period);
            }
            const auto flushStart = std::chrono::steady_clock::now();
            sequence.flush();
            flushSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - flushStart).count();
            dropped += sequence.droppedFrames();
            offered += sensors * framesPerSensor;
        }
        state.PauseTiming();
        scratch.remove();
        state.ResumeTiming();
    }
    state.counters["offered"] = offered;
    state.counters["dropped"] = dropped;
    state.counters["dropped_percent"] = offered > 0 ? 100.0 * dropped / offered : 0.0;
    state.counters["flush_ms"] = 1000.0 * flushSeconds / double(state.iterations());
}
BENCHMARK(BM_RecordingAt30Fps)
    ->Args({1, 300})
    ->Args({2, 300})
    ->Args({8, 150})  // 240 frames per second offered
    ->Args({16, 150}) // 480 frames per second offered: beyond what one writer sustains
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Reading recorded frames back (read, calibrate, run the RGB-D processor), as reconstruction does.
void BM_SequenceReadBack(benchmark::State& state)
{
    const int count = int(state.range(0));
    const std::vector<std::vector<marv::FramePtr>> frames = prepareFrames(1, count);
    QTemporaryDir scratch(QDir::tempPath() + "/marv_scan_bench_XXXXXX");
    marv::RgbdSequenceOnDisk sequence;
    sequence.setDirectory(scratch.path() + "/images");
    for (const marv::FramePtr& frame : frames[0])
        sequence.addFrame(frame);
    int read = 0;
    for (auto _ : state) {
        for (int i = 0; i < sequence.size(); ++i) {
            marv::FramePtr frame = sequence.frameAt(i);
            benchmark::DoNotOptimize(frame.get());
            ++read;
        }
    }
    state.SetItemsProcessed(read);
}
BENCHMARK(BM_SequenceReadBack)->Arg(60)->Unit(benchmark::kMillisecond);

} // namespace
