// Milliseconds per fused frame of the loop closer's submaps against the plain TSDF mapper, on the
// recorded desk stretch (240 frames, 640 × 480, as shift frames) at its ground-truth poses, 2 cm
// voxels (16-bit, the public dense mapper's options), a mesh update after every frame in both.
//
// BM_LoopCloserIntegrateFrame: LoopCloser::integrateFrame on the work queue with a keyframe every
// 30 frames (the keyframe's volume and the global volume fused at once, the frame stored at its
// keyframe-relative pose, the previous record's pixels released); only the integrateFrame calls
// are timed, not the keyframe changes. BM_SingleMapperIntegration: the same frames through one
// TsdfMapper's synchronous integrateDepthFrame. One iteration is the whole stretch with fresh
// volumes; "ms_per_frame" is the timed total over the frames.
//
// BM_LiveResultPath/mode: the same stretch reduced to 320 × 240 (every second pixel of every
// second row) through LoopCloser::addResult, the whole live path (keyframe test with keyframes on
// 15 degrees, merges of the keyframes around the current one, fusion, mesh publication), in
// threading mode 2 and 0. "frame_thread_ms" is the time the frame thread spends per addResult
// (mode 0 charges the task to it; mode 2 waits in the admission for the previous frame's task);
// "ms_per_frame" is the wall time from the first post to the idle queues, per frame.
// BM_SingleMapperHalfSize: the 320 × 240 frames through one TsdfMapper alone.

#include "frames/depth/DepthFrameData.h"
#include "mapping/TsdfMapper.h"
#include "reloc/loop_closure/LoopCloser.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include "loop_closer_scene.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr size_t kFramesPerKeyframe = 30;

struct Sequence {
    std::vector<std::shared_ptr<DepthFrameData>> frames;
    std::vector<Pose3f> poses;
};

const Sequence* loadSequence()
{
    static const Sequence sequence = [] {
        Sequence out;
        kvtest::TumStretch stretch;
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
            return out;
        for (size_t i = 0; i < stretch.size(); ++i) {
            const kvloop::PosedFrame frame = kvloop::tumShiftFrame(stretch, i);
            if (!frame.depth)
                continue;
            out.frames.push_back(frame.depth);
            out.poses.push_back(frame.pose);
        }
        return out;
    }();
    return sequence.frames.empty() ? nullptr : &sequence;
}

// The frame reduced to every second pixel of every second row, intrinsics halved.
std::shared_ptr<DepthFrameData> halfSize(const DepthFrameData& full)
{
    const KV::Intrinsics& in = full.metadata.intrinsics;
    const KV::Intrinsics half(in.width / 2, in.height / 2, in.fx / 2, in.fy / 2, in.cx / 2, in.cy / 2, 0, 0, 0, 0, 0);
    DepthImage reduced;
    reduced.allocate(half.width, half.height);
    reduced.metadata = full.millimeterImage.metadata;
    reduced.metadata.intrinsics = reduced.metadata.recordedIntrinsics = half;
    for (int32_t y = 0; y < half.height; ++y)
        for (int32_t x = 0; x < half.width; ++x)
            *reduced.pixelAt(x, y) = *full.millimeterImage.pixelAt(2 * x, 2 * y);
    auto frame = std::make_shared<DepthFrameData>();
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    frame->buildShiftFromMillimeters(reduced, true, 0, identity);
    return frame;
}

const Sequence* halfSizeSequence()
{
    static const Sequence sequence = [] {
        Sequence out;
        const Sequence* full = loadSequence();
        if (!full)
            return out;
        for (size_t i = 0; i < full->frames.size(); ++i) {
            out.frames.push_back(halfSize(*full->frames[i]));
            out.poses.push_back(full->poses[i]);
        }
        return out;
    }();
    return sequence.frames.empty() ? nullptr : &sequence;
}

// A result of frame i at its pose.
TrackedFrameResult resultOf(const Sequence& sequence, size_t i)
{
    TrackedFrameResult result;
    result.status = 4;
    result.pose.pose = sequence.poses[i];
    result.pose.frameId = 0;
    result.depthFrame = sequence.frames[i];
    return result;
}

