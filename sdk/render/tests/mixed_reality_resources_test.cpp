// The mixed-reality renderer's mesh drawing: which program a requested mode ends up drawing with
// for a mesh's attributes (read back from a wall filling the view), the GL state every path
// leaves behind, and the checkerboard and surface grid hiding behind a nearer depth texture.

#include "render/mixedreality/PontraEngineRendererResources.h"

#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"
#include "frames/mesh/MeshData.h"
#include "render/mesh/GPUMeshData.h"

#include "kvgl/OffscreenGL.h"

#include <KV/Mesh.h>

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using Pixel = std::array<float, 4>;

constexpr int kViewport = 64;
constexpr float kWallDepth = 2.0f;
const Pixel kCleared = {0.25f, 0.25f, 0.25f, 0.25f};
const Pixel kWhite = {1, 1, 1, 1};
const Pixel kBlack = {0, 0, 0, 1};
const Pixel kNothingWritten = {0, 0, 0, 0}; // the depth-only program's colour
const Pixel kVertexColor = {0.2f, 0.6f, 0.4f, 1.0f};
// The texture's RGB; its YCbCr round trip is not exact.
const std::array<uint8_t, 3> kTextureRgb = {200, 60, 40};
const Pixel kTextureColor = {200 / 255.0f, 60 / 255.0f, 40 / 255.0f, 1.0f};
constexpr float kTextureTolerance = 0.03f;

KV::Matrix4 viewProjection()
{
    return KV::Matrix4(kvgltest::pinholeProjection(32, 32, 32, 32, kViewport, kViewport, 0.1f, 100.0f));
}

struct MeshAttributes {
    bool colors = false;
    bool uvs = false;
    bool texture = false;
    float x0 = -4.0f; // the wall's left edge (its right edge is x = 4)
};

// A wall at kWallDepth facing the camera, with the attributes asked for.
std::shared_ptr<KV::Mesh> wallMesh(const MeshAttributes& a)
{
    const float z = kWallDepth, x0 = a.x0;
    const float vertices[] = {x0, -4, z, 4, -4, z, 4, 4, z, x0, 4, z};
    const float normals[] = {0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1};
    const float colors[] = {0.2f, 0.6f, 0.4f, 0.2f, 0.6f, 0.4f, 0.2f, 0.6f, 0.4f, 0.2f, 0.6f, 0.4f};
    const float uvs[] = {0, 0, 1, 0, 1, 1, 0, 1};
    const int32_t faces[] = {0, 1, 2, 0, 2, 3};
    auto mesh = std::make_shared<KV::Mesh>();
    EXPECT_TRUE(mesh->copyFromRawData(4, vertices, normals, a.colors ? colors : nullptr, a.uvs ? uvs : nullptr, 2,
                                      faces));
    if (a.texture) {
        auto image = std::make_shared<CameraImage>();
        image->allocate(8, 8, 4);
        for (int i = 0; i < 64; ++i) {
            uint8_t* p = image->pixels.data() + 4 * i;
            p[0] = kTextureRgb[0];
            p[1] = kTextureRgb[1];
            p[2] = kTextureRgb[2];
            p[3] = 255;
        }
        bigMeshOf(*mesh).texture = image;
    }
    return mesh;
}

std::unique_ptr<bv::KVGPUMeshData> gpuMesh(const MeshAttributes& a)
{
    auto data = std::make_unique<bv::KVGPUMeshData>();
    data->upload(wallMesh(a), true);
    return data;
}

// The GL state renderMesh must leave as it found it.
struct GLStateSnapshot {
    GLint activeUnit = 0, boundTexture = 0, program = -1;
    bool blend = false, depthTest = false, culling = false;

    static GLStateSnapshot take()
    {
        GLStateSnapshot s;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &s.activeUnit);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.boundTexture);
        glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
        s.blend = glIsEnabled(GL_BLEND) == GL_TRUE;
        s.depthTest = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
        s.culling = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
        return s;
    }
};

class MixedRealityResourcesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        m_resources = bv::PontraEngineRendererResources::create();
        ASSERT_NE(m_resources, nullptr);
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
    }
    void TearDown() override
    {
        if (!m_gl.ready())
            return;
        bv::PontraEngineRendererResources::destroy(m_resources);
        EXPECT_EQ(m_gl.takeGLError(), 0u);
    }

    void clear() { m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]); }
    void render(int32_t mode, bv::KVGPUMeshData& mesh, float alpha = 1.0f)
    {
        m_resources->renderMesh(viewProjection(), KV::Matrix4(), mode, mesh, alpha);
    }
    void expectPixel(int x, int y, const Pixel& expected, float tolerance = 0.01f)
    {
        const std::array<float, 4> got = m_gl.floatAt(x, y);
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got[size_t(c)], expected[size_t(c)], tolerance)
                << "pixel (" << x << ", " << y << ") channel " << c;
    }
    int pixelsWithAlphaAbove(float alpha)
    {
        int count = 0;
        const std::vector<float> pixels = m_gl.readFloat();
        for (size_t i = 3; i < pixels.size(); i += 4)
            count += pixels[i] > alpha ? 1 : 0;
        return count;
    }

    kvgltest::OffscreenGL m_gl{kViewport, kViewport, true};
    std::unique_ptr<bv::PontraEngineRendererResources> m_resources;
};

