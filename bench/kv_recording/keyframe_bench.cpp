// Loading a 100-keyframe recording (640 × 480 depth and colour) with loadKeyframes (two passes,
// pairing, pose and gravity matching) against one plain read of the same file by the recording
// reader.

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "recording/KeyframeRecording.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Each keyframe is written 0.2 s after the one before, so the recording spans 1.0 s to 20.8 s.
constexpr int kKeyframes = 100;

// Both benchmarks call this before their timing loops, so recording the file is not measured and
// both read the same file.
const std::string& recording()
{
    // The static makes the recording happen once per process, although the library may call a
    // benchmark function several times while it settles the iteration count.
    static const std::string path = [] {
        const char* root = std::getenv("MARAVEL_TEST_TMP");
        const fs::path dir = fs::path(root ? root : "/tmp") / "kv_recording_bench";
        fs::create_directories(dir);
        const std::string file = (dir / "keyframes.bvr").string();
        KeyframeRecordingWriter writer;
        writer.open(file);
        for (int i = 0; i < kKeyframes; ++i) {
            // A fresh keyframe and fresh images each time, so no frame shares pixel storage with
            // one already handed to the writer.
            RecordedKeyframe k;
            // Colour and depth both carry t, so the two halves of a keyframe have equal
            // timestamps.
            const double t = 1.0 + i * 0.2;
            k.colorFrame = ColorFrameData::create();
            k.colorFrame->allocatePlanes(640, 480);
            // The sum passes 255 and wraps in the cast: the last pixel of keyframe 0 gives 213 +
            // 239 = 452, stored as 196. Adding i makes each keyframe's picture differ from the
            // previous one.
            uint8_t* luma = k.colorFrame->planes->luma.pixels.data();
            for (size_t p = 0; p < k.colorFrame->planes->luma.pixels.size(); ++p)
                luma[p] = uint8_t((p % 640) / 3 + (p / 640) / 2 + i);
            // 128 is the neutral chroma value, so the picture is grey.
            std::memset(k.colorFrame->planes->chroma.pixels.data(), 128,
                        k.colorFrame->planes->chroma.pixels.size());
            ImageMetadata m;
            m.intrinsics = KV::Intrinsics(640, 480, 570, 570, 320, 240, 0, 0, 0, 0, 0);
            m.cameraKind = 0;
            m.timestamp = t;
            k.colorFrame->setMetadata(m);
            k.depthFrame = std::make_shared<DepthFrameData>();
            k.depthFrame->metadata.recordedIntrinsics = m.intrinsics;
            k.depthFrame->metadata.intrinsics = m.intrinsics;
            k.depthFrame->metadata.recordedTimestamp = t;
            k.depthFrame->metadata.timestamp = t;
            k.depthFrame->millimeterImage.allocate(640, 480);
            k.depthFrame->shiftImage.allocate(640, 480);
            // The depth is a slanted plane from 900 at the top left to 2018 at the bottom right in
            // keyframe 0, and it moves back by 1 with each keyframe. The shift image is filled
            // with NaN throughout.
            for (int y = 0; y < 480; ++y)
                for (int x = 0; x < 640; ++x) {
                    k.depthFrame->millimeterImage.row(y)[x] = float(900 + x + y + i);
                    k.depthFrame->shiftImage.row(y)[x] = NAN;
                }
            k.depthFrame->hasStoredMillimeterImage = true;
            k.cameraPose = Pose3f::identity();
            // The poses differ only in this element, which grows from 0 to 0.99 over the
            // recording.
            k.cameraPose.m[9] = 0.01f * float(i);
            k.gravity[0] = 0;
            k.gravity[1] = -9.81f;
            k.gravity[2] = 0;
            writer.writeKeyframe(k);
        }
        // The path is returned only after finish(), so the benchmarks open the file once writing
        // has ended.
        writer.finish();
        return file;
    }();
    return path;
}

// Times a new reader for each iteration, so nothing loaded earlier is reused.
void BM_LoadKeyframes(benchmark::State& state)
{
    const std::string& path = recording();
    size_t loaded = 0;
    for (auto _ : state) {
        KeyframeRecordingReader reader;
        reader.loadKeyframes(path);
        // The count is copied out because the reader is destroyed at the end of each iteration. It
        // is reported afterwards, and a value below 100 shows that keyframes were not loaded.
        loaded = reader.keyframes().size();
        benchmark::DoNotOptimize(reader.keyframes().data());
    }
    state.counters["keyframes"] = double(loaded);
    state.SetBytesProcessed(int64_t(fs::file_size(path)) * state.iterations());
}
BENCHMARK(BM_LoadKeyframes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline for BM_LoadKeyframes: one pass over the same file, with the same bytes per
// iteration, so the two throughputs compare directly.
void BM_PlainRead(benchmark::State& state)
{
    const std::string& path = recording();
    for (auto _ : state) {
        BVRFileReader reader;
        reader.open(path);
        RecordedEvent event;
        // The loop ends on a failed read or on the end-of-file event, whichever comes first.
        while (reader.readNextPacket(event) && event.kind != RecordedEndOfFile)
            benchmark::DoNotOptimize(event.payload);
    }
    state.SetBytesProcessed(int64_t(fs::file_size(path)) * state.iterations());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
