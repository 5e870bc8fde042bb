// Model depth rendering against the 33 ms frame budget on the machine's OpenGL (llvmpipe here):
// the depth of a 500k-face mesh rendered and read back at 640 × 480, and the upload of a
// 1M-face mesh into the double-buffered GPU mesh.

#include "base/geometry/Pose3.h"
#include "frames/images/DepthImage.h"
#include "frames/mesh/BigMesh.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

// A bumpy grid of about faces triangles 2 m in front of the camera, filling its view.
bv::BigMesh gridMesh(int faces)
{
    const int side = int(std::sqrt(faces / 2.0)) + 1;
    bv::BigMesh mesh;
    mesh.vertices.reserve(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const float u = -2.0f + 4.0f * x / (side - 1), v = -2.0f + 4.0f * y / (side - 1);
            mesh.vertices.push_back({u, v, 2.0f + 0.05f * std::sin(7.0f * u) * std::cos(5.0f * v)});
        }
    for (int y = 0; y + 1 < side; ++y)
        for (int x = 0; x + 1 < side; ++x) {
            const int32_t a = y * side + x;
            mesh.faces.push_back({a, a + 1, a + side});
            mesh.faces.push_back({a + 1, a + side + 1, a + side});
        }
    mesh.computeVertexNormals();
    return mesh;
}

constexpr uint32_t kBenchMask = bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                bv::GLMeshBuffers::kNormals;

// Runs body with a renderer on a fresh hidden context, or marks the benchmark skipped.
template <typename Body>
void withBenchRenderer(benchmark::State& state, Body body)
{
    bv::OpenGLContextWrapper* context = bv::createSharedGLContext(nullptr);
    {
        bv::MeshRendererVboGLES2 renderer;
        if (!context || !renderer.initialize(context))
            state.SkipWithError("no OpenGL");
        else
            body(renderer);
    }
    bv::destroyGLContext(context);
}

void BM_RenderDepthFromPose640x480(benchmark::State& state)
{
    withBenchRenderer(state, [&state](bv::MeshRendererVboGLES2& renderer) {
        renderer.uploadMesh(gridMesh(int(state.range(0))), kBenchMask);
        const KV::Intrinsics camera(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0);
        DepthImage depth;
        for (auto _ : state) {
            renderer.renderDepthFromPose(depth, camera, Pose3f::identity(), 10.0f);
            benchmark::DoNotOptimize(depth.pixels.data());
        }
        state.counters["budget_ms"] = 33;
    });
}
BENCHMARK(BM_RenderDepthFromPose640x480)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadMesh(benchmark::State& state)
{
    withBenchRenderer(state, [&state](bv::MeshRendererVboGLES2& renderer) {
        const bv::BigMesh mesh = gridMesh(int(state.range(0)));
        for (auto _ : state)
            renderer.uploadMesh(mesh, kBenchMask);
        state.counters["faces"] = double(mesh.faceCount());
        state.counters["budget_ms"] = 33;
    });
}
BENCHMARK(BM_UploadMesh)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
