// Quadric decimation of a bumpy sphere of about one million faces to 100k and 10k faces.
//
// With MARAVEL_BENCH_OUTPUT set to a directory, the input and each result are also written there
// as binary PLY ("decimation_input.ply", "decimation_ours_<target>.ply"), so that
// open3d_decimation_compare.py can time Open3D on the same mesh and measure both results'
// distance to the input. BM_Open3DQuadricDecimation times Open3D's simplify_quadric_decimation of
// the same mesh to the same targets in the same run (Debian python3-open3d, run by
// /usr/bin/python3 on the processors this process was given), for the ratio.

#include <marv/mesh/mesh_quadric_decimator.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <benchmark/benchmark.h>

#include <QString>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Open3D's time for one decimation of the mesh in `path` to `target` faces, in seconds (the best
// of `runs`, loading excluded); 0 when Open3D cannot be run.
double open3DDecimationSeconds(const std::string& path, int target, int runs)
{
    const std::string script =
        "import sys, time\n"
        "import open3d as o3d\n"
        "mesh = o3d.io.read_triangle_mesh(sys.argv[1])\n"
        "best = float('inf')\n"
        "for _ in range(int(sys.argv[3])):\n"
        "    start = time.perf_counter()\n"
        "    mesh.simplify_quadric_decimation(target_number_of_triangles=int(sys.argv[2]))\n"
        "    best = min(best, time.perf_counter() - start)\n"
        "print('open3d decimation: %.6f s' % best)\n";
    // Open3D gets as many threads as the processors this run may use (nproc follows the affinity mask).
    const std::string command = "OMP_NUM_THREADS=$(nproc) /usr/bin/python3 -c \"" + script + "\" '" + path + "' " + std::to_string(target) +
                                " " + std::to_string(runs) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 0.0;
    double seconds = 0.0;
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        std::sscanf(line, "open3d decimation: %lf s", &seconds);
    pclose(pipe);
    return seconds;
}

void BM_Open3DQuadricDecimation(benchmark::State& state)
{
    const int target = static_cast<int>(state.range(0));
    QTemporaryDir dir;
    const QString path = dir.path() + "/decimation_input.ply";
    if (!dir.isValid() || !bumpySphere().saveToBinaryPlyFile(path)) {
        state.SkipWithError("cannot write the input mesh");
        return;
    }
    double seconds = 0.0;
    for (auto _ : state) {
        seconds = open3DDecimationSeconds(path.toStdString(), target, 2);
        if (seconds <= 0.0)
            break;
        state.SetIterationTime(seconds);
    }
    if (seconds <= 0.0)
        state.SkipWithError("no Open3D figure (apt-get install -y python3-open3d)");
}
BENCHMARK(BM_Open3DQuadricDecimation)->Arg(100000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->UseManualTime();

} // namespace
