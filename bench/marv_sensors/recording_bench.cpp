// Reading 640x480 depth frames of a sensor recording: bit-packed depth packets (decoding and the
// shift-to-millimetre conversion) against the same frames stored as raw 16-bit values, and
// against decompressing the frame from LZ4.

#include <marv/sensors/bvr_parser.h>

#include <testsupport/BvrRecordingWriter.h>
#include <testsupport/TempDir.h>

#include <benchmark/benchmark.h>

#include <lz4.h>

#include <cstring>
#include <random>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// A recording holds frames 0 to 29, written before timing starts, and the benchmark loop replays
// them for as long as it runs.
constexpr int kFramesPerFile = 30;

// Shifts of a tilted plane with sensor-like noise and a few holes.
std::vector<uint16_t> depthShifts(int frame)
{
    // Seeding with the frame number makes the data repeatable, so the packed and the raw recording
    // hold identical shifts and differ only in their storage.
    std::mt19937 random{uint32_t(frame)};
    std::vector<uint16_t> shifts(size_t(kWidth * kHeight));
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            // Noise is -1, 0 or 1. It is drawn for hole pixels too, so the holes don't change the
            // noise of the pixels after them.
            const int noise = int(random() % 3) - 1;
            // Holes are blocks of 40 rows by 50 columns, lying on diagonals that move with the
            // frame. In frame 0 the top-left block is one (0 + 0), and so is the block at row 200,
            // column 600 (5 + 12 = 17).
            const bool hole = (r / 40 + c / 50 + frame) % 17 == 0;
            // Valid shifts run from 749 to 750 + 106 + 53 + 1 = 910, so they never collide with
            // the 0 that marks a hole.
            shifts[size_t(r * kWidth + c)] = hole ? 0 : uint16_t(750 + c / 6 + r / 9 + noise);
        }
    return shifts;
}

struct Counter : ntk::BvrStreamerDelegate
{
    // One value from the middle of each frame goes into the checksum, which ties the result to the
    // decoded data at almost no cost. The frame must not be empty.
    void onDepthFrame(const ntk::BvrDepthFrame& f) override { checksum += f.values[f.values.size() / 2]; ++frames; }
    void onColorFrame(const ntk::BvrColorFrame&) override {}
    void onMotionEvent(const ntk::SensorMotion&) override {}
    uint64_t checksum = 0;
    int64_t frames = 0;
};

// Reads the recording's frames over and over.
void readRecording(benchmark::State& state, bool packed)
{
    testsupport::TempDir dir("recording-bench");
    testsupport::BvrRecordingWriter writer;
    testsupport::BvrCameraRecord depth;
    depth.depthStreamType = packed ? 0 : 1;
    testsupport::BvrCameraRecord color;
    color.sensorType = -1;
    writer.writeMetadata(depth, color, false);
    for (int f = 0; f < kFramesPerFile; ++f) {
        const std::vector<uint16_t> shifts = depthShifts(f);
        if (packed) {
            testsupport::BvrDepthPacket packet;
            packet.width = kWidth;
            packet.height = kHeight;
            packet.timestamp = f / 30.0;
            packet.shifts = shifts;
            writer.writeDepthPacket(packet);
        } else {
            writer.writeLegacyDepth(kWidth, kHeight, f / 30.0, 0, shifts);
        }
    }
    // The end has to be written before the file is saved and its size taken.
    writer.writeEnd();
    writer.save(dir.file("bench.bvr"));
    // Megabytes of 1e6 bytes. The raw depth values alone come to 30 x 640 x 480 x 2 bytes, about
    // 18.4 MB.
    state.counters["file_MB"] = double(writer.bytes().size()) / 1e6;

    ntk::BvrParser parser;
    Counter counter;
    parser.delegate = &counter;
    if (!parser.open(dir.fileUtf8("bench.bvr"))) {
        state.SkipWithError("cannot open the recording");
        return;
    }
    for (auto _ : state) {
        // An iteration reads one packet or, at the end of the file, rewinds instead. The frame
        // rate therefore comes from the frames the delegate counted and not from the iterations.
        if (!parser.readNextPacket())
            parser.rewind();
    }
    benchmark::DoNotOptimize(counter.checksum);
    state.counters["frames_per_s"] = benchmark::Counter(double(counter.frames), benchmark::Counter::kIsRate);
}

void BM_PackedDepthPacket(benchmark::State& state) { readRecording(state, true); }
void BM_RawDepthPacket(benchmark::State& state) { readRecording(state, false); }

void BM_Lz4DepthFrame(benchmark::State& state)
{
    const std::vector<uint16_t> shifts = depthShifts(0);
    const int rawSize = int(shifts.size() * 2);
    // With the worst-case bound as its capacity, the compression can't run out of room, even on
    // noisy data.
    std::vector<char> compressed(size_t(LZ4_compressBound(rawSize)));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(shifts.data()), compressed.data(), rawSize,
                                          int(compressed.size()));
    std::vector<uint16_t> out(shifts.size());
    int64_t frames = 0;
    for (auto _ : state) {
        // Decompression needs the exact compressed size, and the output capacity of 614,400 bytes.
        // The result is 16-bit shifts again, with no conversion to millimetres.
        const int n = LZ4_decompress_safe(compressed.data(), reinterpret_cast<char*>(out.data()), size, rawSize);
        benchmark::DoNotOptimize(n);
        ++frames;
    }
    state.counters["frame_KB"] = double(size) / 1e3;
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PackedDepthPacket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDepthPacket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4DepthFrame)->Unit(benchmark::kMillisecond);

} // namespace
