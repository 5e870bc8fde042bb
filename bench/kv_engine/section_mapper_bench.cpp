// The four mapper kinds as the engine builds them from its dense-mapper section (presets 562:
// 16-bit block TSDF, 567: 32-bit block TSDF, 566: multi-resolution, 77: dense grid) at 1 cm voxels
// in a 300³ volume, fed the faster recorded TUM stretch (88 frames, a handheld Kinect over a
// desk) at its ground-truth poses as a user's program gets it: written into a BVR recording by the
// test support's RGB-D recording writer and played back by KV::CaptureSession without dropping.
// Each kind fuses every frame synchronously (the mesh interval raised past the stretch, so that
// only the integration is timed, as Open3D's figure is), then finalises its mesh once.
//
// Counters: frames_per_s of the integration; open3d_frames_per_s of Open3D's uniform TSDF volume
// of the same 300³ voxels over the same frames and poses in the same run; mesh_to_open3d_mm and
// open3d_to_mesh_mm, the mean distance of each mesh's vertices to the other's surface, and the two
// medians (median_to_open3d_mm, median_from_open3d_mm); triangles.
// Open3D's side runs in open3d_section_meshes.py (with /usr/bin/python3 and python3-open3d, which
// takes the reference settings of ../shared/tools/open3d_reference.py); without it those counters
// are missing. KEEP_MESHES=1 keeps the meshes and the frame list in /tmp. Run one at a time: flock /work/briefs/bench.lock taskset -c 13-14 ...

#include "engine/options/EngineOptionsParser.h"

#include "base/options/TextTable.h"
#include "render/scene/SharedMapMesh.h"
#include "engine/tests/PlayedStretch.h"

#include <kvtest/PosedFramesFile.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kvjson::Json;

constexpr float kVoxelSize = 0.01f;
constexpr int kGridSide = 300;
const int kPresets[] = {562, 567, 566, 77};

std::string scratch(const std::string& name) { return "/tmp/kv_section_mapper_" + std::to_string(getpid()) + "_" + name; }

const kvtest::TumStretch& stretch()
{
    static const kvtest::TumStretch opened = [] {
        kvtest::TumStretch s;
        s.open(kvtest::TumStretch::fastStretchPath());
        return s;
    }();
    return opened;
}

const enginetest::PlayedStretch& played()
{
    static const enginetest::PlayedStretch p =
        stretch().hasGroundTruth()
            ? enginetest::playAtTruePoses(stretch(), scratch("stretch.bvr"), kGridSide, kVoxelSize)
            : enginetest::PlayedStretch();
    return p;
}

// Runs a command and gives the first line of its output that starts with `prefix` (empty when
// none did).
std::string firstLineWith(const std::string& command, const std::string& prefix)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    std::string found;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe))
        if (found.empty() && std::string(line).rfind(prefix, 0) == 0)
            found = line;
    pclose(pipe);
    return found;
}

std::string helper()
{
    // Open3D gets as many threads as the processors this run may use (nproc follows the affinity mask).
    return "OMP_NUM_THREADS=$(nproc) MARAVEL_TOOLS_DIR=" + std::string(MARAVEL_SHARED_DATA) + "/../tools /usr/bin/python3 " +
           std::string(MARAVEL_BENCH_DIR) + "/open3d_section_meshes.py";
}

// Open3D's volume of the same frames and poses: its integration rate and mesh (once a run).
struct Open3DSide {
    double framesPerSecond = 0.0;
    std::string meshPath;
};

