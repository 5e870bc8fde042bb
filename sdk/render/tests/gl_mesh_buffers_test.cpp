/*
 * Checks how meshes are laid out in slots of GL buffers and how a double-buffered pair of such
 * sets is shared between threads. A mesh goes in between beginWrite and finishUpload, and the mode
 * decides whether it takes the next slot or starts again at slot 0. The tests then read the public
 * counts, flags and buffer names, and in places the GL buffers themselves. The last test has one
 * thread fill the back set and swap it while two others draw from the front set on sharing
 * contexts. Tests skip when no GL context can be made.
 */
#include "render/mesh/GLMeshBuffers.h"

#include "render/gl/GLContext.h"
#include "render_test_meshes.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using bv::BigMesh;
using bv::GLMeshBuffers;
using kvrendertest::separateTriangles;

namespace {

constexpr uint32_t kGeometry = GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles | GLMeshBuffers::kLines;

// A buffer set made and filled on the fixture's context, emptied with it.
struct UploadedSet {
    GLMeshBuffers set;
    UploadedSet() { set.initialize(); }
    // Returns the number of slots in use after the upload, which is what the tests compare with
    // the slot they expect to be filled last.
    int32_t upload(const BigMesh& mesh, uint32_t mask, int32_t mode)
    {
        set.beginWrite();
        const int32_t used = set.upload(mesh, mask, mode);
        set.finishUpload();
        return used;
    }
};

} // namespace

