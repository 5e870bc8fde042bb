/*
 * Checks what a public mesh becomes on the GPU: which attributes are uploaded, when the mesh count
 * rises, and when a colour image turns into luma and chroma textures. Each test uploads small
 * quads into a KVGPUMeshData and reads its flags, counts and textures, looking through its shared
 * part at the front buffer set. The second argument of upload starts over when true and appends
 * when false. The second test is one sequence in which each step depends on the state left by the
 * one before.
 */
#include "render/mesh/GPUMeshData.h"

#include "frames/images/CameraImage.h"
#include "frames/mesh/MeshData.h"
#include "render/mesh/GLMeshBuffers.h"

#include "kvgl/OffscreenGL.h"

#include <KV/Mesh.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A textured-or-not quad as a public mesh with the attributes asked for.
std::shared_ptr<KV::Mesh> quadMesh(bool normals, bool colors, bool uvs)
{
    const float vertices[] = {0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    // The same array serves as normals and as colours, since the tests look at which attributes
    // exist and not at their values.
    const float triples[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const float coords[] = {0, 0, 1, 0, 1, 1, 0, 1};
    const int32_t faces[] = {0, 1, 2, 0, 2, 3};
    auto mesh = std::make_shared<KV::Mesh>();
    // A null pointer leaves that attribute out. The check is an EXPECT because a fatal assertion
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(mesh->copyFromRawData(4, vertices, normals ? triples : nullptr, colors ? triples : nullptr,
                                      uvs ? coords : nullptr, 2, faces));
    return mesh;
}

} // namespace

TEST(KVGPUMeshData, UploadMaskFollowsTheMeshAttributes)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        bool normals, colors, uvs;
        uint32_t mask;
    };
    // Geometry alone is 7, normals add 8, and colours with texture coordinates add 48: 7 + 48 =
    // 55, 7 + 8 = 15, and all together 63.
    const Case cases[] = {
        {false, true, true, 55}, {false, false, false, 7}, {true, false, false, 15}, {true, true, true, 63}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask);
        bv::KVGPUMeshData data;
        data.upload(quadMesh(c.normals, c.colors, c.uvs), true);
        EXPECT_EQ(data.lastUploadMask, c.mask);
        EXPECT_EQ(data.hasNormals, c.normals);
        EXPECT_TRUE(data.hasGeometry());
        EXPECT_EQ(data.meshCount, 1);
        // Texture coordinates alone do not count as a texture; the quad has no image attached.
        EXPECT_FALSE(data.hasTexture);
        EXPECT_EQ(data.shared->glMesh->front().hasColors, c.colors);
        EXPECT_EQ(data.shared->glMesh->front().hasTexCoords, c.uvs);
    }
}

TEST(KVGPUMeshData, EmptyMeshesKeepTheCountAndTexturedOnesGetLumaAndChroma)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::KVGPUMeshData data;
    data.upload(quadMesh(false, false, true), true);
    data.upload(std::make_shared<KV::Mesh>(), true);
    EXPECT_EQ(data.meshCount, 1);
    EXPECT_FALSE(data.hasTexture);
    EXPECT_FALSE(data.hasGeometry()); // the empty mesh started over

    auto textured = quadMesh(false, false, true);
    auto image = std::make_shared<CameraImage>();
    image->allocate(8, 6, 4);
    std::fill(image->pixels.data(), image->pixels.data() + 8 * 6 * 4, uint8_t(200));
    bigMeshOf(*textured).texture = image;
    // Appended, so the count goes from 1 to 2 and there is geometry again after the empty mesh.
    data.upload(textured, false);
    EXPECT_TRUE(data.hasTexture);
    EXPECT_EQ(data.meshCount, 2);
    EXPECT_TRUE(data.hasGeometry());
    EXPECT_EQ(data.luma.width(), 8);
    EXPECT_EQ(data.luma.height(), 6);
    // Chroma is stored at half the luma size in both directions: 8 × 6 gives 4 × 3.
    EXPECT_EQ(data.chroma.width(), 4);
    EXPECT_EQ(data.chroma.height(), 3);

    // A live-colour mesh keeps its textures; an image of the wrong layout leaves them alone.
    const uint32_t lumaName = data.luma.glId();
    data.hasLiveColor = true;
    data.upload(textured, true);
    EXPECT_EQ(data.luma.glId(), lumaName);
    auto gray = std::make_shared<CameraImage>();
    // One byte per pixel instead of four, the layout the texture upload does not take.
    gray->allocate8bit(8, 6);
    data.shared->uploadTexture(gray);
    EXPECT_EQ(data.luma.glId(), lumaName);

    data.clear();
    EXPECT_EQ(data.meshCount, 0);
    EXPECT_FALSE(data.hasTexture);
    EXPECT_FALSE(data.luma.isCreated());
    EXPECT_FALSE(data.hasGeometry());
    EXPECT_EQ(gl.takeGLError(), 0u);
}
