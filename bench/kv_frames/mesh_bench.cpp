// Mesh files and the visibility mask: binary PLY writing and reading of a 1M-face mesh against
// the raw rate of writing and reading the same number of bytes in one call, and the mask of a
// 640 × 480 depth frame.

#include "frames/images/DepthImage.h"
#include "frames/mesh/BigMesh.h"
#include "frames/mesh/VisibilityMask.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

// A grid of 708 × 708 quads: 1,002,528 triangles over 505,521 vertices, with normals.
bv::BigMesh millionFaceMesh()
{
    constexpr int kCells = 708;
    bv::BigMesh mesh;
    for (int i = 0; i <= kCells; ++i)
        for (int k = 0; k <= kCells; ++k) {
            mesh.vertices.push_back({0.01f * float(i), 0.001f * float((i * k) % 17), 0.01f * float(k)});
            mesh.normals.push_back({0, -1, 0});
        }
    for (int i = 0; i < kCells; ++i)
        for (int k = 0; k < kCells; ++k) {
            const int32_t a = i * (kCells + 1) + k;
            mesh.faces.push_back({a, a + kCells + 1, a + 1});
            mesh.faces.push_back({a + kCells + 1, a + kCells + 2, a + 1});
        }
    return mesh;
}

std::string benchFile(const char* name)
{
    const auto dir = std::filesystem::temp_directory_path() / "kv_frames_mesh_bench";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

void BM_WriteBinaryPly(benchmark::State& state)
{
    const bv::BigMesh mesh = millionFaceMesh();
    const std::string path = benchFile("mesh.ply");
    for (auto _ : state)
        if (!mesh.writePly(path, true))
            state.SkipWithError("write failed");
    const auto bytes = std::filesystem::file_size(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["faces"] = double(mesh.faceCount());
}
BENCHMARK(BM_WriteBinaryPly)->Unit(benchmark::kMillisecond);

void BM_ReadBinaryPly(benchmark::State& state)
{
    const std::string path = benchFile("mesh.ply");
    if (!millionFaceMesh().writePly(path, true)) {
        state.SkipWithError("write failed");
        return;
    }
    bv::BigMesh mesh;
    for (auto _ : state)
        if (!mesh.loadPly(path))
            state.SkipWithError("read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadBinaryPly)->Unit(benchmark::kMillisecond);

// The same number of bytes as the binary PLY of the mesh, in one fwrite and one fread.
void BM_RawFileWriteAndRead(benchmark::State& state)
{
    const std::string ply = benchFile("mesh.ply");
    if (!millionFaceMesh().writePly(ply, true)) {
        state.SkipWithError("write failed");
        return;
    }
    std::vector<char> bytes(std::filesystem::file_size(ply), 7);
    const std::string path = benchFile("raw.bin");
    for (auto _ : state) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        std::FILE* in = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), in));
        std::fclose(in);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()) * 2);
}
BENCHMARK(BM_RawFileWriteAndRead)->Unit(benchmark::kMillisecond);

// A slanted wall with a box in front, seen from a camera 5 cm to the side.
void BM_VisibilityMaskVga(benchmark::State& state)
{
    const KV::Intrinsics camera(640, 480, 525, 525, 319.5f, 239.5f, 0.05f, -0.01f, 0, 0, 0);
    DepthImage depth;
    depth.resetTo(640, 480);
    for (int32_t r = 0; r < 480; ++r)
        for (int32_t c = 0; c < 640; ++c) {
            const bool box = c > 200 && c < 400 && r > 150 && r < 330;
            *depth.pixelAt(c, r) = box ? 900.0f : 2000.0f + float(c);
        }
    Pose3f targetFromSource = Pose3f::identity();
    targetFromSource.m[9] = -0.05f;
    bv::VisibilityMaskWork work;
    const int32_t downscale = int32_t(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bv::rasterizeMaskImage(work, depth, camera, targetFromSource, camera, downscale));
    state.SetItemsProcessed(int64_t(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_VisibilityMaskVga)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
