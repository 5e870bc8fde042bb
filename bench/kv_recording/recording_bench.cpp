// Recording 640 × 480 depth with 1280 × 720 colour at 30 frames a second, colour as JPEG (codec 1),
// H.264 (0) or H.265 (3): frames dropped by the writer's backlog, MB/s written and read back
// (decoding the colour), against copying a file of the same size. A paced run that takes longer
// than its second of frames shows the colour encoder not keeping up.

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRFileWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// One second of video: 30 waits of 33,333 µs come to 0.99999 s.
constexpr int kFrames = 30;

// The three benchmarks here share this folder, which is how BM_CopyFile finds a file left by
// BM_ReadBack.
std::string scratch(const char* name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_recording_bench";
    fs::create_directories(dir);
    return (dir / name).string();
}

// Builds one synthetic depth frame whose content and time depend only on index, so repeated runs
// record the same data. Its recorded timestamp, index / 30, equals the timestamp of
// colorFrame(index): frame 15 of both is at 0.5 s.
KV::DepthFrame depthFrame(int index)
{
    auto payload = std::make_shared<DepthFrameData>();
    const KV::Intrinsics in(640, 480, 570, 570, 320, 240, 0, 0, 0, 0, 0);
    payload->metadata.recordedIntrinsics = in;
    payload->metadata.intrinsics = in;
    payload->metadata.recordedTimestamp = index / 30.0;
    payload->metadata.syncId = index;
    payload->millimeterImage.allocate(640, 480);
    payload->shiftImage.allocate(640, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // A slanted plane that moves by 1 from frame to frame, so successive depth images are
            // never identical.
            payload->millimeterImage.row(y)[x] = float(900 + x + y + index);
            payload->shiftImage.row(y)[x] = NAN;
        }
    payload->hasStoredMillimeterImage = true;
    // The payload is moved, so the frame takes over this function's reference and the images are
    // not copied.
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

KV::ColorFrame colorFrame(int index)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(1280, 720);
    // A textured scene drifting 4 pixels a frame, with smooth colour: work for a video encoder
    // that a plain gradient would not give.
    uint8_t* luma = payload->planes->luma.pixels.data();
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            // Frame 1 shows at x = 0 what frame 0 showed at x = 4, so the picture moves to the
            // left.
            const int u = x + 4 * index;
            // The shifts by 3 give each 8 × 8 block one hash value, and the unsigned products wrap
            // by design. Five bits of it add 0 to 31 to the block's brightness. With the waves at
            // 100 ± 60 the luma stays between 40 and 191, so the cast never wraps.
            const uint32_t cell = uint32_t(u >> 3) * 2654435761u ^ uint32_t(y >> 3) * 40503u;
            luma[y * 1280 + x] = uint8_t(100 + 60 * std::sin(u / 11.0) * std::cos(y / 7.0) +
                                         ((cell >> 7) & 31));
        }
    uint8_t* chroma = payload->planes->chroma.pixels.data();
    // Chroma has half the resolution each way, as 640 interleaved byte pairs in a row of 1280
    // bytes. Moving by 2 pairs a frame equals 4 luma pixels, so colour and texture drift together.
    // The values stay within 110 to 149 and 111 to 140.
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
            chroma[y * 1280 + 2 * x] = uint8_t(110 + (x + 2 * index) % 40);
            chroma[y * 1280 + 2 * x + 1] = uint8_t(140 - y % 30);
        }
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(1280, 720, 1000, 1000, 640, 360, 0, 0, 0, 0, 0);
    m.cameraKind = 0;
    m.timestamp = index / 30.0;
    m.frameValue = index;
    payload->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(std::move(payload)));
}

