// Block meshing and mesh output of the multi-resolution mapper: open faces at missing neighbours,
// vertices shared across blocks, the free-space modes, the cell cache, view culling, and
// finalisation (pending frames integrated first, one run for two calls).

#include "mapping_test_support.h"
#include "multires_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

using namespace bv;
using kvmrtest::MultiResFixture;
using kvmrtest::Gate;
using kvmrtest::voxelOf;

namespace multires_meshing_test {

// Two groups of tests build on a fresh fixture per mapper. The meshing group writes voxels by
// hand, calls remeshBlocks to give the blocks their own meshes, and where the joined result
// matters calls buildMesh, which also sets each block's firstVertex. The output group instead
// feeds rendered depth frames through integrateDepthFrame and observes publication through the
// mesh callback, the counters and the shared scene mesh. Where the order of threads matters, a
// Gate holds the worker at a known point while the test queues more work, and the results are read
// only after a waiting call.
constexpr float kPlaneVoxel = 1.7f; // the plane z = 1.7 in voxel indices

// A level-0 block at coord holding the plane's distances.
void planeBlock(MultiResTsdfMapper& m, const MultiResBlockCoord& coord)
{
    // The block's own z coordinate enters the value, so blocks stacked in z continue one field,
    // and x and y do not enter it, so side neighbours agree along their border. With the plane at
    // 1.7, voxel z = 1 gets (1 − 1.7) / 4 = −0.175 and z = 2 gets 0.075: the sign changes once,
    // inside block layer 0.
    MultiResBlock& b = m.mutableBlock(m.createBlock(coord, 0));
    for (int32_t z = 0; z < 4; ++z)
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x)
                b.voxelAt(x, y, z) = voxelOf((float(4 * coord.z + z) - kPlaneVoxel) / 4.0f, 1);
}

// Zero stands for a missing block, a block without a mesh and an empty mesh alike, so a test that
// expects triangles to be absent cannot tell these apart by this count.
size_t trianglesOf(const MultiResTsdfMapper& m, const MultiResBlockCoord& coord)
{
    const MultiResBlock* b = m.findBlock(coord);
    return b && b->mesh ? b->mesh->triangles.size() : 0;
}

