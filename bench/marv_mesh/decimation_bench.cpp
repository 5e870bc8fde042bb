// Quadric decimation of a bumpy sphere of about one million faces to 100k and 10k faces.
//
// With MARAVEL_BENCH_OUTPUT set to a directory, the input and each result are also written there
// as binary PLY ("decimation_input.ply", "decimation_ours_<target>.ply"), so that
// open3d_decimation_compare.py can time Open3D on the same mesh and measure both results'
// distance to the input.

#include <marv/mesh/mesh_quadric_decimator.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <benchmark/benchmark.h>

#include <QString>

#include <cmath>
#include <cstdlib>

namespace {

// 500 rings × 1000 segments: 998,000 faces.
constexpr int kRings = 500;
constexpr int kSegments = 1000;
constexpr float kRadius = 0.1f;     // metres
constexpr float kBumpHeight = 0.1f; // relative radius change of the bumps

const ntk::Mesh& bumpySphere()
{
    static const ntk::Mesh mesh = [] {
        ntk::Mesh m = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), kRings, kSegments, true);
        for (cv::Point3f& v : m.vertices) {
            const float theta = std::acos(std::max(-1.f, std::min(1.f, v.y / kRadius)));
            const float phi = std::atan2(v.z, v.x);
            v *= 1.f + kBumpHeight * std::sin(5 * theta) * std::sin(5 * phi);
        }
        if (const char* dir = std::getenv("MARAVEL_BENCH_OUTPUT"))
            m.saveToBinaryPlyFile(QString::fromUtf8(dir) + "/decimation_input.ply");
        return m;
    }();
    return mesh;
}

void BM_QuadricDecimation(benchmark::State& state)
{
    const int target = static_cast<int>(state.range(0));
    const ntk::Mesh& input = bumpySphere();
    ntk::Mesh mesh;
    for (auto _ : state) {
        state.PauseTiming();
        mesh = input;
        state.ResumeTiming();
        marv::MeshQuadricDecimator decimator;
        decimator.setParameter("mesh_decimator_target_num_faces", target);
        decimator.refine(mesh);
        benchmark::DoNotOptimize(mesh.faces.data());
    }
    state.counters["input_faces"] = double(input.faces.size());
    state.counters["output_faces"] = double(mesh.faces.size());
    if (const char* dir = std::getenv("MARAVEL_BENCH_OUTPUT"))
        mesh.saveToBinaryPlyFile(QString::fromUtf8(dir) + QString("/decimation_ours_%1.ply").arg(target));
}
BENCHMARK(BM_QuadricDecimation)->Arg(100000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