// paced: one set every 33 ms as a sensor delivers them; else as fast as the caller can.
void BM_Record(benchmark::State& state)
{
    const bool paced = state.range(0) != 0;
    const int32_t codec = int32_t(state.range(1));
    std::vector<KV::DepthFrame> depth;
    std::vector<KV::ColorFrame> color;
    // All frames are made before the timing loop, so generating the textures neither slows the
    // writer's input nor counts as recording time.
    for (int i = 0; i < kFrames; ++i) {
        depth.push_back(depthFrame(i));
        color.push_back(colorFrame(i));
    }
    const std::string path = scratch("record.bvr");
    int64_t bytes = 0, framesWritten = 0;
    for (auto _ : state) {
        KV::BVRFileWriter writer;
        writer.startWritingWithCodec(path, {}, codec);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            writer.writeSynchronizedFrames(nullptr, &depth[size_t(i)], nullptr, &color[size_t(i)]);
            if (paced) {
                // The deadline advances from the previous deadline, not from the current time, so
                // sleep errors do not add up. If a write runs late, sleep_until returns at once
                // and the loop catches up.
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
            }
        }
        // Finalizing is part of the measured time and comes before the file size is taken and the
        // file is reopened.
        writer.finalizeWriting();
        bytes += int64_t(fs::file_size(path));
        // The read-back only serves the dropped counter, so it is kept out of the timing.
        state.PauseTiming();
        BVRFileReader reader;
        reader.open(path);
        RecordedEvent event;
        int frames = 0;
        // Adds one for each depth or iOS colour event; a run without losses reaches 60.
        while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile)
            frames += event.kind == RecordedDepthFrame || event.kind == RecordedIOSColorFrame;
        framesWritten += frames;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
    // Mean number of frames lost per iteration, depth and colour counted together. With two
    // iterations and 117 frames found, it is (120 - 117) / 2 = 1.5.
    state.counters["dropped"] =
        double(2 * kFrames * state.iterations() - framesWritten) / double(state.iterations());
    state.counters["fileMB"] = double(bytes) / state.iterations() / 1e6;
}
// The product gives six runs: unpaced and paced, each with codecs 1, 0 and 3. The first argument
// is range(0) in BM_Record and the second range(1).
BENCHMARK(BM_Record)
    ->ArgsProduct({{0, 1}, {1, 0, 3}})
    ->ArgNames({"paced", "codec"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Writes one file per codec before the timing starts, then times complete reads of it. The codec
// is part of the name, so the files do not overwrite each other, and read-1.bvr is used again by
// BM_CopyFile.
void BM_ReadBack(benchmark::State& state)
{
    const int32_t codec = int32_t(state.range(0));
    const std::string path = scratch(("read-" + std::to_string(codec) + ".bvr").c_str());
    {
        // The inner scope destroys the writer before the first read.
        KV::BVRFileWriter writer;
        writer.startWritingWithCodec(path, {}, codec);
        for (int i = 0; i < kFrames; ++i) {
            const KV::DepthFrame d = depthFrame(i);
            const KV::ColorFrame c = colorFrame(i);
            writer.writeSynchronizedFrames(nullptr, &d, nullptr, &c);
            // Flushing after each pair keeps a backlog from building up as the frames are written
            // without pacing.
            writer.flushWritingQueue();
        }
        writer.finalizeWriting();
    }
    for (auto _ : state) {
        BVRFileReader reader;
        reader.open(path);
        RecordedEvent event;
        while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile)
            benchmark::DoNotOptimize(event.payload);
    }
    state.SetBytesProcessed(int64_t(fs::file_size(path)) * state.iterations());
    state.counters["fileMB"] = double(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_ReadBack)->ArgName("codec")->Arg(1)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copying a file of a recording's size.
void BM_CopyFile(benchmark::State& state)
{
    // This file is written by BM_ReadBack for codec 1, so that run must come first in the same
    // folder. Registration order provides this in a full run; when a filter selects only this
    // benchmark, the file must remain from an earlier run, as copy_file throws if the source is
    // missing.
    const std::string source = scratch("read-1.bvr");
    const std::string target = scratch("copy.bvr");
    // The target stays in place between iterations, so overwriting has to be allowed from the
    // second copy on.
    for (auto _ : state)
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    state.SetBytesProcessed(int64_t(fs::file_size(source)) * state.iterations());
}
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Defines main() for the executable, so no other source linked into it may define one.
BENCHMARK_MAIN();
