// The scene and GPU mesh objects through the shared library's public headers only.

#include <KV/Mesh.h>
#include <KV/OpenGLContext.h>
#include <KV/OpenGLMesh.h>
#include <KV/Scene.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(SceneApiTest, ScenesAndOpenGLMeshesTakeAPublicMesh)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    // Three packed xyz positions in the plane z = 2, joined by the single triangle 0, 1, 2.
    const float vertices[] = {-1, -1, 2, 1, -1, 2, 0, 1, 2};
    const int32_t faces[] = {0, 1, 2};
    auto mesh = std::make_shared<KV::Mesh>();
    ASSERT_TRUE(mesh->copyFromRawData(3, vertices, nullptr, nullptr, nullptr, 1, faces));

    KV::Scene scene(context.get(), 0);
    // The empty mesh goes first, while the scene holds nothing, so the checks after the real mesh
    // can only be met by that one.
    EXPECT_FALSE(scene.setSceneMesh(KV::Mesh()));
    EXPECT_TRUE(scene.setSceneMesh(*mesh));
    EXPECT_TRUE(scene.hasSceneMesh());
    EXPECT_TRUE(scene.isSceneMeshUploaded());
    scene.clear();
    EXPECT_FALSE(scene.hasSceneMesh());

    // The upload makes GL calls, which need a context current on this thread. The mesh is then
    // dropped before the context is unbound, because GL objects can be deleted only under a
    // current context.
    ASSERT_TRUE(KV::SetCurrentOpenGLContext(context.get()));
    std::shared_ptr<KV::OpenGLMesh> uploaded = KV::OpenGLMesh::upload(mesh);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_TRUE(uploaded->hasGeometry());
    EXPECT_EQ(uploaded->numberOfMeshes(), 1);
    uploaded.reset();
    KV::SetCurrentOpenGLContext(nullptr);
}

} // namespace
