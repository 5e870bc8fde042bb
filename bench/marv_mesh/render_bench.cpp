// The offscreen renderer on llvmpipe and the plane cut, on a sphere of about 200k faces.
// Needs an X display (GLEW uses GLX):
//     QT_QPA_PLATFORM=xcb xvfb-run -a build/bench/marv_mesh/marv_mesh_gl_bench
// The renderer lives on the main thread here, so no event loop has to serve it.

#include <marv/mesh/mesh_renderer.h>
#include <marv/mesh/plane_cut.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <benchmark/benchmark.h>

#include <QGuiApplication>

namespace {

constexpr int kWidth = 640, kHeight = 480;

// 316 × 317 rings: about 200k faces.
const ntk::Mesh& sphere()
{
    // With 317 rings and 316 segments, the sphere has 2 × 316 × 316 = 199,712 faces. It is built
    // on the first call and shared by the benchmarks, which must copy it before changing it.
    static const ntk::Mesh mesh = testsupport::uvSphere(0.1f, cv::Point3f(0, 0, -0.5f), 317, 316, true);
    return mesh;
}

ntk::Pose3D cameraPose()
{
    ntk::Pose3D pose;
    // At focal length 525, the 0.1 m sphere half a metre away projects to a disc of about 107
    // pixels radius, so it fits inside the 480 rows.
    pose.setCameraParameters(525, 525, kWidth / 2.0, kHeight / 2.0);
    return pose;
}

void BM_RenderWithDepth(benchmark::State& state)
{
    const float background[4] = {0, 0, 0, 1};
    ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, background);
    if (!renderer.isValid()) {
        state.SkipWithError("no OpenGL");
        return;
    }
    // The first call of sphere() builds the mesh here, outside the timed loop.
    renderer.setMesh(sphere());
    renderer.setPose(cameraPose());
    cv::Mat4b image(kHeight, kWidth);
    for (auto _ : state)
        renderer.renderToImage(image);
    state.counters["faces"] = double(sphere().faces.size());
}
BENCHMARK(BM_RenderWithDepth)->Unit(benchmark::kMillisecond);

void BM_DepthReadBackOnly(benchmark::State& state)
{
    const float background[4] = {0, 0, 0, 1};
    ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, background);
    if (!renderer.isValid()) {
        state.SkipWithError("no OpenGL");
        return;
    }
    renderer.setMesh(sphere());
    renderer.setPose(cameraPose());
    cv::Mat4b image(kHeight, kWidth);
    // The timed loop draws nothing, so this one render must come first to give it a depth buffer
    // holding the sphere.
    renderer.renderToImage(image);
    for (auto _ : state)
        renderer.computeDepthBuffer(true);
}
BENCHMARK(BM_DepthReadBackOnly)->Unit(benchmark::kMillisecond);

void BM_PlaneCut(benchmark::State& state)
{
    const bool withText = state.range(0) != 0;
    ntk::Mesh mesh;
    for (auto _ : state) {
        state.PauseTiming();
        // The cut changes the mesh in place, so each iteration needs a fresh copy; otherwise the
        // second would cut an already cut sphere. The pause keeps the copy out of the time.
        mesh = sphere();
        state.ResumeTiming();
        marv::PlaneCut planeCut;
        // The sphere is centred on y = 0, so this plane passes through its widest section.
        planeCut.setParameter("plane_cut_ymin", 0.f);
        planeCut.setParameter("plane_cut_text", withText ? "ABC" : "");
        planeCut.refine(mesh);
        if (!planeCut.lastError().isEmpty())
            state.SkipWithError(planeCut.lastError().toStdString().c_str());
    }
    state.counters["faces"] = double(mesh.faces.size());
}
BENCHMARK(BM_PlaneCut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Qt must be up before a benchmark creates a renderer. It also takes its own options out of
    // argc and argv, leaving the rest for the benchmark library.
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
