// The multi-resolution mapper on the recorded TUM fr1/rpy slow stretch (every 4th frame, fused
// with the ground-truth poses at 1 cm voxels; level 0 up to 1 m, level 1 up to 1.4 m, so the desk
// scene has many level seams). BM_MultiResRemesh: re-meshing every block and assembling the mesh,
// plain, with the double-cell cache taken (the second of two meshings of an unchanged volume)
// and with the fan simplification. Counters: blocks, blocks meshed in double cells, double cells
// computed and taken from the cache, triangles. BM_MultiResDualFusion: milliseconds per frame of
// fusing into one mapper and into two at once, both meshes refreshed every 5th frame.

#include "frames/depth/DepthFrameData.h"
#include "mapping/multires/MultiResTsdfMapper.h"
#include "render/scene/SharedMapMesh.h"

#include "kvtest/TumStretch.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float kVoxel = 0.01f;
constexpr size_t kFrameStep = 4;
constexpr int32_t kDualMeshPeriod = 5;

struct Frames {
    std::vector<std::unique_ptr<DepthFrameData>> depth;
    std::vector<Pose3f> poses;
};

const Frames& slowStretch()
{
    static const Frames frames = [] {
        Frames out;
        kvtest::TumStretch tum;
        if (!tum.open(kvtest::TumStretch::slowStretchPath()) || !tum.hasGroundTruth())
            return out;
        for (size_t i = 0; i < tum.size(); i += kFrameStep) {
            auto frame = std::make_unique<DepthFrameData>();
            Pose3f pose;
            if (!tum.loadDepth(i, frame->millimeterImage) || !tum.groundTruthPose(tum.frame(i).depthTime, pose))
                continue;
            frame->metadata.intrinsics = frame->metadata.recordedIntrinsics = kvtest::TumStretch::intrinsics();
            frame->metadata.depthSource = kDepthSourcePlain;
            frame->metadata.timestamp = frame->metadata.recordedTimestamp = tum.frame(i).depthTime;
            out.depth.push_back(std::move(frame));
            out.poses.push_back(pose);
        }
        return out;
    }();
    return frames;
}

bv::MapperOptions mapperOptions(int32_t meshPeriod)
{
    bv::MapperOptions o;
    o.voxelSize = kVoxel;
    o.depthNoiseCoefficient = 0.025f;
    o.truncationVoxels = 4.0f;
    o.maxDepth = 4.0f;
    o.applyLensDistortion = false;
    o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = -1;
    o.meshUpdatePeriod = o.meshUpdatePeriodFirst = meshPeriod;
    return o;
}

bv::MultiResOptions multiResOptions(bool reuse, bool fan)
{
    bv::MultiResOptions m;
    m.maxDepthRatio = 3.0f;
    m.levelDepth1 = 1.0f;
    m.levelDepth2 = 1.4f;
    m.reuseCellCache = reuse;
    m.transitionOption = fan;
    return m;
}

struct Fused {
    SharedMapMesh scene;
    std::unique_ptr<bv::MultiResTsdfMapper> mapper;
};

// The stretch fused once per option set.
bv::MultiResTsdfMapper& fused(bool reuse, bool fan)
{
    static std::map<std::pair<bool, bool>, std::unique_ptr<Fused>> volumes;
    auto& slot = volumes[{reuse, fan}];
    if (!slot) {
        slot = std::make_unique<Fused>();
        slot->mapper = std::make_unique<bv::MultiResTsdfMapper>(nullptr, &slot->scene, nullptr,
                                                                mapperOptions(std::numeric_limits<int32_t>::max()),
                                                                multiResOptions(reuse, fan));
        const Frames& f = slowStretch();
        for (size_t i = 0; i < f.depth.size(); ++i)
            slot->mapper->integrateDepthFrame(*f.depth[i], f.poses[i], false);
    }
    return *slot->mapper;
}

// range(0): 0 plain, 1 cache taken, 2 fan.
void BM_MultiResRemesh(benchmark::State& state)
{
    if (slowStretch().depth.empty()) {
        state.SkipWithError("no TUM slow stretch in the shared data");
        return;
    }
    const int variant = int(state.range(0));
    bv::MultiResTsdfMapper& mapper = fused(variant == 1, variant == 2);
    bv::BigMesh mesh;
    for (auto _ : state) {
        if (variant == 1) {
            state.PauseTiming();
            mapper.remeshBlocks(true); // the meshing before, which the cache keeps
            state.ResumeTiming();
        }
        mapper.remeshBlocks(true);
        mapper.buildMesh(mesh, nullptr);
    }
    int32_t transition = 0;
    for (const bv::MultiResBlock& b : mapper.blockList())
        transition += b.coarserNeighbours != 0 ? 1 : 0;
    state.counters["blocks"] = double(mapper.blockCount());
    state.counters["transitionBlocks"] = double(transition);
    state.counters["computedCells"] = double(mapper.computedDoubleCellCount());
    state.counters["cachedCells"] = double(mapper.cachedDoubleCellCount());
    state.counters["triangles"] = double(mesh.faces.size());
}
BENCHMARK(BM_MultiResRemesh)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

// range(0): 1 one mapper, 2 two mappers at once.
void BM_MultiResDualFusion(benchmark::State& state)
{
    const Frames& f = slowStretch();
    if (f.depth.empty()) {
        state.SkipWithError("no TUM slow stretch in the shared data");
        return;
    }
    const bool dual = state.range(0) == 2;
    double perFrame = 0.0;
    for (auto _ : state) {
        SharedMapMesh sceneA, sceneB;
        const bv::MapperOptions options = mapperOptions(kDualMeshPeriod);
        const bv::MultiResOptions multiRes = multiResOptions(true, false);
        bv::MultiResTsdfMapper a(nullptr, &sceneA, nullptr, options, multiRes);
        bv::MultiResTsdfMapper b(nullptr, &sceneB, nullptr, options, multiRes);
        a.mapId = 1;
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < f.depth.size(); ++i) {
            if (dual)
                a.integrateDepthFrameDual(*f.depth[i], f.poses[i], false, &b, false, true);
            else
                a.integrateDepthFrame(*f.depth[i], f.poses[i], false);
        }
        perFrame = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                   double(f.depth.size());
    }
    state.counters["msPerFrame"] = perFrame;
}
BENCHMARK(BM_MultiResDualFusion)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
