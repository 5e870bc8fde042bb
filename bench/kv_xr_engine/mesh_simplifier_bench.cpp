// The scene export's coarse mesh: a bumpy torus of 1,000,000 triangles simplified to 20,000 by the
// quadric simplifier (border kept, unit weights, as the export calls it), and Open3D's
// simplify_quadric_decimation of the same mesh to the same count in the same run (Debian
// python3-open3d run by /usr/bin/python3, for comparison only; the Open3D case is skipped where it
// is not installed). Run one at a time on pinned processors:
//   flock /work/briefs/bench.lock taskset -c 13-14 build/bench/kv_xr_engine/kv_xr_engine_simplifier_bench

#include "xr/engine/MeshSimplifier.h"

#include "frames/mesh/BigMesh.h"

#include "Open3DSimplification.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// 500 rings × 1000 segments × 2 = 1,000,000 triangles.
constexpr int kRings = 500;
constexpr int kSegments = 1000;
constexpr float kMajorRadius = 0.5f; // metres
constexpr float kMinorRadius = 0.2f;
constexpr float kBump = 0.1f; // relative change of the minor radius
constexpr int kTarget = 20000;

const bv::BigMesh& bumpyTorus()
{
    static const bv::BigMesh mesh = [] {
        constexpr float kTwoPi = 6.28318530718f;
        bv::BigMesh m;
        m.vertices.reserve(size_t(kRings) * kSegments);
        for (int i = 0; i < kRings; ++i) {
            const float u = kTwoPi * float(i) / kRings;
            for (int j = 0; j < kSegments; ++j) {
                const float v = kTwoPi * float(j) / kSegments;
                const float r = kMinorRadius * (1.0f + kBump * std::sin(7 * u) * std::sin(5 * v));
                m.vertices.push_back({(kMajorRadius + r * std::cos(v)) * std::cos(u),
                                      (kMajorRadius + r * std::cos(v)) * std::sin(u), r * std::sin(v)});
            }
        }
        m.faces.reserve(size_t(kRings) * kSegments * 2);
        for (int i = 0; i < kRings; ++i) {
            for (int j = 0; j < kSegments; ++j) {
                const int a = i * kSegments + j, b = ((i + 1) % kRings) * kSegments + j;
                const int c = ((i + 1) % kRings) * kSegments + (j + 1) % kSegments;
                const int d = i * kSegments + (j + 1) % kSegments;
                m.faces.push_back({a, b, c});
                m.faces.push_back({a, c, d});
            }
        }
        return m;
    }();
    return mesh;
}

void BM_QuadricSimplifier(benchmark::State& state)
{
    const bv::BigMesh& input = bumpyTorus();
    bv::BigMesh mesh;
    for (auto _ : state) {
        state.PauseTiming();
        mesh = input;
        state.ResumeTiming();
        bv::MeshSimplifier().simplify(mesh, kTarget, true, [](float) { return 1.0f; });
        benchmark::DoNotOptimize(mesh.faces.data());
    }
    state.counters["input_faces"] = double(input.faceCount());
    state.counters["output_faces"] = double(mesh.faceCount());
}
BENCHMARK(BM_QuadricSimplifier)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Open3DQuadricDecimation(benchmark::State& state)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kv_simplifier_bench_" + std::to_string(getpid()) + ".ply");
    if (!bumpyTorus().writePly(path.string(), true)) {
        state.SkipWithError("cannot write the input mesh");
        return;
    }
    double seconds = 0.0;
    for (auto _ : state) {
        std::map<std::string, double> figures =
            kvsimplify::runOpen3DSimplification({"time", path.string(), std::to_string(kTarget), "2"});
        seconds = figures["open3d_seconds"];
        if (seconds <= 0.0)
            break;
        state.SetIterationTime(seconds);
        state.counters["output_faces"] = figures["open3d_faces"];
    }
    std::filesystem::remove(path);
    if (seconds <= 0.0)
        state.SkipWithError("no Open3D figure (apt-get install -y python3-open3d)");
}
BENCHMARK(BM_Open3DQuadricDecimation)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace
