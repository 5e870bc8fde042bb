// Saving and loading a keyframe map of 50 keyframes (500 keypoints with a descriptor index, line
// segments and features each) to memory and to a file, beside a plain copy of as many bytes.

#include "base/serialization/FileBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/Map.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kKeyframes = 50;
constexpr int kKeypoints = 500;

// Makes a keyframe whose contents follow from its number alone, so the benchmarks need no recorded
// data. The number is also the second part of the frame's id and so has to differ between the
// frames of a map.
std::shared_ptr<bv::slam::Frame> keyframe(uint64_t number)
{
    auto frame = std::make_shared<bv::slam::Frame>();
    frame->id = {0, number};
    frame->cameraKind = 2;
    frame->setPose(Pose3d::identity());
    // Unsigned arithmetic wraps modulo 2^32, and the added 1 gives frame 0 a non-zero start:
    // number 0 starts at 1, number 1 at 2654435762.
    uint32_t state = uint32_t(number) * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    bv::slam::KeypointSet& set = frame->detectedKeypoints;
    for (int i = 0; i < kKeypoints; ++i) {
        set.keypoints.emplace_back(float(next() % 640), float(next() % 480), 7.0f, 0.0f, 1.0f);
        bv::slam::Descriptor d;
        for (auto& byte : d)
            byte = uint8_t(next() >> 24);
        set.descriptors.push_back(d);
        // Depths, secondary keypoints and secondary descriptors get one entry per keypoint in the
        // same pass, so index i means the same keypoint in all five vectors.
        set.depths.push_back(1.0);
        set.secondaryKeypoints.push_back(set.keypoints.back());
        set.secondaryDescriptors.push_back(d);
    }
    // Has to follow the loop, when the descriptors are complete, and precede the assignment to the
    // gridded keypoints, so that both sets come from the finished one.
    set.buildDescriptorIndex(12, 20, 2, true);
    frame->griddedKeypoints = set;
    // The bounds cover every keypoint, since the remainders above keep x within 0 to 639 and y
    // within 0 to 479.
    frame->featureGrid.build(19, 19, {0, 0}, {640, 480}, set.keypoints);
    for (int i = 0; i < 20; ++i)
        frame->lineSegments.emplace_back(bv::LineSegment2D::Point{float(i), 0},
                                         bv::LineSegment2D::Point{float(i), 100});
    // One depth for each of the 20 segments added above; the two counts have to change together.
    frame->lineSegmentDepths.resize(20);
    for (int64_t s = 0; s < 100; ++s) {
        bv::slam::PointFeature point;
        point.ref.frame = frame->id;
        // The slot equals the feature's position in the vector, here 0 to 99.
        point.ref.slot = s;
        frame->pointFeatures.push_back(point);
    }
    frame->levelScales = {1.0, 1.2, 1.44, 1.728};
    return frame;
}

// The map is built on the first call and then shared as const, so the save benchmarks and the
// loaded bytes stem from the same contents.
const bv::slam::Map& sampleMap()
{
    static const bv::slam::Map map = [] {
        bv::slam::Map m;
        for (int i = 0; i < kKeyframes; ++i)
            m.insertFrame(keyframe(uint64_t(i)));
        return m;
    }();
    return map;
}

std::vector<uint8_t> savedBytes()
{
    bv::MemoryBlockBuffer buffer;
    const uint64_t written = sampleMap().serialize(buffer);
    const uint8_t* data = buffer.block().data();
    // The length comes from what serialize returned, not from the size of the block. The bytes are
    // copied out because the buffer ends with this function.
    return std::vector<uint8_t>(data, data + written);
}

void BM_MapSaveToMemory(benchmark::State& state)
{
    uint64_t bytes = 0;
    for (auto _ : state) {
        // A new buffer for each pass, so the memory it acquires while the record is written is
        // part of the reading.
        bv::MemoryBlockBuffer buffer;
        bytes = sampleMap().serialize(buffer);
        benchmark::DoNotOptimize(buffer.block().data());
    }
    // The library expects the total over the run: 10 passes of 4,000,000 bytes are reported as
    // 40,000,000.
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_MapSaveToMemory)->Unit(benchmark::kMillisecond);

void BM_MapLoadFromMemory(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = savedBytes();
    for (auto _ : state) {
        // A new map for each pass keeps frames from piling up; its construction and destruction
        // are clocked along with the loading.
        bv::slam::Map map;
        benchmark::DoNotOptimize(map.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MapLoadFromMemory)->Unit(benchmark::kMillisecond);

// The two file benchmarks write and remove this same path, so they must not run side by side.
std::string benchFile() { return "/tmp/kv_slam_map_record_bench.bin"; }

void BM_MapSaveToFile(benchmark::State& state)
{
    uint64_t bytes = 0;
    for (auto _ : state) {
        bv::FileBuffer file(benchFile());
        bytes = sampleMap().serialize(file);
        file.close();
    }
    std::remove(benchFile().c_str());
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_MapSaveToFile)->Unit(benchmark::kMillisecond);

void BM_MapLoadFromFile(benchmark::State& state)
{
    {
        // Writes its own file before the clock starts, because the save benchmark removes the one
        // it made. The block ends the buffer's life before the first read.
        bv::FileBuffer file(benchFile());
        sampleMap().serialize(file);
        file.close();
    }
    uint64_t size = 0;
    for (auto _ : state) {
        std::ifstream in(benchFile(), std::ios::binary);
        // Reading the file is part of the clocked work. The extra parentheses around the first
        // iterator keep the line from being parsed as a function declaration.
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        bv::slam::Map map;
        benchmark::DoNotOptimize(map.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0));
        size = bytes.size();
    }
    std::remove(benchFile().c_str());
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_MapLoadFromFile)->Unit(benchmark::kMillisecond);

// The floor: copying as many bytes as the map's record holds.
void BM_PlainCopyOfTheSameBytes(benchmark::State& state)
{
    const std::vector<uint8_t> source = savedBytes();
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // The pointer is made visible and the clobber then counts memory as read, so the compiler
        // cannot drop a copy whose result is unused.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * source.size()));
}
BENCHMARK(BM_PlainCopyOfTheSameBytes)->Unit(benchmark::kMillisecond);

} // namespace
