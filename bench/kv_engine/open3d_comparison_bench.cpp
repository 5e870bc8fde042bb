// The Open3D comparison of the live-scene export test (sdk/engine/tests/live_scene_tum_compare.py)
// against its time budget, run as the test runs it: through kvtest::runFigureScript, whose bounded
// OpenMP thread count (kvtest::kFigureScriptThreads) keeps the script from crawling on a loaded
// machine, beside one thread. The script fuses the whole stretch into Open3D's TSDF volume at its
// ground-truth poses, samples 100,000 points of each mesh and measures both distances; the
// exported mesh is stood in for by a plane of 200,000 triangles (the cost of reading and sampling
// a mesh hardly depends on its shape), so the time is the script's own and no engine run is needed.
//
// Counters: budget_s, the share of the test's 300 s time-out the comparison may take (the test's
// own work takes about 10 s on a quiet machine); within_budget, 1 when the run kept to it, else 0;
// open3d_triangles, the size of Open3D's mesh; threads. A run without python3-open3d or the
// shared TUM stretches is skipped with a message. Run on a quiet machine, and beside a loaded one
// to see the budget hold:
//   build/bench/kv_engine/kv_engine_open3d_comparison_bench

#include "kvtest/ScriptFigures.h"
#include "kvtest/TumStretch.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr double kBudgetSeconds = 60.0;
constexpr int kGridSide = 317; // 2 x 316 x 316 = 199,712 triangles

// A square plane of kGridSide x kGridSide vertices, 3 m a side, in binary little-endian PLY.
bool writeStandInMesh(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    const int vertices = kGridSide * kGridSide;
    const int faces = 2 * (kGridSide - 1) * (kGridSide - 1);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << vertices
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << faces
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    for (int row = 0; row < kGridSide; ++row)
        for (int column = 0; column < kGridSide; ++column) {
            const float xyz[3] = {-1.5f + 3.0f * float(column) / float(kGridSide - 1),
                                  -1.5f + 3.0f * float(row) / float(kGridSide - 1), 1.5f};
            out.write(reinterpret_cast<const char*>(xyz), sizeof xyz);
        }
    for (int row = 0; row + 1 < kGridSide; ++row)
        for (int column = 0; column + 1 < kGridSide; ++column) {
            const int32_t a = row * kGridSide + column;
            const int32_t triangles[2][3] = {{a, a + 1, a + kGridSide}, {a + 1, a + kGridSide + 1, a + kGridSide}};
            for (const auto& triangle : triangles) {
                const uint8_t count = 3;
                out.write(reinterpret_cast<const char*>(&count), 1);
                out.write(reinterpret_cast<const char*>(triangle), sizeof triangle);
            }
        }
    return bool(out.flush());
}

// Arguments: the stretch (0 the slower, 1 the faster) and the OpenMP threads (0: the test's bound).
void BM_Open3DComparison(benchmark::State& state)
{
    const bool fast = state.range(0) == 1;
    const int threads = state.range(1) > 0 ? int(state.range(1)) : kvtest::kFigureScriptThreads;
    const std::string folder = fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath();
    kvtest::TumStretch stretch;
    if (!stretch.open(folder) || !stretch.hasGroundTruth()) {
        state.SkipWithError(("no TUM stretch with ground truth at " + folder).c_str());
        return;
    }
    const std::string mesh = "/tmp/kv_open3d_comparison_" + std::to_string(::getpid()) + ".ply";
    if (!writeStandInMesh(mesh)) {
        state.SkipWithError(("could not write " + mesh).c_str());
        return;
    }
    // The identity from the truth's world into the mesh's frame, row-major 3 x 4.
    std::string command = std::string("/usr/bin/python3 '") + MARAVEL_SOURCE_DIR +
                          "/sdk/engine/tests/live_scene_tum_compare.py' '" + folder + "' '" + mesh +
                          "' 1 0 0 0 0 1 0 0 0 0 1 0";
    // The test's own call leaves the thread count to runFigureScript; another count is set here.
    if (state.range(1) > 0)
        command = "OMP_NUM_THREADS=" + std::to_string(threads) + " " + command;

    double seconds = 0.0;
    std::map<std::string, double> figures;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        figures = kvtest::runFigureScript(command);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    std::remove(mesh.c_str());
    if (!figures.count("open3d_triangles")) {
        state.SkipWithError("the comparison script failed (is python3-open3d installed?)");
        return;
    }
    const double perRun = seconds / double(state.iterations());
    state.counters["budget_s"] = kBudgetSeconds;
    state.counters["within_budget"] = perRun <= kBudgetSeconds ? 1.0 : 0.0;
    state.counters["open3d_triangles"] = figures.at("open3d_triangles");
    state.counters["threads"] = threads;
    state.SetLabel(fast ? "faster stretch" : "slower stretch");
}

BENCHMARK(BM_Open3DComparison)
    ->ArgNames({"fast", "threads"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