// A cell needs voxels at all eight corners, so those on a block's high sides depend on its
// neighbours. Alone, the block has 3 × 3 complete cells across the plane, giving 18 triangles; a
// +x neighbour makes it 4 × 3, giving 24; the +x, +y and diagonal neighbours together make it 4 ×
// 4, giving 32. No z neighbour is needed, because the crossing lies between layers 1 and 2.
TEST(MultiResMeshing, MissingNeighboursLeaveOpenFaces)
{
    struct Case {
        std::vector<MultiResBlockCoord> neighbours;
        size_t triangles; // of block (0, 0, 0): two per cell that crosses the plane
    };
    const Case cases[] = {{{}, 18}, {{{1, 0, 0}}, 24}, {{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, 32}};
    for (const Case& c : cases) {
        MultiResFixture f;
        planeBlock(f.mapper, {0, 0, 0});
        for (const auto& n : c.neighbours)
            planeBlock(f.mapper, n);
        f.mapper.remeshBlocks(true);
        EXPECT_EQ(trianglesOf(f.mapper, {0, 0, 0}), c.triangles) << c.neighbours.size();
        const MultiResBlock& b = *f.mapper.findBlock({0, 0, 0});
        ASSERT_TRUE(b.mesh);
        EXPECT_FALSE(b.dirty);
        EXPECT_EQ(b.stamp, -1);
        // A block creates vertices only on its own edges, all on the plane.
        for (const auto& v : b.mesh->vertices) {
            // Voxel centres sit half a voxel above their index, so index 1.7 is at 2.2 × 0.01 =
            // 0.022 m.
            EXPECT_NEAR(v[2], (kPlaneVoxel + 0.5f) * 0.01f, 1e-5f);
            // The block's last voxel centre is at 0.035 m; a vertex at 0.045 m would belong to the
            // neighbour, and creating it here as well would duplicate it in the assembled mesh.
            EXPECT_LT(v[0], 4 * 0.01f);
            EXPECT_LT(v[1], 4 * 0.01f);
        }
    }
}

TEST(MultiResMeshing, AssembledMeshSharesVerticesAcrossBlocks)
{
    MultiResFixture f;
    for (const MultiResBlockCoord& c : {MultiResBlockCoord{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}})
        planeBlock(f.mapper, c);
    f.mapper.remeshBlocks(true);
    BigMesh mesh;
    f.mapper.buildMesh(mesh, nullptr);
    // Cells 0..6 on x and y cross the plane: 49 cells of two triangles on an 8 × 8 vertex grid.
    EXPECT_EQ(mesh.faces.size(), 98u);
    EXPECT_EQ(mesh.vertices.size(), 64u);
    std::set<std::pair<int32_t, int32_t>> cornersUsed;
    for (const auto& face : mesh.faces) {
        EXPECT_NE(face[0], face[1]);
        EXPECT_NE(face[1], face[2]);
        EXPECT_NE(face[0], face[2]);
        for (int32_t i : face) {
            ASSERT_GE(i, 0);
            ASSERT_LT(i, 64);
            const auto& v = mesh.vertices[size_t(i)];
            // This turns metres back into a voxel column, for example 0.075 m into 7. With 64
            // vertices in total, 64 distinct columns in use mean that no column has two vertices
            // and none is left unreferenced.
            cornersUsed.insert({int32_t(std::lround(v.x / 0.01f - 0.5f)), int32_t(std::lround(v.y / 0.01f - 0.5f))});
        }
    }
    EXPECT_EQ(cornersUsed.size(), 64u);
    // Every face winds the same way: normals along +z or all along −z.
    int32_t up = 0;
    for (const auto& face : mesh.faces) {
        const auto& a = mesh.vertices[size_t(face[0])];
        const auto& b = mesh.vertices[size_t(face[1])];
        const auto& c = mesh.vertices[size_t(face[2])];
        // The z component of the cross product of two edges gives the side the face points to; its
        // size does not matter.
        const float nz = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        up += nz > 0 ? 1 : 0;
    }
    EXPECT_TRUE(up == 0 || up == 98) << up;

    // A narrow view 0.5 m in front keeps the blocks at x = 0 only: triangles that need the
    // vertices of the culled blocks are dropped, leaving an open border.
    f.mapper.setFieldOfViewTangent(0.04f);
    const Pose3f view = Pose3f::fromTranslation(-0.02f, -0.02f, 0.5f);
    // The translation puts the middle of the x = 0 blocks on the optical axis, while those at x =
    // 1 are 0.04 m aside at a depth of about 0.52 m, a tangent near 0.077 against the limit of
    // 0.04. The kept blocks hold 4 × 8 vertices, and only 3 × 7 cells have all their vertices
    // there, hence 42 faces.
    f.mapper.buildMesh(mesh, &view);
    EXPECT_EQ(f.mapper.findBlock({1, 0, 0})->mesh->firstVertex, -1);
    EXPECT_EQ(mesh.vertices.size(), 32u);
    EXPECT_EQ(mesh.faces.size(), 42u);
    for (const auto& face : mesh.faces)
        for (int32_t i : face)
            EXPECT_LT(mesh.vertices[size_t(i)].x, 4 * 0.01f);
}

TEST(MultiResMeshing, FreeSpaceModes)
{
    // One cell of eight level-2 blocks: the z-low corners inside, the z-high corners outside,
    // some of them seen mostly as free space.
    enum Kind { Inside, Outside, Free };
    // The table pins the step at which each mode drops the cell: mode 0 keeps it even with four
    // free corners, mode 1 keeps three and drops four, mode 2 keeps two and drops three.
    struct Case {
        Kind high[4]; // corners 4..7
        int32_t mode;
        size_t triangles;
    };
    const Case cases[] = {
        {{Outside, Outside, Free, Free}, 0, 2}, {{Outside, Outside, Free, Free}, 1, 2},
        {{Outside, Outside, Free, Free}, 2, 2}, {{Outside, Free, Free, Free}, 0, 2},
        {{Outside, Free, Free, Free}, 1, 2},    {{Outside, Free, Free, Free}, 2, 0},
        {{Free, Free, Free, Free}, 0, 2},       {{Free, Free, Free, Free}, 1, 0},
        {{Free, Free, Free, Free}, 2, 0},
    };
    // The four z-low corners come first, which is why the loop takes i < 4 as inside and looks up
    // the others at i - 4. Level-2 blocks hold a single voxel, so every corner of the cell comes
    // from a different block.
    const int8_t corners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                  {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (const Case& c : cases) {
        MultiResOptions multiRes = kvmrtest::plainMultiRes();
        multiRes.freeSpaceMode = c.mode;
        MultiResFixture f(kvmrtest::plainOptions(), multiRes);
        for (int32_t i = 0; i < 8; ++i) {
            const Kind kind = i < 4 ? Inside : c.high[i - 4];
            MultiResBlock& b = f.mapper.mutableBlock(f.mapper.createBlock({corners[i][0], corners[i][1], corners[i][2]}, 2));
            b.voxels[0] = kind == Inside ? voxelOf(-0.5f, 1) : voxelOf(0.5f, 1, kind == Free ? 16 : -16);
        }
        f.mapper.remeshBlocks(true);
        // The last two high corners are free in every case, so the message tests only the first
        // two and adds 2.
        EXPECT_EQ(trianglesOf(f.mapper, {0, 0, 0}), c.triangles)
            << "mode " << c.mode << " free corners " << (c.high[0] == Free) + (c.high[1] == Free) + 2;
    }
}

// Meshing the same voxels twice would give equal triangles with or without the cache, so the test
// plants a recognisable change in the stored mesh: it survives if the cells are reused and
// disappears if they are computed again.
TEST(MultiResMeshing, UnchangedCellsComeFromTheCache)
{
    for (bool reuse : {true, false}) {
        MultiResOptions multiRes = kvmrtest::plainMultiRes();
        multiRes.reuseCellCache = reuse;
        MultiResFixture f(kvmrtest::plainOptions(), multiRes);
        for (const MultiResBlockCoord& c : {MultiResBlockCoord{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}})
            planeBlock(f.mapper, c);
        f.mapper.remeshBlocks(true);
        const int32_t index = f.mapper.blockMap().at({0, 0, 0});
        MultiResBlockMesh& mesh = *f.mapper.mutableBlock(index).mesh;
        const std::vector<MultiResTriangle> original = mesh.triangles;
        const std::vector<std::array<float, 3>> vertices = mesh.vertices;
        // Mark the first triangle: a reused cell carries the mark into the next meshing.
        std::vector<MultiResTriangle> marked = original;
        // Keys, corners and own flags are parallel entries per triangle corner, so all three are
        // swapped together; the triangle stays consistent and only its winding is reversed.
        std::swap(marked[0].keys[0], marked[0].keys[2]);
        std::swap(marked[0].corners[0], marked[0].corners[2]);
        std::swap(marked[0].own[0], marked[0].own[2]);
        mesh.triangles = marked;

        // No voxel changes here: the block is flagged for meshing while the input of its cells
        // stays as it was.
        f.mapper.mutableBlock(index).dirty = true;
        f.mapper.remeshBlocks(false);
        const MultiResBlockMesh& again = *f.mapper.blockList()[size_t(index)].mesh;
        const std::vector<MultiResTriangle>& expected = reuse ? marked : original;
        ASSERT_EQ(again.triangles.size(), expected.size()) << reuse;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(again.triangles[i].keys, expected[i].keys) << reuse << " " << i;
        // All 4 × 4 cells across the plane are recorded, since the three neighbours complete the
        // high sides.
        EXPECT_EQ(again.cells.size(), 16u);
        EXPECT_EQ(again.vertices.size(), vertices.size());
    }
}

// Block centres lie at (index + 0.5) × 0.4 m, so x = 5 and x = −6 mirror each other at ±2.2 m, as
// do 6 and −7 at ±2.6 m. In depth, centres at 0.6 and 7.8 m are kept, those at 0.2 and 8.2 m are
// not. The block at y = 10 is 4.2 m up at 1.8 m depth, far steeper than the culled x = 6, and
// still stays.
TEST(MultiResMeshing, ViewCullingIsHorizontalOnly)
{
    struct Case {
        MultiResBlockCoord coord;
        bool kept;
    };
    // Blocks of 0.4 m; the camera at the origin looks along +z.
    const Case cases[] = {{{0, 0, 0}, false}, {{0, 0, 1}, true},  {{0, 0, 19}, true}, {{0, 0, 20}, false},
                          {{5, 0, 4}, true},  {{6, 0, 4}, false}, {{-7, 0, 4}, false}, {{-6, 0, 4}, true}, {{0, 10, 4}, true}};
    MultiResFixture f(kvmrtest::plainOptions(0.1f));
    for (const Case& c : cases)
        f.mapper.createBlock(c.coord, 2);
    f.mapper.remeshBlocks(true);
    BigMesh mesh;
    const Pose3f view = Pose3f::identity();
    f.mapper.buildMesh(mesh, &view);
    // The voxels were never filled, so there are no faces to look for; firstVertex alone tells
    // whether a block was kept.
    for (const Case& c : cases)
        EXPECT_EQ(f.mapper.findBlock(c.coord)->mesh->firstVertex >= 0, c.kept)
            << c.coord.x << " " << c.coord.y << " " << c.coord.z;
    // Without a view nothing is culled, and the −1 left by the previous build must be replaced.
    f.mapper.buildMesh(mesh, nullptr);
    for (const Case& c : cases)
        EXPECT_GE(f.mapper.findBlock(c.coord)->mesh->firstVertex, 0);
}

TEST(MultiResOutput, FinalisationIntegratesPendingFramesAndRunsOnce)
{
    int32_t finalCalls = 0;
    int32_t partialCalls = 0;
    // The callback's counters are declared before the fixture, so they outlive the mapper that
    // refers to them.
    MultiResFixture f(kvmrtest::plainOptions(), kvmrtest::plainMultiRes(),
                      [&](OpenGLContextWrapper*, bool final) { ++(final ? finalCalls : partialCalls); });
    const kvtest::DepthSceneCamera camera{80, 60, 70.0f, 70.0f, 40.0f, 30.0f};
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -1.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, camera, scene, Pose3f::identity(), 1.0);
    {
        // While the worker is held, the second frame and both finalisation requests pile up behind
        // it. Only the call after the release waits, so the checks below see finished work.
        Gate gate(f.mapper);
        f.mapper.integrateDepthFrame(frame, Pose3f::identity(), true);
        ASSERT_TRUE(gate.waitUntilHeld());
        frame.metadata.timestamp = 2.0;
        f.mapper.integrateDepthFrame(frame, Pose3f::identity(), true);
        f.mapper.finalizeTriangleMesh(false);
        f.mapper.finalizeTriangleMesh(false);
        EXPECT_TRUE(f.mapper.finalizationPending());
        gate.release();
        f.mapper.finalizeTriangleMesh(true);
    }
    EXPECT_FALSE(f.mapper.finalizationPending());
    EXPECT_EQ(f.mapper.integratedFrameCount(), 2);
    EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
    EXPECT_EQ(f.mapper.finalizationCount(), 1);
    EXPECT_EQ(finalCalls, 1);
    EXPECT_EQ(partialCalls, 0);
    EXPECT_TRUE(f.mapper.isMeshFinal());
    {
        // The scene mesh is shared with the mapper that publishes into it, so its faces are read
        // under its lock.
        std::lock_guard<std::recursive_mutex> lock(f.sceneMesh.lock);
        EXPECT_GT(f.sceneMesh.faces.size(), 100u);
    }
    // The published mesh is already final: another call publishes nothing.
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.mapper.finalizationCount(), 1);
}

