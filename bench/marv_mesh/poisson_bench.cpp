// Hole filling by screened Poisson reconstruction at depths 6, 8 and 10 on 100k and 500k
// oriented points of a scan-like surface: a bumpy, noisy sphere seen from above (its underside
// never scanned), as a fused scan leaves it.
//
// With MARAVEL_BENCH_OUTPUT set to a directory, the points ("poisson_points_<n>.ply", with
// normals) and each surface ("poisson_ours_<n>_<depth>.ply") are written there for
// open3d_poisson_compare.py. "rss_MB" is the process's peak resident memory so far: run one case
// per process (--benchmark_filter) to read it for that case alone.
//
// BM_PoissonFillBody fills the demo's body scan (scripts/demo writes demo-output/body.ply; another
// path in MARAVEL_BODY_SCAN) as the hole-filling refiner does, at depths 8 and 10, and reports
// the edges not shared by exactly two faces ("open_edges", 0 for a closed hull) and the mean and
// 99th-percentile distance of the surface's vertices to the true figure and floor (millimetres),
// measured only where the scan has a vertex within 1 cm (the filled parts are guesses), beside
// the scan's own mean distance ("scan_mean_mm").

#include <marv/mesh/poisson_driver.h>
#include <marv/mesh/poisson_mesh_filler.h>
#include <marv/mesh/point_octree.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/ReconstructionScenes.h>

#include <benchmark/benchmark.h>

#include <QString>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace poisson_bench {

double peakResidentMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

constexpr float kRadius = 0.15f;     // metres
constexpr float kNoise = 0.0005f;    // metres, along the normal
constexpr float kLowestSeen = -0.6f; // points below this height (in radii) were never scanned

const ntk::Mesh& scanPoints(int count)
{
    static std::map<int, ntk::Mesh> cache;
    auto found = cache.find(count);
    if (found != cache.end())
        return found->second;
    ntk::Mesh points;
    std::mt19937 random(11);
    std::normal_distribution<float> gauss;
    while (static_cast<int>(points.vertices.size()) < count) {
        cv::Point3f n(gauss(random), gauss(random), gauss(random));
        n *= 1.f / float(cv::norm(n));
        if (n.y < kLowestSeen)
            continue;
        const float bump = 1.f + 0.08f * std::sin(6 * n.x) * std::sin(5 * n.z) + 0.03f * std::sin(17 * n.y);
        points.vertices.push_back(n * (kRadius * bump + kNoise * gauss(random)));
        points.normals.push_back(n);
    }
    if (const char* dir = std::getenv("MARAVEL_BENCH_OUTPUT"))
        points.saveToPlyFile(QString::fromUtf8(dir) + QString("/poisson_points_%1.ply").arg(count));
    return cache.emplace(count, std::move(points)).first->second;
}

void BM_PoissonFill(benchmark::State& state)
{
    const int depth = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const ntk::Mesh& input = scanPoints(count);
    ntk::Mesh mesh;
    minipcl::PoissonMeshFiller filler;
    filler.depth = depth;
    filler.strategy = minipcl::PoissonMeshFiller::Compact;
    filler.threads = 8;
    for (auto _ : state) {
        state.PauseTiming();
        mesh = input;
        state.ResumeTiming();
        if (!filler.fill(mesh))
            state.SkipWithError(filler.error.c_str());
    }
    state.counters["faces"] = double(mesh.faces.size());
    state.counters["peak_MB"] = double(filler.peakMemory) / double(1 << 20);
    state.counters["rss_MB"] = peakResidentMegabytes();
    if (const char* dir = std::getenv("MARAVEL_BENCH_OUTPUT"))
        mesh.saveToPlyFile(QString::fromUtf8(dir) + QString("/poisson_ours_%1_%2.ply").arg(count).arg(depth));
}
BENCHMARK(BM_PoissonFill)
    ->ArgsProduct({{6, 8, 10}, {100000, 500000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

constexpr double kNearScan = 0.01; // metres: surface vertices farther from the scan are not measured

void BM_PoissonFillBody(benchmark::State& state)
{
    const char* path = std::getenv("MARAVEL_BODY_SCAN");
    ntk::Mesh scan;
    if (!scan.loadFromPlyFile(QString::fromUtf8(path ? path : "demo-output/body.ply")) || scan.vertices.empty()) {
        state.SkipWithError("no body scan: run scripts/demo or set MARAVEL_BODY_SCAN");
        return;
    }
    const int depth = static_cast<int>(state.range(0));
    ntk::Mesh mesh;
    for (auto _ : state) {
        state.PauseTiming();
        mesh = scan;
        state.ResumeTiming();
        marv::PoissonMeshFiller filler;
        filler.setParameter("poisson_depth", depth);
        filler.refine(mesh);
        if (!filler.lastError().isEmpty())
            state.SkipWithError(qPrintable(filler.lastError()));
    }
    std::map<std::pair<int, int>, int> edges;
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k) {
            const int a = int(f[k]), b = int(f[(k + 1) % 3]);
            ++edges[{std::min(a, b), std::max(a, b)}];
        }
    int open = 0;
    for (const auto& e : edges)
        open += e.second == 2 ? 0 : 1;
    const marv::PointOctree near(scan.vertices, nullptr, kNearScan);
    std::vector<double> distances;
    for (const cv::Point3f& p : mesh.vertices) {
        if (near.firstWithinRadius(p, kNearScan) < 0)
            continue;
        distances.push_back(1000.0 * testsupport::distanceToBody(Eigen::Vector3d(p.x, p.y, p.z)));
    }
    std::sort(distances.begin(), distances.end());
    double mean = 0;
    for (double d : distances)
        mean += d / double(distances.size());
    double scanMean = 0;
    for (const cv::Point3f& p : scan.vertices)
        scanMean += 1000.0 * testsupport::distanceToBody(Eigen::Vector3d(p.x, p.y, p.z)) / double(scan.vertices.size());
    state.counters["faces"] = double(mesh.faces.size());
    state.counters["scan_mean_mm"] = scanMean;
    state.counters["open_edges"] = open;
    state.counters["mean_mm"] = mean;
    state.counters["p99_mm"] = distances.empty() ? 0 : distances[std::size_t(0.99 * double(distances.size() - 1))];
    state.counters["rss_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_PoissonFillBody)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace poisson_bench
