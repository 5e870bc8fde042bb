// The observation index: adding and removing observations (edges kept in step), and the
// keyframe-retirement test canRemoveFrame on maps of 50, 200 and 500 keyframes, against the
// 33 ms budget of a keyframe.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/World.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FrameId;

constexpr int kLandmarksPerKeyframe = 40;
constexpr int kObservationsPerLandmark = 4;

// Frame `in` sees a feature that belongs to frame `anchor`. The feature part does not depend on
// `in`, so observations of one landmark from several frames carry equal references. The slot is
// also narrowed to 32 bits for the detection and keypoint index and must fit there.
FeatureMatch observation(uint64_t in, uint64_t anchor, int64_t slot)
{
    FeatureMatch o;
    o.frameId = FrameId{1, in};
    o.feature.frame = FrameId{1, anchor};
    o.feature.camera = 0;
    o.feature.detection = static_cast<int32_t>(slot);
    o.feature.slot = slot;
    o.cameraIndex = 0;
    o.keypointIndex = static_cast<int32_t>(slot);
    return o;
}

// Landmarks anchored in each keyframe, seen by it and by nearby keyframes.
void fill(bv::slam::World& world, uint64_t keyframes)
{
    std::mt19937 random(5);
    // The frames go in first, because a landmark of keyframe k can be observed in keyframes up to
    // k + 3.
    for (uint64_t k = 1; k <= keyframes; ++k) {
        auto frame = std::make_shared<bv::slam::Frame>();
        frame->frameId() = FrameId{1, k};
        world.map.insertFrame(frame);
        world.observationIndex.addFrame(FrameId{1, k});
    }
    // Runs on across the keyframes, so slots are unique in the whole map: keyframe 1 gets 0 to 39,
    // keyframe 2 gets 40 to 79.
    int64_t slot = 0;
    for (uint64_t k = 1; k <= keyframes; ++k)
        for (int l = 0; l < kLandmarksPerKeyframe; ++l, ++slot)
            for (int o = 0; o < kObservationsPerLandmark; ++o) {
                // Draws k to k + 3, capped at the last keyframe. A frame drawn twice is skipped
                // below, so a landmark ends with one to four observations; those of the last
                // keyframe get exactly one.
                const uint64_t in = std::min<uint64_t>(keyframes, k + random() % 4);
                if (!world.observationIndex.pointGraph->hasObservation(
                        FrameId{1, in}, observation(in, k, slot).feature))
                    world.observationIndex.addPointObservation(observation(in, k, slot));
            }
}

void BM_AddAndRemoveObservations(benchmark::State& state)
{
    bv::SparseConfig config;
    bv::slam::World world(config);
    fill(world, 50);
    // Far above the 2,000 slots that fill uses for 50 keyframes, so the new landmarks never
    // coincide with existing ones.
    int64_t slot = 1 << 20;
    for (auto _ : state) {
        for (uint64_t f = 1; f <= 4; ++f)
            world.observationIndex.addPointObservation(observation(f, 1, slot));
        world.observationIndex.removePointLandmark(observation(1, 1, slot).feature);
        ++slot;
    }
    // Four additions and one removal per pass.
    state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_AddAndRemoveObservations);

void BM_CanRemoveFrame(benchmark::State& state)
{
    const uint64_t keyframes = static_cast<uint64_t>(state.range(0));
    bv::SparseConfig config;
    bv::slam::World world(config);
    fill(world, keyframes);
    const bv::slam::FrameRetirementRules rules;
    uint64_t k = 1;
    for (auto _ : state) {
        // Cycles through the frame numbers 1 to keyframes: with 50 keyframes, k = 1 asks for frame
        // 2 and k = 50 for frame 1.
        benchmark::DoNotOptimize(
            world.observationIndex.canRemoveFrame(world, rules, FrameId{1, 1 + k % keyframes}));
        ++k;
    }
}
BENCHMARK(BM_CanRemoveFrame)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
