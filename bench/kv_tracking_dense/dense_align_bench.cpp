// Dense depth alignment of 640x480 pairs on three levels: the whole align call (frames built and
// prepared anew each time, as a tracker does per frame) with the four-lane kernels in SSE2 or in
// plain lanes, and single level-0 kernel passes including the scalar kernel. Pairs: the textured
// room 3 cm and 2 degrees apart, and two consecutive frames of the recorded TUM stretch when the
// shared data are present. Compare with Open3D's frame-to-frame RGB-D odometry from
// /usr/bin/python3 ../shared/tools/open3d_reference.py tum DIR run in the same session (about
// 0.4 s per frame).

#include "kvtest/RoomFrames.h"
#include "kvtest/TumStretch.h"
#include "tracking/dense/alignment/DenseAligner.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kLevels = 3;

struct DepthPair
{
    DepthImage live, reference;
    bool ok = false;
};

const DepthPair& roomPair()
{
    static const std::unique_ptr<DepthPair> pair = [] {
        auto p = std::make_unique<DepthPair>();
        kvtest::RoomRgbdFrame a, b;
        const Pose3f reference = kvtest::roomOrbitPose(30.0);
        Pose3f motion = Pose3f::identity();
        const float angle = 2.0f * float(M_PI) / 180.0f;
        motion.r(0, 0) = motion.r(2, 2) = std::cos(angle);
        motion.r(0, 2) = std::sin(angle);
        motion.r(2, 0) = -std::sin(angle);
        motion.m[9] = 0.03f;
        kvtest::renderRoomFrame(a, reference);
        kvtest::RoomFrameOptions options;
        options.seed = 2;
        kvtest::renderRoomFrame(b, reference * motion, options);
        p->reference.assign(a.depth);
        p->live.assign(b.depth);
        p->ok = true;
        return p;
    }();
    return *pair;
}

const DepthPair& tumPair()
{
    static const std::unique_ptr<DepthPair> pair = [] {
        auto p = std::make_unique<DepthPair>();
        kvtest::TumStretch stretch;
        p->ok = stretch.open(kvtest::TumStretch::slowStretchPath()) && stretch.size() > 101 &&
                stretch.loadDepth(100, p->reference) && stretch.loadDepth(101, p->live);
        return p;
    }();
    return *pair;
}

const DepthPair& pairOf(int64_t which)
{
    return which == 0 ? roomPair() : tumPair();
}

void BM_Align(benchmark::State& state, LaneKernelPath path)
{
    const DepthPair& pair = pairOf(state.range(0));
    if (!pair.ok) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    const DepthImage noShift;
    DenseTrackingFrame live, reference;
    DenseAligner aligner({10, 10, 10});
    aligner.lanePath = path;
    int64_t failures = 0, iterations = 0;
    for (auto _ : state) {
        live.build(noShift, pair.live, pair.live, kLevels);
        reference.build(noShift, pair.reference, pair.reference, kLevels);
        Pose3f out;
        failures += aligner.align(live, reference, out, Pose3f::identity(), false, 0.2f, 2000,
                                  false, 0, 0.0f, 0.0f, kNaN, kNaN)
                        ? 0
                        : 1;
        iterations += aligner.lastIterations;
        benchmark::DoNotOptimize(out);
    }
    state.counters["gauss_newton_steps"] = double(iterations) / double(state.iterations());
    state.counters["failures"] = double(failures);
}

// 0: SSE2 lanes, 1: plain lanes, 2: scalar kernel.
void BM_LevelZeroKernel(benchmark::State& state)
{
    const DepthPair& pair = pairOf(state.range(0));
    if (!pair.ok) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    const DepthImage noShift;
    DenseTrackingFrame live, reference;
    live.build(noShift, pair.live, pair.live, kLevels);
    reference.build(noShift, pair.reference, pair.reference, kLevels);
    live.prepareLevels(0.2f, 2000, false);
    reference.prepareLevels(0.2f, 2000, true);
    DenseAligner aligner({1});
    const int64_t kernel = state.range(1);
    aligner.lanePath = kernel == 1 ? LaneKernelPath::PlainLanes : LaneKernelPath::Sse2;
    const Pose3f identity = Pose3f::identity();
    float H[36], g[6];
    int64_t accepted = 0;
    for (auto _ : state) {
        accepted = kernel == 2 ? aligner.accumulateNormalEquationsScalar(
                                     live, reference, 0, identity, identity, H, g, false, false, 0, kNaN)
                               : aligner.accumulateNormalEquations(live, reference, 0, identity,
                                                                   identity, H, g, false, kNaN);
        benchmark::DoNotOptimize(H);
    }
    state.counters["samples"] = double(live.levelSamples[0].size());
    state.counters["accepted"] = double(accepted);
}

} // namespace

// Argument: 0 the synthetic room, 1 the recorded TUM pair.
BENCHMARK_CAPTURE(BM_Align, sse2, LaneKernelPath::Sse2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Align, plain_lanes, LaneKernelPath::PlainLanes)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LevelZeroKernel)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"pair", "kernel"})
    ->Unit(benchmark::kMicrosecond);
