// The mixed-reality renderer against the 33 ms frame budget on the machine's OpenGL (llvmpipe
// here), at 1280 × 720: renderMesh of a 500k-face textured mesh in the texture (2), lit grey (5)
// and live colour (8) modes, one three-camera depth-reprojection pass over the whole view, and a
// 40-glyph HUD sign written into its 1024 × 256 canvas (begin to flush).

#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"
#include "frames/mesh/MeshData.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/hudtext/HudTextRenderer.h"
#include "render/mesh/GPUMeshData.h"
#include "render/mixedreality/PontraEngineRendererResources.h"
#include "render/shaders/Shader.h"

#include <KV/Mesh.h>

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Measures each workload inside withResources, which makes a context current, creates the
// renderer's resources and an offscreen target, runs the benchmark body and then tears everything
// down. A body prepares its meshes and textures first, so the loop times just the per-frame work,
// and it ends each round with glFinish to include the drawing itself. Bodies must free their own
// GL objects before they return, because the context is destroyed soon after. The budget_ms
// counter is a constant printed beside the result for comparison, not a measurement.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;
constexpr int kFaces = 500000;

// A pinhole camera looking along +z over a kWidth × kHeight view.
KV::Matrix4 viewProjection()
{
    // The focal length is in pixels: at two metres the view reaches 2 * 640 / 900 = 1.42 m
    // sideways and 2 * 360 / 900 = 0.8 m up and down, which the 4 m by 3 m grid of texturedGrid
    // covers.
    const float nearZ = 0.1f, farZ = 100.0f, focal = 900.0f;
    KV::Matrix4 m;
    m.m[0] = 2.0f * focal / kWidth;
    m.m[5] = 2.0f * focal / kHeight;
    // Together with m[14] this maps depth to -1 at nearZ and +1 at farZ after the division by w.
    m.m[10] = (farZ + nearZ) / (farZ - nearZ);
    m.m[14] = -2.0f * farZ * nearZ / (farZ - nearZ);
    // With m[15] at zero this makes w equal to z, so points in front of the camera have a positive
    // w.
    m.m[11] = 1.0f;
    m.m[15] = 0.0f;
    return m;
}

// A bumpy textured grid of about kFaces triangles two metres away, filling the view.
std::shared_ptr<KV::Mesh> texturedGrid()
{
    // For 500,000 faces this is sqrt(250,000) + 1 = 501 vertices a side, hence 500 x 500 cells of
    // two triangles, exactly kFaces.
    const int side = int(std::sqrt(kFaces / 2.0)) + 1;
    std::vector<float> vertices, normals, uvs;
    std::vector<int32_t> faces;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const float u = float(x) / (side - 1), v = float(y) / (side - 1);
            const float px = -2.0f + 4.0f * u, py = -1.5f + 3.0f * v;
            vertices.insert(vertices.end(), {px, py, 2.0f + 0.05f * std::sin(7.0f * px) * std::cos(5.0f * py)});
            // The normals are constant and point back at the camera; they do not follow the bumps.
            normals.insert(normals.end(), {0.0f, 0.0f, -1.0f});
            uvs.insert(uvs.end(), {u, v});
        }
    for (int y = 0; y + 1 < side; ++y)
        for (int x = 0; x + 1 < side; ++x) {
            const int32_t a = y * side + x;
            // Two triangles with the same winding share the cell's diagonal. The first cell gives
            // 0, 1, 501 and 1, 502, 501.
            faces.insert(faces.end(), {a, a + 1, a + side, a + 1, a + side + 1, a + side});
        }
    auto mesh = std::make_shared<KV::Mesh>();
    mesh->copyFromRawData(side * side, vertices.data(), normals.data(), nullptr, uvs.data(),
                          int32_t(faces.size() / 3), faces.data());
    auto image = std::make_shared<CameraImage>();
    image->allocate(kImageWidth, kImageHeight, 4);
    // Cutting i * 7 to a byte makes a pattern that repeats after 256 bytes, so neighbouring texels
    // differ.
    for (int64_t i = 0; i < int64_t(image->pixels.size()); ++i)
        image->pixels.data()[i] = uint8_t(i * 7);
    bigMeshOf(*mesh).texture = image;
    return mesh;
}

