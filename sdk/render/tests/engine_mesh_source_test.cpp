// The mixed-reality renderer drawing an engine's map mesh through the engine-mesh interface: the
// mesh the source hands out, at the placement it gives, into an off-screen target.

#include "render/mixedreality/EngineMeshSource.h"

#include "render/mesh/GLMeshBuffers.h"

#include "kvgl/OffscreenGL.h"
#include "render_test_meshes.h"

#include <KV/PontraEngineRenderer.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kViewport = 32;

KV::Matrix4 viewProjection()
{
    return KV::Matrix4(kvgltest::pinholeProjection(16, 16, 16, 16, kViewport, kViewport, 0.1f, 100.0f));
}

// A source with a scripted mesh and placement, counting what the renderer asks of it.
class ScriptedMeshSource : public bv::EngineMeshSource
{
public:
    std::shared_ptr<bv::DoubleBufferedGLMesh> renderedMapMesh() const override
    {
        ++meshRequests;
        return mesh;
    }
    Pose3f sceneMeshPlacement() const override { return placement; }

    std::shared_ptr<bv::DoubleBufferedGLMesh> mesh;
    Pose3f placement = Pose3f::identity();
    mutable int meshRequests = 0;
};

// A wall two metres ahead filling the left half of the view (x from -4 to 0).
std::shared_ptr<bv::DoubleBufferedGLMesh> uploadedLeftWall()
{
    bv::BigMesh wall;
    kvrendertest::addWall(wall, -4.0f, 0.0f, -4.0f, 4.0f, 2.0f);
    auto mesh = std::make_shared<bv::DoubleBufferedGLMesh>();
    mesh->initialize();
    bv::GLMeshBuffers& set = mesh->lockBack();
    set.upload(wall,
               bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals,
               bv::GLMeshBuffers::kStartOver);
    mesh->swapAndUnlock();
    return mesh;
}

TEST(EngineMeshSourceTest, RendererDrawsTheSourcesMeshAtItsPlacement)
{
    kvgltest::OffscreenGL gl(kViewport, kViewport, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    constexpr auto kGray = KV::PontraEngineRenderer::RenderingModeLitGray;
    ScriptedMeshSource source;
    KV::PontraEngineRenderer renderer;

    // Before initialize the source is not even asked.
    gl.bindAndClear(0.25f, 0.25f, 0.25f, 0.25f);
    bv::renderEngineMesh(renderer, source, viewProjection(), KV::Matrix4(), kGray);
    EXPECT_EQ(source.meshRequests, 0);
    ASSERT_TRUE(renderer.initialize());

    // A source without a mesh draws nothing.
    bv::renderEngineMesh(renderer, source, viewProjection(), KV::Matrix4(), kGray);
    EXPECT_EQ(source.meshRequests, 1);
    EXPECT_FLOAT_EQ(gl.floatAt(8, 16)[0], 0.25f);

    source.mesh = uploadedLeftWall();
    bv::renderEngineMesh(renderer, source, viewProjection(), KV::Matrix4(), kGray);
    EXPECT_NEAR(gl.floatAt(8, 16)[0], 1.0f, 0.01f);   // the wall, lit head-on
    EXPECT_FLOAT_EQ(gl.floatAt(24, 16)[0], 0.25f);    // the right half stays clear

    // Placed 4 m to the right, the wall covers the right half instead.
    source.placement = Pose3f::fromTranslation(4.0f, 0.0f, 0.0f);
    gl.bindAndClear(0.25f, 0.25f, 0.25f, 0.25f);
    bv::renderEngineMesh(renderer, source, viewProjection(), KV::Matrix4(), kGray);
    EXPECT_FLOAT_EQ(gl.floatAt(8, 16)[0], 0.25f);
    EXPECT_NEAR(gl.floatAt(24, 16)[0], 1.0f, 0.01f);

    // The renderer keeps no hold on the engine's mesh after a draw.
    std::weak_ptr<bv::DoubleBufferedGLMesh> drawn = source.mesh;
    source.mesh.reset();
    EXPECT_TRUE(drawn.expired());
    EXPECT_EQ(gl.takeGLError(), 0u);
}

} // namespace
