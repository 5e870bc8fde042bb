#include "render/renderer/SceneMeshRenderer.h"

#include "base/geometry/Pose3.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/scene/SharedMapMesh.h"
#include "render_test_meshes.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

TEST(SceneMeshRenderer, RendersThePlacedSceneMeshOnItsOwnAndASharingContext)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    auto scene = std::make_shared<SharedMapMesh>();
    kvrendertest::addWall(*scene, -0.5f, 0.5f, -0.5f, 0.5f, 2.0f);
    bv::SceneMeshRenderer renderer;
    EXPECT_EQ(renderer.mode, 2);
    ASSERT_TRUE(renderer.setContext(gl.context(), scene));
    EXPECT_NE(renderer.depthMapMesh.program, 0u);
    EXPECT_NE(renderer.depthMapEdgeHighlight.program, 0u);
    renderer.meshRenderer().uploadMesh(*scene, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles);
    ASSERT_TRUE(renderer.meshRenderer().renderTarget().create(64, 48));

    const KV::Intrinsics camera(64, 48, 50, 50, 32, 24, 0, 0, 0, 0, 0);
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(camera, 0.05f, 20.0f);
    struct Case {
        const char* name;
        Pose3f placement;
        int x, y;
        float metres; // NaN: nothing there
    };
    const float none = std::nanf("");
    const Case cases[] = {
        {"centre", Pose3f::identity(), 32, 24, 2.0f},
        {"placed 1 m further", Pose3f::fromTranslation(0, 0, 1), 32, 24, 3.0f},
        {"beside the wall", Pose3f::identity(), 2, 2, none},
        {"placed aside", Pose3f::fromTranslation(5, 0, 0), 32, 24, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::recursive_mutex> lock(scene->lock);
            scene->placement = c.placement;
        }
        float depth = 0.0f;
        EXPECT_TRUE(renderer.renderDepthFromPose(projection, KV::Matrix4::identity(), 10.0f, &depth, c.x, c.y));
        if (std::isnan(c.metres))
            EXPECT_TRUE(std::isnan(depth));
        else
            EXPECT_NEAR(depth, c.metres, 0.001f);
    }
    float outside = 0.0f;
    EXPECT_FALSE(renderer.renderDepthFromPose(projection, KV::Matrix4::identity(), 10.0f, &outside, 64, 0));
    EXPECT_TRUE(std::isnan(outside));

    // A sharing renderer on another thread sees the same scene and mesh.
    std::unique_ptr<bv::SceneMeshRenderer> sharing = renderer.createSharing();
    ASSERT_NE(sharing, nullptr);
    float theirs = 0.0f;
    bool rendered = false;
    std::thread other([&] {
        ASSERT_TRUE(bv::makeGLContextCurrent(sharing->context()));
        ASSERT_TRUE(sharing->meshRenderer().renderTarget().create(64, 48));
        rendered = sharing->renderDepthFromPose(projection, KV::Matrix4::identity(), 10.0f, &theirs, 32, 24);
        bv::makeGLContextCurrent(nullptr);
    });
    other.join();
    EXPECT_TRUE(rendered);
    EXPECT_TRUE(std::isnan(theirs));
    bv::OpenGLContextWrapper* sharingContext = sharing->context();
    sharing.reset();
    bv::destroyGLContext(sharingContext);
}

TEST(SceneMeshRenderer, KeepsTheLatestImagesAsTextures)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::SceneMeshRenderer renderer;
    ASSERT_TRUE(renderer.setContext(gl.context(), std::make_shared<SharedMapMesh>()));
    DepthImage depth;
    EXPECT_FALSE(renderer.updateImageTextures(depth, nullptr, Pose3f::identity()));
    EXPECT_TRUE(renderer.imagePose().hasNaN());
    depth.resetTo(8, 6);
    CameraImage color;
    color.allocate(16, 12, 4);
    ASSERT_TRUE(renderer.updateImageTextures(depth, &color, Pose3f::fromTranslation(1, 2, 3)));
    EXPECT_EQ(renderer.depthTexture().width(), 8);
    EXPECT_EQ(renderer.colorTexture().width(), 16);
    EXPECT_FLOAT_EQ(renderer.imagePose().translation().z, 3.0f);
    CameraImage gray;
    gray.allocate8bit(4, 4); // not four bytes a pixel: the colour texture stays
    ASSERT_TRUE(renderer.updateImageTextures(depth, &gray, Pose3f::identity()));
    EXPECT_EQ(renderer.colorTexture().width(), 16);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(SceneMeshRenderer, MeshesTheMeasuredDepthOnTheGpu)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::SceneMeshRenderer renderer;
    ASSERT_TRUE(renderer.setContext(gl.context(), std::make_shared<SharedMapMesh>()));
    const KV::Intrinsics camera(32, 24, 30, 30, 16, 12, 0, 0, 0, 0, 0);
    std::vector<float> rendered;
    EXPECT_FALSE(renderer.renderDepthMap(KV::Matrix4::identity(), KV::Matrix4::identity(), 10.0f, rendered));

    DepthImage depth;
    depth.resetTo(32, 24);
    depth.metadata.intrinsics = camera;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x)
            *depth.pixelAt(x, y) = (x >= 4 && x < 10 && y >= 4 && y < 10) ? std::nanf("") : 1500.0f;
    ASSERT_TRUE(renderer.updateImageTextures(depth, nullptr, Pose3f::identity()));
    ASSERT_TRUE(renderer.meshRenderer().renderTarget().create(32, 24));
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(camera, 0.05f, 20.0f);
    ASSERT_TRUE(renderer.renderDepthMap(projection, KV::Matrix4::identity(), 10.0f, rendered));
    ASSERT_EQ(rendered.size(), 32u * 24u);
    EXPECT_NEAR(rendered[16 * 32 + 20], 1.5f, 0.001f);  // measured: the same depth back
    EXPECT_TRUE(std::isnan(rendered[7 * 32 + 7]));      // the hole stays empty
    EXPECT_EQ(gl.takeGLError(), 0u);
}