TEST_F(MixedRealityResourcesTest, ModesFollowTheMeshAttributes)
{
    const MeshAttributes plain{};
    const MeshAttributes colored{true, false, false};
    const MeshAttributes coloredWithUVs{true, true, false};
    const MeshAttributes uvsOnly{false, true, false};
    const MeshAttributes textured{false, true, true};
    struct Case {
        const char* name;
        int32_t mode;
        MeshAttributes mesh;
        Pixel expected;
        float tolerance;
    };
    const Case cases[] = {
        {"x-ray", 0, plain, kBlack, 0.01f},
        {"colours", 1, colored, kVertexColor, 0.01f},
        {"colours asked, texture given: texture", 1, textured, kTextureColor, kTextureTolerance},
        {"colours asked, nothing given: lit grey", 1, plain, kWhite, 0.01f},
        {"texture", 2, textured, kTextureColor, kTextureTolerance},
        {"texture asked without UVs: lit grey", 2, colored, kWhite, 0.01f},
        {"texture asked, UVs and colours only: colours", 2, coloredWithUVs, kVertexColor, 0.01f},
        {"texture asked, UVs only: lit grey", 2, uvsOnly, kWhite, 0.01f},
        {"children asked, none: lit grey", 3, plain, kWhite, 0.01f},
        {"lit texture", 4, textured, kTextureColor, kTextureTolerance},
        {"lit texture without a texture: nothing", 4, plain, kCleared, 0.01f},
        {"lit grey", 5, colored, kWhite, 0.01f},
        {"depth only", 6, plain, kNothingWritten, 0.01f},
        {"live colour on a mesh without: nothing", 8, textured, kCleared, 0.01f},
        {"no such mode", 9, textured, kCleared, 0.01f},
        {"negative mode", -1, textured, kCleared, 0.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<bv::KVGPUMeshData> mesh = gpuMesh(c.mesh);
        clear();
        render(c.mode, *mesh);
        expectPixel(32, 32, c.expected, c.tolerance);
    }
}

TEST_F(MixedRealityResourcesTest, EveryPathLeavesTheStateAsFound)
{
    GLuint marker = kvgltest::makeTexture(5, 1, 1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, "\x7f");
    const MeshAttributes textured{false, true, true};
    const MeshAttributes plain{};
    struct Case {
        int32_t mode;
        MeshAttributes mesh;
    };
    const Case cases[] = {{0, plain}, {1, textured}, {2, textured}, {2, plain}, {3, plain}, {4, textured},
                          {4, plain}, {5, plain}, {6, plain}, {7, plain},     {8, textured}, {9, plain}};
    for (const Case& c : cases) {
        for (const float alpha : {1.0f, 0.5f}) {
            for (const bool depthTestOn : {true, false}) {
                SCOPED_TRACE(testing::Message() << "mode " << c.mode << " alpha " << alpha << " depth test "
                                                << depthTestOn);
                std::unique_ptr<bv::KVGPUMeshData> mesh = gpuMesh(c.mesh);
                clear();
                glActiveTexture(GL_TEXTURE5);
                glBindTexture(GL_TEXTURE_2D, marker);
                if (depthTestOn)
                    glEnable(GL_DEPTH_TEST);
                else
                    glDisable(GL_DEPTH_TEST);
                glDisable(GL_BLEND);
                glUseProgram(0);
                const GLStateSnapshot before = GLStateSnapshot::take();
                render(c.mode, *mesh, alpha);
                const GLStateSnapshot after = GLStateSnapshot::take();
                EXPECT_EQ(after.activeUnit, GLint(GL_TEXTURE5));
                EXPECT_EQ(after.boundTexture, GLint(marker));
                EXPECT_FALSE(after.blend);
                EXPECT_EQ(after.depthTest, before.depthTest);
                EXPECT_EQ(after.culling, before.culling);
                EXPECT_EQ(after.program, 0);
            }
        }
    }
    glActiveTexture(GL_TEXTURE0);
    glDeleteTextures(1, &marker);
}

TEST_F(MixedRealityResourcesTest, ChildrenAreDrawnInTheirModeAndTheParentNot)
{
    // The parent covers the whole view, its child the half right of x = 0 only.
    std::unique_ptr<bv::KVGPUMeshData> parent = gpuMesh(MeshAttributes{true, false, false});
    std::shared_ptr<bv::KVGPUMeshData> child = gpuMesh(MeshAttributes{true, true, true, 0.0f});
    child->hasTexture = true;
    parent->shared->children.push_back(child);
    parent->hasChildren = true;
    struct Case {
        int32_t mode;
        Pixel child;
        float tolerance;
    };
    // Lit grey asked: the children in lit grey. Children asked: the children in their texture.
    const Case cases[] = {{5, kWhite, 0.01f}, {3, kTextureColor, kTextureTolerance}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        clear();
        render(c.mode, *parent);
        expectPixel(48, 32, c.child, c.tolerance);
        expectPixel(16, 32, kCleared);
    }
}

TEST_F(MixedRealityResourcesTest, LiveColourIsCompensatedForTheExposure)
{
    const uint8_t grey = 100;
    struct Case {
        const char* name;
        ExposureGainModel model;
        float gain;
        float white;
    };
    ExposureGainModel ratio;
    ratio.mode = ExposureGainModel::kRatio;
    ratio.firstReference = 20.0f;
    ratio.firstStrength = 0.5f;
    ExposureGainModel halfScale = ratio;
    halfScale.scale = 127.5f;
    const Case cases[] = {
        {"no model", ExposureGainModel(), 1.0f, 1.0f},
        {"ratio at 30 against 20", ratio, 1.25f, 1.0f},
        {"with a scale of 127.5", halfScale, 1.25f, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<bv::KVGPUMeshData> mesh = gpuMesh(MeshAttributes{false, true, false});
        const uint8_t rgb[3] = {grey, grey, grey};
        ASSERT_TRUE(mesh->luma.allocate(1, 1, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_NEAREST));
        ASSERT_TRUE(mesh->luma.upload(rgb));
        auto metadata = std::make_shared<ImageMetadata>();
        metadata->exposureGain = c.model;
        mesh->shared->colorSource = metadata;
        mesh->hasLiveColor = true;
        clear();
        render(2, *mesh); // the texture of a live-coloured mesh is the live colour
        // Levels: x = gain · c / white, then the BT.709 transfer, clamped.
        const float x = c.gain * (grey / 255.0f) / c.white;
        const float expected = x < 0.018f ? 4.5f * x : 1.099f * std::pow(x, 0.45f) - 0.099f;
        expectPixel(32, 32, {expected, expected, expected, 1.0f});
    }
}

TEST_F(MixedRealityResourcesTest, CheckerboardAndSurfaceGridHideBehindANearerSurface)
{
    std::unique_ptr<bv::KVGPUMeshData> mesh = gpuMesh(MeshAttributes{});
    const KV::Vector4 clipAt = viewProjection() * KV::Vector4{0.0f, 0.0f, kWallDepth, 1.0f};
    const KV::Vector4 clipNearer = viewProjection() * KV::Vector4{0.0f, 0.0f, kWallDepth - 0.5f, 1.0f};
    struct Case {
        const char* name;
        float storedDepth;
        bool visible;
    };
    const Case cases[] = {
        {"the wall itself stored", 0.5f * clipAt.z / clipAt.w + 0.5f, true},
        {"a nearer surface stored", 0.5f * clipNearer.z / clipNearer.w + 0.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> depth(size_t(kViewport) * kViewport, c.storedDepth);
        GLuint texture = kvgltest::makeTexture(1, kViewport, kViewport, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT,
                                               GL_FLOAT, depth.data());
        for (const bool grid : {false, true}) {
            SCOPED_TRACE(grid ? "surface grid" : "checkerboard");
            clear();
            glEnable(GL_DEPTH_TEST);
            if (grid)
                m_resources->renderMeshSurfaceGrid(viewProjection(), KV::Matrix4(), *mesh, texture, 1.0f);
            else
                m_resources->renderMeshCheckerboard(viewProjection(), KV::Matrix4(), *mesh, texture);
            if (c.visible)
                EXPECT_GT(pixelsWithAlphaAbove(0.05f), 0);
            else
                EXPECT_EQ(pixelsWithAlphaAbove(0.05f), 0);
            GLint program = -1;
            glGetIntegerv(GL_CURRENT_PROGRAM, &program);
            EXPECT_EQ(program, 0);
        }
        glActiveTexture(GL_TEXTURE0);
        glDeleteTextures(1, &texture);
    }
}

} // namespace
