// Keyframe projection colouring through the mesh renderer: four keyframes near the origin look at
// a wall behind a small occluder; a view from the side sees the wall's shadowed part unseen and
// the rest in the keyframes' blended colours.

#include "render/renderer/MeshRendererVboGLES2.h"

#include "base/geometry/Pose3.h"
#include "frames/camera/CameraModel.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/shaders/ShaderLibrary.h"
#include "render_test_meshes.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

TEST(MeshRendererVboGLES2, KeyframesColourWhatTheySeeAndLeaveOccludedSurfaceUnseen)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 renderer;
    if (!gl.ready() || !renderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::BigMesh mesh;
    kvrendertest::addWall(mesh, -6.0f, 6.0f, -3.0f, 3.0f, 4.0f);   // the wall
    kvrendertest::addWall(mesh, -0.5f, 0.5f, -0.5f, 0.5f, 2.0f);   // the occluder
    renderer.uploadMesh(mesh, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles);

    const KV::Intrinsics camera(160, 120, 100, 100, 80, 60, 0, 0, 0, 0, 0);
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(camera, 0.05f, 20.0f);
    const float keyframeX[4] = {-0.3f, -0.1f, 0.1f, 0.3f};
    const std::array<uint8_t, 4> colours[4] = {{255, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 255, 255},
                                               {0, 0, 255, 255}};
    bv::RenderTarget shadowMaps[4];
    bv::KeyframeTextureItem items[4];
    std::vector<GLuint> textures;
    for (int k = 0; k < 4; ++k) {
        items[k].enabled = true;
        items[k].keyframeView = bv::matrixOfPose(Pose3f::fromTranslation(keyframeX[k], 0, 0).inversed());
        ASSERT_TRUE(renderer.renderIntoFramebuffer(shadowMaps[k], projection, items[k].keyframeView, 160, 120));
        items[k].shadowTexture = shadowMaps[k].depthTexture.glId();
        textures.push_back(kvgltest::makeTexture(0, 1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, colours[k].data()));
        items[k].colorTexture = textures.back();
    }
    ASSERT_TRUE(renderer.renderTarget().create(160, 120));

    struct Probe {
        int x, y; // pixel, row 0 at the top
        std::array<int, 4> rgba;
    };
    struct Case {
        const char* name;
        float viewX;
        std::array<bool, 4> enabled;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        // From x = 3 the wall behind the occluder (columns below ~17) is hidden from every keyframe.
        {"side view", 3.0f, {true, true, true, true}, {{8, 60, {0, 0, 0, 0}}, {60, 60, {128, 0, 128, 255}}}},
        {"side view, red keyframes only", 3.0f, {true, true, false, false},
         {{8, 60, {0, 0, 0, 0}}, {60, 60, {255, 0, 0, 255}}}},
        // From the keyframes' own place the occluder's face is seen by all of them.
        {"front view", 0.0f, {true, true, true, true}, {{80, 60, {128, 0, 128, 255}}, {10, 10, {128, 0, 128, 255}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 0; k < 4; ++k)
            items[k].enabled = c.enabled[k];
        std::vector<uint8_t> picture;
        const KV::Matrix4 view = bv::matrixOfPose(Pose3f::fromTranslation(c.viewX, 0, 0).inversed());
        ASSERT_TRUE(renderer.renderSubset(projection, projection, camera, view, items, 4, nullptr, &picture));
        ASSERT_EQ(picture.size(), 160u * 120u * 4u);
        for (const Probe& p : c.probes) {
            const uint8_t* px = picture.data() + (size_t(p.y) * 160 + p.x) * 4;
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(px[i], p.rgba[i], 2) << "pixel " << p.x << "," << p.y << " channel " << i;
        }
    }
    // The two variants used so far: four and two keyframes, distortion-free.
    EXPECT_EQ(renderer.shaderLibrary().keyframeProjection.size(), 2u);
    // Any non-zero distortion coefficient takes the distortion-handling variant.
    for (int k = 0; k < 4; ++k)
        items[k].enabled = true;
    KV::Intrinsics distorted = camera;
    distorted.p2 = 1e-4f;
    std::vector<uint8_t> picture;
    ASSERT_TRUE(renderer.renderSubset(projection, projection, distorted,
                                      bv::matrixOfPose(Pose3f::fromTranslation(3, 0, 0).inversed()), items, 4,
                                      nullptr, &picture));
    EXPECT_EQ(renderer.shaderLibrary().keyframeProjection.size(), 3u);
    EXPECT_NEAR(picture[(60 * 160 + 60) * 4 + 3], 255, 2);
    // Without an enabled keyframe nothing is drawn.
    for (int k = 0; k < 4; ++k)
        items[k].enabled = false;
    EXPECT_FALSE(renderer.renderSubset(projection, projection, camera, projection, items, 4, nullptr, &picture));
    glDeleteTextures(GLsizei(textures.size()), textures.data());
    for (auto& target : shadowMaps)
        target.release();
    EXPECT_EQ(gl.takeGLError(), 0u);
}
