// The exported mixed-reality renderer: initialisation with and without a context, drawing an
// uploaded mesh, and a mesh coloured from a live colour frame with its exposure compensated.

#include <KV/PontraEngineRenderer.h>

#include "frames/color/ColorFrameThat.h"

#include "kvgl/OffscreenGL.h"

#include <KV/ColorFrame.h>
#include <KV/Mesh.h>
#include <KV/OpenGLMesh.h>

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr int kViewport = 32;

KV::Matrix4 viewProjection()
{
    return KV::Matrix4(kvgltest::pinholeProjection(16, 16, 16, 16, kViewport, kViewport, 0.1f, 100.0f));
}

// A wall with texture coordinates two metres in front of the camera, filling its view.
std::shared_ptr<KV::Mesh> texturedWall()
{
    const float vertices[] = {-4, -4, 2, 4, -4, 2, 4, 4, 2, -4, 4, 2};
    const float normals[] = {0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1};
    const float uvs[] = {0, 0, 1, 0, 1, 1, 0, 1};
    const int32_t faces[] = {0, 1, 2, 0, 2, 3};
    auto mesh = std::make_shared<KV::Mesh>();
    EXPECT_TRUE(mesh->copyFromRawData(4, vertices, normals, nullptr, uvs, 2, faces));
    return mesh;
}

// A grey colour frame (luma y, neutral chroma) carrying an exposure gain model.
KV::ColorFrame greyFrame(uint8_t y, const ExposureGainModel& gain)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(4, 4);
    std::fill(payload->planes->luma.pixels.data(), payload->planes->luma.pixels.data() + 16, y);
    std::fill(payload->planes->chroma.pixels.data(), payload->planes->chroma.pixels.data() + 8, uint8_t(128));
    ImageMetadata metadata;
    metadata.exposureGain = gain;
    payload->setMetadata(metadata);
    return KV::ColorFrame(new KV::ColorFrame::That(payload));
}

TEST(PontraEngineRendererTest, NeedsACurrentContextToInitialise)
{
    KV::PontraEngineRenderer renderer;
    EXPECT_FALSE(renderer.initialize());
    EXPECT_FALSE(renderer.isInitialized());
}

TEST(PontraEngineRendererTest, DrawsMeshesAndColoursThemFromTheLiveCamera)
{
    kvgltest::OffscreenGL gl(kViewport, kViewport, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    std::shared_ptr<KV::OpenGLMesh> mesh = KV::OpenGLMesh::upload(texturedWall());
    ASSERT_NE(mesh, nullptr);
    ExposureGainModel ratio;
    ratio.mode = ExposureGainModel::kRatio;
    ratio.firstReference = 20.0f;
    ratio.firstStrength = 0.5f; // gain 1.25 at the renderer's reference exposure
    const KV::ColorFrame frame = greyFrame(90, ratio);
    {
        KV::PontraEngineRenderer renderer;
        // Before initialisation nothing is drawn and nothing is marked.
        gl.bindAndClear(0.25f, 0.25f, 0.25f, 0.25f);
        renderer.renderMesh(viewProjection(), KV::Matrix4(), KV::PontraEngineRenderer::RenderingModeLitGray, *mesh);
        EXPECT_FLOAT_EQ(gl.floatAt(16, 16)[0], 0.25f);
        EXPECT_FALSE(renderer.setMeshLiveColor(*mesh, frame));

        ASSERT_TRUE(renderer.initialize());
        EXPECT_TRUE(renderer.isInitialized());
        EXPECT_TRUE(renderer.initialize());

        renderer.renderMesh(viewProjection(), KV::Matrix4(), KV::PontraEngineRenderer::RenderingModeLitGray, *mesh);
        EXPECT_NEAR(gl.floatAt(16, 16)[0], 1.0f, 0.01f);

        // A frame without pixels is refused and leaves the mesh as it was.
        EXPECT_FALSE(renderer.setMeshLiveColor(*mesh, KV::ColorFrame()));
        EXPECT_FALSE(renderer.hasLiveColor(*mesh));

        ASSERT_TRUE(renderer.setMeshLiveColor(*mesh, frame));
        EXPECT_TRUE(renderer.hasLiveColor(*mesh));
        gl.bindAndClear(0.25f, 0.25f, 0.25f, 0.25f);
        renderer.renderMesh(viewProjection(), KV::Matrix4(), KV::PontraEngineRenderer::RenderingModeTexture, *mesh);
        const float grey = frame.that()->payload->rgb()->pixels.data()[0] / 255.0f;
        const float x = 1.25f * grey;
        const float expected = 1.099f * std::pow(x, 0.45f) - 0.099f;
        const std::array<float, 4> pixel = gl.floatAt(16, 16);
        EXPECT_NEAR(pixel[0], expected, 0.01f);
        EXPECT_NEAR(pixel[1], expected, 0.01f);
        EXPECT_NEAR(pixel[2], expected, 0.01f);
        EXPECT_NEAR(pixel[3], 1.0f, 0.01f);
    }
    mesh.reset();
    EXPECT_EQ(gl.takeGLError(), 0u);
}

} // namespace