TEST(MultiResOutput, FinalisationWithoutFramesPublishesNothing)
{
    int32_t calls = 0;
    MultiResFixture f(kvmrtest::plainOptions(), kvmrtest::plainMultiRes(),
                      [&](OpenGLContextWrapper*, bool) { ++calls; });
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.mapper.finalizationCount(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(f.mapper.isMeshFinal());
}

TEST(MultiResOutput, PeriodicMeshIsPublishedPartial)
{
    // With both periods at 1, a single frame is enough to trigger a mesh update; it is integrated
    // synchronously, so the callback count can be read straight after the call.
    MapperOptions o = kvmrtest::plainOptions();
    o.meshUpdatePeriod = 1;
    o.meshUpdatePeriodFirst = 1;
    int32_t partialCalls = 0;
    MultiResFixture f(o, kvmrtest::plainMultiRes(), [&](OpenGLContextWrapper*, bool final) {
        if (!final)
            ++partialCalls;
    });
    const kvtest::DepthSceneCamera camera{80, 60, 70.0f, 70.0f, 40.0f, 30.0f};
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -1.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, camera, scene, Pose3f::identity(), 3.0);
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    EXPECT_EQ(partialCalls, 1);
    EXPECT_FALSE(f.mapper.isMeshFinal());
    EXPECT_EQ(f.mapper.framesSinceMeshUpdateCount(), 0);
    std::lock_guard<std::recursive_mutex> lock(f.sceneMesh.lock);
    EXPECT_GT(f.sceneMesh.faces.size(), 100u);
    EXPECT_DOUBLE_EQ(f.sceneMesh.meshTime, f.mapper.lastIntegratedFrameTime());
}

