// Re-fusing a keyframe submap of 30 frames of the slower TUM stretch (played from its BVR
// recording, at ground-truth poses, 2 cm voxels) under a pose correction, against fusing the same
// frames into a new mapper. Both include emptying the volume and one mesh extraction and
// publication at the end.

#include "frames/depth/DepthFrameData.h"
#include "mapping/TsdfMapper.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "engine/tests/KeyframeSubmaps.h"

#include "kvgl/OffscreenGL.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

// Compares two ways to get a mesh from the same 30 frames: moving an existing submap to a
// corrected pose, and filling a mapper built from nothing. Both take their frames from one
// playback that is loaded once and kept for the process, and both draw on a Scene that must be
// ready first. The vertex counters let a reader check that the two paths produce meshes of similar
// size.
constexpr float kVoxel = enginetest::kSubmapVoxel;
constexpr size_t kFrames = 30;
using enginetest::submapMapperOptions;

const enginetest::PlayedStretch& played()
{
    // Played once, on first use. A stretch that cannot be opened gives an empty result, which
    // Scene then reports as not ready.
    static const enginetest::PlayedStretch frames = [] {
        kvtest::TumStretch stretch;
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
            return enginetest::PlayedStretch();
        return enginetest::playAtTruePoses(stretch, tumplayback::scratchPath("submap_reintegration_bench.bvr"),
                                           256, kVoxel);
    }();
    return frames;
}

// Member order matters: the GL context is made before the renderer and destroyed after it. The
// checks in ready run left to right, so the renderer is initialised only with a working context,
// and the recording is played only when both succeed.
struct Scene {
    kvgltest::OffscreenGL gl{8, 8};
    bv::MeshRendererVboGLES2 renderer;
    bool ready = false;
    Scene() { ready = gl.ready() && renderer.initialize(gl.context()) && played().depth.size() >= kFrames; }
};

void BM_ReintegrateSubmap(benchmark::State& state)
{
    Scene scene;
    if (!scene.ready) {
        state.SkipWithError("no OpenGL or no recorded TUM stretch");
        return;
    }
    auto keyframe = enginetest::submapOf(played(), 0, kFrames, &scene.renderer, false);
    // One untimed re-fusion at the unchanged pose, so that the first timed pass, like the later
    // ones, follows an earlier re-fusion.
    keyframe->refuseAtPose(keyframe->pose);
    int step = 0;
    for (auto _ : state) {
        // The shift along x runs through 0.01, 0.02 up to 0.06, then 0 at step 7, so two
        // successive passes never ask for the same correction.
        const Pose3f correction = Pose3f::fromTranslation(0.01f * float(++step % 7), 0.0f, 0.0f);
        keyframe->refuseAtPose(correction * keyframe->pose);
    }
    std::lock_guard<std::recursive_mutex> lock(keyframe->mesh->lock);
    state.counters["vertices"] = double(keyframe->mesh->vertices.size());
}
BENCHMARK(BM_ReintegrateSubmap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FuseSubmapAfresh(benchmark::State& state)
{
    Scene scene;
    if (!scene.ready) {
        state.SkipWithError("no OpenGL or no recorded TUM stretch");
        return;
    }
    const enginetest::PlayedStretch& p = played();
    size_t vertices = 0;
    for (auto _ : state) {
        // Mesh and mapper are made anew inside the timed loop, so their construction and
        // destruction count. The mesh comes first because the mapper is given its address and must
        // be destroyed before it.
        SharedMapMesh mesh;
        bv::TsdfMapper16 mapper(nullptr, &mesh, &scene.renderer, submapMapperOptions(), bv::TsdfOptions());
        for (size_t i = 0; i < kFrames; ++i)
            mapper.integrateDepthFrame(*p.depth[i], p.poses[i], false);
        // The order is fixed by the data: the blocks are meshed, gathered into built, and only
        // then published.
        mapper.remeshBlocks(true);
        bv::BigMesh built;
        mapper.buildMesh(built, nullptr);
        mapper.publishMesh(built, false);
        vertices = built.vertices.size();
    }
    state.counters["vertices"] = double(vertices);
}
// Wall time, as for the re-fusion, so the two figures stay comparable even where work runs on
// other threads.
BENCHMARK(BM_FuseSubmapAfresh)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