const Open3DSide& open3D()
{
    static const Open3DSide side = [] {
        Open3DSide s;
        const enginetest::PlayedStretch& p = played();
        const std::string frames = scratch("frames.txt");
        {
            std::ofstream out(frames);
            for (size_t i = 0; i < p.depth.size(); ++i) {
                const kvtest::TumFrameFiles& files = stretch().frame(p.stretchIndex[i]);
                kvtest::writePosedFrameLine(out, files.colourPath, files.depthPath, p.poses[i]);
            }
        }
        s.meshPath = scratch("open3d.ply");
        if (!std::getenv("KEEP_MESHES"))
            std::atexit([] { std::remove(scratch("open3d.ply").c_str()); });
        const std::string line =
            firstLineWith(helper() + " fuse " + frames + " " + std::to_string(kVoxelSize) + " " +
                              std::to_string(kGridSide) + " " + s.meshPath + " 2>/dev/null",
                          "uniform TSDF");
        std::sscanf(line.c_str(), "uniform TSDF %*d^3 integrate: %lf frames/s", &s.framesPerSecond);
        if (!std::getenv("KEEP_MESHES"))
            std::remove(frames.c_str());
        return s;
    }();
    return side;
}

void BM_SectionMapper(benchmark::State& state)
{
    const enginetest::PlayedStretch& p = played();
    if (p.depth.empty()) {
        state.SkipWithError(("no TUM stretch played from " + kvtest::TumStretch::fastStretchPath()).c_str());
        return;
    }
    const int presetName = int(state.range(0));
    const Json engine(Json::object{{bv::textTableEntry(843), Json(double(kVoxelSize))},
                                   {bv::textTableEntry(842), Json(Json::array{Json(kGridSide), Json(kGridSide),
                                                                              Json(kGridSide)})},
                                   {bv::textTableEntry(157), Json(false)}});
    const Json section(Json::object{{bv::textTableEntry(248), Json(bv::textTableEntry(presetName))},
                                    {bv::textTableEntry(259), Json(std::numeric_limits<int32_t>::max())}});
    double seconds = 0.0;
    size_t triangles = 0;
    const std::string meshPath = scratch(std::string(bv::textTableEntry(presetName)) + ".ply");
    for (auto _ : state) {
        SharedMapMesh sceneMesh;
        std::unique_ptr<bv::MapperBase> mapper =
            bv::EngineOptionsParser::createDenseMapper(engine, section, nullptr, &sceneMesh, nullptr);
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < p.depth.size(); ++i)
            mapper->integrateDepthFrame(*p.depth[i], p.poses[i], false);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        mapper->finalizeTriangleMesh(true);
        std::lock_guard<std::recursive_mutex> lock(sceneMesh.lock);
        triangles = sceneMesh.faceCount();
        sceneMesh.writePly(meshPath, true);
    }
    state.counters["frames_per_s"] = double(p.depth.size()) * double(state.iterations()) / seconds;
    state.counters["triangles"] = double(triangles);
    const Open3DSide& reference = open3D();
    if (reference.framesPerSecond > 0.0) {
        state.counters["open3d_frames_per_s"] = reference.framesPerSecond;
        const std::string line =
            firstLineWith(helper() + " distance " + meshPath + " " + reference.meshPath + " 2>/dev/null",
                          "mean distance:");
        double toOpen3D = 0.0, fromOpen3D = 0.0, medianTo = 0.0, medianFrom = 0.0;
        if (std::sscanf(line.c_str(), "mean distance: %lf m A to B, %lf m B to A; median %lf m, %lf m", &toOpen3D,
                        &fromOpen3D, &medianTo, &medianFrom) == 4) {
            state.counters["mesh_to_open3d_mm"] = toOpen3D * 1000.0;
            state.counters["open3d_to_mesh_mm"] = fromOpen3D * 1000.0;
            state.counters["median_to_open3d_mm"] = medianTo * 1000.0;
            state.counters["median_from_open3d_mm"] = medianFrom * 1000.0;
        } else {
            state.SetLabel("no mesh distance: " + (line.empty() ? std::string("the helper failed") : line));
        }
    }
    if (!std::getenv("KEEP_MESHES"))
        std::remove(meshPath.c_str());
}

BENCHMARK(BM_SectionMapper)
    ->ArgName("preset")
    ->Arg(kPresets[0])
    ->Arg(kPresets[1])
    ->Arg(kPresets[2])
    ->Arg(kPresets[3])
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
