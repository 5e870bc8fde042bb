// The GL programs on this machine's OpenGL (llvmpipe without a GPU): converting a 1280 x 960
// bi-planar YCbCr image to RGBA through YCbCrImageShader (upload of both planes, full-screen draw,
// read-back) against OpenCV's conversion of the same planes on the CPU; and building every
// program of a ShaderLibrary.

#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/gl/TextureObject.h"
#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/ShaderLibrary.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

namespace {

// Feeds one synthetic NV12 pattern to both conversion benchmarks and counts pixels as items, so
// their rates compare directly. The GL benchmarks construct a BenchContext before anything that
// touches GL and skip with an error if it is not ready. Being declared first, it is also destroyed
// last, after the textures, shader or library that use it. Setup stays outside the timed loops,
// except in the library benchmark, where building is the thing measured.
constexpr int kWidth = 1280;
constexpr int kHeight = 960;

// A hidden context current on the benchmark's thread for its lifetime.
class BenchContext
{
public:
    BenchContext() : m_context(bv::createSharedGLContext(nullptr))
    {
        m_ready = m_context && bv::makeGLContextCurrent(m_context);
    }
    ~BenchContext()
    {
        bv::makeGLContextCurrent(nullptr);
        bv::destroyGLContext(m_context);
    }
    bool ready() const { return m_ready; }

private:
    bv::OpenGLContextWrapper* m_context;
    bool m_ready = false;
};

// An NV12 image: the luma plane followed by the interleaved half-size chroma plane.
std::vector<uint8_t> makeNv12()
{
    // 1,843,200 bytes: 1,228,800 of luma, then 614,400 of chroma (640 x 480 two-byte pairs).
    std::vector<uint8_t> image(size_t(kWidth) * kHeight * 3 / 2);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            image[size_t(y) * kWidth + x] = uint8_t((x + 2 * y) & 0xff);
    uint8_t* chroma = image.data() + size_t(kWidth) * kHeight;
    // Values stay within 64 to 191: i = 20 gives 140 % 128 = 12, stored as 76.
    for (int i = 0; i < kWidth * kHeight / 2; ++i)
        chroma[i] = uint8_t(64 + (i * 7) % 128);
    return image;
}

void BM_YCbCrToRgbaGL(benchmark::State& state)
{
    BenchContext context;
    if (!context.ready()) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    const std::vector<uint8_t> nv12 = makeNv12();
    bv::TextureObject luma, chroma;
    bv::RenderTarget target;
    bv::YCbCrImageShader shader;
    if (!luma.allocateLuma(kWidth, kHeight) || !chroma.allocateChroma(kWidth / 2, kHeight / 2) ||
        !target.create(kWidth, kHeight)) {
        state.SkipWithError("cannot allocate the GL objects");
        return;
    }
    shader.initialize();
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::vector<uint8_t> rgba;
    for (auto _ : state) {
        luma.upload(nv12.data());
        chroma.upload(nv12.data() + size_t(kWidth) * kHeight);
        target.begin(false);
        // OpenGL binds a texture to whichever unit is active, so each bind follows its own
        // glActiveTexture.
        glActiveTexture(GL_TEXTURE0);
        luma.bind();
        glActiveTexture(GL_TEXTURE1);
        chroma.bind();
        glUseProgram(shader.program);
        shader.drawFullScreen(1.0f, 0, 1, nullptr, false, identity, identity);
        glUseProgram(0);
        target.end();
        // Bringing the pixels back to the CPU makes the rendering finish; without it the loop
        // could time little more than queuing commands.
        target.readBack(rgba);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    // The loop leaves unit 1 active. The releases below need the context, which is still current
    // here.
    glActiveTexture(GL_TEXTURE0);
    target.release();
    luma.release();
    chroma.release();
}
// Wall time, because a driver may draw on threads or a GPU that this thread's CPU time does not
// count.
BENCHMARK(BM_YCbCrToRgbaGL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_YCbCrToRgbaOpenCV(benchmark::State& state)
{
    std::vector<uint8_t> nv12 = makeNv12();
    // Wraps the buffer without copying, so nv12 must outlive it. The 1440 rows are 960 of luma and
    // 480 of interleaved chroma.
    const cv::Mat planes(kHeight * 3 / 2, kWidth, CV_8UC1, nv12.data());
    cv::Mat rgba;
    for (auto _ : state) {
        cv::cvtColor(planes, rgba, cv::COLOR_YUV2RGBA_NV12);
        benchmark::DoNotOptimize(rgba.data);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_YCbCrToRgbaOpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShaderLibraryBuild(benchmark::State& state)
{
    BenchContext context;
    if (!context.ready()) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    for (auto _ : state) {
        // Constructed and destroyed in each iteration, so teardown is timed too.
        bv::ShaderLibrary library;
        library.initialize();
        benchmark::DoNotOptimize(library.vertexColor.program);
    }
}
BENCHMARK(BM_ShaderLibraryBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
