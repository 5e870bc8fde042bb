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

#include "kvgl/OffscreenGL.h"
#include "kvtest/TumStretch.h"
#include "loop_closer_fixture.h"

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
            DepthFrameData loaded;
            CameraImage intensity;
            Pose3f pose;
            if (!stretch.loadTrackingFrame(i, loaded, intensity) ||
                !stretch.groundTruthPose(stretch.frame(i).depthTime, pose))
                continue;
            auto frame = std::make_shared<DepthFrameData>();
            const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
            frame->buildShiftFromMillimeters(loaded.millimeterImage, true, 0, identity);
            out.frames.push_back(frame);
            out.poses.push_back(pose);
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

bv::MapperOptions mapperOptions()
{
    bv::MapperOptions o;
    o.reservedFlag = true;
    o.voxelSize = 0.02f;
    o.depthNoiseCoefficient = 0.012f;
    o.truncationVoxels = 2.5f;
    o.maxDepth = 4.0f;
    o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = -1;
    return o;
}

void BM_LoopCloserIntegrateFrame(benchmark::State& state)
{
    const Sequence* sequence = loadSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 engine;
    if (!gl.ready() || !engine.initialize(gl.context())) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    const LoopCloser::MapperFactory factory = [](SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer) {
        return std::unique_ptr<bv::VolumetricMapper>(
            std::make_unique<bv::TsdfMapper16>(nullptr, mesh, renderer, mapperOptions(), bv::TsdfOptions()));
    };
    double totalSeconds = 0.0;
    size_t fused = 0;
    for (auto _ : state) {
        kvloop::FakeLoopCloserHost host;
        host.options.loopCloserMode = 2;
        LoopCloser closer(host);
        if (!closer.setUp(factory, &engine)) {
            state.SkipWithError("the loop closer's scene could not be set up");
            return;
        }
        double seconds = 0.0;
        cxx_dispatch_sync(closer.workQueue(), kDispatchPriorityOrdinary, [&] {
            for (size_t i = 0; i < sequence->frames.size(); ++i) {
                TrackedFrameResult result;
                result.status = 4;
                result.pose.pose = sequence->poses[i];
                result.pose.frameId = 0;
                result.depthFrame = sequence->frames[i];
                if (i % kFramesPerKeyframe == 0) {
                    LoopClosureKeyframe* previous = closer.currentKeyframe();
                    if (previous)
                        previous->current = false;
                    closer.createKeyframe(result, previous ? previous->index : -1);
                    if (previous)
                        closer.finishKeyframe(*previous);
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

void BM_SingleMapperIntegration(benchmark::State& state)
{
    const Sequence* sequence = loadSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    double totalSeconds = 0.0;
    size_t fused = 0;
    for (auto _ : state) {
        SharedMapMesh mesh;
        bv::TsdfMapper16 mapper(nullptr, &mesh, nullptr, mapperOptions(), bv::TsdfOptions());
        double seconds = 0.0;
        for (size_t i = 0; i < sequence->frames.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            mapper.integrateDepthFrame(*sequence->frames[i], sequence->poses[i], false);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        fused += sequence->frames.size();
    }
    state.counters["ms_per_frame"] = 1000.0 * totalSeconds / double(fused);
}
BENCHMARK(BM_SingleMapperIntegration)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LiveResultPath(benchmark::State& state)
{
    const Sequence* sequence = halfSizeSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 engine;
    if (!gl.ready() || !engine.initialize(gl.context())) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    const LoopCloser::MapperFactory factory = [](SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer) {
        return std::unique_ptr<bv::VolumetricMapper>(
            std::make_unique<bv::TsdfMapper16>(nullptr, mesh, renderer, mapperOptions(), bv::TsdfOptions()));
    };
    double frameThreadSeconds = 0.0, wallSeconds = 0.0;
    size_t fused = 0, keyframes = 0;
    for (auto _ : state) {
        kvloop::FakeLoopCloserHost host;
        host.options.loopCloserMode = int32_t(state.range(0));
        host.options.keyframeHeadingOnly = false;
        LoopCloser closer(host);
        if (!closer.setUp(factory, &engine)) {
            state.SkipWithError("the loop closer's scene could not be set up");
            return;
        }
        const auto begin = std::chrono::steady_clock::now();
        for (size_t i = 0; i < sequence->frames.size(); ++i) {
            TrackedFrameResult result;
            result.status = 4;
            result.pose.pose = sequence->poses[i];
            result.pose.frameId = 0;
            result.depthFrame = sequence->frames[i];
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

void BM_SingleMapperHalfSize(benchmark::State& state)
{
    const Sequence* sequence = halfSizeSequence();
    if (!sequence) {
        state.SkipWithError("the recorded stretch is absent");
        return;
    }
    double totalSeconds = 0.0;
    size_t fused = 0;
    for (auto _ : state) {
        SharedMapMesh mesh;
        bv::TsdfMapper16 mapper(nullptr, &mesh, nullptr, mapperOptions(), bv::TsdfOptions());
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < sequence->frames.size(); ++i)
            mapper.integrateDepthFrame(*sequence->frames[i], sequence->poses[i], false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        fused += sequence->frames.size();
    }
    state.counters["ms_per_frame"] = 1000.0 * totalSeconds / double(fused);
}
BENCHMARK(BM_SingleMapperHalfSize)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
