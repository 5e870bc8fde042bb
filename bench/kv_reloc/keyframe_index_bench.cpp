// The keyframe index at scene size: a query against 200 keyframes of 500 features each (100,000
// descriptor rows: the 2-nearest LSH search and the rigid RANSAC), one more keyframe inserted with
// the LSH index rebuilt over every row, and saving and loading the whole index.

#include "reloc/keyframes/KeyframeIndex.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/images/CameraImage.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using bv::KeyframeIndex;

// Random keyframes are generated from a seed, so the same number gives the same points,
// descriptors and pose each time. Every benchmark fills an index outside its timed loop, using the
// seeds as keys, then times one kind of operation on it. The query compares the key it finds and
// the load compares its byte count, so a fast but wrong run is reported as an error.
constexpr int kFeatures = 500;

struct SyntheticKeyframe {
    std::vector<std::array<float, 3>> points; // camera frame
    std::vector<uint8_t> descriptors;
    Pose3f pose;
};

// The seed also places the keyframe, 1 cm along x per unit: seed 7 sits at 0.07 m. Depth starts at
// 0.8, so projecting a point never divides by zero.
SyntheticKeyframe makeKeyframe(uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> lateral(-1.0f, 1.0f), depth(0.8f, 2.8f);
    std::uniform_int_distribution<int> byte(0, 255);
    SyntheticKeyframe k;
    k.pose = Pose3f::fromTranslation(0.01f * float(seed), 0.0f, 0.0f);
    for (int i = 0; i < kFeatures; ++i) {
        k.points.push_back({lateral(random), 0.75f * lateral(random), depth(random)});
        for (int b = 0; b < 32; ++b)
            k.descriptors.push_back(uint8_t(byte(random)));
    }
    return k;
}

std::unique_ptr<KeyframeIndex> makeIndex(int keyframes)
{
    auto index = std::make_unique<KeyframeIndex>(KeyframeIndex::IndexSettings(), KeyframeIndex::RelocalizationSettings());
    for (int k = 0; k < keyframes; ++k) {
        const SyntheticKeyframe f = makeKeyframe(uint32_t(k));
        // Only the last insertion asks for the rebuild, so filling 200 keyframes costs one rebuild
        // over all rows instead of 200.
        index->insertKeyframeFeatures(k, f.pose, f.points, {f.descriptors.data(), f.points.size(), 32}, nullptr,
                                      k + 1 == keyframes);
    }
    return index;
}

void BM_QueryAtKeyframes(benchmark::State& state)
{
    const auto index = makeIndex(int(state.range(0)));
    // The features of keyframe 7 seen from where it was taken, a few bits changed.
    SyntheticKeyframe seen = makeKeyframe(7);
    // 0x11 flips two bits, and the step of 37 bytes exceeds the 32 bytes of a row, so a descriptor
    // differs in at most 2 of its 256 bits; 433 of the 500 rows are touched.
    for (size_t i = 0; i < seen.descriptors.size(); i += 37)
        seen.descriptors[i] ^= 0x11;
    KeyframeIndex::QueryFeatures query;
    query.points = seen.points;
    // This projection repeats the focal length and centre of the intrinsics set below; change them
    // together or pixels and points disagree.
    for (const auto& p : seen.points)
        query.pixels.push_back({525 * p[0] / p[2] + 320, 525 * p[1] / p[2] + 240});
    query.descriptors = {seen.descriptors.data(), seen.points.size(), 32};
    CameraImage camera;
    camera.metadata.intrinsics = KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0);
    camera.metadata.cameraKind = 0;
    bool valid = true;
    for (auto _ : state) {
        const KeyframeIndex::QueryReport report = index->relocalizeFeatures(camera, query, nullptr);
        valid = valid && report.result.isValid() && report.result.key == 7;
        benchmark::DoNotOptimize(report);
    }
    if (!valid)
        state.SkipWithError("a query did not find keyframe 7");
    state.counters["rows"] = double(index->pointCount());
}
BENCHMARK(BM_QueryAtKeyframes)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// Arguments: keyframes already stored, and whether the LSH index is rebuilt.
void BM_Insertion(benchmark::State& state)
{
    const auto index = makeIndex(int(state.range(0)));
    const bool rebuild = state.range(1) != 0;
    const SyntheticKeyframe extra = makeKeyframe(100000);
    for (auto _ : state) {
        // Key -1 cannot clash with the stored keys, which start at 0. Removing it with the clock
        // stopped lets every iteration insert into an index of the same size.
        index->insertKeyframeFeatures(-1, extra.pose, extra.points, {extra.descriptors.data(), extra.points.size(), 32},
                                      nullptr, rebuild);
        state.PauseTiming();
        index->removeKeyframe(-1, false);
        state.ResumeTiming();
    }
    // The extra keyframe is gone by now, so its rows are added back: 200 stored keyframes report
    // 100,500.
    state.counters["rows"] = double(index->pointCount() + kFeatures);
}
BENCHMARK(BM_Insertion)->Args({20, 1})->Args({200, 1})->Args({200, 0})->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state)
{
    const auto index = makeIndex(200);
    uint64_t bytes = 0;
    for (auto _ : state) {
        bv::MemoryBlockBuffer buffer;
        bytes = index->serialize(buffer);
        benchmark::DoNotOptimize(buffer.block().data());
    }
    state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_LoadWithLshRebuild(benchmark::State& state)
{
    const auto index = makeIndex(200);
    bv::MemoryBlockBuffer buffer;
    const uint64_t bytes = index->serialize(buffer);
    const ByteBuffer view = ByteBuffer::view(buffer.block().data(), bytes);
    // One object takes every load, so from the second iteration on a load meets the contents of
    // the previous one.
    KeyframeIndex loaded{KeyframeIndex::IndexSettings(), KeyframeIndex::RelocalizationSettings()};
    for (auto _ : state) {
        if (loaded.deserialize(view, 0) != bytes)
            state.SkipWithError("the load failed");
    }
    state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
}
BENCHMARK(BM_LoadWithLshRebuild)->Unit(benchmark::kMillisecond);

} // namespace
