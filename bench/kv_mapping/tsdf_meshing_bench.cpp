// Re-meshing and assembly of the TSDF block meshes against the number of blocks: a sphere written
// straight into the voxels (radius 0.1 to 0.8 m at 1 cm voxels, every block of its bounding box
// present), all blocks re-meshed (remeshBlocks(true)) and the whole mesh assembled (buildMesh).
// Counters: blocks, and triangles of the assembled mesh.

#include "mapping/TsdfMapper.h"
#include "render/scene/SharedMapMesh.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr float kVoxel = 0.01f;
constexpr float kTruncation = 0.03f;

std::unique_ptr<bv::TsdfMapper16> sphereVolume(SharedMapMesh& scene, float radius)
{
    bv::MapperOptions o;
    o.voxelSize = kVoxel;
    o.truncationVoxels = 3.0f;
    o.applyLensDistortion = false;
    auto mapper = std::make_unique<bv::TsdfMapper16>(nullptr, &scene, nullptr, o, bv::TsdfOptions());
    const int extent = int(std::ceil((radius + kTruncation) / (4.0f * kVoxel)));
    auto encode = [radius](float x, float y, float z) {
        const float d = (std::sqrt(x * x + y * y + z * z) - radius) / kTruncation;
        BVVector3<short> v{};
        v.x = short(std::lround(std::clamp(d, -1.0f, 1.0f) * 32767.0f));
        v.y = 1;
        v.z = -16;
        return v;
    };
    for (int bz = -extent; bz < extent; ++bz)
        for (int by = -extent; by < extent; ++by)
            for (int bx = -extent; bx < extent; ++bx) {
                auto& block = mapper->createBlock({bx, by, bz});
                block.coarse() = encode((4 * bx + 2) * kVoxel, (4 * by + 2) * kVoxel, (4 * bz + 2) * kVoxel);
                for (int i = 0; i < bv::kFineVoxels; ++i)
                    block.voxels[size_t(1 + i)] = encode((4 * bx + i % 4 + 0.5f) * kVoxel,
                                                         (4 * by + (i / 4) % 4 + 0.5f) * kVoxel,
                                                         (4 * bz + i / 16 + 0.5f) * kVoxel);
            }
    return mapper;
}

float radiusOf(const benchmark::State& state) { return float(state.range(0)) / 100.0f; }

void BM_RemeshAllBlocks(benchmark::State& state)
{
    SharedMapMesh scene;
    auto mapper = sphereVolume(scene, radiusOf(state));
    for (auto _ : state)
        mapper->remeshBlocks(true);
    state.counters["blocks"] = double(mapper->blockCount());
    state.counters["blocks/s"] =
        benchmark::Counter(double(mapper->blockCount()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AssembleMesh(benchmark::State& state)
{
    SharedMapMesh scene;
    auto mapper = sphereVolume(scene, radiusOf(state));
    mapper->remeshBlocks(true);
    bv::BigMesh mesh;
    for (auto _ : state)
        mapper->buildMesh(mesh, nullptr);
    state.counters["blocks"] = double(mapper->blockCount());
    state.counters["triangles"] = double(mesh.faceCount());
}

} // namespace

// Sphere radius in centimetres.
BENCHMARK(BM_RemeshAllBlocks)->ArgName("radius_cm")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssembleMesh)->ArgName("radius_cm")->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime();
