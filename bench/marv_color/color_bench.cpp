// Vertex colouring by colour means and by optimised poses on the colouring scene (about 200k faces) with 10 keyframes
// of 640x480, against the 10 depth renders it needs alone, and the subdivision apart.
// Needs an X display (GLEW uses GLX):
//     QT_QPA_PLATFORM=xcb xvfb-run -a build/bench/marv_color/marv_color_bench
// The renderer lives on the main thread here, so no event loop has to serve it.

#include <marv/color/color_mean_texture_mapper.h>
#include <marv/color/color_mean_vertex_coloring.h>
#include <marv/color/optimized_pose_vertex_coloring.h>
#include <marv/color/seamless_montage_texture_mapper.h>
#include <marv/mesh/mesh_renderer.h>
#include <marv/mesh/mesh_subdivision.h>

#include <testsupport/ColoringScene.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/mesh/mesh.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QGuiApplication>

#include <chrono>

namespace {

constexpr int kKeyframes = 10;

struct Input
{
    testsupport::ColoringScene scene = testsupport::coloringScene(150, kKeyframes);
    std::vector<marv::FrameWithPose> keyframes;
    Input()
    {
        const auto calibration = scene.sensor.makeCalibration();
        for (size_t i = 0; i < scene.cameras.size(); ++i)
            keyframes.emplace_back(ntk::makePtr<ntk::RGBDImage>(scene.capture(i, calibration)),
                                   testsupport::SyntheticCamera(scene.sensor.depthIntrinsics,
                                                                scene.cameras[i].worldToCamera()).toPose());
    }
};

const Input& input()
{
    static const Input in;
    return in;
}

// Renders and face tests: the mesh is already finer than "min_resolution", so nothing is split.
void BM_SimpleColorizeWithoutSubdivision(benchmark::State& state)
{
    const Input& in = input();
    for (auto _ : state) {
        state.PauseTiming();
        ntk::Mesh mesh = in.scene.mesh;
        state.ResumeTiming();
        marv::ColorMeanVertexColoring mapper;
        mapper.setParameter("min_resolution", 0.1);
        mapper.apply(in.keyframes, mesh);
    }
    state.counters["faces"] = double(in.scene.mesh.faces.size());
    state.counters["keyframes"] = kKeyframes;
}
BENCHMARK(BM_SimpleColorizeWithoutSubdivision)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with the default "min_resolution" (0.005 m): subdivision included.
void BM_SimpleColorizeDefault(benchmark::State& state)
{
    const Input& in = input();
    size_t faces = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ntk::Mesh mesh = in.scene.mesh;
        state.ResumeTiming();
        marv::ColorMeanVertexColoring mapper;
        mapper.apply(in.keyframes, mesh);
        faces = mesh.faces.size();
    }
    state.counters["faces_after"] = double(faces);
}
BENCHMARK(BM_SimpleColorizeDefault)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SubdivisionAlone(benchmark::State& state)
{
    const Input& in = input();
    for (auto _ : state) {
        state.PauseTiming();
        ntk::Mesh mesh = in.scene.mesh;
        state.ResumeTiming();
        marv::MeshSubdivision subdivision;
        subdivision.maxEdgeLength = marv::ColorMeanVertexColoring::kDefaultMinResolution;
        subdivision.faceBudget = marv::ColorMeanVertexColoring::kMaxFaces;
        subdivision(mesh);
    }
}
BENCHMARK(BM_SubdivisionAlone)->Unit(benchmark::kMillisecond)->Iterations(2);

// The 10 depth renders of the same mesh, the floor under the colouring's cost.
void BM_TenDepthRenders(benchmark::State& state)
{
    const Input& in = input();
    const float background[4] = {1, 0, 0, 1};
    ntk::MeshRenderer renderer(640, 480, 1.f, background);
    if (!renderer.isValid()) {
        state.SkipWithError("no OpenGL");
        return;
    }
    std::vector<ntk::Pose3D> poses(in.keyframes.size());
    for (size_t i = 0; i < poses.size(); ++i)
        marv::keyframeColorPose(in.keyframes[i], poses[i]);
    renderer.setMesh(in.scene.mesh);
    cv::Mat4b image(480, 640);
    for (auto _ : state)
        for (const ntk::Pose3D& pose : poses) {
            renderer.setPose(pose);
            renderer.renderToImage(image, 0);
        }
}
BENCHMARK(BM_TenDepthRenders)->Unit(benchmark::kMillisecond)->Iterations(3);

// The optimised-pose colouring on the same input, on one thread and on the pool's default count;
// "per_iteration" is the whole run divided by the iterations it took.
void BM_AdvancedColorize(benchmark::State& state)
{
    const Input& in = input();
    int iterations = 0;
    double milliseconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ntk::Mesh mesh = in.scene.mesh;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        marv::OptimizedPoseVertexColoring mapper;
        mapper.setThreadCount(int(state.range(0)));
        mapper.setParameter("min_resolution", 0.1);
        mapper.apply(in.keyframes, mesh);
        milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        iterations += mapper.lastIterationCount();
    }
    state.counters["iterations"] = double(iterations) / double(state.iterations());
    state.counters["ms_per_iteration"] = iterations ? milliseconds / iterations : 0.0;
}
BENCHMARK(BM_AdvancedColorize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The seamless montage texturing of the same mesh and keyframes (visibility, graph cut, patches,
// packing, levelling, mapping), with and without the seam levelling.
void BM_SeamlessColorize(benchmark::State& state)
{
    const Input& in = input();
    for (auto _ : state) {
        state.PauseTiming();
        ntk::Mesh mesh = in.scene.mesh;
        state.ResumeTiming();
        marv::SeamlessMontageTextureMapper mapper;
        mapper.setSeamLevelling(state.range(0) != 0);
        mapper.apply(in.keyframes, mesh);
    }
}
BENCHMARK(BM_SeamlessColorize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The textured export's mapper, 200k faces to 20k (decimation, visibility, baking, packing),
// against writing the same full mesh as binary PLY.
void BM_TexturedExportMapper(benchmark::State& state)
{
    const Input& in = input();
    int side = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ntk::Mesh mesh = in.scene.mesh;
        state.ResumeTiming();
        marv::ColorMeanTextureMapper mapper;
        mapper.setParameter("mesh_decimator_target_num_faces", 20000);
        mapper.apply(in.keyframes, mesh);
        side = mesh.texture.cols;
    }
    state.counters["atlas_side"] = side;
}
BENCHMARK(BM_TexturedExportMapper)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_PlyExport(benchmark::State& state)
{
    const Input& in = input();
    const QString path = QDir::temp().filePath("marv_color_bench.ply");
    for (auto _ : state)
        in.scene.mesh.saveToBinaryPlyFile(path);
    QFile::remove(path);
}
BENCHMARK(BM_PlyExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