TEST(GLMeshBuffers, UploadsFillSlotsByModeAndDrawTheKeptTriangles)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";

    // Appends fill slots in turn; starting over uses slot 0 and keeps the allocations.
    {
        // Declared after gl and inside a block, so the set is destroyed while the context still
        // exists.
        UploadedSet s;
        const BigMesh mesh = separateTriangles(2);
        EXPECT_EQ(s.upload(mesh, kGeometry, GLMeshBuffers::kAppend), 1);
        EXPECT_EQ(s.upload(mesh, kGeometry, GLMeshBuffers::kAppend), 2);
        EXPECT_EQ(s.upload(mesh, kGeometry, GLMeshBuffers::kAppend), 3);
        EXPECT_NE(s.set.positionBuffers[2], 0u);
        // Four separate triangles carry 12 vertices. Starting over sets the counts of the slots
        // after 0 back to 0, but slot 2 keeps its buffer name for later appends.
        EXPECT_EQ(s.upload(separateTriangles(4), kGeometry, GLMeshBuffers::kStartOver), 1);
        EXPECT_EQ(s.set.allocatedSlots, 3);
        EXPECT_EQ(s.set.usedSlots, 1);
        EXPECT_EQ(s.set.vertexCounts[0], 12);
        EXPECT_EQ(s.set.vertexCounts[1], 0);
        EXPECT_TRUE(glIsBuffer(s.set.positionBuffers[2]));
    }
    // An empty mesh touches no slot.
    {
        UploadedSet s;
        EXPECT_EQ(s.upload(BigMesh(), kGeometry, GLMeshBuffers::kStartOver), 0);
        EXPECT_EQ(s.upload(BigMesh(), kGeometry, GLMeshBuffers::kAppend), 0);
        EXPECT_EQ(s.set.allocatedSlots, 0);
        EXPECT_EQ(s.set.positionBuffers[0], 0u);
        EXPECT_FALSE(s.set.hasContent(GLMeshBuffers::kUploadedTriangles));
    }
    // Index counts to draw follow the kept-triangle limit and never pass the uploaded lines.
    struct LimitCase {
        int32_t triangles;
        bool wireframe;
        int32_t limit;
        int32_t trianglesToDraw;
        int32_t linesToDraw;
    };
    // A kept triangle draws 3 triangle indices and 6 line indices, two for each of its edges. With
    // 10 triangles and a limit of 5 that is 15 and 30. A limit of −1 keeps all, 0 draws nothing,
    // and a limit above the mesh size is cut to it: 3 triangles give 9 and 18. Without wireframe
    // lines the line count stays 0 whatever the limit.
    const LimitCase limits[] = {
        {10, true, -1, 30, 60},
        {10, true, 5, 15, 30},
        {10, false, 5, 15, 0},
        {10, true, 0, 0, 0},
        {3, true, 5, 9, 18},
    };
    for (const LimitCase& c : limits) {
        SCOPED_TRACE(testing::Message() << c.triangles << " triangles, limit " << c.limit);
        BigMesh mesh = separateTriangles(c.triangles);
        if (c.wireframe)
            mesh.buildWireframeLines();
        // The limit is set before the upload, because the counts to draw are read from the set
        // right after it.
        mesh.setKeptFaceCount(c.limit);
        UploadedSet s;
        EXPECT_EQ(s.upload(mesh, kGeometry, GLMeshBuffers::kStartOver), 1);
        // The limit changes what is drawn, not what is uploaded: the full index count stays in the
        // slot.
        EXPECT_EQ(s.set.triangleIndexCounts[0], 3 * c.triangles);
        EXPECT_EQ(s.set.triangleIndexCountsToDraw[0], c.trianglesToDraw);
        EXPECT_EQ(s.set.lineIndexCounts[0], c.wireframe ? 6 * c.triangles : 0);
        EXPECT_EQ(s.set.lineIndexCountsToDraw[0], c.linesToDraw);
        EXPECT_EQ(s.set.hasContent(GLMeshBuffers::kDrawableTriangles), c.trianglesToDraw > 0);
    }
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(GLMeshBuffers, AttributesNeedOneEntryPerVertexAndClearEmptiesEverySlot)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    BigMesh mesh = separateTriangles(2);
    // Two separate triangles have 6 vertices, so an attribute array needs 6 entries to be used.
    // Normals match, the colours are one short and the texture coordinates three short.
    mesh.normals.assign(6, {0, 0, -1});
    mesh.colors.assign(5, {1, 0, 0}); // short: the fallback array stands in when it covers
    mesh.fallbackColors.assign(6, {0, 1, 0});
    mesh.texCoords.assign(3, {0.5f, 0.5f}); // short: left out
    mesh.faces.push_back({0, 1, 99});       // names a missing vertex: drawn degenerate

    UploadedSet s;
    const uint32_t all = kGeometry | GLMeshBuffers::kNormals | GLMeshBuffers::kColors | GLMeshBuffers::kTexCoords;
    EXPECT_EQ(s.upload(mesh, all, GLMeshBuffers::kStartOver), 1);
    EXPECT_TRUE(s.set.hasNormals);
    EXPECT_TRUE(s.set.hasColors);
    EXPECT_FALSE(s.set.hasTexCoords);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s.set.triangleBuffers[0]);
    // Two good faces and the one naming vertex 99 make 9 indices of 4 bytes, the 36 bytes read
    // back. The bad face arrives as 0, 0, 0, which covers no area, so the index count still
    // matches the face count.
    std::vector<int32_t> indices(9);
    glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, 36, indices.data());
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    EXPECT_EQ(indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 0, 0, 0}));

    s.set.clear();
    EXPECT_FALSE(s.set.hasContent(GLMeshBuffers::kDrawableTriangles));
    EXPECT_FALSE(s.set.hasContent(GLMeshBuffers::kUploadedTriangles));
    EXPECT_FALSE(s.set.hasNormals);
    // A cleared slot holds −1, unlike the 0 that starting over leaves in slots it does not fill.
    // The slot still counts as allocated.
    EXPECT_EQ(s.set.vertexCounts[0], -1);
    EXPECT_EQ(s.set.allocatedSlots, 1);
    // Starts at −1 so that a query that fails to write cannot pass for the expected size of 0.
    GLint size = -1;
    glBindBuffer(GL_ARRAY_BUFFER, s.set.positionBuffers[0]);
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(GLMeshBuffers, AnAppendBeyondTheLastSlotIsRefused)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    UploadedSet s;
    const BigMesh mesh = separateTriangles(1);
    // One write bracket spans all the appends, the refused one included; finishUpload comes after
    // the last.
    s.set.beginWrite();
    int32_t used = 0;
    for (int i = 0; i < GLMeshBuffers::kMaxSlots; ++i)
        used = s.set.upload(mesh, GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles, GLMeshBuffers::kAppend);
    EXPECT_EQ(used, GLMeshBuffers::kMaxSlots);
    // Five triangles would store 15 vertices. The last slot still holding 3 shows that the refused
    // append neither overwrote it nor wrapped round to another slot's count.
    const BigMesh bigger = separateTriangles(5);
    EXPECT_EQ(s.set.upload(bigger, GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles, GLMeshBuffers::kAppend),
              GLMeshBuffers::kMaxSlots);
    s.set.finishUpload();
    EXPECT_EQ(s.set.usedSlots, GLMeshBuffers::kMaxSlots);
    EXPECT_EQ(s.set.allocatedSlots, GLMeshBuffers::kMaxSlots);
    EXPECT_EQ(s.set.vertexCounts[GLMeshBuffers::kMaxSlots - 1], 3);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(DoubleBufferedGLMesh, OneUploaderAndTwoDrawersOnSharingContextsNeverSeeATornSet)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::DoubleBufferedGLMesh mesh;
    mesh.initialize();
    constexpr int kFlips = 1000;
    std::atomic<bool> uploading{true};
    // Counted in atomics and checked on the main thread after the joins, so the drawers need no
    // lock of their own for the result.
    std::atomic<int> torn{0};
    std::atomic<int> draws{0};

    auto drawer = [&](bv::OpenGLContextWrapper* context) {
        // A failed assertion returns from the lambda, not from the test, so that drawer simply
        // ends and the join still completes.
        ASSERT_TRUE(bv::makeGLContextCurrent(context));
        // The second condition keeps the drawers going until two draws are counted, even if the
        // uploader finishes before either has started.
        while (uploading.load() || draws.load() < 2) {
            bv::GLMeshBuffers& set = mesh.lockFront();
            // Separate triangles share no vertices, so a whole set has as many vertices as
            // indices, such as 9 and 9 for three triangles. Unequal counts mean that parts of two
            // uploads were seen together.
            if (set.usedSlots == 1 && set.vertexCounts[0] != set.triangleIndexCounts[0])
                ++torn;
            if (set.usedSlots == 1) {
                glBindBuffer(GL_ARRAY_BUFFER, set.positionBuffers[0]);
                glEnableVertexAttribArray(0);
                glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
                glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, set.triangleBuffers[0]);
                glDrawElements(GL_TRIANGLES, set.triangleIndexCountsToDraw[0], GL_UNSIGNED_INT, nullptr);
                glDisableVertexAttribArray(0);
                glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
                glBindBuffer(GL_ARRAY_BUFFER, 0);
            }
            // Ends the lock taken by lockFront in each round, also when there was nothing to draw.
            set.unlockAfterDraw();
            ++draws;
        }
        // Released on the drawer's own thread, so the context is current nowhere when the main
        // thread destroys it after the join.
        bv::makeGLContextCurrent(nullptr);
    };
    // Both contexts share objects with the fixture's, which lets the drawers bind buffers that the
    // main thread creates and fills.
    bv::OpenGLContextWrapper* first = bv::createSharedGLContext(gl.context());
    bv::OpenGLContextWrapper* second = bv::createSharedGLContext(gl.context());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::thread a(drawer, first);
    std::thread b(drawer, second);
    for (int i = 0; i < kFlips; ++i) {
        bv::GLMeshBuffers& set = mesh.lockBack();
        // The size runs from 1 to 7 triangles and differs between neighbouring uploads, so a mix
        // of two of them shows up in the counts.
        set.upload(separateTriangles(1 + i % 7), GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles,
                   GLMeshBuffers::kStartOver);
        mesh.swapAndUnlock();
    }
    // Must be cleared before the joins, since the drawers loop for as long as it is set.
    uploading = false;
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GE(draws.load(), 2);
    EXPECT_TRUE(mesh.hasDrawableData());
    bv::destroyGLContext(first);
    bv::destroyGLContext(second);
    EXPECT_EQ(gl.takeGLError(), 0u);
}