TEST(MultiResOutput, FrameLeftAsTheWorkerEndsIsIntegrated)
{
    MultiResFixture f;
    const kvtest::DepthSceneCamera camera{80, 60, 70.0f, 70.0f, 40.0f, 30.0f};
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -1.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, camera, scene, Pose3f::identity(), 1.0);
    {
        // The worker is stopped between finding the ring empty and clearing its running flag. A
        // frame pushed in that gap relies on the worker looking at the ring again; otherwise it
        // would stay pending and the integrated count would remain 1.
        Gate gate(f.mapper, MapperBase::WorkerEvent::RingFoundEmpty);
        f.mapper.integrateDepthFrame(frame, Pose3f::identity(), true);
        ASSERT_TRUE(gate.waitUntilHeld());
        // The task found the ring empty but has not cleared its flag: this call posts nothing.
        frame.metadata.timestamp = 2.0;
        f.mapper.integrateDepthFrame(frame, Pose3f::identity(), true);
        EXPECT_EQ(f.mapper.pendingFrameCount(), 1);
        gate.release();
    }
    f.mapper.waitForQueue();
    EXPECT_EQ(f.mapper.integratedFrameCount(), 2);
    EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
    EXPECT_FALSE(f.mapper.integrationRunning());
}

TEST(MultiResOutput, FramePushedDuringFinalisationIsIntegratedAfterIt)
{
    const kvtest::DepthSceneCamera camera{80, 60, 70.0f, 70.0f, 40.0f, 30.0f};
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -1.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, camera, scene, Pose3f::identity(), 1.0);
    // The callback has to exist before the fixture that owns the mapper, so it goes through this
    // pointer, which is set before the first frame can cause a call.
    MultiResTsdfMapper* mapper = nullptr;
    // The final mesh's callback runs inside the finalisation, where a pushed frame posts no task.
    MultiResFixture f(kvmrtest::plainOptions(), kvmrtest::plainMultiRes(), [&](OpenGLContextWrapper*, bool final) {
        if (final)
            mapper->integrateDepthFrame(frame, Pose3f::identity(), true);
    });
    mapper = &f.mapper;
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    f.mapper.finalizeTriangleMesh(true);
    // The finalisation may return with the frame pushed by its callback still queued, so the queue
    // is drained before counting.
    f.mapper.waitForQueue();
    EXPECT_EQ(f.mapper.integratedFrameCount(), 2);
    EXPECT_EQ(f.mapper.pendingFrameCount(), 0);
    EXPECT_FALSE(f.mapper.integrationRunning());
}

} // namespace multires_meshing_test
