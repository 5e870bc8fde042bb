// Assembly of the block meshes into one mesh: view culling, triangles reaching into neighbours
// that are not taken, the set-aside top rows and the publication into the scene mesh.

#include "tsdf_meshing_support.h"

#include <gtest/gtest.h>

#include <cmath>

using kvmaptest::Field;
using kvmaptest::MapperFixture;
using kvmaptest::Vec3;

namespace {

using Voxel16 = BVVector3<short>;
// A block is four voxels wide, so block row b holds voxel rows 4b to 4b + 3. viewPutting and the
// cut cases rely on this.
constexpr float kVoxel = 0.025f; // blocks of 0.1 m

bv::MapperOptions options(bool bounded = false)
{
    bv::MapperOptions o = kvmaptest::facadeMapperOptions(0, kVoxel);
    o.applyLensDistortion = false;
    if (bounded) {
        // In metres the bounds are 6.4 by 1.6 by 6.4, and row 63 is the last voxel row below the
        // upper one.
        o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[2] = 256;
        o.volumeBoundsInVoxels[1] = 64;
        o.extendVertically = true; // the cut row ignores the vertical extension
    }
    return o;
}

// A horizontal plane between voxel rows `row` and row + 1 (world voxel rows).
Field planeAboveRow(int row)
{
    // The value changes sign at (row + 1) * kVoxel, for row 1 at y = 0.05 m. The row is captured
    // by value because the returned function outlives this call.
    return [row](const Vec3& p) { return p.y < (float(row) + 1.0f) * kVoxel ? -0.5f : 0.5f; };
}

// A view pose (world to camera, no rotation) that puts the centre of block b at p.
Pose3f viewPutting(const BVVector3<int>& b, const Vec3& p)
{
    const float s = 4.0f * kVoxel;
    const Vec3 c{(float(b.x) + 0.5f) * s, (float(b.y) + 0.5f) * s, (float(b.z) + 0.5f) * s};
    // Without rotation the camera position is the world position plus the translation. Block (3,
    // 0, -2) has its centre at (0.35, 0.05, -0.15), so putting it at (0, 0, 1) takes the
    // translation (-0.35, -0.05, 1.15).
    return Pose3f::fromTranslation(p.x - c.x, p.y - c.y, p.z - c.z);
}

// Triangles of a block whose three slots the block owns itself.
int ownTriangles(const bv::BlockMesh& mesh)
{
    int count = 0;
    for (const auto& t : mesh.triangles) {
        // Points per side: the block's four fine voxels or its single coarse one, plus one more
        // layer that belongs to the next block.
        const int n = t.fine ? 5 : 2;
        bool own = true;
        for (uint16_t s : t.slots) {
            // Three slots belong to each point, and points are numbered in base n. Fine slot 9 is
            // point 3, with digits 3, 0, 0, and is the block's own; slot 14 is point 4, whose
            // first digit is n - 1, so it is a neighbour's.
            const int point = s / 3;
            own = own && point % n != n - 1 && (point / n) % n != n - 1 && point / (n * n) != n - 1;
        }
        count += own ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(TsdfMeshAssembly, ViewCullingOfBlocks)
{
    struct Case {
        const char* name;
        Vec3 centreInCamera;
        bool taken;
    };
    // The sideways limit lies between 1.3 and 1.4, a little beyond the tangent checked below. The
    // last case has y/z = 5 and is still taken: height does not cull.
    const Case cases[] = {
        {"0.1 m in front", {0, 0, 0.1f}, false},  {"9 m in front", {0, 0, 9.0f}, false},
        {"behind", {0, 0, -1.0f}, false},         {"1 m in front", {0, 0, 1.0f}, true},
        {"x/z 1.4", {1.4f, 0, 1.0f}, false},      {"x/z -1.4", {-1.4f, 0, 1.0f}, false},
        {"x/z 1.3", {1.3f, 0, 1.0f}, true},       {"only horizontal", {0, 5.0f, 1.0f}, true},
    };
    MapperFixture<Voxel16> f(options(), bv::TsdfOptions());
    kvmaptest::writeBlock(f.mapper, {3, 0, -2}, planeAboveRow(1));
    // Must come before the block's mesh is read and before buildMesh, which only assembles meshes
    // that already exist.
    f.mapper.remeshBlocks(false);
    ASSERT_EQ(f.mapper.fieldOfViewTangentValue(), 1.1072664f);
    const int own = ownTriangles(*f.mapper.findBlock({3, 0, -2})->mesh);
    // With no triangles of its own the block would give 0 faces whether taken or culled, and the
    // cases would prove nothing.
    ASSERT_GT(own, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::BigMesh mesh;
        const Pose3f view = viewPutting({3, 0, -2}, c.centreInCamera);
        f.mapper.buildMesh(mesh, &view);
        EXPECT_EQ(mesh.faceCount(), c.taken ? own : 0);
        // The only block taken starts at vertex 0. The same mapper serves every case, so a base
        // left from an earlier build must go back to -1 when the block is culled.
        EXPECT_EQ(f.mapper.findBlock({3, 0, -2})->vertexBase, c.taken ? 0 : -1);
    }
}

TEST(TsdfMeshAssembly, TrianglesIntoNeighboursNotTakenAreDropped)
{
    // Two blocks side by side along x with one plane across both; A's last cells use B's
    // vertices.
    enum class Neighbour { Taken, Removed, OutOfView, Unmeshed };
    struct Case {
        const char* name;
        Neighbour b;
    };
    const Case cases[] = {{"taken", Neighbour::Taken},
                          {"removed", Neighbour::Removed},
                          {"out of view", Neighbour::OutOfView},
                          {"without mesh", Neighbour::Unmeshed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture<Voxel16> f(options(), bv::TsdfOptions());
        kvmaptest::writeBlock(f.mapper, {0, 0, 0}, planeAboveRow(1));
        kvmaptest::writeBlock(f.mapper, {1, 0, 0}, planeAboveRow(1));
        // Set before remeshBlocks, so that B counts as already meshed and is passed over, which
        // leaves it without a mesh.
        if (c.b == Neighbour::Unmeshed)
            f.mapper.findBlock({1, 0, 0})->stamp = bv::kStampMeshed;
        f.mapper.remeshBlocks(false);
        const auto& a = *f.mapper.findBlock({0, 0, 0})->mesh;
        const int ownA = ownTriangles(a);
        // Some triangles of A must reach into B, or all four cases would expect the same of A.
        ASSERT_LT(ownA, int(a.triangles.size()));
        int ownB = 0;
        if (c.b == Neighbour::Taken || c.b == Neighbour::OutOfView)
            ownB = ownTriangles(*f.mapper.findBlock({1, 0, 0})->mesh);
        // Removed only after remeshing: A's mesh still holds the triangles that use B's vertices,
        // and the assembly has to drop them.
        if (c.b == Neighbour::Removed)
            f.mapper.removeBlockAt(f.mapper.blockMap().at({1, 0, 0}));
        bv::BigMesh mesh;
        if (c.b == Neighbour::OutOfView) {
            // A's centre at x/z 1.3, B's at 1.4.
            const Pose3f view = viewPutting({0, 0, 0}, {1.3f, 0, 1.0f});
            f.mapper.buildMesh(mesh, &view);
        } else {
            f.mapper.buildMesh(mesh, nullptr);
        }
        // With B taken, all of A's triangles count, those on B's vertices included, and B adds its
        // own. In the other cases only the triangles lying wholly in A are left.
        const int expected = c.b == Neighbour::Taken ? int(a.triangles.size()) + ownB : ownA;
        EXPECT_EQ(mesh.faceCount(), expected);
        // The count alone would not reveal a face pointing at vertices that were never added.
        for (const auto& face : mesh.faces)
            for (int32_t v : face)
                ASSERT_TRUE(v >= 0 && v < mesh.vertexCount());
    }
}

TEST(TsdfMeshAssembly, TopRowsAreSetAsideAfterTheKeptFaces)
{
    // Bounds y 64 with cutRows 1: cut row 63. Block row 15 holds voxel rows 60..63.
    struct Case {
        const char* name;
        int blockRow;
        int planeRow; // world voxel row below the plane
        bool bounded;
        bool cut;
    };
    // A plane above row r crosses edges from row r to r + 1. Above 62 they reach cut row 63, above
    // 60 only row 61. Block row 14 holds rows 56 to 59 and block row 16 holds 64 to 67, so these
    // lie wholly on one side of the cut.
    const Case cases[] = {
        {"row 63 on an edge along y", 15, 62, true, true},
        {"row 61 kept", 15, 60, true, false},
        {"block below the cut", 14, 58, true, false},
        {"block at the cut", 16, 64, true, true},
        {"unbounded never cuts", 15, 62, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::MapperOptions o = options(c.bounded);
        // On in every case, so the unbounded one shows that cutting needs bounds as well.
        o.cutTop = true;
        o.cutRows = 1;
        MapperFixture<Voxel16> f(o, bv::TsdfOptions());
        kvmaptest::writeBlock(f.mapper, {0, c.blockRow, 0}, planeAboveRow(c.planeRow));
        f.mapper.remeshBlocks(false);
        bv::BigMesh mesh;
        f.mapper.buildMesh(mesh, nullptr);
        ASSERT_GT(mesh.faceCount(), 0);
        // Cut faces are not deleted: they stay in faceCount() and are missing only from
        // keptFaceCount().
        EXPECT_EQ(mesh.keptFaceCount(), c.cut ? 0 : mesh.faceCount());
    }

    // Both together: the kept faces come first, the set-aside ones after them.
    bv::MapperOptions o = options(true);
    o.cutTop = true;
    MapperFixture<Voxel16> f(o, bv::TsdfOptions());
    // The high block is written first, so kept faces coming first cannot be owed to the order of
    // writing.
    kvmaptest::writeBlock(f.mapper, {0, 16, 0}, planeAboveRow(64));
    kvmaptest::writeBlock(f.mapper, {0, 14, 0}, planeAboveRow(58));
    f.mapper.remeshBlocks(false);
    bv::BigMesh mesh;
    f.mapper.buildMesh(mesh, nullptr);
    const int low = ownTriangles(*f.mapper.findBlock({0, 14, 0})->mesh);
    ASSERT_GT(low, 0);
    ASSERT_EQ(mesh.keptFaceCount(), low);
    ASSERT_GT(mesh.faceCount(), low);
    for (int32_t i = 0; i < mesh.faceCount(); ++i)
        for (int32_t v : mesh.faces[size_t(i)]) {
            // The two planes change sign at 1.475 m and 1.625 m, so 1.6 m tells their vertices
            // apart.
            const bool high = mesh.vertices[size_t(v)].y > 64.0f * kVoxel;
            EXPECT_EQ(high, i >= low) << "face " << i;
        }
}

TEST(TsdfMeshAssembly, PublicationCopiesUnderTheLockAndTracksFinality)
{
    MapperFixture<Voxel16> f(options(), bv::TsdfOptions());
    kvmaptest::writeBlock(f.mapper, {0, 0, 0}, planeAboveRow(1));
    f.mapper.remeshBlocks(false);
    bv::BigMesh mesh;
    f.mapper.buildMesh(mesh, nullptr);
    // Building a mesh does not touch the flag; only the publication below does.
    EXPECT_FALSE(f.mapper.isMeshFinal());
    f.mapper.publishMesh(mesh, false);
    // The answer is the reverse of the second argument: false makes the mesh final, and true,
    // further down, takes that back.
    EXPECT_TRUE(f.mapper.isMeshFinal());
    EXPECT_EQ(f.sceneMesh.faceCount(), mesh.faceCount());
    EXPECT_EQ(f.sceneMesh.keptFaceCount(), mesh.keptFaceCount());
    // Publishing replaces the scene mesh and does not add to it, so an empty mesh leaves no faces.
    f.mapper.publishMesh(bv::BigMesh(), true);
    EXPECT_FALSE(f.mapper.isMeshFinal());
    EXPECT_EQ(f.sceneMesh.faceCount(), 0);
}

TEST(TsdfMeshAssembly, FaceNormalsAndWireframeOnRequest)
{
    bv::MapperOptions o = options();
    o.wireframeLines = true;
    MapperFixture<Voxel16> f(o, bv::TsdfOptions());
    kvmaptest::writeBlock(f.mapper, {0, 0, 0}, planeAboveRow(1));
    f.mapper.remeshBlocks(false);
    // The block's mesh carries no normals, so those checked below come from the assembly.
    EXPECT_TRUE(f.mapper.findBlock({0, 0, 0})->mesh->normals.empty());
    bv::BigMesh mesh;
    f.mapper.buildMesh(mesh, nullptr);
    // Must stop the test on failure, since the loop below would pass over an empty list without
    // checking anything. The loop leaves the sign open: up and down both count as vertical.
    ASSERT_TRUE(mesh.hasPerVertexNormals());
    // A horizontal plane: every normal is vertical.
    for (const auto& n : mesh.normals)
        EXPECT_NEAR(std::fabs(n.y), 1.0f, 1e-4f);
    EXPECT_FALSE(mesh.lines.empty());
}