// Runs body with the renderer's resources on a fresh hidden context drawing into a 1280 × 720
// target, or marks the benchmark skipped.
template <typename Body>
void withResources(benchmark::State& state, Body body)
{
    // Creation can fail, or the new context can refuse to become current; both end in a skip
    // without running body.
    bv::OpenGLContextWrapper* context = bv::createSharedGLContext(nullptr);
    if (!context || !bv::makeGLContextCurrent(context)) {
        state.SkipWithError("no OpenGL");
        bv::destroyGLContext(context);
        return;
    }
    {
        // This inner scope closes before the context is unbound, so the target and resources are
        // released while GL calls still reach their context.
        std::unique_ptr<bv::PontraEngineRendererResources> resources = bv::PontraEngineRendererResources::create();
        bv::RenderTarget target;
        if (!resources || !target.create(kWidth, kHeight, bv::RenderTarget::RgbaTexture,
                                         bv::RenderTarget::DepthTexture, 1)) {
            state.SkipWithError("no render target");
        } else {
            // body runs with the target already bound, so its draws land there unless it binds
            // another target.
            target.begin(true);
            body(*resources, target);
            target.end();
        }
        target.release();
        bv::PontraEngineRendererResources::destroy(resources);
    }
    bv::makeGLContextCurrent(nullptr);
    bv::destroyGLContext(context);
}

