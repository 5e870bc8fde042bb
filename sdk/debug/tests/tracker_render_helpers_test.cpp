// The render helpers of the trackers: the texture cache's least-recently-used slots and
// uploads, the shared renderers' contexts, and reference depth rendered through them.

#include "debug/render/RectifiedColorRenderer.h"
#include "debug/render/TextureCache.h"
#include "debug/render/TrackerRenderers.h"

#include "base/geometry/Pose3.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"
#include "render/gl/GLContext.h"
#include "render/gl/TextureObject.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/renderer/SceneMeshRenderer.h"
#include "render/scene/SharedMapMesh.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

// Pixel k holds (5k + 17 seed) mod 256, so seed 1 starts 17, 22, 27 and seed 2 starts 34, 39, 44.
// Images of seeds 1 and 2 differ in every pixel, which makes a stale upload visible. The bytes are
// written as packed rows.
CameraImage grayImage(int width, int height, int seed)
{
    CameraImage image;
    image.allocate8bit(width, height);
    for (int k = 0; k < width * height; ++k)
        image.pixels.data()[k] = uint8_t((k * 5 + seed * 17) % 256);
    return image;
}

std::vector<uint8_t> texturePixels(const bv::TextureObject& texture)
{
    std::vector<uint8_t> pixels(size_t(texture.width()) * size_t(texture.height()));
    texture.bind();
    // The default alignment of 4 would start the second row of a 3-pixel-wide texture at byte 4
    // and write past the 6 bytes reserved for 3 × 2 pixels.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
    texture.unbind();
    return pixels;
}

// A wall of 2 × 2 m at depth z, facing the camera.
void addWall(bv::BigMesh& mesh, float z)
{
    // Offsets the face indices, so a wall added to a mesh that already has vertices refers to its
    // own corners. The two triangles share the diagonal from corner 0 to corner 2.
    const int32_t base = mesh.vertexCount();
    const bv::BigMesh::Point3 corners[4] = {{-1, -1, z}, {1, -1, z}, {1, 1, z}, {-1, 1, z}};
    for (const auto& corner : corners) {
        mesh.vertices.push_back(corner);
        mesh.normals.push_back({0.0f, 0.0f, -1.0f});
    }
    mesh.faces.push_back({base, base + 1, base + 2});
    mesh.faces.push_back({base, base + 2, base + 3});
}

struct GLFixture : ::testing::Test
{
    // Wanted for its context; the 4 × 4 target is not read by these tests.
    kvgltest::OffscreenGL gl{4, 4};
    void SetUp() override
    {
        if (!gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
    }
};

using TextureCacheTest = GLFixture;
using SharedRenderers = GLFixture;

} // namespace

TEST_F(TextureCacheTest, LeastRecentlyUsedSlotIsReused)
{
    struct Case
    {
        const char* name;
        bool lookUpFirstKey;
        uint64_t evicted;
    };
    const CameraImage image = grayImage(8, 8, 1);
    // With three slots, key 4 must push one out. Untouched, key 1 is the oldest; once it has been
    // looked up, key 2 is. A lookup hit therefore counts as a use.
    for (const Case& c : {Case{"keys 1, 2, 3, 4", false, 1}, Case{"key 1 looked up before key 4", true, 2}}) {
        SCOPED_TRACE(c.name);
        bv::TextureCache cache(3, true, false);
        bv::TextureCache::Entry entry;
        EXPECT_FALSE(cache.lookup(1, entry));
        // Before reset the cache has no context, so acquire hands back an empty entry.
        EXPECT_EQ(cache.acquire(1, &image, 0, 0, nullptr).gray, nullptr); // not ready
        cache.reset(gl.context());
        for (uint64_t key : {1, 2, 3})
            cache.acquire(key, &image, 0, 0, nullptr);
        if (c.lookUpFirstKey) {
            ASSERT_TRUE(cache.lookup(1, entry));
        }
        // Read before key 4 is acquired, because afterwards the evicted key has no slot and slotOf
        // gives -1.
        const int32_t slot = cache.slotOf(c.evicted);
        ASSERT_GE(slot, 0);
        const bv::TextureCache::Entry fourth = cache.acquire(4, &image, 0, 0, nullptr);
        EXPECT_EQ(fourth.key, 4u);
        EXPECT_EQ(cache.slotOf(4), slot);
        EXPECT_EQ(cache.slotOf(c.evicted), -1);
        for (uint64_t kept : {1, 2, 3}) {
            if (kept != c.evicted) {
                EXPECT_GE(cache.slotOf(kept), 0) << kept;
            }
        }
        cache.release();
        EXPECT_FALSE(cache.ready());
    }
}