// The engine's renderer (showing no model) and a loop closer set up on it, or an error.
struct BenchScene {
    kvloop::EngineRenderer engine{false};
    kvloop::FakeLoopCloserHost host;
    std::unique_ptr<LoopCloser> closer;
    const char* error = nullptr;
    BenchScene(int32_t mode, bool headingOnly)
    {
        host.options.loopCloserMode = mode;
        host.options.keyframeHeadingOnly = headingOnly;
        closer = std::make_unique<LoopCloser>(host);
        if (!engine.ready)
            error = "no OpenGL on this machine";
        else if (!closer->setUp(kvloop::tsdfFactory(), &engine.renderer))
            error = "the loop closer's scene could not be set up";
    }
    ~BenchScene() { closer.reset(); }
};

// Fuses the sequence into one plain mapper; seconds spent.
double fuseSingle(const Sequence& sequence)
{
    SharedMapMesh mesh;
    bv::TsdfMapper16 mapper(nullptr, &mesh, nullptr, kvloop::submapMapperOptions(), bv::TsdfOptions());
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < sequence.frames.size(); ++i)
        mapper.integrateDepthFrame(*sequence.frames[i], sequence.poses[i], false);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoopCloserIntegrateFrame(benchmark::State& state)
{
    const Sequence* sequence = loadSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    double totalSeconds = 0.0;
    size_t fused = 0;
    for (auto _ : state) {
        BenchScene scene(2, true);
        if (scene.error) {
            state.SkipWithError(scene.error);
            return;
        }
        LoopCloser& closer = *scene.closer;
        double seconds = 0.0;
        cxx_dispatch_sync(closer.workQueue(), kDispatchPriorityOrdinary, [&] {
            for (size_t i = 0; i < sequence->frames.size(); ++i) {
                const TrackedFrameResult result = resultOf(*sequence, i);
                if (i % kFramesPerKeyframe == 0) {
                    kvloop::changeKeyframe(closer, result);
                }
                const auto start = std::chrono::steady_clock::now();
                closer.integrateFrame(result);
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        });
        closer.waitForTasks(2);
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        fused += sequence->frames.size();
    }
    state.counters["ms_per_frame"] = 1000.0 * totalSeconds / double(fused);
}
BENCHMARK(BM_LoopCloserIntegrateFrame)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The plain mapper over a sequence; half: the 320 × 240 one.
void singleMapper(benchmark::State& state, bool half)
{
    const Sequence* sequence = half ? halfSizeSequence() : loadSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    double totalSeconds = 0.0;
    size_t fused = 0;
    for (auto _ : state) {
        const double seconds = fuseSingle(*sequence);
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        fused += sequence->frames.size();
    }
    state.counters["ms_per_frame"] = 1000.0 * totalSeconds / double(fused);
}

void BM_SingleMapperIntegration(benchmark::State& state) { singleMapper(state, false); }
BENCHMARK(BM_SingleMapperIntegration)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LiveResultPath(benchmark::State& state)
{
    const Sequence* sequence = halfSizeSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    double frameThreadSeconds = 0.0, wallSeconds = 0.0;
    size_t fused = 0, keyframes = 0;
    for (auto _ : state) {
        BenchScene scene(int32_t(state.range(0)), false);
        if (scene.error) {
            state.SkipWithError(scene.error);
            return;
        }
        LoopCloser& closer = *scene.closer;
        const auto begin = std::chrono::steady_clock::now();
        for (size_t i = 0; i < sequence->frames.size(); ++i) {
            const TrackedFrameResult result = resultOf(*sequence, i);
            const auto start = std::chrono::steady_clock::now();
            closer.addResult(result, false);
            frameThreadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        closer.waitForTasks(2);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        wallSeconds += seconds;
        fused += sequence->frames.size();
        keyframes += closer.poseGraph()->keyframes().size();
    }
    state.counters["ms_per_frame"] = 1000.0 * wallSeconds / double(fused);
    state.counters["frame_thread_ms"] = 1000.0 * frameThreadSeconds / double(fused);
    state.counters["keyframes"] = double(keyframes) / double(state.iterations());
}
BENCHMARK(BM_LiveResultPath)->Arg(2)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SingleMapperHalfSize(benchmark::State& state) { singleMapper(state, true); }
BENCHMARK(BM_SingleMapperHalfSize)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