void BM_RenderMesh1280x720(benchmark::State& state)
{
    const int32_t mode = int32_t(state.range(0));
    withResources(state, [&](bv::PontraEngineRendererResources& resources, bv::RenderTarget&) {
        bv::KVGPUMeshData mesh;
        // The mesh is built and uploaded once, ahead of the loop, so the upload is not timed.
        mesh.upload(texturedGrid(), true);
        // Live colour needs more than the mesh: a camera image, exposure metadata and the flag
        // that marks them present. Despite its name, the luma texture is given three-channel RGB
        // here.
        if (mode == bv::kRenderLiveColor) {
            std::vector<uint8_t> rgb(size_t(kImageWidth) * kImageHeight * 3, 120);
            mesh.luma.allocate(kImageWidth, kImageHeight, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_LINEAR);
            mesh.luma.upload(rgb.data());
            auto metadata = std::make_shared<ImageMetadata>();
            metadata->exposureGain.mode = ExposureGainModel::kRatio;
            metadata->exposureGain.firstReference = 20.0f;
            metadata->exposureGain.firstStrength = 0.5f;
            mesh.shared->colorSource = metadata;
            mesh.hasLiveColor = true;
        }
        const KV::Matrix4 projection = viewProjection();
        glEnable(GL_DEPTH_TEST);
        for (auto _ : state) {
            // Depth must be cleared each round. The same mesh is drawn at the same depth, and
            // under GL's default GL_LESS test the old values would reject it, leaving almost
            // nothing to shade.
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            resources.renderMesh(projection, KV::Matrix4(), mode, mesh, 1.0f);
            // GL may queue commands and return early; waiting here charges the drawing to the
            // round that issued it.
            glFinish();
        }
        mesh.clear();
        state.counters["budget_ms"] = 33;
    });
}
// Wall time is used because GL work can run outside the calling thread, where that thread's CPU
// time would not show it.
BENCHMARK(BM_RenderMesh1280x720)
    ->Arg(bv::kRenderTexture)
    ->Arg(bv::kRenderLitGray)
    ->Arg(bv::kRenderLiveColor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ThreeViewReprojection1280x720(benchmark::State& state)
{
    withResources(state, [&](bv::PontraEngineRendererResources& resources, bv::RenderTarget& view) {
        // The view's depth: a plane two metres away everywhere.
        std::vector<float> depth(size_t(kWidth) * kHeight, 0.95f);
        bv::TextureObject viewDepth;
        viewDepth.allocate(kWidth, kHeight, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, GL_NEAREST);
        // A stored depth of 0.95 is 2 * 0.95 - 1 = 0.9 in normalised coordinates, which
        // viewProjection produces at z = 0.2002 / (1.0020 - 0.9), about 1.96 m.
        viewDepth.upload(depth.data());
        std::vector<uint8_t> rgba(size_t(kImageWidth) * kImageHeight * 4, 90);
        bv::TextureObject images[3], shadows[3];
        for (int k = 0; k < 3; ++k) {
            images[k].allocate(kImageWidth, kImageHeight, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR);
            images[k].upload(rgba.data());
            shadows[k].allocateDepth(kImageWidth, kImageHeight);
        }
        bv::KVGLShaderDepthReprojectionThreeViews& shader = resources.threeViewsDistorted;
        // Texture coordinates for the four strip corners, in the same order as
        // kFullScreenStripPositions.
        const float coords[8] = {0, 1, 0, 0, 1, 1, 1, 0};
        const KV::Matrix4 projection = viewProjection();
        for (auto _ : state) {
            glClear(GL_COLOR_BUFFER_BIT);
            // The pass draws one full-screen quad and takes scene depth from a texture, so the
            // depth test is off and just colour is cleared.
            glDisable(GL_DEPTH_TEST);
            // The program must be in use before the glUniform calls below, which write to the
            // current program.
            shader.use();
            shader.setUniforms(projection, projection, -0.1f, 0.01f, KV::Matrix4(), 1.0f);
            // Texture units are shared out as 0 for the view's depth, 1 to 3 for the camera images
            // and 4 to 6 for the shadow maps. The sampler uniforms take these plain numbers, not
            // the GL_TEXTURE enums.
            glActiveTexture(GL_TEXTURE0);
            viewDepth.bind();
            glUniform1i(shader.depthLocation, 0);
            for (int k = 0; k < 3; ++k) {
                glActiveTexture(GL_TEXTURE1 + k);
                images[k].bind();
                glActiveTexture(GL_TEXTURE4 + k);
                shadows[k].bind();
                glUniform1i(shader.colorLocations[k], 1 + k);
                glUniform1i(shader.shadowLocations[k], 4 + k);
                glUniform1f(shader.weightLocations[k], 1.0f);
                // The three camera views are shifted by 0, 0.1 and 0.2 along x, so they do not
                // coincide.
                glUniformMatrix4fv(shader.cameraViewLocations[k], 1, GL_FALSE,
                                   KV::Matrix4().translated(0.1f * k, 0.0f, 0.0f).m);
            }
            bv::drawClientQuadStrip(bv::kFullScreenStripPositions, coords);
            shader.unuse();
            glFinish();
        }
        // The loop leaves unit 6 active, so the default unit is restored before the textures are
        // released.
        glActiveTexture(GL_TEXTURE0);
        viewDepth.release();
        for (int k = 0; k < 3; ++k) {
            images[k].release();
            shadows[k].release();
        }
        (void)view;
        state.counters["budget_ms"] = 33;
    });
}
BENCHMARK(BM_ThreeViewReprojection1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HudSign40Glyphs(benchmark::State& state)
{
    withResources(state, [&](bv::PontraEngineRendererResources&, bv::RenderTarget&) {
        bv::RenderTarget canvas;
        bv::HudTextRenderer text;
        // The canvas and the text renderer must be given the same size, since text positions below
        // are computed in canvas pixels.
        if (!canvas.create(1024, 256) ||
            !text.initialize(bv::builtInHudFontPixels(), bv::builtInHudFont(), 1024, 256)) {
            state.SkipWithError("no canvas");
            return;
        }
        // Two texts of 40 glyphs taken in turn, so that every frame uploads its quads.
        const std::string texts[2] = {"Tracking lost: move back to the scan 123", "Tracking found: keep moving slowly 45678"};
        int frame = 0;
        for (auto _ : state) {
            canvas.begin(true);
            text.begin();
            const std::string& line = texts[frame++ % 2];
            const std::pair<int32_t, int32_t> extent = text.measureText(line);
            // Centres the line across the canvas, counting 0.6 of the measured height for the
            // vertical position. Both results are cut to whole pixels: an extent of 601 x 50 gives
            // x = 423 / 2 = 211 and y = (256 - 30) / 2 = 113.
            text.addText(float((1024 - extent.first) / 2), float(int((256 - 0.6f * extent.second) / 2)), line, 1,
                         0xFFFFFFFFu);
            // Must come before canvas.end, so that the collected glyphs are drawn into the canvas.
            text.flush();
            canvas.end();
            glFinish();
        }
        // Released inside the body, while the context from withResources is still current.
        text.release();
        canvas.release();
        state.counters["budget_ms"] = 33;
    });
}
BENCHMARK(BM_HudSign40Glyphs)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