TEST_F(TextureCacheTest, UnchangedSizeOnlyUploadsAndDepthIsDrawnByTheCallback)
{
    // With a single slot each new key takes over the textures of the one before, so the allocation
    // counters show whether they were reused.
    bv::TextureCache cache(1, true, true);
    cache.reset(gl.context());
    const CameraImage first = grayImage(16, 12, 1), second = grayImage(16, 12, 2), wider = grayImage(20, 12, 3);
    std::vector<uint32_t> drawnInto;
    // Records the texture it is given and draws nothing; the test checks which texture is passed
    // and how often.
    auto render = [&drawnInto](uint32_t texture) { drawnInto.push_back(texture); };

    bv::TextureCache::Entry entry = cache.acquire(1, &first, 32, 24, render);
    ASSERT_TRUE(entry.gray && entry.depth);
    EXPECT_EQ(texturePixels(*entry.gray), std::vector<uint8_t>(first.pixels.data(), first.pixels.data() + 16 * 12));
    entry = cache.acquire(2, &second, 32, 24, render);
    // Same size as before: the pixels are replaced and no texture is allocated. The 20-pixel-wide
    // image below raises the gray count to 2.
    EXPECT_EQ(cache.grayAllocations(), 1);
    EXPECT_EQ(cache.depthAllocations(), 1);
    EXPECT_EQ(texturePixels(*entry.gray), std::vector<uint8_t>(second.pixels.data(), second.pixels.data() + 16 * 12));
    entry = cache.acquire(3, &wider, 32, 24, render);
    EXPECT_EQ(cache.grayAllocations(), 2);
    EXPECT_EQ(entry.gray->width(), 20);
    ASSERT_EQ(drawnInto.size(), 3u);
    // The depth size stays 32 × 24 throughout, so the first call's texture is still the one in the
    // third entry.
    EXPECT_EQ(drawnInto[0], entry.depth->glId());
    EXPECT_EQ(entry.depth->format(), uint32_t(GL_DEPTH_COMPONENT));

    // A 3 × 2 image stored with padded rows: the texture holds the packed pixels.
    CameraImage padded;
    padded.allocate(4, 2, 1);
    // Narrowed after allocation, so the stride still fits 4 pixels. The 99 at the end of each row
    // is padding and must not reach the texture.
    padded.width = 3;
    const uint8_t rows[2][4] = {{10, 20, 30, 99}, {40, 50, 60, 99}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            padded.pixels.data()[y * padded.stride + x] = rows[y][x];
    // A depth size of 0 × 0 goes with the null callback: this entry is about the gray image alone.
    entry = cache.acquire(4, &padded, 0, 0, nullptr);
    ASSERT_TRUE(entry.gray);
    EXPECT_EQ(texturePixels(*entry.gray), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
}

TEST_F(SharedRenderers, MeshThenSceneContextIsLeftCurrentAndReferenceDepthMatchesTheRenderer)
{
    auto scene = std::make_shared<SharedMapMesh>();
    addWall(*scene, 2.0f);
    bv::MeshRendererVboGLES2 source;
    ASSERT_TRUE(source.initialize(gl.context()));
    source.uploadMesh(*scene, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                  bv::GLMeshBuffers::kNormals);
    bv::OpenGLContextWrapper* sceneSourceContext = bv::createSharedGLContext(gl.context());
    ASSERT_TRUE(sceneSourceContext);
    auto sceneSource = std::make_unique<bv::SceneMeshRenderer>();
    ASSERT_TRUE(sceneSource->setContext(sceneSourceContext, scene));
    sceneSource->meshRenderer().uploadMesh(*scene, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles);
    // The scene renderer was set up with its own context, so the first one is made current again
    // before source renders.
    ASSERT_TRUE(bv::makeGLContextCurrent(gl.context()));

    constexpr int kWidth = 64, kHeight = 48;
    const KV::Intrinsics camera(kWidth, kHeight, 50, 50, 32, 24, 0, 0, 0, 0, 0);
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(camera, 0.05f, 20.0f);
    const Pose3f pose = Pose3f::fromTranslation(0.1f, 0.0f, 0.5f);
    // Rendered directly on this thread, as the yardstick for the depth the tracker thread
    // produces.
    ASSERT_TRUE(source.renderFromPose(projection, bv::matrixOfPose(pose), kWidth, kHeight));
    bv::RenderedDepth own;
    ASSERT_TRUE(source.latestDepth(own));

    // Written by the thread and read after the join. A failed ASSERT inside the lambda leaves just
    // the lambda, so these stay false and the checks below fail too.
    bool meshCurrentFirst = false, sceneCurrentLater = false, rendered = false;
    bv::RenderedDepth reference;
    // A current context belongs to a thread, so the shared renderers get their contexts on a
    // thread of their own while this one keeps its own.
    std::thread tracker([&] {
        bv::SharedRendererSet set;
        ASSERT_TRUE(bv::ensureSharedRenderers(kWidth, kHeight, source, sceneSource.get(), true, set));
        meshCurrentFirst = bv::currentGLContext() == set.meshContext && set.meshContext;
        EXPECT_TRUE(set.sceneRenderer && set.sceneContext);
        // The second call finds the set already filled and leaves the scene context current, where
        // the first left the mesh context.
        ASSERT_TRUE(bv::ensureSharedRenderers(kWidth, kHeight, source, sceneSource.get(), true, set));
        sceneCurrentLater = bv::currentGLContext() == set.sceneContext;
        rendered = bv::renderReferenceDepth(projection, kWidth, kHeight, pose, true, *set.meshRenderer,
                                            set.sceneRenderer.get());
        // The result is read from the mesh renderer, although the scene renderer was passed as
        // well.
        set.meshRenderer->latestDepth(reference);
        bv::makeGLContextCurrent(nullptr);
    });
    tracker.join();
    EXPECT_TRUE(meshCurrentFirst);
    EXPECT_TRUE(sceneCurrentLater);
    EXPECT_TRUE(rendered);
    ASSERT_EQ(reference.depth.size(), own.depth.size());
    // The centre pixel sees the wall at z = 2 moved by the pose's 0.5, hence 2.5. The sideways
    // shift of 0.1 does not change the depth.
    EXPECT_NEAR(reference.depth[size_t(kHeight / 2 * kWidth + kWidth / 2)], 2.5f, 0.01f);
    for (size_t k = 0; k < own.depth.size(); ++k) {
        // Pixels that miss the wall hold NAN, which compares unequal to itself, so they need a
        // test of their own. At 2.5 m the wall covers about 40 × 40 of the 64 × 48 pixels, so both
        // branches run.
        if (std::isnan(own.depth[k])) {
            ASSERT_TRUE(std::isnan(reference.depth[k])) << k;
        } else {
            ASSERT_EQ(reference.depth[k], own.depth[k]) << k;
        }
    }
    // The renderer goes before the context it was set up with, which the test must destroy itself.
    sceneSource.reset();
    bv::destroyGLContext(sceneSourceContext);
    ASSERT_TRUE(bv::makeGLContextCurrent(gl.context()));
}

TEST_F(SharedRenderers, RectifiedColorRendererStartsEmptyAndReleasesWhatItMade)
{
    {
        bv::RectifiedColorRenderer renderer(gl.context());
        EXPECT_EQ(renderer.source.width, 0);
        // NAN marks a matrix that has not been computed yet.
        EXPECT_TRUE(std::isnan(renderer.output.matrix[4]));
        ASSERT_TRUE(renderer.gpu);
        EXPECT_EQ(renderer.gpu->context, gl.context());
        // Construction stores the context but creates no texture, target or shader; those come on
        // first use.
        EXPECT_FALSE(renderer.gpu->luma->isCreated());
        EXPECT_EQ(renderer.gpu->target, nullptr);
        EXPECT_FALSE(renderer.gpu->shader.initialised);
    }
    GLuint program = 0;
    {
        bv::RectifiedColorRenderer renderer(gl.context());
        renderer.gpu->shader.initialize();
        program = renderer.gpu->shader.program;
        ASSERT_NE(program, 0u);
        ASSERT_TRUE(renderer.gpu->luma->allocateLuma(8, 8));
        // With no context current, the deletions in the destructor can take effect just if it
        // makes its own context current first.
        ASSERT_TRUE(bv::makeGLContextCurrent(nullptr)); // the destructor makes its context current
    }
    ASSERT_TRUE(bv::makeGLContextCurrent(gl.context()));
    // The name was a valid program above, so GL_FALSE shows that the destructor deleted it.
    EXPECT_EQ(glIsProgram(program), GL_FALSE);
}
