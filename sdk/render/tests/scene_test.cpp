#include <KV/Mesh.h>
#include <KV/OpenGLContext.h>
#include <KV/OpenGLMesh.h>
#include <KV/Scene.h>

#include "base/geometry/Pose3.h"
#include "frames/images/DepthImage.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// A wall 2 m in front of the origin, facing it.
std::shared_ptr<KV::Mesh> wallMesh()
{
    const float vertices[] = {-5, -5, 2, 5, -5, 2, 5, 5, 2, -5, 5, 2};
    const float colors[] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
    const int32_t faces[] = {0, 1, 2, 0, 2, 3};
    auto mesh = std::make_shared<KV::Mesh>();
    EXPECT_TRUE(mesh->copyFromRawData(4, vertices, nullptr, colors, nullptr, 2, faces));
    return mesh;
}

} // namespace

TEST(Scene, StoresUploadsAndRendersTheSceneMesh)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    KV::Scene scene(context.get());
    EXPECT_EQ(KV::GetCurrentGLContext(), nullptr); // the scene restores the caller's context
    EXPECT_FALSE(scene.setSceneMesh(KV::Mesh()));
    EXPECT_FALSE(scene.hasSceneMesh());
    EXPECT_EQ(scene.sceneMeshUpdateCount(), 0);

    ASSERT_TRUE(scene.setSceneMesh(*wallMesh()));
    EXPECT_TRUE(scene.hasSceneMesh());
    EXPECT_TRUE(scene.isSceneMeshUploaded());
    EXPECT_EQ(scene.sceneMeshUpdateCount(), 1);
    std::shared_ptr<SharedMapMesh> shared = bv::sceneMeshOf(scene);
    EXPECT_TRUE(shared->changed);
    EXPECT_EQ(shared->vertexCount(), 4);
    EXPECT_FALSE(shared->placement.hasNaN());

    // The scene's renderer draws what was uploaded.
    bv::MeshRendererVboGLES2* renderer = bv::sceneRendererOf(scene);
    ASSERT_NE(renderer, nullptr);
    {
        bv::ScopedGLContext bound(renderer->context());
        ASSERT_TRUE(bound.bound());
        DepthImage depth;
        ASSERT_TRUE(renderer->renderDepthFromPose(depth, KV::Intrinsics(64, 48, 50, 50, 32, 24, 0, 0, 0, 0, 0),
                                                  Pose3f::identity(), 10.0f));
        EXPECT_NEAR(*depth.pixelAt(32, 24), 2000.0f, 0.5f);
    }
    scene.clear();
    EXPECT_FALSE(scene.hasSceneMesh());
    EXPECT_EQ(scene.sceneMeshUpdateCount(), 1);
}

TEST(Scene, WithoutAContextKeepsTheMeshButUploadsNothing)
{
    KV::Scene scene(nullptr);
    EXPECT_TRUE(scene.setSceneMesh(*wallMesh()));
    EXPECT_TRUE(scene.hasSceneMesh());
    EXPECT_FALSE(scene.isSceneMeshUploaded());
    EXPECT_EQ(bv::sceneRendererOf(scene), nullptr);
}

TEST(OpenGLMesh, UploadsAPublicMeshIntoTheCurrentContext)
{
    EXPECT_EQ(KV::OpenGLMesh::upload(wallMesh()), nullptr); // no context current
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_TRUE(KV::SetCurrentOpenGLContext(context.get()));
    EXPECT_EQ(KV::OpenGLMesh::upload(nullptr), nullptr);
    std::shared_ptr<KV::OpenGLMesh> mesh = KV::OpenGLMesh::upload(wallMesh());
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(mesh->hasGeometry());
    EXPECT_EQ(mesh->numberOfMeshes(), 1);
    EXPECT_TRUE(mesh->hasPerVertexColors());
    EXPECT_FALSE(mesh->hasPerVertexNormals());
    EXPECT_FALSE(mesh->hasTexture());
    EXPECT_TRUE(mesh->modelMatrix().isApprox(KV::Matrix4::identity()));
    std::shared_ptr<KV::OpenGLMesh> empty = KV::OpenGLMesh::upload(std::make_shared<KV::Mesh>());
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->hasGeometry());
    // Freed with the upload context made current for the moment, even when none is current.
    KV::SetCurrentOpenGLContext(nullptr);
    mesh.reset();
    empty.reset();
    EXPECT_EQ(KV::GetCurrentGLContext(), nullptr);
}
