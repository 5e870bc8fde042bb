// Hole filling by screened Poisson reconstruction at depths 6, 8 and 10 on 100k and 500k
// oriented points of a scan-like surface: a bumpy, noisy sphere seen from above (its underside
// never scanned), as a fused scan leaves it.
//
// With MARAVEL_BENCH_OUTPUT set to a directory, the points ("poisson_points_<n>.ply", with
// normals) and each surface ("poisson_ours_<n>_<depth>.ply") are written there for
// open3d_poisson_compare.py.

#include <marv/mesh/poisson_driver.h>

#include <ntk/mesh/mesh.h>

#include <benchmark/benchmark.h>

#include <QString>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace {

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
    if (const char* dir = std::getenv("MARAVEL_BENCH_OUTPUT"))
        mesh.saveToPlyFile(QString::fromUtf8(dir) + QString("/poisson_ours_%1_%2.ply").arg(count).arg(depth));
}
BENCHMARK(BM_PoissonFill)
    ->ArgsProduct({{6, 8, 10}, {100000, 500000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
