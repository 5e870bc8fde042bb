// Playing a recording the way the recording-file grabber does, without its pauses: frames per
// second that the reader and the frame synchronizer make into paired RGB-D frames, for the body
// orbit (640 x 480 millimetre depth and colour, 30 frames) recorded
//   0: in the application's own recorded format (raw 16-bit depth, JPEG colour packets),
//   1: by the sensor SDK's recorder with JPEG colour (packet 29, decoded by the SDK),
//   2: by the sensor SDK's recorder with H.264 colour (each frame decoded against the last).
// "fps" counts the frames handed to the scanner's side (depth with its colour partner).
//
// Run by hand: build/bench/marv_sensors/marv_sensors_sdk_playback_bench

#include <marv/sensors/bvr_frame_synchronizer.h>
#include <marv/sensors/bvr_parser.h>

#include <ntk/camera/rgbd_image.h>

#include <testsupport/BvrRecordingWriter.h>
#include <testsupport/ReconstructionScenes.h>
#include <testsupport/TempDir.h>

#include <benchmark/benchmark.h>

#include <QProcess>

#include <algorithm>

namespace {

constexpr int kFrames = 30;

struct FrameCounter : ntk::BvrFrameSynchronizerDelegate
{
    void onFrameReady(ntk::BvrFrameSynchronizer& synchronizer) override
    {
        synchronizer.fillImage(image);
        ++frames;
        coloured += image.rawRgb().empty() ? 0 : 1;
    }
    void onUnmatchedFrame(ntk::BvrFrameSynchronizer& synchronizer) override { onFrameReady(synchronizer); }
    ntk::RGBDImage image;
    int64_t frames = 0;
    int64_t coloured = 0;
};

// Writes the recording of the format; false when the SDK's recorder failed.
bool writeRecording(int format, const QString& path, const testsupport::TempDir& dir)
{
    const testsupport::SyntheticRecording r = testsupport::bodyRecording(kFrames, 60.0);
    if (format == 0) {
        testsupport::writeSyntheticRecording(r, kFrames, path);
        return true;
    }
    const QString frames = dir.file("frames.raw");
    testsupport::writeSdkFramesFile(r, kFrames, frames);
    QProcess writer;
    writer.start(KV_RGBD_RECORDING_WRITER, {frames, path, "--codec", format == 1 ? "1" : "0"});
    return writer.waitForFinished(600000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0;
}

void PlayRecording(benchmark::State& state)
{
    testsupport::TempDir dir("sdk-playback-bench");
    const QString path = dir.file("orbit.bvr");
    if (!writeRecording(int(state.range(0)), path, dir)) {
        state.SkipWithError("the SDK's recorder failed");
        return;
    }
    ntk::BvrParser parser;
    if (!parser.open(path.toStdString())) {
        state.SkipWithError("the recording does not open");
        return;
    }
    ntk::BvrFrameSynchronizer synchronizer;
    synchronizer.waitForColor = parser.hasColor();
    FrameCounter counter;
    synchronizer.listener = &counter;
    parser.delegate = &synchronizer;
    for (auto _ : state) {
        while (parser.readNextPacket()) {
        }
        parser.rewind();
    }
    state.counters["fps"] = benchmark::Counter(double(counter.frames), benchmark::Counter::kIsRate);
    state.counters["coloured"] = double(counter.coloured) / double(std::max<int64_t>(1, counter.frames));
    parser.delegate = nullptr;
    synchronizer.listener = nullptr;
}

} // namespace

BENCHMARK(PlayRecording)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
